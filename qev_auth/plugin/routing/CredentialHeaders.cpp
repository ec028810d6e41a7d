// What the host and the back end learn of the user: the facts of the credentials as back-end
// request headers and as the host's quality-of-service variables, and, before any of them is
// set, the identity headers a client sent under a name the plug-in or a trusted front server
// fills in, removed.
#include "qev_auth/plugin/routing/CredentialHeaders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/url/LogAznFailure.h"
#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

// A header name the host can send: an HTTP token.
bool IsHeaderToken(const char* name) {
  if (name[0] == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (!IsAsciiTokenChar(*p)) return false;
  }
  return true;
}

bool IsHeaderValue(const char* value) {
  return std::strpbrk(value, "\r\n") == nullptr;
}

// Copies value into an empty buffer (a pre-set buffer is the caller's), cut to its size.
void FillEmpty(char* buffer, size_t size, const char* value) {
  if (buffer == nullptr || size == 0 || buffer[0] != '\0' || value == nullptr) return;
  size_t n = std::strlen(value);
  if (n >= size) n = size - 1;
  std::memcpy(buffer, value, n);
  buffer[n] = '\0';
}

// Deletes the attribute list on every way out.
struct AttrList {
  azn_attrlist_h_t list = nullptr;
  ~AttrList() { azn_attrlist_delete(&list); }
};

constexpr const char* kTagPrefix = "tagvalue_";

}  // namespace

uint32_t ExportCredentialAttributes(ThreadHandle* th, char* principal, size_t principalSize,
                                    char* name, size_t nameSize, PtrList* groups,
                                    azn_creds_h_t creds, int exportHeaders) {
  AttrList attrs;
  azn_string_t value = nullptr;
  const bool wantPrincipal = principal != nullptr && principalSize > 0 && principal[0] == '\0';
  const bool wantName = name != nullptr && nameSize > 0 && name[0] == '\0';
  const char* nameAttr = nullptr;
  if (wantName) {
    const char* registry = GlobalWardexCfg().Tessaly_User_Registry;
    nameAttr = registry != nullptr && AsciiCaseCompare(registry, "LDAP") == 0
                   ? "azn_cred_ldap_dn"
                   : "azn_cred_authzn_id";
  }
  // The whole list is built only for the groups or the headers. Without them, the lookup of
  // one attribute the caller needs (the principal, else the name) answers for the handle as
  // well: it fails on a bad handle just as the list would.
  // The single attributes are read in place (views into the credentials, nothing to
  // release); only the list's entry is a copy of its own.
  azn_string_t listedPrincipal = nullptr;
  const char* principalValue = nullptr;
  const char* nameValue = nullptr;
  bool nameLooked = false;
  azn_status_t st;
  if (groups != nullptr || exportHeaders) {
    st = azn_creds_get_attrlist_for_subject(creds, 0, &attrs.list);
    if (st == AZN_S_COMPLETE && wantPrincipal &&
        azn_attrlist_get_entry_string_value(attrs.list, azn_cred_principal_name, 0,
                                            &listedPrincipal) != AZN_S_COMPLETE)
      listedPrincipal = nullptr;
    principalValue = listedPrincipal;
  } else {
    nameLooked = !wantPrincipal && wantName;
    st = nameLooked ? zqazn_creds_attr_view(creds, 0, nameAttr, &nameValue)
                    : zqazn_creds_attr_view(creds, 0, azn_cred_principal_name, &principalValue);
    // An attribute the credentials lack: like a list without the entry, the buffer stays
    // unfilled.
    if (st == ZQAZN_E_NOT_FOUND) st = AZN_S_COMPLETE;
  }
  LogAznFailure(th, "azn_creds_get_attrlist_for_subject", st);
  if (st != AZN_S_COMPLETE) {
    LogMessage(th, 33);
    return st;
  }
  if (principalValue != nullptr && wantPrincipal)
    FillEmpty(principal, principalSize, principalValue);
  if (listedPrincipal != nullptr) azn_release_string(&listedPrincipal);
  if (wantName) {
    if (!nameLooked && zqazn_creds_attr_view(creds, 0, nameAttr, &nameValue) != AZN_S_COMPLETE)
      nameValue = nullptr;
    if (nameValue != nullptr) FillEmpty(name, nameSize, nameValue);
  }
  if (groups != nullptr) {
    for (unsigned i = 0;
         azn_attrlist_get_entry_string_value(attrs.list, azn_cred_group_names, i, &value) ==
         AZN_S_COMPLETE;
         ++i) {
      char* copy = value ? strdup(value) : nullptr;
      azn_release_string(&value);
      if (copy == nullptr || !groups->append(copy)) {
        std::free(copy);
        break;
      }
    }
  }
  azn_string_t* names = nullptr;
  if (exportHeaders && azn_attrlist_get_names(attrs.list, &names) == AZN_S_COMPLETE &&
      names != nullptr) {
    const size_t prefix = std::strlen(kTagPrefix);
    for (azn_string_t* n = names; *n != nullptr; ++n) {
      if (std::strncmp(*n, kTagPrefix, prefix) != 0) continue;
      char header[256];
      std::snprintf(header, sizeof header, "PROXY_%s", *n + prefix);
      if (!IsHeaderToken(header + 6)) {
        LogText(th, 'W', 1, "Credential attribute %s is no header name; not sent", *n);
        continue;
      }
      // Whatever the client sent under this name never reaches the back end.
      if (azn_attrlist_get_entry_string_value(attrs.list, *n, 0, &value) != AZN_S_COMPLETE) {
        SetVariable(th, header, "", 1);
        continue;
      }
      if (value != nullptr && IsHeaderValue(value)) {
        SetVariable(th, header, value, 1);
      } else {
        LogText(th, 'W', 1, "Credential attribute %s holds a line break; not sent", *n);
        SetVariable(th, header, "", 1);
      }
      azn_release_string(&value);
    }
    azn_release_strings(&names);
  }
  return 0;
}

namespace {

bool Listed(const PtrList* list, const char* name) {
  if (list == nullptr) return false;
  for (int i = 0; i < list->count(); ++i) {
    const char* entry = static_cast<const char*>(list->get(i));
    if (entry != nullptr && AsciiCaseCompare(entry, name) == 0) return true;
  }
  return false;
}

// Header names as a back end may read them: without case, "-" and "_" one character
// (many servers turn "X_User" into the variable of "X-User").
bool SameHeaderName(const char* a, size_t aLength, const char* b) {
  size_t i = 0;
  for (; i < aLength && b[i] != '\0'; ++i) {
    unsigned char x = static_cast<unsigned char>(AsciiToLower(static_cast<unsigned char>(a[i])));
    unsigned char y = static_cast<unsigned char>(AsciiToLower(static_cast<unsigned char>(b[i])));
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return i == aLength && b[i] == '\0';
}

// Drops what the client sent under the header name, in any spelling; 1 when it had sent
// something.
int32_t StripClientHeader(ThreadHandle* th, const char* name) {
  if (!IsHeaderToken(name)) return 0;
  // A copy: setting variables below may move what the host handed out.
  const char* given = GetVariable(th, "REQHDR");
  int32_t removed = 0;
  if (given == nullptr) {
    // A host without the header block: the name as written.
    char variable[256];
    std::snprintf(variable, sizeof variable, "HTTP_%s", name);
    if (GetVariable(th, variable) == nullptr) return 0;
    std::snprintf(variable, sizeof variable, "PROXY_%s", name);
    SetVariable(th, variable, "", 1);
    LogText(th, 'I', 4, "Removed the client's %s header from the request to the back end", name);
    return 1;
  }
  std::string block = given;
  for (const char* line = block.c_str(); line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const char* colon = std::strchr(line, ':');
    if (colon != nullptr && (end == nullptr || colon < end) &&
        SameHeaderName(line, static_cast<size_t>(colon - line), name)) {
      char variable[256];
      int n = std::snprintf(variable, sizeof variable, "PROXY_%.*s", static_cast<int>(colon - line),
                            line);
      if (n > 0 && static_cast<size_t>(n) < sizeof variable && IsHeaderToken(variable + 6)) {
        SetVariable(th, variable, "", 1);
        LogText(th, 'I', 4, "Removed the client's %s header from the request to the back end",
                variable + 6);
        removed = 1;
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return removed;
}

}  // namespace

int32_t StripIdentityHeaders(ThreadHandle* th, const char* url) {
  WardexOSCfgCls& os = GlobalOSConfig();
  int32_t removed = 0;
  const PtrList* configured = GlobalWardexCfg().Identity_Headers;
  for (int i = 0; configured != nullptr && i < configured->count(); ++i) {
    const char* name = static_cast<const char*>(configured->get(i));
    if (name != nullptr) removed += StripClientHeader(th, name);
  }
  const PtrList& entries = os.ssoSections();
  // Looked up once, and only when there are entries to weigh it against.
  const PtrList* submitted = entries.count() > 0 ? os.getListValue(th, "submit_sso", url) : nullptr;
  for (int i = 0; i < entries.count(); ++i) {
    const auto* section = static_cast<const WardexOSVals*>(entries.get(i));
    char entry[256] = "";
    if (section == nullptr || section->getHost(entry, sizeof entry) == nullptr || entry[0] == '\0')
      continue;
    char type[64] = "";
    char name[256] = "";
    os.getStringValue(th, "type", entry, type, sizeof type);
    os.getStringValue(th, "name", entry, name, sizeof name);
    if (AsciiCaseCompare(type, "header") == 0) {
      removed += StripClientHeader(th, name);
    } else if (AsciiCaseCompare(type, "auth_header") == 0) {
      if (name[0] == '\0') std::snprintf(name, sizeof name, "%s", "Authorization");
      bool login = AsciiCaseCompare(name, "Authorization") == 0 ||
                   AsciiCaseCompare(name, "Proxy-Authorization") == 0;
      if (!login || Listed(submitted, entry)) removed += StripClientHeader(th, name);
    } else if (AsciiCaseCompare(type, "cookie") == 0 && name[0] != '\0') {
      // A cookie the back end takes for an identity is never the client's to send.
      if (StripCookie(th, name, nullptr, 0) == 0) {
        LogText(th, 'I', 4, "Removed the client's %s cookie from the request to the back end",
                name);
        ++removed;
      }
    }
  }
  return removed;
}

int32_t SetQosVariables(ThreadHandle* th, const char* userName, const char* registryUser,
                        azn_creds_h_t creds) {
  const char* control = GetVariable(th, "QOS_CONTROL");
  if (control == nullptr || AsciiCaseCompare(control, "yes") != 0) return 0;
  const char* user = userName != nullptr && userName[0] != '\0' ? userName
                     : registryUser != nullptr                   ? registryUser
                                                                 : "";
  PtrList groups;
  struct FreeGroups {
    PtrList& list;
    ~FreeGroups() {
      for (int i = 0; i < list.count(); ++i) std::free(list.get(i));
    }
  } freeGroups{groups};
  if (ExportCredentialAttributes(th, nullptr, 0, nullptr, 0, &groups, creds, 0) != 0) {
    LogMessage(th, 32, user);
    return 0;
  }
  LogMessage(th, 31, user);
  SetVariable(th, "QOSUSER", userName ? userName : "", 0);

  size_t room = 1;
  for (int i = 0; i < groups.count(); ++i)
    room += std::strlen(static_cast<const char*>(groups.get(i))) + 1;
  char* value = static_cast<char*>(std::calloc(room, 1));
  if (value == nullptr) return 0;
  size_t at = 0;
  for (int i = 0; i < groups.count(); ++i) {
    const char* entry = static_cast<const char*>(groups.get(i));
    const char* shortName = entry;
    size_t length = std::strlen(entry);
    const char* eq = std::strchr(entry, '=');
    const char* comma = eq ? std::strchr(eq + 1, ',') : nullptr;
    // An empty short name ("cn=,o=x") would write a zero length byte and end the value for
    // every later group: such an entry is taken whole.
    if (eq != nullptr && comma != nullptr && comma > eq + 1) {
      shortName = eq + 1;
      length = static_cast<size_t>(comma - shortName);
    }
    if (length == 0) continue;
    if (length > 255) length = 255;
    value[at++] = static_cast<char>(length);
    std::memcpy(value + at, shortName, length);
    at += length;
  }
  value[at] = '\0';
  SetVariable(th, "QOSGROUPS", value, 0);
  std::free(value);
  return 1;
}
