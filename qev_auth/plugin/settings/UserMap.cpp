/*
 * Turns a user name or a certificate DN into another identity by means of ordered rules, each a
 * from pattern and a to pattern. readFile and readStream replace the stored rules, and matchEntry,
 * which serves both map functions, expands the from patterns in turn with the request's values and
 * compares the result with the name or DN. The first rule that matches decides, and its expanded
 * to pattern is the answer. Lookups use the stored entries directly, so they must not overlap a
 * read.
 */
#include "qev_auth/plugin/settings/UserMap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/LineReader.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

constexpr int32_t kInvalidParameter = 110;
constexpr int32_t kLineTooLong = 169;

// Tried in this order; a rule is the first form that yields exactly two captures.
const char* const kRuleForms[] = {
    "%w \" %S \" %W = %W \" %S \"",
    "%w \" %S \" %W = %W %s",
    "%w %s %W = %W \" %S \"",
    "%w %s %W = %W %s",
};

const char kCertDnPrefix[] = "<certdn_";

bool IsSkippedLine(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && IsAsciiSpace(static_cast<unsigned char>(line[i]))) ++i;
  return i == line.size() || line[i] == '#';
}

// Attribute name and value pairs of a DN in their order. Names run to the next "=" and are
// kept exactly, blanks included; values run to the next comma. Escaped commas have no
// meaning here.
std::vector<std::pair<std::string, std::string>> SplitDn(const char* dn) {
  // For example "cn=dave,o=corp" gives (cn, dave) and (o, corp), while "cn=a, o=b" gives a second
  // name of " o" with its blank. Text after the last comma that has no "=" is dropped.
  std::vector<std::pair<std::string, std::string>> parts;
  std::string text = dn ? dn : "";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eq = text.find('=', pos);
    if (eq == std::string::npos) break;
    size_t comma = text.find(',', eq + 1);
    size_t end = comma == std::string::npos ? text.size() : comma;
    parts.emplace_back(text.substr(pos, eq - pos), text.substr(eq + 1, end - eq - 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return parts;
}

bool StartsWith(const char* text, const std::string& prefix) {
  return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// The "<certdn_NAME>" family: the first attribute of that name in DN order gives the value.
struct CertDnAttributes {
  const char* dn = nullptr;
  bool split = false;
  std::vector<std::pair<std::string, std::string>> parts;
};

// Returns the length of the token that stands at this point and sets its value, or returns 0 when
// no attribute fits. With the DN "cn=dave,o=corp", "<certdn_o>" gives "corp" and 10. The value
// points into parts, so the attributes object must outlive the substitution.
size_t CertDnHook(void* context, const char* at, const char** value) {
  if (std::strncmp(at, kCertDnPrefix, sizeof kCertDnPrefix - 1) != 0) return 0;
  auto* attributes = static_cast<CertDnAttributes*>(context);
  if (!attributes->split) {
    attributes->parts = SplitDn(attributes->dn);
    attributes->split = true;
  }
  for (const auto& attribute : attributes->parts) {
    // The closing ">" belongs to the comparison, or the attribute "o" would also answer for a
    // token that begins the same way, such as "<certdn_ou>".
    std::string token = kCertDnPrefix + attribute.first + ">";
    if (StartsWith(at, token)) {
      *value = attribute.second.c_str();
      return token.size();
    }
  }
  return 0;
}

}  // namespace

UserMap::UserMap() = default;

UserMap::~UserMap() { clear(); }

void UserMap::clear() {
  for (int i = 0; i < entries_.count(); ++i) delete static_cast<UserMapEntry*>(entries_.get(i));
  entries_.clear();
}

int UserMap::substitutePattern(const UserMapValues& v, const char* pattern, char* out,
                               size_t size) {
  const SubstToken tokens[] = {
      {"<user>", v.user},           {"<userid>", v.userid},   {"<userid_sso>", v.useridSso},
      {"<realm>", v.realm},         {"<sso_realm>", v.ssoRealm},
      {"<orig_realm>", v.origRealm}, {"<certdn>", v.certDn},  {"<registry>", ""},
  };
  CertDnAttributes attributes;
  attributes.dn = v.certDn;
  return SubstituteTokens(pattern, tokens, sizeof tokens / sizeof tokens[0], out, size,
                          CertDnHook, &attributes);
}

int UserMap::readFile(ThreadHandle* th, const char* path) {
  clear();  // a read replaces the rules of any earlier one
  if (path == nullptr || *path == '\0') return kUserMapOk;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return kUserMapNotOpened;
  int rc = readStream(th, f, path);
  std::fclose(f);
  return rc;
}

int UserMap::readStream(ThreadHandle* th, FILE* stream, const char* path) {
  clear();
  if (stream == nullptr) return kUserMapNotOpened;
  if (path == nullptr) path = "";
  LineReader reader(stream, kUserMapLineMax);
  std::string line;
  for (;;) {
    LineStatus st = reader.next(line);
    if (st == LineStatus::End) return kUserMapOk;
    if (st == LineStatus::Error) return kUserMapNotOpened;
    if (st == LineStatus::TooLong) {
      if (th != nullptr) LogMessage(th, kLineTooLong, path, reader.lineNumber());
      return kUserMapBadLine;
    }
    // A carriage return ends the line wherever it stands.
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.erase(cr);
    if (IsSkippedLine(line)) continue;

    UserMapEntry* e = new (std::nothrow) UserMapEntry;
    if (e == nullptr) return kUserMapNoMemory;
    bool rule = false;
    for (const char* form : kRuleForms) {
      // A form that fails may have filled part of the buffers, so each attempt starts from empty
      // ones.
      e->from[0] = e->to[0] = '\0';
      if (ScanPattern(form, line.c_str(), {{e->from, sizeof e->from}, {e->to, sizeof e->to}}) ==
          2) {
        rule = true;
        break;
      }
    }
    if (!rule) {
      delete e;
      if (th != nullptr) LogMessage(th, kInvalidParameter, path, reader.lineNumber(), line.c_str());
      return kUserMapBadLine;
    }
    // The list owns the entry only once append succeeds; until then each way out has to delete it.
    if (!entries_.append(e)) {
      delete e;
      return kUserMapNoMemory;
    }
  }
}

int UserMap::matchEntry(const char* userName, const char* certDn, const char* realm,
                        const char* ssoRealm, char* out, size_t size) const {
  if (out != nullptr && size > 0) out[0] = '\0';
  const std::string user = userName ? userName : "";
  const std::string dn = certDn ? certDn : "";
  const std::string sso = ssoRealm ? ssoRealm : "";
  const size_t at = user.find('@');
  const std::string userPart = at == std::string::npos ? user : user.substr(0, at);
  const std::string origRealm = at == std::string::npos ? "" : user.substr(at + 1);
  // For the user "carol@corp" and the SSO realm "east", "<user>" is "carol", "<userid>" is
  // "carol@corp", "<orig_realm>" is "corp", and both "<userid_sso>" and the wanted name are
  // "carol@corp@east". Without an SSO realm the wanted name is plain "carol@corp", whereas
  // "<userid_sso>" keeps its closing "@" and so does not equal it.
  const std::string useridSso = user.empty() ? "" : user + "@" + sso;
  const std::string wanted = sso.empty() ? user : user + "@" + sso;
  const UserMapValues values = {userPart.c_str(), user.c_str(),      useridSso.c_str(),
                                realm ? realm : "", sso.c_str(), origRealm.c_str(),
                                dn.c_str()};

  char from[kUserMapPatternSize];
  char to[kUserMapPatternSize];
  for (int i = 0; i < entries_.count(); ++i) {
    const UserMapEntry* e = entry(i);
    // A from pattern that overflows can only be compared cut, which is no exact match.
    if (substitutePattern(values, e->from, from, sizeof from) != 0) continue;
    // An absent user or DN arrives here as an empty string, and the tests for empty keep a from
    // pattern that expands to nothing from matching it.
    bool matched = (!user.empty() && wanted == from) || (!dn.empty() && dn == from);
    if (!matched) continue;
    // A match is final: when its to pattern does not fit, the search ends with no rule found and
    // later rules are not tried.
    if (substitutePattern(values, e->to, to, sizeof to) != 0) return kUserMapNoRule;
    size_t n = std::strlen(to);
    // The length leaves out the terminator, so a size of 6 takes "carol" but not "carols".
    if (out == nullptr || n >= size) return kUserMapNoRule;
    std::memcpy(out, to, n + 1);
    return kUserMapOk;
  }
  return kUserMapNoRule;
}

int UserMap::mapSsoUser(const char* userName, const char* realm, const char* ssoRealm,
                        char* out, size_t size) const {
  return matchEntry(userName, "", realm, ssoRealm, out, size);
}

int UserMap::mapCertificateUser(const char* certDn, const char* realm, const char* ssoRealm,
                                char* out, size_t size) const {
  return matchEntry("", certDn, realm, ssoRealm, out, size);
}

UserMap& GlobalUserMap() {
  // Made on first use and never deleted, so the map can still be used while other static objects
  // are destroyed at exit.
  static UserMap* map = new UserMap();
  return *map;
}
