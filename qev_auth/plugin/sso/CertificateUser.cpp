// Certificate users and the shared LDAP session.
#include "qev_auth/plugin/sso/CertificateUser.h"
#include "qev_auth/plugin/host/HostInterface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ldap/qev_ldap.h"
#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/login/XodaBridge.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

// LDAP numbers the subtree scope 2: the search covers the base entry and everything below it.
constexpr int kScopeSubtree = 2;

// The shared session; used only while the LDAP mutex is held.
// The one shared session and its state belong to whoever holds it (g_sessionBusy); a
// waiter gives up after the wait limit.
std::mutex g_sessionMutex;
std::condition_variable g_sessionFreed;
// The mutex guards just this flag and is not held during directory calls. That is what lets a
// waiter time out while another thread is stuck in a search.
bool g_sessionBusy = false;
std::atomic<int> g_waitLimit{kLdapTimeLimitSeconds};

// Returns at once when the session is free; otherwise it waits for up to the given seconds. The
// predicate is tested again after each wake-up, so a spurious one does not hand out a busy
// session. After false the caller must not touch the session.
bool HoldSession(int seconds) {
  std::unique_lock<std::mutex> lock(g_sessionMutex);
  if (!g_sessionFreed.wait_for(lock, std::chrono::seconds(seconds), [] { return !g_sessionBusy; }))
    return false;
  g_sessionBusy = true;
  return true;
}

void LetGoOfSession() {
  {
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    g_sessionBusy = false;
  }
  // One waiter is enough to wake, since just one can take the session. Notifying after the lock is
  // released spares it from blocking on the mutex straight away.
  g_sessionFreed.notify_one();
}

// Holds the session for one scope.
struct SessionHold {
  explicit SessionHold(int seconds) : held(HoldSession(seconds)) {}
  ~SessionHold() {
    // A hold that timed out must not clear the flag, because it would release the session of the
    // thread still using it.
    if (held) LetGoOfSession();
  }
  // A copy would let go of the session a second time, possibly while another thread has it.
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  bool held;
};
QevLdapSession* g_session = nullptr;
// 1 means g_session is bound and can be searched. A non-null g_session with 0 here is left over
// from a failed bind or search, and the next lookup unbinds it before opening a new one.
int g_bound = 0;
QevLdapClient* g_client = nullptr;

// The user cache; the certificate paths never need the cached credentials.
int UserCacheLookup(char* user, size_t userSize, const char* dn, char* registryUser,
                    size_t registrySize, const char* certDn, int32_t loginKind,
                    const char* kindSuffix) {
  return LookupUserCache(user, userSize, dn, registryUser, registrySize, certDn, loginKind,
                         nullptr, kindSuffix);
}

std::atomic<CertUserCacheLookup> g_cacheLookup{&UserCacheLookup};

QevLdapClient& Client() { return g_client != nullptr ? *g_client : SystemLdapClient(); }

void LogLdapFailure(ThreadHandle* th, int code) {
  const char* text = Client().errorText(code);
  LogMessage(th, 164, text != nullptr ? text : "", static_cast<unsigned>(code));
}

// A null or zero-sized buffer gives false, so a caller can refuse before anything is written to
// it.
bool Clear(char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  return true;
}

// Looks up by the certificate's name with an empty dn; any result other than 0 counts as a miss.
// The suffix is the module's parameter in the module path and empty in the directory path. A hit
// may leave user empty, and then the registry name is logged instead.
bool CacheHit(ThreadHandle* th, const char* certDn, const char* suffix, char* user,
              size_t userSize, char* registryUser, size_t registrySize) {
  CertUserCacheLookup lookup = g_cacheLookup.load(std::memory_order_acquire);
  if (lookup == nullptr) return false;
  if (lookup(user, userSize, "", registryUser, registrySize, certDn, LoginCertificate,
             suffix != nullptr ? suffix : "") != 0) {
    return false;
  }
  LogMessage(th, 111, user[0] != '\0' ? user : registryUser);
  return true;
}

// Tries the cache, then asks the module. Just registryUser is filled from the module's answer;
// user keeps the empty text the caller put there.
int LookupWithModule(const CertificateLookupSettings& settings, ThreadHandle* th,
                     const char* certDn, char* user, size_t userSize, char* registryUser,
                     size_t registrySize) {
  if (CacheHit(th, certDn, settings.xodaAuthParameter, user, userSize, registryUser,
               registrySize)) {
    return kCertUserFound;
  }
  LogMessage(th, 206);
  XodaIdentity scratch{};
  // With a thread the identity is stored in it and stays there after the call. Without one the
  // scratch identity serves, and it must be freed here.
  XodaIdentity* identity = th != nullptr ? &th->xodaIdentity : &scratch;
  uint32_t status =
      XodaAuthenticate(th, settings.xodaAuthParameter, nullptr, nullptr, certDn, identity);
  if (status != 0) {
    LogMessage(th, 208, static_cast<unsigned long>(status));
    return kCertUserFailed;
  }
  LogMessage(th, 207);
  // A success without a usable name names nobody.
  const char* name = identity->principal;
  bool usable = IsIdentityName(name);
  // A name that does not fit is refused, since a shortened one could be another user's.
  bool fits = usable &&
              CopyText(registryUser, registrySize, name, TextOverflow::Refuse) == TextFit::Whole;
  // name points into the identity, so it has to be tested and copied before this release.
  if (identity == &scratch) FreeXodaIdentity(&scratch);
  if (!usable) {
    LogMessage(th, 114);
    return kCertUserNotMapped;
  }
  if (!fits) {
    LogMessage(th, 127);
    return kCertUserNotMapped;
  }
  return kCertUserFound;
}

// The caller must hold the session. The function connects and binds if needed, runs one search and
// returns 0 or an LDAP code. results needs n + 1 slots: one for each attribute in order, then the
// entry's DN. The strings in it belong to the caller.
int LookupLocked(ThreadHandle* th, const char* host, int port, const char* bindDn,
                 const char* bindPassword, const char* base, const char* filter, int scope,
                 const char* sslKeyFile, const char* sslKeyFilePassword,
                 const char* const* attributes, int n, char** results, int* entryCount) {
  QevLdapClient& client = Client();
  bool ssl = sslKeyFile != nullptr && sslKeyFile[0] != '\0';
  // While the session is bound, the host, port, bind and key file arguments are not used: the
  // search runs on the connection an earlier call made. Different settings take effect after
  // CloseLdapSession or a failed search.
  if (g_bound == 0) {
    // A leftover session means the SSL client was set up before, so a reconnect after a failed
    // search skips this step.
    if (g_session == nullptr && ssl) {
      int reason = 0;
      client.sslClientInit(sslKeyFile, sslKeyFilePassword, &reason);
      if (reason != 0) {
        LogLdapFailure(th, reason);
        return reason;
      }
    }
    // The old session must be unbound before its pointer is overwritten, or its connection would
    // leak.
    if (g_session != nullptr) {
      client.unbind(g_session);
      g_session = nullptr;
    }
    g_session = client.open(host != nullptr ? host : "", port, ssl, kLdapNetworkTimeoutSeconds);
    if (g_session == nullptr) {
      LogLdapFailure(th, kQevLdapConnectError);
      return kQevLdapConnectError;
    }
    int rc = client.simpleBind(g_session, bindDn != nullptr ? bindDn : "",
                               bindPassword != nullptr ? bindPassword : "");
    if (rc != 0) {
      LogLdapFailure(th, rc);
      // g_session stays set while g_bound is still 0, so the next lookup cleans this session up
      // and connects again.
      return rc;
    }
    g_bound = 1;
  }

  QevLdapResult* result = nullptr;
  int rc = client.search(g_session, base != nullptr ? base : "", scope, filter,
                         const_cast<char**>(attributes), kLdapTimeLimitSeconds, &result);
  if (rc != 0) {
    client.freeResult(result);
    LogLdapFailure(th, rc);
    // Any search error may mean a dead connection, so the next lookup reconnects. This call does
    // not retry and returns the error.
    g_bound = 0;
    return rc;
  }

  for (int i = 0; i <= n; ++i) results[i] = nullptr;
  int count = client.countEntries(g_session, result);
  if (entryCount != nullptr) *entryCount = count > 0 ? count : 0;
  // Only the first entry is read. The count goes back to the caller, who can then tell a unique
  // answer from an ambiguous one.
  QevLdapEntry* entry = count > 0 ? client.firstEntry(g_session, result) : nullptr;
  if (entry != nullptr) {
    QevLdapCursor* cursor = nullptr;
    for (char* name = client.firstAttribute(g_session, entry, &cursor); name != nullptr;
         name = client.nextAttribute(g_session, entry, cursor)) {
      for (int i = 0; i < n; ++i) {
        // Attribute names are compared without regard to case, and a slot that is already filled
        // keeps its value.
        if (results[i] != nullptr || AsciiCaseCompare(name, attributes[i]) != 0) continue;
        char** values = client.getValues(g_session, entry, name);
        // Takes the first value of the attribute. It is copied because the client's array is freed
        // on the next line.
        if (values != nullptr && values[0] != nullptr) results[i] = strdup(values[0]);
        client.freeValues(values);
      }
      client.freeText(name);
    }
    client.freeCursor(cursor);
    char* dn = client.getDn(g_session, entry);
    if (dn != nullptr) {
      results[n] = strdup(dn);
      client.freeText(dn);
    }
  }
  client.freeResult(result);
  return 0;
}

}  // namespace

// Null brings back the built-in lookup, so the stored pointer is never null.
void SetCertUserCacheLookup(CertUserCacheLookup lookup) {
  g_cacheLookup.store(lookup != nullptr ? lookup : &UserCacheLookup, std::memory_order_release);
}

void SetLdapClient(QevLdapClient* client) { g_client = client; }

// Resets g_bound together with the pointer, so a later lookup connects and binds anew with the
// settings it is given. The wait here uses the fixed time limit, not the one from
// SetLdapWaitLimit.
void CloseLdapSession() {
  SessionHold hold(kLdapTimeLimitSeconds);
  // A lookup that still hangs keeps the session; it is not pulled from under it.
  if (!hold.held) return;
  if (g_session != nullptr) Client().unbind(g_session);
  g_session = nullptr;
  g_bound = 0;
}

// Zero or a negative number restores the default limit.
void SetLdapWaitLimit(int seconds) {
  g_waitLimit.store(seconds > 0 ? seconds : kLdapTimeLimitSeconds, std::memory_order_relaxed);
}

// Replaces the characters that have a meaning in a filter with a backslash and two hex digits, so
// "a*b" becomes "a\2ab" and the star is searched for literally. On false the output may be
// incomplete and unterminated and must not be used.
bool EscapeLdapFilterValue(const char* text, char* out, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  size_t used = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    bool special = *p == '*' || *p == '(' || *p == ')' || *p == '\\';
    size_t need = special ? 3 : 1;
    // Using >= keeps one byte free for the terminator: "(" needs 3 bytes and fits a buffer of 4,
    // but not one of 3.
    if (used + need >= size) return false;
    if (special) {
      out[used++] = '\\';
      out[used++] = kHex[*p >> 4];
      out[used++] = kHex[*p & 0x0F];
    } else {
      out[used++] = static_cast<char>(*p);
    }
  }
  // The loop leaves used below size, so this matters for an empty text with a size of 0.
  if (used >= size) return false;
  out[used] = '\0';
  return true;
}

// attributes ends with a null pointer, and results must have one slot more than there are names,
// for the DN. All slots are cleared before the wait, so the caller can read or free them whatever
// the outcome.
int LdapLookup(ThreadHandle* th, const char* host, int port, const char* bindDn,
               const char* bindPassword, const char* base, const char* filter, int scope,
               const char* sslKeyFile, const char* sslKeyFilePassword,
               const char* const* attributes, char** results, int* entryCount) {
  int n = 0;
  while (attributes[n] != nullptr) ++n;
  for (int i = 0; i <= n; ++i) results[i] = nullptr;
  if (entryCount != nullptr) *entryCount = 0;
  // This value is what the caller gets when the wait for the session runs out, because the lambda
  // then returns without setting rc.
  int rc = kQevLdapConnectError;
  HostRunBlocking(th, [&] {
    // A directory that hangs holds the session: the next login waits no longer than a search
    // may take, then fails, rather than queueing behind it.
    SessionHold hold(g_waitLimit.load(std::memory_order_relaxed));
    if (!hold.held) {
      LogLdapFailure(th, kQevLdapConnectError);
      return;
    }
    rc = LookupLocked(th, host, port, bindDn, bindPassword, base, filter, scope, sslKeyFile,
                      sslKeyFilePassword, attributes, n, results, entryCount);
  });
  return rc;
}

// The sources are asked in a fixed order: the module if it is on, otherwise the user map, then the
// cache, then the directory. Both output buffers are emptied first, so an early return does not
// leave an old name in them.
int LookupCertificateUser(const UserMap& map, const CertificateLookupSettings& settings,
                          ThreadHandle* th, const char* certDn, const char* realm, char* user,
                          size_t userSize, char* registryUser, size_t registrySize) {
  if (!Clear(user, userSize) || !Clear(registryUser, registrySize)) return kCertUserFailed;
  if (certDn == nullptr) certDn = "";

  // With the module on its answer is final; a failure there does not fall back to the map or the
  // directory.
  if (settings.xodaOn) {
    return LookupWithModule(settings, th, certDn, user, userSize, registryUser, registrySize);
  }

  int rc = map.mapCertificateUser(certDn, realm != nullptr ? realm : "", "", registryUser,
                                  registrySize);
  if (rc != 0) return rc;
  // The map supplies a registry name and leaves user empty, which still counts as found.
  if (registryUser[0] != '\0') return kCertUserFound;
  // An empty name asks the registry's directory, which only the Tessaly registry has.
  if (settings.authMethod == nullptr || AsciiCaseCompare(settings.authMethod, "Tessaly") != 0) {
    return kCertUserNotMapped;
  }

  if (CacheHit(th, certDn, "", user, userSize, registryUser, registrySize)) return kCertUserFound;

  LogMessage(th, 112);
  char escaped[kLdapFilterMax + 1];
  char filter[kLdapFilterMax + 1];
  // Stays -1 if the escaped name does not fit, so that case and a filter that would be cut end in
  // the same branch below.
  int length = -1;
  // For the name "CN=A (B)" the filter becomes (&(objectclass=secUser)(secCertDN=CN=A \28B\29)).
  // Without the escaping, the brackets in the name would change the structure of the filter.
  if (EscapeLdapFilterValue(certDn, escaped, sizeof escaped)) {
    length = std::snprintf(filter, sizeof filter, "(&(objectclass=%s)(%s=%s))", "secUser",
                           "secCertDN", escaped);
  }
  if (length < 0 || static_cast<size_t>(length) >= sizeof filter) {
    // A cut filter would search for another name.
    LogLdapFailure(th, kQevLdapFilterError);
    return kCertUserFailed;
  }

  const char* const attributes[] = {"principalname", nullptr};
  // Slot 0 receives the principalname and slot 1 the entry's DN.
  char* results[2] = {nullptr, nullptr};
  int entries = 0;
  rc = LdapLookup(th, settings.ldapHost, settings.ldapPort, settings.ldapBindDn,
                  settings.ldapBindPassword, settings.userSuffix, filter, kScopeSubtree,
                  settings.sslKeyFile, settings.sslKeyFilePassword, attributes, results,
                  &entries);
  // Nothing has to be freed here: a failed lookup returns before it copies any string.
  if (rc != 0) return kCertUserFailed;

  int outcome = kCertUserFound;
  // The registry name is the DN one level above the entry found. An entry "x=1,cn=bob,o=org" would
  // make "cn=bob,o=org" the registry user, with its principalname as user.
  char* parent = nullptr;
  if (results[1] == nullptr) {
    LogMessage(th, 114);
    outcome = kCertUserNotMapped;
  } else if (entries > 1) {
    // Whichever entry came first would decide who the certificate's holder is.
    LogMessage(th, 117);
    outcome = kCertUserNotMapped;
  } else if ((rc = Client().parentDn(results[1], &parent)) != 0) {
    LogLdapFailure(th, rc);
    outcome = kCertUserFailed;
  } else if (!IsIdentityName(parent) || (results[0] != nullptr && !IsIdentityName(results[0]))) {
    LogMessage(th, 114);
    outcome = kCertUserNotMapped;
  } else if (CopyText(registryUser, registrySize, parent, TextOverflow::Refuse) != TextFit::Whole ||
             (results[0] != nullptr &&
              CopyText(user, userSize, results[0], TextOverflow::Refuse) != TextFit::Whole)) {
    LogMessage(th, 127);
    outcome = kCertUserNotMapped;
  } else {
    LogMessage(th, 113, user[0] != '\0' ? user : registryUser);
  }
  // registryUser may already be filled when copying the principal name is refused. Clearing both
  // keeps a half answer from reaching the caller.
  if (outcome != kCertUserFound) {
    user[0] = '\0';
    registryUser[0] = '\0';
  }
  Client().freeText(parent);
  // The results were made with strdup and go back through free, while parent came from the LDAP
  // client and is released by it.
  std::free(results[0]);
  std::free(results[1]);
  return outcome;
}

// Directory access comes from the global settings, while the suffix and the module options depend
// on the request's URL. The structure holds pointers to the directory texts and not copies, so the
// configuration must outlive its use.
void CertificateLookupSettingsFor(ThreadHandle* th, CertificateLookupSettings* settings) {
  const WardexCfg& cfg = GlobalWardexCfg();
  WardexOSCfgCls& os = GlobalOSConfig();
  const char* url = th != nullptr ? th->requestUrl : "";
  settings->authMethod = cfg.AuthMethod;
  settings->ldapHost = cfg.Tessaly_LDAP_Host;
  settings->ldapPort = static_cast<int>(cfg.Tessaly_LDAP_Port);
  settings->ldapBindDn = cfg.Tessaly_LDAP_Admin_DN;
  settings->ldapBindPassword = cfg.Tessaly_LDAP_Admin_Password;
  settings->sslKeyFile = cfg.Tessaly_LDAP_SSL_Keyfile;
  settings->sslKeyFilePassword = cfg.Tessaly_LDAP_SSL_Keyfile_Password;
  settings->userSuffix = os.getStringValue(th, "ldap_user_suffix", url, nullptr, 0);
  // Both options must say "yes", in any case; any other text leaves the module off.
  settings->xodaOn =
      AsciiCaseCompare(os.getStringValue(th, "xoda_loaded", url, nullptr, 0), "yes") == 0 &&
      AsciiCaseCompare(os.getStringValue(th, "xoda_enabled", url, nullptr, 0), "yes") == 0;
  settings->xodaAuthParameter = os.getStringValue(th, "xoda_auth_parameter", url, nullptr, 0);
}

// Collects the settings anew for each call, because the URL of the thread's current request
// decides some of them.
int LookupCertificateUser(ThreadHandle* th, const char* certDn, const char* realm, char* user,
                          size_t userSize, char* registryUser, size_t registrySize) {
  CertificateLookupSettings settings{};
  CertificateLookupSettingsFor(th, &settings);
  return LookupCertificateUser(GlobalUserMap(), settings, th, certDn, realm, user, userSize,
                               registryUser, registrySize);
}
