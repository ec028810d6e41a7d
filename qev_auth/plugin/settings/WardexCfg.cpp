/*
 * Loads the plug-in's base settings from a text file into one object and derives from them how a
 * client is asked for a password. WardexCfgKeyTable drives it: each row ties a key name to a
 * member through a member pointer, and release, setDefaults, findKey and setValue all work from
 * those rows. A read first puts every key back to its default, then turns each line into a key and
 * a value, finds the key's row and stores the value by the row's type. The first bad value ends
 * the read, while an unknown key does not. ActsAsForwardProxy and ChallengeStatus consult the
 * global object, so the configuration has to be read before they are used.
 */
#include "qev_auth/plugin/settings/WardexCfg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <algorithm>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/LineReader.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"

// The member's own name becomes the key looked for in the file, so renaming a member also renames
// its key. Each row sets exactly one of the three member pointers, the one that fits its type;
// release and setValue dereference on the strength of that.
#define CFG_TEXT(key, def) {#key, CfgString, &WardexCfg::key, nullptr, nullptr, def, 0}
#define CFG_NUMBER(key, def) {#key, CfgNumber, nullptr, &WardexCfg::key, nullptr, nullptr, def}
#define CFG_NUMBER_NO_DEFAULT(key) \
  {#key, CfgNumberNoDefault, nullptr, &WardexCfg::key, nullptr, nullptr, 0}
#define CFG_LIST(key) {#key, CfgWordList, nullptr, nullptr, &WardexCfg::key, nullptr, 0}

// The index of a row is what findKey returns and setValue takes. A new key needs its member, its
// row and a higher kWardexCfgKeyCount together, because setValue refuses any index from that count
// on and the loops stop at the null name.
const WardexCfgKey WardexCfgKeyTable[kWardexCfgKeyCount + 1] = {
    CFG_TEXT(AuthMethod, "Tessaly"),
    CFG_TEXT(Tessaly_LDAP_Host, ""),
    CFG_NUMBER(Tessaly_LDAP_Port, 389),
    CFG_TEXT(Tessaly_LDAP_Admin_DN, ""),
    CFG_TEXT(Tessaly_LDAP_Admin_Password, ""),
    CFG_TEXT(Tessaly_LDAP_SSL_Keyfile, ""),
    CFG_TEXT(Tessaly_LDAP_SSL_Keyfile_DN, ""),
    CFG_TEXT(Tessaly_LDAP_SSL_Keyfile_Password, ""),
    CFG_TEXT(Tessaly_Login_Mode, ""),
    CFG_TEXT(Tessaly_Server_Principal, ""),
    CFG_TEXT(Tessaly_Server_KeytabFile, ""),
    CFG_TEXT(Tessaly_DB_Mode, ""),
    CFG_TEXT(Tessaly_Client_User, ""),
    CFG_TEXT(Tessaly_Client_Password, ""),
    CFG_TEXT(Tessaly_DB_File, ""),
    CFG_TEXT(Tessaly_Audit_File, ""),
    CFG_TEXT(Tessaly_Cache_Refresh_Interval, ""),
    CFG_LIST(Tessaly_Listen_Flags),
    CFG_TEXT(Tessaly_TCP_Port, ""),
    CFG_TEXT(Tessaly_UDP_Port, ""),
    CFG_TEXT(Tessaly_QOP, ""),
    CFG_TEXT(Tessaly_Namespace_Location, ""),
    CFG_TEXT(Tessaly_User_Registry, "LDAP"),
    CFG_TEXT(Tessaly_SSL_File, ""),
    CFG_TEXT(VEXA_Cookie_Keyfile, ""),
    CFG_TEXT(VEXA_Cookie_Keyfile_Password, ""),
    CFG_NUMBER_NO_DEFAULT(VEXA_Cookie_TTL),
    CFG_TEXT(VEXA_Cookie_Enabled, ""),
    CFG_TEXT(VEXA_Cookie_Contains_Password, ""),
    CFG_TEXT(VEXA_Cookie_Validation, ""),
    CFG_TEXT(Palisar_Cookie_Keyfile, ""),
    CFG_TEXT(Palisar_Cookie_Keylabel, ""),
    CFG_NUMBER_NO_DEFAULT(Palisar_Cookie_TTL),
    CFG_TEXT(Palisar_Cookie_Enabled, ""),
    CFG_TEXT(ObjectSpace_File, ""),
    CFG_TEXT(UserMap_File, ""),
    CFG_TEXT(AuthServerRole, "DetectingAuthenticationProxy"),
    CFG_TEXT(QEV_Support, "no"),
    CFG_NUMBER(Max_Post_Data_Size, kDefaultMaxPostDataSize),
    CFG_LIST(Identity_Headers),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0},
};

#undef CFG_TEXT
#undef CFG_NUMBER
#undef CFG_NUMBER_NO_DEFAULT
#undef CFG_LIST

namespace {

// Both forms capture key, value and trailing comment in the same order, so one set of buffers
// serves either.
const char kPlainForm[] = "%w %s %w %s %W # %S";
const char kQuotedForm[] = "%w %s %w \" %w %S \" %W # %S";

// Catalog numbers of message texts, not return codes: readConfigStream returns the kCfg codes
// instead.
constexpr int32_t kSetValueOk = 165;
constexpr int32_t kFormatGeneral = 166;
constexpr int32_t kValueTooLong = 167;
constexpr int32_t kBadNumber = 168;
constexpr int32_t kServerErrorText = 82;
constexpr int32_t kLineTooLong = 169;

bool IsCommentLine(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string::npos && line[i] == '#';
}

// A line holding nothing but a carriage return is blank too, so a file with CR LF line ends does
// not yield lines of no known form.
bool IsBlankLine(const std::string& line) {
  return line.find_first_not_of(" \t\r#") == std::string::npos;
}

// Unsigned 32-bit, base from the prefix, the whole text. strtoul alone would take "-1" and
// values beyond 32 bits.
bool ParseNumber(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0' || std::strchr(text, '-') != nullptr) return false;
  // strtoul would skip leading white space, which would break the rule that the whole text is the
  // number.
  if (IsAsciiSpace(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  // errno catches what overflows unsigned long; the comparison is needed where that type has 64
  // bits, as 4294967296 converts there without an error.
  if (errno != 0 || end == text || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The words come from strdup or strndup and go back through free, while the list itself was made
// with new and needs delete.
void FreeList(PtrList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count(); ++i) std::free(list->get(i));
  delete list;
}

void RecordUnknown(ThreadHandle* th, const char* key) {
  if (th == nullptr) return;
  char* copy = strdup(key);
  // The list owns the copy only once append has succeeded; after a failure it is still ours to
  // free.
  if (copy != nullptr && !th->unknownKeys.append(copy)) std::free(copy);
}

// The first word of a line of no known form, as the key to report.
std::string FirstWord(const std::string& line) {
  size_t start = 0;
  while (start < line.size() && IsAsciiSpace(static_cast<unsigned char>(line[start]))) ++start;
  size_t end = start;
  // A quote ends the word as well as a blank, so a line such as Key"text is reported as Key and
  // the text after it, which may be a password, stays out of the report.
  while (end < line.size() && !IsAsciiSpace(static_cast<unsigned char>(line[end])) &&
         line[end] != '"') {
    ++end;
  }
  return line.substr(start, std::min(end - start, kCfgKeyMax));
}

}  // namespace

// The null pointers matter: setDefaults begins with release, which would otherwise free garbage on
// the first read. The real defaults arrive only with setDefaults.
WardexCfg::WardexCfg()
    : AuthMethod(nullptr),
      Tessaly_LDAP_Host(nullptr),
      Tessaly_LDAP_Port(0),
      Tessaly_LDAP_Admin_DN(nullptr),
      Tessaly_LDAP_Admin_Password(nullptr),
      Tessaly_LDAP_SSL_Keyfile(nullptr),
      Tessaly_LDAP_SSL_Keyfile_DN(nullptr),
      Tessaly_LDAP_SSL_Keyfile_Password(nullptr),
      Tessaly_Login_Mode(nullptr),
      Tessaly_Server_Principal(nullptr),
      Tessaly_Server_KeytabFile(nullptr),
      Tessaly_DB_Mode(nullptr),
      Tessaly_Client_User(nullptr),
      Tessaly_Client_Password(nullptr),
      Tessaly_DB_File(nullptr),
      Tessaly_Audit_File(nullptr),
      Tessaly_Cache_Refresh_Interval(nullptr),
      Tessaly_Listen_Flags(nullptr),
      Tessaly_TCP_Port(nullptr),
      Tessaly_UDP_Port(nullptr),
      Tessaly_QOP(nullptr),
      Tessaly_Namespace_Location(nullptr),
      Tessaly_User_Registry(nullptr),
      Tessaly_SSL_File(nullptr),
      VEXA_Cookie_Keyfile(nullptr),
      VEXA_Cookie_Keyfile_Password(nullptr),
      VEXA_Cookie_TTL(0),
      VEXA_Cookie_Enabled(nullptr),
      VEXA_Cookie_Contains_Password(nullptr),
      VEXA_Cookie_Validation(nullptr),
      Palisar_Cookie_Keyfile(nullptr),
      Palisar_Cookie_Keylabel(nullptr),
      Palisar_Cookie_TTL(0),
      Palisar_Cookie_Enabled(nullptr),
      ObjectSpace_File(nullptr),
      UserMap_File(nullptr),
      AuthServerRole(nullptr),
      QEV_Support(nullptr),
      Max_Post_Data_Size(0),
      Identity_Headers(nullptr),
      keyCount(0),
      quoteState(0),
      loaded(0) {}

WardexCfg::~WardexCfg() { release(); }

// Frees strings and lists and nulls their members, so it can run repeatedly. Numbers are left for
// setDefaults to overwrite. Pointers that a reader took from the members dangle afterwards, so no
// request may be using the object during a read.
void WardexCfg::release() {
  for (const WardexCfgKey* k = WardexCfgKeyTable; k->name != nullptr; ++k) {
    if (k->text != nullptr) {
      std::free(this->*(k->text));
      this->*(k->text) = nullptr;
    } else if (k->list != nullptr) {
      FreeList(this->*(k->list));
      this->*(k->list) = nullptr;
    }
  }
}

void WardexCfg::setDefaults() {
  release();
  keyCount = 0;
  for (const WardexCfgKey* k = WardexCfgKeyTable; k->name != nullptr; ++k) {
    ++keyCount;
    switch (k->type) {
      case CfgString:
        // Without memory the member stays null, so a reader of a string member has to allow for
        // null even after the defaults are set.
        this->*(k->text) = strdup(k->defaultText);
        break;
      case CfgWordList:
        this->*(k->list) = new (std::nothrow) PtrList();
        break;
      case CfgNumber:
        this->*(k->number) = k->defaultNumber;
        break;
      case CfgNumberNoDefault:
        // 0, as a new object holds it: a second read must not keep the first file's value.
        this->*(k->number) = 0;
        break;
      default:
        break;
    }
  }
  loaded = 1;
}

int WardexCfg::findKey(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; WardexCfgKeyTable[i].name != nullptr; ++i) {
    if (AsciiCaseCompare(WardexCfgKeyTable[i].name, name) == 0) return i;
  }
  return -1;
}

// A small state machine: 0 expects the opening quote, 1 the first character, 2 collects up to the
// closing quote, 3 is done and 4 is malformed. For "ab" in quotes the states run 1, 2, 2, 3 and
// the result is ab; an empty pair of quotes goes from 1 to 4 and gives null.
char* WardexCfg::parseQuotedToken(const char* value) {
  quoteState = 0;
  if (value == nullptr) return nullptr;
  std::string inner;
  for (const char* p = value; *p != '\0' && quoteState < 3; ++p) {
    const bool quote = *p == '"';
    switch (quoteState) {
      case 0:
        quoteState = quote ? 1 : 4;
        break;
      case 1:
        if (quote) {
          quoteState = 4;
        } else {
          inner.push_back(*p);
          quoteState = 2;
        }
        break;
      case 2:
        if (quote) {
          quoteState = 3;
        } else {
          inner.push_back(*p);
        }
        break;
    }
  }
  // An unclosed quote is as malformed as a stray one: nothing is taken from it.
  if (quoteState != 3 || inner.empty()) return nullptr;
  return strdup(inner.c_str());
}

bool AddWordsToList(const char* text, PtrList* list) {
  if (text == nullptr || list == nullptr) return true;
  const char* p = text;
  while (*p != '\0') {
    while (*p != '\0' && IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p != '\0' && !IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
    // Only trailing white space was left, so there is no further word; without this an empty one
    // would be appended.
    if (p == start) break;
    char* word = strndup(start, static_cast<size_t>(p - start));
    if (word == nullptr) return false;
    if (!list->append(word)) {
      std::free(word);
      return false;
    }
  }
  return true;
}

void WardexCfg::setValue(const char* value, int keyIndex, int quoted, int32_t* status,
                         const char** message) {
  int32_t result = kSetValueOk;
  if (keyIndex < 0 || keyIndex >= kWardexCfgKeyCount || value == nullptr) {
    result = kFormatGeneral;
  } else {
    const WardexCfgKey& k = WardexCfgKeyTable[keyIndex];
    switch (k.type) {
      case CfgString: {
        // The copy is made before the old string is freed, so a failure keeps the earlier value.
        // When a key appears twice in the file, the later line wins.
        char* copy = strdup(value);
        if (copy == nullptr) {
          result = kFormatGeneral;
          break;
        }
        std::free(this->*(k.text));
        this->*(k.text) = copy;
        break;
      }
      case CfgNumber:
      case CfgNumberNoDefault: {
        uint32_t number = 0;
        if (ParseNumber(value, &number)) {
          this->*(k.number) = number;
        } else {
          result = kBadNumber;
        }
        break;
      }
      case CfgWordList: {
        PtrList* list = this->*(k.list);
        if (list == nullptr) {
          result = kFormatGeneral;
        } else if (quoted) {
          if (!AddWordsToList(value, list)) result = kFormatGeneral;
        } else if (char* word = parseQuotedToken(value)) {
          if (!list->append(word)) {
            std::free(word);
            result = kFormatGeneral;
          }
        }
        break;
      }
      default:
        result = kFormatGeneral;
        break;
    }
  }
  if (result != kSetValueOk && status != nullptr) *status = 500;
  if (message != nullptr) *message = MessageText(result);
}

int WardexCfg::readConfigFile(ThreadHandle* th, const char* path) {
  if (path == nullptr) return kCfgNotOpened;
  // The file is opened before anything is reset, so a failed open leaves the settings of an
  // earlier read in place.
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return kCfgNotOpened;
  int rc = readConfigStream(th, f, path);
  std::fclose(f);
  return rc;
}

int WardexCfg::readConfigStream(ThreadHandle* th, FILE* stream, const char* path) {
  if (stream == nullptr) return kCfgNotOpened;
  if (path == nullptr) path = "";
  setDefaults();
  LineReader reader(stream, kCfgLineMax);
  std::string line;
  // Value captures get room for a whole line, so that a value over the limit is refused
  // instead of being cut into a different value.
  char key[kCfgKeyMax + 1];
  char value[kCfgLineMax + 1];
  char comment[kCfgLineMax + 1];
  for (;;) {
    LineStatus st = reader.next(line);
    if (st == LineStatus::End) break;
    if (st == LineStatus::Error) return kCfgBadValue;
    if (st == LineStatus::TooLong) {
      if (th != nullptr) LogMessage(th, kLineTooLong, path, reader.lineNumber());
      return kCfgBadValue;
    }
    if (IsCommentLine(line) || IsBlankLine(line)) continue;

    int index = -1;
    int quoted = 0;
    key[0] = value[0] = comment[0] = '\0';
    // Two captures, key and value, are enough for a match; the trailing comment is optional.
    if (ScanPattern(kPlainForm, line.c_str(),
                    {{key, sizeof key}, {value, sizeof value}, {comment, sizeof comment}}) >= 2) {
      index = findKey(key);
      if (index < 0) {
        RecordUnknown(th, key);
        continue;
      }
    } else if (ScanPattern(kQuotedForm, line.c_str(),
                           {{key, sizeof key}, {value, sizeof value}, {comment, sizeof comment}}) >=
               2) {
      index = findKey(key);
      if (index < 0) continue;
      quoted = 1;
    } else {
      RecordUnknown(th, FirstWord(line).c_str());
      continue;
    }

    // setValue writes the status only on an error, so the 200 set here is what marks success.
    int32_t status = 200;
    const char* message = nullptr;
    // A value of 255 characters passes and one of 256 is refused, whatever the key's type.
    if (std::strlen(value) > kCfgValueMax) {
      status = 500;
      message = MessageText(kValueTooLong);
    } else {
      setValue(value, index, quoted, &status, &message);
    }
    if (status != 200) {
      if (th != nullptr) LogMessage(th, kServerErrorText, message ? message : "");
      return kCfgBadValue;
    }
  }
  // Any other method needs the installation's declared support.
  if (QEV_Support == nullptr || AsciiCaseCompare(QEV_Support, "yes") != 0) {
    // This runs after the last line, so the order of AuthMethod and QEV_Support in the file does
    // not matter. With QEV_Support at its default "no", whatever AuthMethod the file names is
    // replaced.
    char* fixed = strdup("Tessaly");
    if (fixed == nullptr) return kCfgBadValue;
    std::free(AuthMethod);
    AuthMethod = fixed;
  }
  return kCfgOk;
}

WardexCfg& GlobalWardexCfg() {
  static WardexCfg* cfg = new WardexCfg();
  return *cfg;
}

bool ActsAsForwardProxy(ThreadHandle* th) {
  const char* role = GlobalWardexCfg().AuthServerRole;
  // A null role, as before any read, counts as detecting.
  int first = role != nullptr && role[0] != '\0' ? AsciiToLower(static_cast<unsigned char>(role[0]))
                                                  : 'd';
  // A transparent role decides without looking at the URL; th is needed only for a detecting one.
  // A role with any other first letter gives false.
  return first == 't' || (first == 'd' && th->requestUrl[0] != '/');
}

int32_t ChallengeStatus(ThreadHandle* th) {
  return ActsAsForwardProxy(th) ? StatusProxyAuthRequired : StatusUnauthorized;
}
