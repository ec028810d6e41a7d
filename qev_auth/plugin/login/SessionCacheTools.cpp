// The helpers both session-cache tables share.
#include "qev_auth/plugin/login/SessionCacheTools.h"

#include <cstring>

namespace session_caches {

KwinMutex* CreateMutexOnce(std::atomic<KwinMutex*>* slot, const char* name) {
  KwinMutex* m = slot->load(std::memory_order_acquire);
  if (m == nullptr) {
    m = KwinCreateMutex(name);
    if (m != nullptr) slot->store(m, std::memory_order_release);
  }
  return m;
}

}  // namespace session_caches
