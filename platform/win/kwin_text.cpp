/*
 * Works on text in memory as plain bytes (case-blind comparison, trimming, line splitting, a
 * bounded copy into a C buffer) and reads or replaces whole files. The functions share no state,
 * so no order of calls is needed. Failures come back as a bool or a status code; for files, errno
 * is reduced to missing or I/O error.
 */
#include "platform/win/kwin_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/kwin_status.h"

namespace kwin {

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string TrimBlanks(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    // For a string of blanks alone b runs up to e, the second loop does nothing and the result is
    // empty.
    while (b < e && IsBlank(s[b])) {
        ++b;
    }
    while (e > b && IsBlank(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

bool SplitLines(const std::string& text, size_t maxLine, std::vector<std::string>* lines,
                int32_t* badLine) {
    lines->clear();
    size_t pos = 0;
    int32_t number = 0;
    // A final newline adds no empty line: "a\n" gives one line, "a\n\nb" gives "a", "" and "b",
    // and empty text gives none.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = (nl == std::string::npos) ? text.size() : nl;
        ++number;
        size_t len = end - pos;
        // A "\r" at the very end of the text, with no newline after it, stays part of the line.
        if (nl != std::string::npos && len > 0 && text[end - 1] == '\r') {
            --len;
        }
        // The limit counts bytes without the line ending. On refusal *lines keeps the lines before
        // the bad one.
        if (len > maxLine) {
            if (badLine) {
                *badLine = number;
            }
            return false;
        }
        lines->push_back(text.substr(pos, len));
        pos = (nl == std::string::npos) ? text.size() : nl + 1;
    }
    return true;
}

int32_t ReadWholeFile(const std::string& path, std::string* out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either.
        return (errno == ENOENT || errno == ENOTDIR) ? KWIN_ERR_NOT_FOUND : KWIN_ERR_IO;
    }
    char chunk[8192];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return KWIN_ERR_IO;
        }
        if (n == 0) {
            break;
        }
        out->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return KWIN_OK;
}

int32_t WriteFileAtomic(const std::string& path, const std::string& data, unsigned newMode) {
    mode_t mode = static_cast<mode_t>(newMode);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    std::string tmpl = path + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return KWIN_ERR_IO;
    }
    // mkostemp creates the file with mode 0600; fchmod sets the wanted bits exactly, without the
    // umask.
    bool ok = fchmod(fd, mode) == 0;
    size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        unlink(name.data());
        return KWIN_ERR_IO;
    }
    return KWIN_OK;
}

bool CopyBounded(char* buf, size_t size, const std::string& text) {
    if (buf == nullptr || size == 0) {
        return false;
    }
    // The terminator needs a byte too: a size of 4 takes "abc" but not "abcd".
    if (text.size() >= size) {
        buf[0] = '\0';
        return false;
    }
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return true;
}

}  // namespace kwin
