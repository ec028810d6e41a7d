// The login-session table: who logged in through the login form (or with a certificate),
// under the SSL session id or the id of the "Wardex-Authorization" cookie, with a sliding
// expiry; and the session-id generator. Locks: COOKIE SESSION mutex (StoreCookieSession
// only) -> SSL SESSION CACHE mutex -> the table's own mutex, each waited for without a time
// limit. Times are 64-bit seconds from KwinTime().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/kwin_mutex.h"

struct ThreadHandle;
class CacheTable;

constexpr const char* kSessionTableMutexName = "KESTRANE WARDEX: SSL SESSION CACHE MUTEX";
constexpr const char* kCookieSessionMutexName = "KESTRANE WARDEX: COOKIE SESSION MUTEX";

// Kind texts of the session keys. Certificate entries share the SSL kind with form logins.
constexpr const char* kSslSessionKind = "ssl_sessionId";
constexpr const char* kCookieSessionKind = "cookie_sessionId";
// The cookie that carries a cookie session's id.
constexpr const char* kSessionCookieName = "Wardex-Authorization";

constexpr uint32_t kDefaultSessionTableSize = 10000;  // form_ssl_sessions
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
  int32_t copies;          // workers that may keep a copy of it (under the table's mutex)
};

// The table (built at load, sized by InitSessionCaches, never destroyed).
CacheTable& LoginSessionTable();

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

namespace session_caches {

// The table's mutex: null until CreateSessionTableMutex made it.
KwinMutex* SessionTableMutex();
KwinMutex* CreateSessionTableMutex();

// Wipes and frees an entry (a form login's holds its password), and every worker's copy of
// it. Called under the table's mutex.
void FreeSessionEntry(LoginSessionEntry* entry);

// Empties the table under its mutex, freeing each entry, and resets its purge time.
void ClearLoginSessions();

}  // namespace session_caches
