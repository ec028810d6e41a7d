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

void CopyText(char* dst, size_t size, const char* src) {
  if (dst == nullptr || size == 0) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace session_caches
