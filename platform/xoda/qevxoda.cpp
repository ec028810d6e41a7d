/*
 * Answers start, stop, login and password-change calls from a small text file. Each entry point
 * first journals the call as it arrived, then loads the file into a Config of its own and lets a
 * forced status override the rest. Only the file path and the changed passwords outlive a call;
 * they are shared between threads under g_mutex. A start with -cfg has to come before logins and
 * password changes can succeed.
 */
#include "platform/xoda/qevxoda.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/xoda/xauthn.h"

namespace {

struct Config {
  // client address -> user, for requests that carry no credentials (single sign-on)
  std::map<std::string, std::string> addresses;
  std::map<std::string, std::string> passwords;
  // Searched in file order, so the first line with a matching DN decides.
  std::vector<std::pair<std::string, std::string>> certs;  // DN, name
  // A name may have several attributes; entries with equal keys keep the order of their lines, and
  // so does the array built from them.
  std::multimap<std::string, std::pair<std::string, std::string>> attrs;
  std::map<std::string, std::string> info;
  std::map<std::string, uint32_t> forced;
};

// Not recursive: LoadConfig, CurrentPassword and Journal each lock it, so none of them may be
// called while it is held.
std::mutex g_mutex;     // guards the two below and the journal file
std::string g_cfgPath;  // from the last start that named one
std::map<std::string, std::string> g_changed;  // passwords changed since the start

// Takes what the word reads have left, without its leading blanks but with the inner ones. For
// "cert web CN=web, O=Lab" the two words are gone and "CN=web, O=Lab" remains.
std::string RestOfLine(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  size_t start = rest.find_first_not_of(" \t");
  return start == std::string::npos ? "" : rest.substr(start);
}

bool LoadConfig(Config* cfg) {
  std::string path;
  {
    // Only the path is copied under the lock; the file is read after it is released, so parallel
    // calls do not wait for each other's reading.
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_cfgPath;
  }
  if (path.empty()) return false;
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    // getline leaves the carriage return of a CRLF file, which would otherwise become part of a DN
    // or a text and spoil exact comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string kind, name;
    if (!(in >> kind) || kind[0] == '#' || !(in >> name)) continue;
    if (kind == "user") {
      std::string password;
      in >> password;
      cfg->passwords[name] = password;
    } else if (kind == "cert") {
      cfg->certs.emplace_back(RestOfLine(in), name);
    } else if (kind == "attr") {
      std::string attribute;
      in >> attribute;
      cfg->attrs.emplace(name, std::make_pair(attribute, RestOfLine(in)));
    } else if (kind == "sso") {
      std::string address;
      in >> address;
      if (!address.empty()) cfg->addresses[address] = name;
    } else if (kind == "info") {
      cfg->info[name] = RestOfLine(in);
    } else if (kind == "status") {
      std::string code;
      in >> code;
      // Base 0 lets the prefix choose, so 0x10 and 16 give the same status.
      cfg->forced[name] = static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 0));
    }
  }
  return true;
}

// Keeps one call on one line and its fields apart. Backslashes are doubled so that a real tab,
// written \t, differs from a backslash followed by t, written \\t.
std::string Escape(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\t') out += "\\t";
    else if (*p == '\n') out += "\\n";
    else if (*p == '\r') out += "\\r";
    else if (*p == '\\') out += "\\\\";
    else out += *p;
  }
  return out;
}

// The file is opened and closed for each line, with the lock held so that lines from several
// threads do not mix. A journal that cannot be opened is passed over, so it does not change a
// call's result.
void Journal(const std::string& line) {
  const char* path = std::getenv("QEVXODA_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// JournalInfo hides just the values of items named here, so a new item that carries a secret has
// to be added to this list.
bool IsSecret(const char* name) {
  return std::strcmp(name, "xauthn_password") == 0 || std::strcmp(name, "xauthn_token") == 0 ||
         std::strcmp(name, "xauthn_new_password") == 0;
}

// The first item with the name and a non-null value wins; null means that there is none. The text
// still belongs to the caller's list, and both info and its items must be non-null.
const char* Find(const XodaAuthnInfo* info, const char* name) {
  for (int32_t i = 0; i < info->length; ++i) {
    const XodaAuthnItem& item = info->items[i];
    if (item.name != nullptr && item.value != nullptr && std::strcmp(item.name, name) == 0) {
      return item.value;
    }
  }
  return nullptr;
}

void JournalInfo(const char* operation, const XodaAuthnInfo* info) {
  std::string line = operation;
  if (info == nullptr || info->items == nullptr) {
    Journal(line + "\tinfo=null");
    return;
  }
  int32_t lastUsed = -1;
  int32_t used = 0;
  for (int32_t i = 0; i < info->length; ++i) {
    if (info->items[i].name != nullptr || info->items[i].value != nullptr) {
      lastUsed = i;
      ++used;
    }
  }
  line += "\tlength=" + std::to_string(info->length);
  line += "\tused=" + std::to_string(used);
  // Used items at 0, 1 and 2 give 3 == 2 + 1, so yes; at 0, 1 and 3 they give 3 against 4, so no.
  // With no used items it is 0 == -1 + 1, again yes.
  line += std::string("\tcontiguous=") + (used == lastUsed + 1 ? "yes" : "no");
  for (int32_t i = 0; i <= lastUsed; ++i) {
    const XodaAuthnItem& item = info->items[i];
    if (item.name == nullptr) {
      line += "\t(no name)";
      continue;
    }
    line += "\t" + Escape(item.name) + "=";
    if (item.value == nullptr) line += "(null)";
    else if (IsSecret(item.name)) line += "(hidden)";
    else line += Escape(item.value);
  }
  const char* password = Find(info, "xauthn_password");
  if (password != nullptr) {
    const char* token = Find(info, "xauthn_token");
    // Both values are hidden above, so the comparison is made here and only its answer is written.
    line += std::string("\ttoken_is_password=") +
            (token != nullptr && std::strcmp(token, password) == 0 ? "yes" : "no");
  }
  Journal(line);
}

void JournalArgs(const char* operation, int argc, char** argv) {
  std::string line = operation;
  line += "\targc=" + std::to_string(argc);
  if (argv == nullptr) {
    line += "\targv=null";
  } else {
    for (int i = 0; i < argc; ++i) {
      line += "\targv[" + std::to_string(i) + "]=" + Escape(argv[i] ? argv[i] : "(null)");
    }
    char handle[32];
    // Reads one element past the words, which the interface sets aside for the host's handle; a
    // non-null argv must therefore have argc + 1 elements.
    std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(argv[argc]));
    line += std::string("\thandle=") + handle;
  }
  Journal(line);
}

// The return value, not the code, says whether a status was forced. A forced 0 thus also ends the
// call early, and authenticate then reports success with the identity untouched.
bool Forced(const Config& cfg, const char* operation, uint32_t* status) {
  auto it = cfg.forced.find(operation);
  if (it == cfg.forced.end()) return false;
  *status = it->second;
  return true;
}

// strdup allocates with malloc, matching the free with which the plug-in releases the identity's
// texts.
char* Dup(const std::string& text) { return strdup(text.c_str()); }

// A password changed since the start wins over the file, so editing that user's line has no effect
// until a start with -cfg clears the changes. The known flag tells an unknown user from one with
// an empty password.
std::string CurrentPassword(const Config& cfg, const std::string& user, bool* known) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto changed = g_changed.find(user);
  if (changed != g_changed.end()) {
    *known = true;
    return changed->second;
  }
  auto it = cfg.passwords.find(user);
  *known = it != cfg.passwords.end();
  return *known ? it->second : "";
}

void FillIdentity(const Config& cfg, const std::string& name, const char* mech,
                  XodaIdentity* identity) {
  // Clearing first leaves null in whatever is not filled in below, such as the principal of a
  // withheld name or the text of a user without an info line.
  std::memset(identity, 0, sizeof *identity);
  if (name != "-") {
    identity->principal = Dup(name);
    identity->prinType = name.find('=') != std::string::npos ? 1 : 0;
  }
  auto info = cfg.info.find(name);
  if (info != cfg.info.end()) identity->userInfo = Dup(info->second);
  identity->authnmechInfo = Dup(mech);
  auto range = cfg.attrs.equal_range(name);
  int32_t count = 0;
  // Counted first to size the array. The count is stored in the identity only after the allocation
  // has succeeded, so it does not announce entries that are not there.
  for (auto it = range.first; it != range.second; ++it) ++count;
  if (count == 0) return;
  identity->attributes =
      static_cast<XodaAttribute*>(std::calloc(static_cast<size_t>(count), sizeof(XodaAttribute)));
  if (identity->attributes == nullptr) return;
  identity->attributeCount = count;
  int32_t i = 0;
  for (auto it = range.first; it != range.second; ++it, ++i) {
    identity->attributes[i].name = Dup(it->second.first);
    identity->attributes[i].value = Dup(it->second.second);
  }
}

}  // namespace

extern "C" xauthn_status_t xauthn_initialize(int argc, char** argv) {
  JournalArgs("initialize", argc, argv);
  // Stopping one word early means that -cfg as the last word, with no file after it, is ignored.
  // If it appears twice, the later file wins.
  for (int i = 0; argv != nullptr && i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-cfg") == 0) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_cfgPath = argv[i + 1];
      // Changed passwords belong to the previous run of the users file; a start without -cfg keeps
      // both them and the path.
      g_changed.clear();
    }
  }
  Config cfg;
  uint32_t status = 0;
  // A file that cannot be read does not fail the start; it shows up later as kQevXodaNoConfig from
  // a login or password change.
  if (LoadConfig(&cfg) && Forced(cfg, "initialize", &status)) return status;
  return 0;
}

extern "C" xauthn_status_t xauthn_shutdown(int argc, char** argv) {
  JournalArgs("shutdown", argc, argv);
  Config cfg;
  uint32_t status = 0;
  if (LoadConfig(&cfg) && Forced(cfg, "shutdown", &status)) return status;
  return 0;
}

extern "C" xauthn_status_t xauthn_authenticate(XodaAuthnInfo* info, XodaIdentity* identity) {
  JournalInfo("authenticate", info);
  Config cfg;
  if (!LoadConfig(&cfg)) return kQevXodaNoConfig;
  uint32_t status = 0;
  // Comes before the request is checked, so a forced status is returned even for a null request.
  if (Forced(cfg, "authenticate", &status)) return status;
  if (info == nullptr || info->items == nullptr || identity == nullptr) return kQevXodaBadRequest;

  // A certificate DN settles the matter alone: user name and password are not looked at, and a DN
  // without a match is refused rather than tried another way.
  if (const char* dn = Find(info, "xauthn_cert_dn")) {
    for (const auto& cert : cfg.certs) {
      if (cert.first == dn) {
        FillIdentity(cfg, cert.second, "certificate", identity);
        return 0;
      }
    }
    return kQevXodaUnknownUser;
  }
  const char* user = Find(info, "xauthn_username");
  const char* password = Find(info, "xauthn_password");
  // Only when both are missing does the address count; a request with just one of them is refused
  // as malformed below.
  if (user == nullptr && password == nullptr) {
    // No credentials: the request itself must say who it is, here by its client address.
    const char* address = Find(info, "xauthn_ipaddr");
    auto it = address != nullptr ? cfg.addresses.find(address) : cfg.addresses.end();
    if (it == cfg.addresses.end()) return kQevXodaUnknownUser;
    FillIdentity(cfg, it->second, "sso", identity);
    return 0;
  }
  if (user == nullptr || password == nullptr) return kQevXodaBadRequest;
  bool known = false;
  std::string expected = CurrentPassword(cfg, user, &known);
  if (!known) return kQevXodaUnknownUser;
  if (expected != password) return kQevXodaBadPassword;
  FillIdentity(cfg, user, "password", identity);
  return 0;
}

extern "C" xauthn_status_t xauthn_change_password(XodaAuthnInfo* info) {
  JournalInfo("change_password", info);
  Config cfg;
  if (!LoadConfig(&cfg)) return kQevXodaNoConfig;
  uint32_t status = 0;
  if (Forced(cfg, "change_password", &status)) return status;
  if (info == nullptr || info->items == nullptr) return kQevXodaBadRequest;
  const char* user = Find(info, "xauthn_username");
  const char* password = Find(info, "xauthn_password");
  const char* replacement = Find(info, "xauthn_new_password");
  if (user == nullptr || password == nullptr || replacement == nullptr) return kQevXodaBadRequest;
  bool known = false;
  std::string expected = CurrentPassword(cfg, user, &known);
  if (!known) return kQevXodaUnknownUser;
  if (expected != password) return kQevXodaBadPassword;
  // Locked only now because CurrentPassword takes the same mutex itself, and holding it across
  // that call would deadlock.
  std::lock_guard<std::mutex> lock(g_mutex);
  // The change lives in memory and the users file stays as it was; the next login finds it through
  // CurrentPassword.
  g_changed[user] = replacement;
  return 0;
}
