// Set-up and clearing of the two session caches, in the order the lock rules and the
// messages want; the tables themselves live in LoginSessionTable.cpp and UserCache.cpp.
#include "qev_auth/plugin/login/SessionCaches.h"

#include "qev_auth/plugin/textdata/CacheTable.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"

using namespace session_caches;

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
  if (CreateSessionTableMutex() == nullptr) {
    LogMessage(th, 157, static_cast<unsigned long>(sessionTableSize));
    return kSessionNoMemory;
  }
  if (CreateUserCacheMutex() == nullptr) {
    LogMessage(th, 158, static_cast<unsigned long>(userCacheSize));
    return kSessionNoMemory;
  }
  return 0;
}

void ClearSessionCaches() {
  ClearLoginSessions();
  ClearUserCache();
}
