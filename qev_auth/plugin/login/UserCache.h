// The user cache: a copy of the credentials the authorization service built for a user, kept
// for a fixed time from its creation. Locks: USER CACHE mutex -> the cache's own mutex; no
// user-cache call may be made while the LDAP mutex is held. Times are 64-bit seconds from
// KwinTime().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/policy/zqauthzn.h"
#include "platform/win/kwin_mutex.h"

class CacheTable;

constexpr const char* kUserCacheMutexName = "KESTRANE WARDEX: USER CACHE MUTEX";
constexpr uint32_t kDefaultUserCacheSize = 20000;  // user_cache_size

// What a cached identity rests on: the store's epoch before it was read and the stamp of the
// account it names (zqazn_store_epoch, zqazn_account_stamp). While the store has not moved
// the entry holds; once it has, it holds only while the account's stamp is the same, so that
// a lock, a disabled account or a new password is seen at the next request.
struct UserCacheCheck {
  char principal[256];
  uint64_t epoch;
  uint64_t stamp;  // never 0 for an entry that may be used
};

// Values of the user cache, owned by the cache. The credentials are the cache's own copy.
struct UserCacheEntry {
  char user[256];
  char registryUser[256];
  azn_creds_h_t credentials;
  int64_t expiry;  // seconds since 1970, fixed when stored
  UserCacheCheck check;  // all zero when stored without one
};

// The cache (built at load, sized by InitSessionCaches, never destroyed).
CacheTable& UserCache();

// User cache. Keys by login kind: LoginPassword (user, DN, kind text), LoginSingleSignOn
// (user or, when empty, registry user; registry user; kind text), LoginCertificate
// (certificate DN, kind text); other kinds are never cached. The kind text is the kind in
// decimal followed by kindSuffix (the xoda_auth_parameter, or empty), at most 63 characters.
//
// 0 when a live entry exists: user and registry user are overwritten with its texts and,
// when credentials is not null, *credentials receives a new copy that the caller owns
// (azn_creds_delete). 1 otherwise (also when the copy cannot be made). Entries are never
// renewed by a hit. With storeEpoch (not 0), the epoch read for this request, an entry is
// used only as its check allows (see UserCacheCheck); one it refuses is removed.
int32_t LookupUserCache(char* user, size_t userSize, const char* dn, char* registryUser,
                        size_t registryUserSize, const char* certDn, int32_t loginKind,
                        azn_creds_h_t* credentials, const char* kindSuffix,
                        uint64_t storeEpoch = 0);
// The credentials the calling worker keeps from its last hit, for its next lookup of the
// same identity while the cache is unchanged: 0 or 1.
long UserCacheCopiesKept();
// Removes any entry of the key (deleting its credentials) and, unless removeOnly, stores a
// copy of credentials that lives timeoutMinutes from now. A full cache always makes room by
// dropping its oldest entry. 0 always.
int32_t StoreUserCache(const char* user, const char* dn, const char* registryUser,
                       const char* certDn, int32_t loginKind, azn_creds_h_t credentials,
                       int32_t timeoutMinutes, const char* kindSuffix, int removeOnly,
                       const UserCacheCheck* check = nullptr);

namespace session_caches {

// The cache's mutex: null until CreateUserCacheMutex made it.
KwinMutex* UserCacheMutex();
KwinMutex* CreateUserCacheMutex();

// Wipes and frees an entry with its credentials.
void FreeUserEntry(UserCacheEntry* entry);

// Empties the cache under its mutex, freeing each entry, and resets its purge time.
void ClearUserCache();

}  // namespace session_caches
