// What the login-session table and the user cache share: the named-mutex guard, the one-time
// creation of a table's mutex and the room of a key (bounded copies are the text helpers').
// Private to the session-cache sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/win/kwin_mutex.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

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

// The mutex in slot, created under name and published there the first time; null when it
// cannot be had.
KwinMutex* CreateMutexOnce(std::atomic<KwinMutex*>* slot, const char* name);


// Room for any key of either table: digest, at most 239 characters of the first part, NUL.
constexpr int kKeyRoom = 256;

}  // namespace session_caches
