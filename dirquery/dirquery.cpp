#include "dirquery/dirquery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/win/kwin_profile.h"

namespace {

const char kHeader[] = "content-type: text/plain\r\n\r\n";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The listing client escapes blanks and other reserved bytes as %XX, so they are decoded here,
// before the traversal check sees the value ("%2e%2e" must not slip past it). A "%" that does
// not start an escape stays as it is. A decoded NUL cannot name a file.
bool PercentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      char c = static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      if (c == '\0') return false;
      out.push_back(c);
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// A value that could leave the document root: a component "..". Every other name a folder may
// hold ("...", "a:b") is one of its entries and is listed.
bool IsRefusedValue(const std::string& value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('/', start);
    if (end == std::string::npos) end = value.size();
    if (value.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Opens the directory below the root one component at a time without following symbolic
// links, so a link inside the tree can never take the listing outside it.
int OpenBelowRoot(const std::string& root, const std::string& value) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find('/', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) {
      std::string part = value.substr(start, end - start);
      if (part != ".") {
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return -1;
        fd = next;
      }
    }
    start = end + 1;
  }
  return fd;
}

bool IsDirectoryEntry(int dirFd, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;  // a symbolic link is listed as a plain entry
  struct stat st;
  return ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The whole directory is read before anything is answered: a listing cut short by an error
// would make the object space manager delete what it did not see.
bool ReadDirectory(int fd, std::string& lines) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // A CR or LF in a name would forge protocol lines; such a name cannot be an object anyway.
    if (std::strpbrk(e->d_name, "\r\n") != nullptr) continue;
    lines += e->d_name;
    if (IsDirectoryEntry(::dirfd(dir), e)) lines += "//";
    lines += "\r\n";
  }
  ::closedir(dir);
  return ok;
}

std::string Answer(int status, const std::string& body = "") {
  return std::string(kHeader) + std::to_string(status) + "\r\n" + body;
}

}  // namespace

std::string DirqueryAnswer(const char* query) {
  if (query == nullptr) return Answer(DIRQUERY_STATUS_FAILED);
  const std::string q(query);
  size_t eq = q.find('=');
  if (eq == std::string::npos) return Answer(DIRQUERY_STATUS_FAILED);
  const std::string name = q.substr(0, eq);
  std::string value;
  if (!PercentDecode(q.substr(eq + 1), value)) return Answer(DIRQUERY_STATUS_FAILED);
  if (name != "dirlist") return Answer(DIRQUERY_STATUS_REFUSED);
  if (IsRefusedValue(value) || value.size() >= PATH_MAX) return Answer(DIRQUERY_STATUS_FAILED);

  std::string root;
  bool found = false;
  int32_t badLine = 0;
  int32_t rc = KwinGetProfileString("dirquery.cfg", "server", "docroot", "", &root, &found, &badLine);
  if (rc != KWIN_OK || root.empty()) return Answer(DIRQUERY_STATUS_REFUSED);
  if (root.size() + value.size() + 2 >= PATH_MAX) return Answer(DIRQUERY_STATUS_FAILED);

  int fd = OpenBelowRoot(root, value);
  if (fd < 0) return Answer(DIRQUERY_STATUS_FAILED);
  std::string lines;
  if (!ReadDirectory(fd, lines)) return Answer(DIRQUERY_STATUS_FAILED);
  return Answer(DIRQUERY_STATUS_LISTING, lines);
}
