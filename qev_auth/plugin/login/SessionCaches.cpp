// Set-up of the two session caches and what their sources share.
#include "qev_auth/plugin/login/SessionCaches.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/foundation/CacheTable.h"
#include "qev_auth/plugin/login/SessionCachesInternal.h"
#include "qev_auth/plugin/foundation/WardexLog.h"

namespace session_caches {
namespace {

// Published once by InitSessionCaches before any request runs; read by every worker.
std::atomic<KwinMutex*> gSessionMutex{nullptr};
std::atomic<KwinMutex*> gUserMutex{nullptr};

}  // namespace

KwinMutex* SessionTableMutex() { return gSessionMutex.load(std::memory_order_acquire); }
KwinMutex* UserCacheMutex() { return gUserMutex.load(std::memory_order_acquire); }

void FreeSessionEntry(LoginSessionEntry* entry) {
  if (entry == nullptr) return;
  // A form login's entry holds its password.
  explicit_bzero(entry, sizeof *entry);
  free(entry);
}

void FreeUserEntry(UserCacheEntry* entry) {
  if (entry == nullptr) return;
  azn_creds_delete(&entry->credentials);
  explicit_bzero(entry, sizeof *entry);
  free(entry);
}

}  // namespace session_caches

using namespace session_caches;

CacheTable& LoginSessionTable() {
  static CacheTable* table = new CacheTable();  // never destroyed: workers may outlive exit
  return *table;
}

CacheTable& UserCache() {
  static CacheTable* table = new CacheTable();
  return *table;
}

namespace {

KwinMutex* CreateOnce(std::atomic<KwinMutex*>* slot, const char* name) {
  KwinMutex* m = slot->load(std::memory_order_acquire);
  if (m == nullptr) {
    m = KwinCreateMutex(name);
    if (m != nullptr) slot->store(m, std::memory_order_release);
  }
  return m;
}

}  // namespace

int32_t InitSessionCaches(ThreadHandle* th, uint32_t sessionTableSize, uint32_t userCacheSize) {
  // A second set-up in one process must not leave the entries of the first behind.
  ClearLoginSessions();
  ClearUserCache();
  if (LoginSessionTable().init(sessionTableSize, CacheModeRefuse) != CacheOk) {
    LogMessage(th, 157, static_cast<unsigned long>(sessionTableSize));
    return kSessionNoMemory;
  }
  if (UserCache().init(userCacheSize, CacheModeEvict) != CacheOk) {
    LogMessage(th, 158, static_cast<unsigned long>(userCacheSize));
    return kSessionNoMemory;
  }
  // A table is never used without its mutex: without one, initialisation fails.
  if (CreateOnce(&gSessionMutex, kSessionTableMutexName) == nullptr) {
    LogMessage(th, 157, static_cast<unsigned long>(sessionTableSize));
    return kSessionNoMemory;
  }
  if (CreateOnce(&gUserMutex, kUserCacheMutexName) == nullptr) {
    LogMessage(th, 158, static_cast<unsigned long>(userCacheSize));
    return kSessionNoMemory;
  }
  return 0;
}

void ClearSessionCaches() {
  ClearLoginSessions();
  ClearUserCache();
}
