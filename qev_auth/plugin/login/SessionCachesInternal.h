// What the two cache sources share: the named-mutex guard and the freeing of entries (their
// bounded copies are the foundation's). Private to the session-cache sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/kwin_mutex.h"
#include "qev_auth/plugin/foundation/WardexUtils.h"

struct LoginSessionEntry;
struct UserCacheEntry;

namespace session_caches {

// Holds a named mutex for one scope; held() is false when there is no mutex or the wait
// failed, and the table must then not be touched.
class NamedLock {
 public:
  explicit NamedLock(KwinMutex* m) : mutex_(m), held_(m != nullptr && KwinWaitMutex(m)) {}
  ~NamedLock() {
    if (held_) KwinReleaseMutex(mutex_);
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  bool held() const { return held_; }

 private:
  KwinMutex* mutex_;
  bool held_;
};

// The mutexes InitSessionCaches made (null before).
KwinMutex* SessionTableMutex();
KwinMutex* UserCacheMutex();

// Wipes and frees an entry; the user cache's also loses its credentials.
void FreeSessionEntry(LoginSessionEntry* entry);
void FreeUserEntry(UserCacheEntry* entry);

// Empties a table under its mutex, freeing each entry; and resets its purge time.
void ClearLoginSessions();
void ClearUserCache();

// Room for any key of either table: digest, at most 239 characters of the first part, NUL.
constexpr int kKeyRoom = 256;

}  // namespace session_caches
