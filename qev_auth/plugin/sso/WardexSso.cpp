/*
 * Decides who a request comes from when a front server or shared cookie already knows the user,
 * and passes a logged-in identity on to the back end. AcceptSso walks the accept_sso entries in
 * order: it reads a candidate from a cookie, header, token, module or address, has VerifySsoTrust
 * check the sender of cookie and header values, and lets ConfirmSsoUser turn the result into a
 * registry name. SubmitSso walks submit_sso the other way, filling templates with BuildSsoValue.
 * ParseSsoValue and BuildSsoValue use the same placeholders, so one format option serves both
 * directions. Both walks share ReadEntry and the rule that a misconfigured entry ends the walk
 * with an error.
 */
#include "qev_auth/plugin/sso/WardexSso.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/zelk_ct.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/textdata/ScanPattern.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/sso/TokenCookies.h"
#include "qev_auth/plugin/settings/UserMap.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/login/XodaBridge.h"

namespace {

// Size of the buffers for one cookie or header value, and of each capture cut out of it.
constexpr size_t kValueRoom = 4096;
constexpr size_t kMaxPlaceholders = 64;
const char kUnavailable[] = "(unavailable)";

// Entry names with a fixed meaning. They are recognised by the entry's name, not its type, and may
// be listed without a section of their own.
enum Builtin { NotBuiltin, BuiltinVexa, BuiltinPalisar, BuiltinXoda, BuiltinInternal };

Builtin BuiltinName(const char* name) {
  if (AsciiCaseCompare(name, "VEXA-COOKIE") == 0) return BuiltinVexa;
  if (AsciiCaseCompare(name, "PALISAR-COOKIE") == 0) return BuiltinPalisar;
  if (AsciiCaseCompare(name, "XODA-MODULE") == 0) return BuiltinXoda;
  if (AsciiCaseCompare(name, "INTERNAL-QEV") == 0) return BuiltinInternal;
  return NotBuiltin;
}

bool IsYes(const char* text) { return text != nullptr && AsciiCaseCompare(text, "yes") == 0; }

// Whether the client's address is on the list; the list's names are looked up, a wait that
// holds up no other request.
bool MatchesTrustList(ThreadHandle* th, const char* client, const PtrList* list) {
  // Starts below zero so that it reads as "no match" unless the blocking call stores the index of
  // a hit; index 0 is a match too.
  int found = -1;
  HostRunBlocking(th, [&] { found = MatchAddressList(client, list); });
  return found >= 0;
}

// Zeroes the whole buffer rather than its first byte, so no tail of an earlier identity stays
// behind. A null buffer or a size of 0 is accepted.
void Clear(char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, size);
}

// The options of one entry, cut to their widths.
struct SsoEntry {
  char type[64];
  char name[256];
  char format[256];
  char ssoRealm[256];
  char defaultUser[256];
  char trustBasis[64];
  // Borrowed from the configuration; nothing here frees it. Null when the entry was read without
  // its acceptance options.
  const PtrList* trustList;
  bool defined;
};

// Fills e from the section named entryName. With all false, as SubmitSso calls it, the realm,
// default user and trust options keep the zeroes of the memset, so such an entry must not be used
// for a trust check.
void ReadEntry(ThreadHandle* th, const char* entryName, SsoEntry* e, bool all) {
  std::memset(e, 0, sizeof *e);
  WardexOSCfgCls& os = GlobalOSConfig();
  int32_t status = kOSCfgNoSection;
  os.getStringValue(th, "type", entryName, e->type, sizeof e->type, &status);
  os.getStringValue(th, "name", entryName, e->name, sizeof e->name, &status);
  os.getStringValue(th, "format", entryName, e->format, sizeof e->format, &status);
  if (all) {
    os.getStringValue(th, "sso_realm", entryName, e->ssoRealm, sizeof e->ssoRealm, &status);
    os.getStringValue(th, "default_user", entryName, e->defaultUser, sizeof e->defaultUser,
                      &status);
    os.getStringValue(th, "trust_basis", entryName, e->trustBasis, sizeof e->trustBasis,
                      &status);
    e->trustList = os.getListValue(th, "trust_list", entryName, &status);
  }
  // One status variable is passed to the reads in turn, so this reflects what is left in it after
  // the last one. It starts as kOSCfgNoSection, so an entry is not defined unless a read reports
  // success.
  e->defined = status == 0;
  // The default is filled in before EntryValid runs, which would otherwise refuse the entry for
  // its empty name. When submitting, the variable then becomes PROXY_Authorization.
  if (AsciiCaseCompare(e->type, "auth_header") == 0 && e->name[0] == '\0') {
    CopyText(e->name, sizeof e->name, "Authorization");
  }
}

// The header variable of the entry: prefix + name, at most 255 characters.
void VariableName(const char* prefix, const char* name, char* out, size_t size) {
  size_t n = std::strlen(prefix);
  CopyText(out, size, prefix);
  // The test keeps size - n from wrapping around when the prefix alone fills the buffer. With
  // "PROXY_" and 256 bytes, the name starts at offset 6 and has 250 bytes left, terminator
  // included.
  if (n < size) CopyText(out + n, size - n, name);
}

bool IsType(const SsoEntry& e, const char* type) { return AsciiCaseCompare(e.type, type) == 0; }

// Type valid and the name given where the use needs one (IP_address never needs one; for
// accepting, auth_header has its default name by now).
bool EntryValid(const SsoEntry& e) {
  if (IsType(e, "IP_address")) return true;
  // A section without a type option has an empty type and is refused here as well.
  if (!IsType(e, "cookie") && !IsType(e, "header") && !IsType(e, "auth_header")) return false;
  return e.name[0] != '\0';
}

// Used for the log messages of ConfirmSsoUser; an unset registry type becomes an empty text so
// that it can be formatted.
const char* RegistryType() {
  const char* type = GlobalWardexCfg().Tessaly_User_Registry;
  return type != nullptr ? type : "";
}

// The front server's own credentials proved who sent the identity; they are a secret of that
// server and never go on to the back end. An "auth_header" entry of submit_sso may still set
// the header for the user later in the request.
void ForgetTrustPassword(ThreadHandle* th, const char* trustBasis) {
  if (trustBasis == nullptr) return;
  // The two names correspond to the HTTP_ variables that VerifySsoTrust reads the credentials
  // from. Other trust bases carry no password in a header, so nothing is blanked for them.
  if (AsciiCaseCompare(trustBasis, "basic_auth") == 0) {
    SetVariable(th, "PROXY_Authorization", "", 1);
  } else if (AsciiCaseCompare(trustBasis, "proxy_auth") == 0) {
    SetVariable(th, "PROXY_Proxy-Authorization", "", 1);
  }
}

}  // namespace

// Matches value against the whole template and returns what was found: kSsoKindRegistry when a DN
// was captured, kSsoKindMapped when only a user was, otherwise kSsoKindNone with both outputs
// empty. For example, the format "id=<userid>" becomes the literal "id=" and a word, so the value
// "id=anna" gives the user "anna" and kSsoKindMapped.
int ParseSsoValue(const char* value, const char* format, char* user, size_t userSize,
                  char* dn, size_t dnSize) {
  Clear(user, userSize);
  Clear(dn, dnSize);
  if (value == nullptr || format == nullptr) return kSsoKindNone;

  // Tokens are built directly, never as scanner text, so no character of the template can
  // turn into a directive. Capture 0 is the user, 1 the DN, 2 the discard.
  static const struct {
    const char* text;
    int target;
  } kPlaceholders[] = {{"<userid>", 0}, {"<userdn>", 1}, {"<zq_cred>", 2}, {"<opaque>", 2}};
  // Room for 2 * 64 + 2 = 130 tokens. The loop asks for two free slots before each step and a step
  // adds one token, so the array cannot overflow.
  ScanToken tokens[2 * kMaxPlaceholders + 2];
  int targets[kMaxPlaceholders];
  size_t tokenCount = 0;
  size_t captureCount = 0;
  const char* p = format;
  while (*p != '\0') {
    if (tokenCount + 2 > sizeof tokens / sizeof tokens[0]) return kSsoKindNone;
    bool placeholder = false;
    for (const auto& ph : kPlaceholders) {
      size_t n = std::strlen(ph.text);
      if (std::strncmp(p, ph.text, n) == 0) {
        // More placeholders than the capture table holds: the template cannot be matched
        // whole, so it yields nothing.
        if (captureCount == kMaxPlaceholders) return kSsoKindNone;
        // Captures are numbered in template order, so targets[k] tells which buffer the k-th
        // placeholder writes to.
        targets[captureCount++] = ph.target;
        tokens[tokenCount++] = {ScanTokenWord, nullptr, 0};
        p += n;
        placeholder = true;
        break;
      }
    }
    if (placeholder) continue;
    // A run of blanks in the template counts as a single blank token, however long it is.
    if (*p == ' ') {
      while (*p == ' ') ++p;
      tokens[tokenCount++] = {ScanTokenOneBlank, nullptr, 0};
      continue;
    }
    // A literal runs up to the next blank or placeholder; a "<" that starts no known placeholder
    // stays part of it. The token points into format, which must therefore stay unchanged until
    // the match is done.
    const char* start = p;
    while (*p != '\0' && *p != ' ') {
      bool at = false;
      for (const auto& ph : kPlaceholders) {
        if (std::strncmp(p, ph.text, std::strlen(ph.text)) == 0) at = true;
      }
      if (at) break;
      ++p;
    }
    tokens[tokenCount++] = {ScanTokenLiteral, start, static_cast<size_t>(p - start)};
  }
  // A template without placeholders could match but names nobody. This return also guarantees that
  // both arrays have a last element for the test below.
  if (captureCount == 0) return kSsoKindNone;
  // A distinguished name that ends the template takes the rest of the value, so that a DN
  // with a blank in it is never cut to a different one. A user name stays one word: a value
  // with more after it does not match the template.
  if (tokens[tokenCount - 1].kind == ScanTokenWord && targets[captureCount - 1] == 1) {
    tokens[tokenCount - 1].kind = ScanTokenPhrase;
  }

  // Captures go to full-size buffers; one that does not fit the caller's buffer is refused
  // rather than cut.
  static thread_local char room[3][kValueRoom];
  ScanBuf captures[kMaxPlaceholders];
  for (size_t i = 0; i < captureCount; ++i) captures[i] = {room[targets[i]], kValueRoom};
  for (auto& r : room) r[0] = '\0';
  if (ScanPatternWhole(tokens, tokenCount, value, std::strlen(value), captures, captureCount) < 0) {
    return kSsoKindNone;
  }
  // The comparison is >= because the terminator needs a byte: a 256-byte buffer takes at most 255
  // characters. Both outputs were cleared at the start, so a refusal leaves them empty.
  if (std::strlen(room[0]) >= userSize || std::strlen(room[1]) >= dnSize) return kSsoKindNone;
  CopyText(user, userSize, room[0]);
  CopyText(dn, dnSize, room[1]);
  // The DN decides when the template yields both names, because it is already a registry name and
  // needs no mapping.
  if (room[1][0] != '\0') return kSsoKindRegistry;
  if (room[0][0] != '\0') return kSsoKindMapped;
  return kSsoKindNone;
}

// Checks that the sender of an identity is one the entry trusts, by address, by Basic credentials
// or by client certificate. The result starts as not trusted and changes only on a match, so an
// unknown or empty basis, a missing list and unreadable credentials are all refused. Either
// outcome is logged.
int VerifySsoTrust(ThreadHandle* th, const char* entryName, const char* trustBasis,
                   const PtrList* trustList) {
  int result = kSsoNotTrusted;
  char source[512] = "";
  const char* basis = trustBasis != nullptr ? trustBasis : "";
  if (AsciiCaseCompare(basis, "IP_address") == 0) {
    const char* client = GetVariable(th, "CLIENT_ADDR");
    if (client != nullptr && trustList != nullptr && MatchesTrustList(th, client, trustList)) {
      result = kSsoOk;
      CopyText(source, sizeof source, client);
    }
  } else if (AsciiCaseCompare(basis, "basic_auth") == 0 ||
             AsciiCaseCompare(basis, "proxy_auth") == 0) {
    const char* variable = AsciiCaseCompare(basis, "basic_auth") == 0
                               ? "HTTP_Authorization"
                               : "HTTP_Proxy-Authorization";
    char user[256];
    char password[256];
    if (trustList != nullptr &&
        GetBasicCredentials(th, variable, user, sizeof user, password, sizeof password) ==
            BasicOk) {
      size_t userLength = std::strlen(user);
      size_t passwordLength = std::strlen(password);
      for (int i = 0; i < trustList->count() && result != kSsoOk; ++i) {
        const char* entry = static_cast<const char*>(trustList->get(i));
        if (entry == nullptr) continue;
        const char* colon = std::strchr(entry, ':');
        // A list entry is "user:password", split at its first colon, so the password may contain
        // colons: "front:a:b" gives the user "front" and the password "a:b". An entry without a
        // colon stands for that user with an empty password.
        size_t entryUser = colon != nullptr ? static_cast<size_t>(colon - entry)
                                            : std::strlen(entry);
        const char* entryPassword = colon != nullptr ? colon + 1 : "";
        // The password is a secret: compared in constant time, never logged.
        int userOk = zelk_ct_equal(entry, entryUser, user, userLength);
        // Computed even when the user did not match, so that a wrong user name does not skip the
        // password comparison.
        int passwordOk =
            zelk_ct_equal(entryPassword, std::strlen(entryPassword), password, passwordLength);
        if (userOk && passwordOk) {
          result = kSsoOk;
          CopyText(source, sizeof source, user);
        }
      }
      // A plain memset just before the buffer goes out of scope could be optimised away, leaving
      // the password on the stack.
      explicit_bzero(password, sizeof password);
    }
  } else if (AsciiCaseCompare(basis, "certificate") == 0) {
    // Without the test for an empty DN, an empty list entry would match a request that has none.
    // The comparison is exact, so case, blanks and the order of the DN's parts must agree with the
    // configured text.
    if (th->clientCertDn[0] != '\0' && trustList != nullptr) {
      for (int i = 0; i < trustList->count(); ++i) {
        const char* entry = static_cast<const char*>(trustList->get(i));
        if (entry != nullptr && std::strcmp(entry, th->clientCertDn) == 0) {
          result = kSsoOk;
          CopyText(source, sizeof source, th->clientCertDn);
          break;
        }
      }
    }
  }
  if (result == kSsoOk) {
    LogMessage(th, 133, entryName, basis, source);
  } else {
    LogMessage(th, 134, entryName);
  }
  return result;
}

// Settles the registry name for an identity of the given kind, and logs it. It returns 1 only for
// a kind that stands for no identity; a user without a registry name is still accepted with 0 and
// an empty registry. A kSsoKindRegistry name is already in registry and is left as it is.
int ConfirmSsoUser(ThreadHandle* th, int kind, const char* entryName, const char* defaultUser,
                   const char* ssoRealm, const char* realm, const char* user, char* registry,
                   size_t registrySize) {
  if (kind == kSsoKindRegistry) {
    LogMessage(th, 132, RegistryType(), registry, entryName);
    return 0;
  }
  // AcceptSso relies on this return when its list ends without an identity: it then clears its
  // outputs and answers kSsoNoIdentity.
  if (kind < kSsoKindMapped || kind > kSsoKindRegistry) return 1;
  LogMessage(th, 128, user, entryName);
  if (kind == kSsoKindAsIs) return 0;
  if (kind == kSsoKindMapped) {
    // A return of 0 with an empty registry means the map has an answer and it is "no registry
    // user". The default user is not tried then; it stands in only when the mapping call itself
    // does not succeed.
    if (GlobalUserMap().mapSsoUser(user, realm, ssoRealm, registry, registrySize) == 0) {
      if (registry[0] != '\0') {
        LogMessage(th, 129, user, RegistryType(), registry);
      } else {
        LogMessage(th, 130, user, RegistryType());
      }
      return 0;
    }
    if (defaultUser != nullptr && defaultUser[0] != '\0') {
      LogMessage(th, 131, user, RegistryType(), defaultUser);
      CopyText(registry, registrySize, defaultUser);
      return 0;
    }
  }
  // Reached by a kSsoKindModule user, which is not looked up in the map, and by a mapped one with
  // neither a mapping nor a default.
  LogMessage(th, 130, user, RegistryType());
  Clear(registry, registrySize);
  return 0;
}

// Tries the accept_sso entries of the URL in order; the first that yields an identity wins. An
// entry that finds nobody passes the turn to the next, while an undefined, invalid, disabled or
// unusable one returns its error at once, so later entries are not tried. A DN taken from a
// template or module goes into registry; dn is only cleared.
int AcceptSso(ThreadHandle* th, const char* url, char* user, size_t userSize, char* dn,
              size_t dnSize, char* registry, size_t registrySize, int32_t* loginKind,
              int32_t* ssoSource) {
  WardexOSCfgCls& os = GlobalOSConfig();
  WardexCfg& cfg = GlobalWardexCfg();
  const PtrList* list = os.getListValue(th, "accept_sso", url);
  Clear(user, userSize);
  Clear(dn, dnSize);
  Clear(registry, registrySize);
  if (list == nullptr || list->count() == 0) return kSsoNoIdentity;

  int kind = kSsoKindNone;
  SsoEntry entry;
  char realm[256] = "";
  const char* entryName = "";
  char value[kValueRoom];
  // The break statements below leave entry, entryName and realm as the matching entry set them,
  // because ConfirmSsoUser needs them after the loop.
  for (int i = 0; i < list->count() && kind == kSsoKindNone; ++i) {
    entryName = static_cast<const char*>(list->get(i));
    if (entryName == nullptr) continue;
    // Set as soon as an entry is tried, not when one succeeds, so it also holds this value when
    // the function returns an error or finds no identity.
    if (loginKind != nullptr) *loginKind = LoginSingleSignOn;
    Clear(user, userSize);
    Clear(dn, dnSize);
    Clear(registry, registrySize);
    realm[0] = '\0';
    os.getStringValue(th, "realm", url, realm, sizeof realm);
    ReadEntry(th, entryName, &entry, true);
    char header[256];
    VariableName("HTTP_", entry.name, header, sizeof header);

    Builtin builtin = BuiltinName(entryName);
    // A built-in name may lack a section; for another name there would be nothing to say where its
    // value comes from.
    if (!entry.defined && builtin == NotBuiltin) {
      LogMessage(th, 118, entryName);
      return kSsoNoDefinition;
    }
    if (builtin == NotBuiltin && !EntryValid(entry)) {
      LogMessage(th, 119, entryName);
      return kSsoBadDefinition;
    }
    if (builtin == BuiltinInternal) {
      LogMessage(th, 120, entryName);
      return kSsoCannotUse;
    }
    if (builtin == BuiltinVexa || builtin == BuiltinPalisar) {
      bool vexa = builtin == BuiltinVexa;
      // A listed cookie type that is switched off counts as a configuration error, not as an entry
      // without a user, so the walk ends here.
      if (!IsYes(vexa ? cfg.VEXA_Cookie_Enabled : cfg.Palisar_Cookie_Enabled)) {
        LogMessage(th, vexa ? 121 : 186, entryName);
        Clear(user, userSize);
        return kSsoCannotUse;
      }
      // The cookie handlers write up to 256 bytes in mode 1, so this buffer must not be smaller.
      char found[256] = "";
      int rc = vexa ? HandleVexaCookie(th, found, "", 1, 0) : HandlePalisarCookie(th, found, 1, 0);
      // A name too long for the caller's buffer counts as not found, since a cut name could be
      // another user's.
      if (rc == 0 && found[0] != '\0' && std::strlen(found) < userSize) {
        CopyText(user, userSize, found);
        kind = kSsoKindMapped;
        break;
      }
    }
    if (builtin == BuiltinXoda) {
      if (!IsYes(os.getStringValue(th, "xoda_loaded", url, nullptr, 0))) {
        LogText(th, 'E', 1,
                "Server Error: Could not use the '%s' SSO entry because the XODA module has not "
                "been loaded",
                entryName);
        return kSsoCannotUse;
      }
      LogText(th, 'I', 3, "Checking XODA module for single sign-on user");
      uint32_t status = XodaAuthenticate(
          th, os.getStringValue(th, "xoda_auth_parameter", url, nullptr, 0), nullptr, nullptr,
          nullptr, &th->xodaIdentity);
      // The principal is read only after a successful status; IsIdentityName is relied on to
      // refuse the null used otherwise.
      const char* principal = status == 0 ? th->xodaIdentity.principal : nullptr;
      // A module that succeeds without naming anybody has found no identity.
      // A name with a control character is no name either.
      bool named = IsIdentityName(principal);
      // The name may go into either buffer, so it has to fit the smaller one, terminator included.
      if (named && std::strlen(principal) >= std::min(userSize, registrySize)) named = false;
      if (named) {
        // An equals sign marks a distinguished name: "cn=anna,o=example" is taken as the registry
        // user, while "anna" is a plain user that ConfirmSsoUser does not send through the map.
        if (std::strchr(principal, '=') != nullptr) {
          CopyText(registry, registrySize, principal);
          kind = kSsoKindRegistry;
        } else {
          CopyText(user, userSize, principal);
          kind = kSsoKindModule;
        }
        if (ssoSource != nullptr) *ssoSource = 2;
        break;
      }
      LogText(th, 'I', 4, "No single sign-on user was found by XODA module (status = 0x%lx)",
              static_cast<unsigned long>(status));
    }

    // A built-in entry that found nobody gets here too, but matches a branch only if a section of
    // that name gives it a type.
    if (IsType(entry, "cookie") || IsType(entry, "header")) {
      int rc = IsType(entry, "cookie") ? GetCookieValue(th, entry.name, value, sizeof value)
                                       : ExtractVariable(th, header, value, sizeof value);
      if (rc == 0) {
        // The value is parsed before trust is checked, so a value that does not fit the template
        // costs no address lookup and logs no refusal. The DN output is registry, since a DN needs
        // no mapping.
        int found = ParseSsoValue(value, entry.format, user, userSize, registry, registrySize);
        if (found != kSsoKindNone &&
            VerifySsoTrust(th, entryName, entry.trustBasis, entry.trustList) == kSsoOk) {
          kind = found;
          // Done only after VerifySsoTrust has read the credentials, and only when this entry's
          // identity is accepted.
          ForgetTrustPassword(th, entry.trustBasis);
          break;
        }
      }
      Clear(user, userSize);
      Clear(registry, registrySize);
    } else if (IsType(entry, "auth_header")) {
      LogMessage(th, 122, entryName, entry.type);
      return kSsoCannotUse;
    } else if (IsType(entry, "IP_address")) {
      const char* client = GetVariable(th, "CLIENT_ADDR");
      if (client != nullptr && entry.trustList != nullptr &&
          MatchesTrustList(th, client, entry.trustList)) {
        // An address names no person, so the entry's default_user stands for every client on the
        // list. It is taken as a registry name, and user stays empty.
        CopyText(registry, registrySize, entry.defaultUser);
        kind = kSsoKindRegistry;
        break;
      }
    }
  }

  // With this support on, plain user names are kept as they are and skip the user map and the
  // default user. Registry names keep their kind.
  if (IsYes(cfg.QEV_Support) && (kind == kSsoKindMapped || kind == kSsoKindModule)) {
    kind = kSsoKindAsIs;
  }
  if (ConfirmSsoUser(th, kind, entryName, entry.defaultUser, entry.ssoRealm, realm, user,
                     registry, registrySize) == 0) {
    return kSsoOk;
  }
  Clear(user, userSize);
  Clear(dn, dnSize);
  Clear(registry, registrySize);
  LogMessage(th, 123);
  return kSsoNoIdentity;
}

// Fills a template for sending. A missing or empty part becomes "(unavailable)" and <opaque>
// always does: "u=<userid> c=<zq_cred>" for anna without a credential gives "u=anna
// c=(unavailable)". A result longer than the output is cut; the return value is always 0.
int BuildSsoValue(const char* format, char* out, size_t size, const char* user,
                  const char* registryUser, const char* credential) {
  auto orUnavailable = [](const char* v) { return v != nullptr && v[0] != '\0' ? v : kUnavailable; };
  const SubstToken tokens[] = {
      {"<userid>", orUnavailable(user)},
      {"<userdn>", orUnavailable(registryUser)},
      {"<zq_cred>", orUnavailable(credential)},
      {"<opaque>", kUnavailable},
  };
  char work[kValueRoom];
  SubstituteTokens(format != nullptr ? format : "", tokens, sizeof tokens / sizeof tokens[0],
                   work, sizeof work);
  Clear(out, size);
  CopyText(out, size, work);
  return 0;
}

// Tells the caller whether a credential is worth obtaining before SubmitSso: 1 as soon as one
// listed entry has <zq_cred> in its format, whatever the entry's type. The search is
// case-sensitive, as placeholder matching is in ParseSsoValue.
int SubmitSsoNeedsCredential(ThreadHandle* th, const char* url) {
  const PtrList* list = GlobalOSConfig().getListValue(th, "submit_sso", url);
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count(); ++i) {
    const char* name = static_cast<const char*>(list->get(i));
    if (name == nullptr) continue;
    const char* format = GlobalOSConfig().getStringValue(th, "format", name, nullptr, 0);
    if (format != nullptr && std::strstr(format, "<zq_cred>") != nullptr) return 1;
  }
  return 0;
}

namespace {

bool HasAny(const char* text, const char* refused) {
  return std::strpbrk(text, refused) != nullptr;
}

}  // namespace

// Sends the identity through every submit_sso entry of the URL. A configuration error returns at
// once, and entries already handled stay submitted. An entry that merely fails to be sent turns
// the result into kSsoNotSubmitted, but the remaining ones are still tried. An empty list is a
// success.
int SubmitSso(ThreadHandle* th, const char* url, const char* user, const char* password,
              const char* registryUser, const char* credential, int serverOnly) {
  const PtrList* list = GlobalOSConfig().getListValue(th, "submit_sso", url);
  if (list == nullptr || list->count() == 0) return kSsoOk;
  WardexCfg& cfg = GlobalWardexCfg();
  if (user == nullptr) user = "";
  if (registryUser == nullptr) registryUser = "";
  if (password == nullptr) password = "";
  // The name for the token cookies and the log lines: the registry name steps in when there is no
  // user name.
  const char* who = user[0] != '\0' ? user : registryUser;
  int result = kSsoOk;
  SsoEntry entry;
  char value[kValueRoom];
  for (int i = 0; i < list->count(); ++i) {
    const char* entryName = static_cast<const char*>(list->get(i));
    if (entryName == nullptr) continue;
    ReadEntry(th, entryName, &entry, false);
    char header[256];
    VariableName("PROXY_", entry.name, header, sizeof header);
    Builtin builtin = BuiltinName(entryName);
    if (!entry.defined && builtin == NotBuiltin) {
      LogMessage(th, 118, entryName);
      return kSsoNoDefinition;
    }
    if (builtin == NotBuiltin && !EntryValid(entry)) {
      LogMessage(th, 119, entryName);
      return kSsoBadDefinition;
    }
    if (builtin == BuiltinInternal || builtin == BuiltinXoda) {
      LogText(th, 'E', 1, "Server Error: Internal SSO entry '%s' cannot be submitted", entryName);
      return kSsoCannotUse;
    }
    bool submitted = false;
    if (builtin == BuiltinVexa || builtin == BuiltinPalisar) {
      bool vexa = builtin == BuiltinVexa;
      if (!IsYes(vexa ? cfg.VEXA_Cookie_Enabled : cfg.Palisar_Cookie_Enabled)) {
        LogMessage(th, vexa ? 121 : 186, entryName);
        return kSsoCannotUse;
      }
      // The handlers take a writable user buffer of this size; in mode 2 they read the name from
      // it.
      char tokenUser[256];
      CopyText(tokenUser, sizeof tokenUser, who);
      // The second half of the Vexa name, which the handler joins as "user$second". Without a
      // registry name the user name fills both halves.
      const char* second = registryUser[0] != '\0' ? registryUser : user;
      submitted = (vexa ? HandleVexaCookie(th, tokenUser, second, 2, serverOnly)
                        : HandlePalisarCookie(th, tokenUser, 2, serverOnly)) == 0;
    } else if (IsType(entry, "cookie") || IsType(entry, "header")) {
      BuildSsoValue(entry.format, value, sizeof value, user, registryUser, credential);
      // A value that could end the header, or add a cookie of its own, is not sent.
      if (IsType(entry, "cookie")) {
        submitted = !HasAny(value, "\r\n;,") && ForwardCookie(th, entry.name, value) == 0;
      } else {
        submitted = !HasAny(value, "\r\n") && SetVariable(th, header, value, 1) == 0;
      }
    } else if (IsType(entry, "auth_header")) {
      char fixedUser[256];
      const char* basicUser = user;
      const char* basicPassword = password;
      // A format gives fixed credentials that replace the user's own: "svc:a:b" sends the user
      // "svc" with the password "a:b", and without a colon the password is empty. The format holds
      // at most 255 characters, so n and the terminator fit in fixedUser.
      if (entry.format[0] != '\0') {
        const char* colon = std::strchr(entry.format, ':');
        size_t n = colon != nullptr ? static_cast<size_t>(colon - entry.format)
                                    : std::strlen(entry.format);
        std::memcpy(fixedUser, entry.format, n);
        fixedUser[n] = '\0';
        basicUser = fixedUser;
        basicPassword = colon != nullptr ? colon + 1 : "";
      }
      submitted = !HasAny(basicPassword, "\r\n") &&
                  SetBasicCredentials(th, header, basicUser, basicPassword) == 0;
    } else if (IsType(entry, "IP_address")) {
      // An address entry has no cookie or header to carry a value, so it can be accepted but not
      // submitted.
      LogMessage(th, 124, entryName, entry.type);
      return kSsoCannotUse;
    }
    if (submitted) {
      LogMessage(th, 126, entryName, who);
    } else {
      LogMessage(th, 125, entryName, who);
      result = kSsoNotSubmitted;
    }
  }
  return result;
}
