// The front of the two process-wide caches over CacheTable: their set-up and clearing, and
// the accessors of the identity fields of a request context. The tables themselves, the
// login-session table (who logged in through the login form, under the SSL session id or the
// "Wardex-Authorization" cookie, and the session-id generator) and the user cache (a copy of
// the credentials the authorization service built for a user), sit below it in
// LoginSessionTable.h and UserCache.h; this header brings in both, and neither calls back.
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

#include "qev_auth/plugin/login/LoginSessionTable.h"
#include "qev_auth/plugin/login/UserCache.h"

struct ThreadHandle;

// Sizes the session table (refusing when full) and then the user cache (evicting the oldest),
// and creates both named mutexes unless they exist. 0; 100 (message 157 or 158) when a table
// or its mutex cannot be had, and neither table is usable then.
int32_t InitSessionCaches(ThreadHandle* th, uint32_t sessionTableSize, uint32_t userCacheSize);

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
