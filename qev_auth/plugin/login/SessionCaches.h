// The two process-wide caches over CacheTable: the login-session table (who logged in through
// the login form, under the SSL session id or the "Wardex-Authorization" cookie) and the user
// cache (a copy of the credentials the authorization service built for a user). Also the
// session-id generator and the accessors of the identity fields of a request context.
//
// Locks, always in this order and each waited for without a time limit:
//   COOKIE SESSION mutex (StoreCookieSession only) -> SSL SESSION CACHE mutex -> the session
//   table's own mutex;  USER CACHE mutex -> the user cache's own mutex.
// No code holds a session-table lock and a user-cache lock at once, and no user-cache call
// may be made while the LDAP mutex is held. The named mutexes are local to the process: the
// tables they guard are too.
//
// Times are 64-bit seconds from KwinTime(), so tests drive expiry with KwinSetClock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/policy/zqauthzn.h"

struct ThreadHandle;
class CacheTable;

constexpr const char* kSessionTableMutexName = "KESTRANE WARDEX: SSL SESSION CACHE MUTEX";
constexpr const char* kUserCacheMutexName = "KESTRANE WARDEX: USER CACHE MUTEX";
constexpr const char* kCookieSessionMutexName = "KESTRANE WARDEX: COOKIE SESSION MUTEX";

// Kind texts of the session keys. Certificate entries share the SSL kind with form logins.
constexpr const char* kSslSessionKind = "ssl_sessionId";
constexpr const char* kCookieSessionKind = "cookie_sessionId";
// The cookie that carries a cookie session's id.
constexpr const char* kSessionCookieName = "Wardex-Authorization";

constexpr uint32_t kDefaultSessionTableSize = 10000;  // form_ssl_sessions
constexpr uint32_t kDefaultUserCacheSize = 20000;     // user_cache_size
constexpr int32_t kSessionIdRandomBytes = 25;         // what the plug-in always asks for
constexpr size_t kSessionIdLength = 60;               // base64 of 25 + 16 + 4 bytes

// Results of the session calls besides 0 (success).
constexpr int32_t kSessionMiss = 1;      // lookup: no live entry
constexpr int32_t kSessionNotKept = 1;   // store: table full of live entries, or no random id
constexpr int32_t kSessionNoMemory = 100;

// Values of the login-session table, owned by the table. The fields are as wide as the
// identity fields of the request context, so a stored identity comes back whole.
struct LoginSessionEntry {
  char user[256];
  char userPassword[256];  // second half of the identity: the password of a form login
  char clientCertDn[512];
  int32_t timeout;         // minutes; every hit renews the expiry by this much
  int64_t expiry;          // seconds since 1970
};

// Values of the user cache, owned by the cache. The credentials are the cache's own copy.
struct UserCacheEntry {
  char user[256];
  char registryUser[256];
  azn_creds_h_t credentials;
  int64_t expiry;  // seconds since 1970, fixed when stored
};

// The two tables (built at load, sized by InitSessionCaches, never destroyed).
CacheTable& LoginSessionTable();
CacheTable& UserCache();

// Sizes the session table (refusing when full) and then the user cache (evicting the oldest),
// and creates both named mutexes unless they exist. 0; 100 (message 157 or 158) when a table
// or its mutex cannot be had, and neither table is usable then.
int32_t InitSessionCaches(ThreadHandle* th, uint32_t sessionTableSize, uint32_t userCacheSize);

// Login sessions. DN is the second half of the identity (the password of a form login).
//
// 0 and the three texts (each cut to size - 1) when a live entry of (session id, kind, client
// address) exists; its expiry is renewed and it becomes the newest. certDn may be null: the
// caller then wants a password identity, and an entry with an empty user (a certificate
// session) is a miss. clientAddr null leaves the address out of the key altogether.
int32_t LookupLoginSession(ThreadHandle* th, const char* sessionId, const char* kind,
                           const char* clientAddr, char* user, size_t userSize, char* dn,
                           size_t dnSize, char* certDn, size_t certDnSize);
// Removes any entry of the key and, when user and DN are both given, stores a new one that
// lives timeoutMinutes from now. 0, or 1 when the table is still full of live entries after
// expired ones were purged (nothing stored).
int32_t StoreLoginSession(ThreadHandle* th, const char* sessionId, const char* kind,
                          int32_t timeoutMinutes, const char* clientAddr, const char* user,
                          const char* dn, const char* certDn);

// The same under the SSL session id; with clientValidation the key holds CLIENT_ADDR.
int32_t LookupSslSession(ThreadHandle* th, const char* sslSessionId, char* user, size_t userSize,
                         char* dn, size_t dnSize, char* certDn, size_t certDnSize,
                         int clientValidation);
// certDn null stands for the host's CLIENT_CERT_DN. Without user and DN: removes the session.
int32_t StoreSslSession(ThreadHandle* th, const char* sslSessionId, int32_t timeoutMinutes,
                        const char* user, const char* dn, const char* certDn,
                        int clientValidation);

// The session whose id is the value of the cookie; 120 or 121 (cookie absent or too long)
// come back as GetCookieValue gives them.
int32_t LookupCookieSession(ThreadHandle* th, const char* cookieName, char* user, size_t userSize,
                            char* dn, size_t dnSize, int clientValidation);
// With user and DN: a new session id, set as the cookie (lifetime, path, domain, secure as
// given) and forwarded to the back end, then stored. Without them: removes the session named
// by the cookie the client sent. The result of StoreLoginSession, or 1 when no id could be made.
int32_t StoreCookieSession(ThreadHandle* th, const char* cookieName, int32_t timeoutMinutes,
                           const char* user, const char* dn, int32_t cookieMinutes,
                           const char* path, const char* domain, int secure,
                           int clientValidation);

// A new session id of randomBytes (1..64) bytes from getrandom, 16 further random bytes and
// a 32-bit counter (random start, least significant byte first), in padded base64: 60
// characters for 25 bytes; cut to outSize - 1. Nothing in it derives from the identity.
// 0; 1 when the random source fails or the arguments are bad (out then empty).
// Callers hold the COOKIE SESSION mutex (the counter).
int32_t GenerateSessionId(int32_t randomBytes, char* out, size_t outSize);

// User cache. Keys by login kind: LoginPassword (user, DN, kind text), LoginSingleSignOn
// (user or, when empty, registry user; registry user; kind text), LoginCertificate
// (certificate DN, kind text); other kinds are never cached. The kind text is the kind in
// decimal followed by kindSuffix (the xoda_auth_parameter, or empty), at most 63 characters.
//
// 0 when a live entry exists: user and registry user are overwritten with its texts and,
// when credentials is not null, *credentials receives a new copy that the caller owns
// (azn_creds_delete). 1 otherwise (also when the copy cannot be made). Entries are never
// renewed by a hit.
int32_t LookupUserCache(char* user, size_t userSize, const char* dn, char* registryUser,
                        size_t registryUserSize, const char* certDn, int32_t loginKind,
                        azn_creds_h_t* credentials, const char* kindSuffix);
// Removes any entry of the key (deleting its credentials) and, unless removeOnly, stores a
// copy of credentials that lives timeoutMinutes from now. A full cache always makes room by
// dropping its oldest entry. 0 always.
int32_t StoreUserCache(const char* user, const char* dn, const char* registryUser,
                       const char* certDn, int32_t loginKind, azn_creds_h_t credentials,
                       int32_t timeoutMinutes, const char* kindSuffix, int removeOnly);

// Identity fields of the request context.
//
// Copies userName, userPassword and, where the buffers are given, registryUser, clientCertDn
// and loginKind (texts cut to size - 1). 0.
int32_t GetLoginIdentity(ThreadHandle* th, char* user, size_t userSize, char* dn, size_t dnSize,
                         char* registryUser, size_t registryUserSize, char* certDn,
                         size_t certDnSize, int32_t* loginKind);
// Appends "@" and the realm to the caller's user buffer when both are non-empty and the user
// has no "@" (bounded by userSize), then sets userName = user, userPassword = DN and
// loginKind. 0.
int32_t SetLoginIdentity(ThreadHandle* th, char* user, size_t userSize, const char* dn,
                         const char* realm, int32_t loginKind);

// Empties both tables, wiping every entry and deleting cached credentials, so that the live
// count of credential handles returns to what it was. Nothing in the plug-in calls it (the
// tables live until the process ends); tests and benchmarks use it between cases, with no
// other call running.
void ClearSessionCaches();
