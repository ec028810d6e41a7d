// The user cache: copies of the credentials built for a user, for a fixed time from their
// creation, so that the next request of the same identity need not ask the service again.
#include "qev_auth/plugin/login/UserCache.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/foundation/CacheTable.h"
#include "qev_auth/plugin/foundation/ThreadHandle.h"
#include "qev_auth/plugin/login/SessionCacheTools.h"

using namespace session_caches;

namespace {

// Published once by InitSessionCaches before any request runs; read by every worker.
std::atomic<KwinMutex*> gUserMutex{nullptr};

// Guarded by the user-cache mutex.
int64_t gNextUserPurge = 0;

const char* Text(const char* s) { return s ? s : ""; }

// Room for the parts of a key with their lengths; longer parts are simply hashed each time.
constexpr size_t kKeyMemoRoom = 1024;

// The parts a thread hashed last and the key they made (keyLength 0: none).
struct KeyMemo {
  char text[kKeyMemoRoom];
  size_t textLength = 0;
  unsigned char key[kKeyRoom];
  int keyLength = 0;
};

// False for a kind that is never cached.
bool MakeUserKey(int32_t loginKind, const char* user, const char* dn, const char* registryUser,
                 const char* certDn, const char* kindSuffix, unsigned char* key,
                 int* keyLength) {
  // The kind in decimal and the suffix, as "%d%s" would write them into 64 bytes; built by
  // hand because every lookup of a request makes it.
  char kind[64];
  char digits[12];
  size_t n = 0;
  uint32_t magnitude = loginKind < 0 ? 0u - static_cast<uint32_t>(loginKind)
                                     : static_cast<uint32_t>(loginKind);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t k = 0;
  if (loginKind < 0) kind[k++] = '-';
  while (n > 0) kind[k++] = digits[--n];
  for (const char* p = Text(kindSuffix); *p != '\0' && k < sizeof kind - 1; ++p) kind[k++] = *p;
  kind[k] = '\0';
  const char* parts[3] = {kind, nullptr, nullptr};
  switch (loginKind) {
    case LoginPassword:
      parts[0] = Text(user);
      parts[1] = Text(dn);
      parts[2] = kind;
      break;
    case LoginSingleSignOn:
      parts[0] = (user && *user) ? user : Text(registryUser);
      parts[1] = Text(registryUser);
      parts[2] = kind;
      break;
    case LoginCertificate:
      parts[0] = Text(certDn);
      parts[1] = kind;
      break;
    default:
      return false;
  }
  // A worker looks up the same identity request after request: the digest of the parts it
  // hashed last is kept, with the parts, so that the same parts cost no second digest. Each
  // part is kept with its length, so different parts never meet in one text.
  thread_local KeyMemo memo;
  char partsText[kKeyMemoRoom];
  size_t at = 0;
  bool fits = true;
  for (const char* part : parts) {
    if (part == nullptr) break;
    size_t n = std::strlen(part);
    if (n + 1 + sizeof n > sizeof partsText - at) {
      fits = false;
      break;
    }
    std::memcpy(partsText + at, &n, sizeof n);
    std::memcpy(partsText + at + sizeof n, part, n + 1);
    at += sizeof n + n + 1;
  }
  if (fits && memo.textLength == at && memo.keyLength > 0 &&
      std::memcmp(memo.text, partsText, at) == 0) {
    std::memcpy(key, memo.key, static_cast<size_t>(memo.keyLength));
    *keyLength = memo.keyLength;
    return true;
  }
  *keyLength = kKeyRoom;
  int rc = parts[2] != nullptr ? UserCache().makeKey(key, keyLength, ':', {parts[0], parts[1], parts[2]})
                               : UserCache().makeKey(key, keyLength, ':', {parts[0], parts[1]});
  if (rc != CacheOk) return false;
  memo.keyLength = 0;
  if (fits && *keyLength <= kKeyRoom) {
    std::memcpy(memo.text, partsText, at);
    memo.textLength = at;
    std::memcpy(memo.key, key, static_cast<size_t>(*keyLength));
    memo.keyLength = *keyLength;
  }
  return true;
}

void RemoveOldest(CacheTable& table) {
  unsigned char key[kKeyRoom];
  int length = sizeof key;
  void* value = nullptr;
  if (table.peekOldest(key, &length, &value) != CacheOk) return;
  table.remove(key, length);
  FreeUserEntry(static_cast<UserCacheEntry*>(value));
}

// From the oldest on: drop what has expired and, while the cache is full, whatever is
// oldest, so that a full cache always has room afterwards.
void Purge(CacheTable& table, int64_t now) {
  unsigned char key[kKeyRoom];
  for (unsigned n = table.count(); n > 0; --n) {
    int length = sizeof key;
    void* value = nullptr;
    if (table.peekOldest(key, &length, &value) != CacheOk) break;
    auto* entry = static_cast<UserCacheEntry*>(value);
    if (entry->expiry > now && table.count() < table.capacity()) break;
    table.remove(key, length);
    FreeUserEntry(entry);
  }
}

}  // namespace

CacheTable& UserCache() {
  static CacheTable* table = new CacheTable();  // never destroyed: workers may outlive exit
  return *table;
}

KwinMutex* session_caches::UserCacheMutex() { return gUserMutex.load(std::memory_order_acquire); }

KwinMutex* session_caches::CreateUserCacheMutex() {
  return CreateMutexOnce(&gUserMutex, kUserCacheMutexName);
}

void session_caches::FreeUserEntry(UserCacheEntry* entry) {
  if (entry == nullptr) return;
  azn_creds_delete(&entry->credentials);
  explicit_bzero(entry, sizeof *entry);
  free(entry);
}

void session_caches::ClearUserCache() {
  NamedLock lock(UserCacheMutex());
  CacheTable& table = UserCache();
  while (table.count() > 0) {
    unsigned before = table.count();
    RemoveOldest(table);
    if (table.count() == before) break;
  }
  gNextUserPurge = 0;
}

int32_t LookupUserCache(char* user, size_t userSize, const char* dn, char* registryUser,
                        size_t registryUserSize, const char* certDn, int32_t loginKind,
                        azn_creds_h_t* credentials, const char* kindSuffix) {
  const int64_t now = KwinTime();
  // The key is made before the lock, which is then held only for the table itself.
  unsigned char key[kKeyRoom];
  int length;
  if (!MakeUserKey(loginKind, user, dn, registryUser, certDn, kindSuffix, key, &length)) return 1;
  NamedLock lock(UserCacheMutex());
  if (!lock.held()) return 1;
  void* value = nullptr;
  if (UserCache().get(key, length, &value) != CacheOk) return 1;
  auto* entry = static_cast<UserCacheEntry*>(value);
  if (entry->expiry <= now) return 1;
  if (credentials != nullptr) {
    azn_creds_h_t copy = nullptr;
    if (azn_creds_copy(entry->credentials, &copy) != AZN_S_COMPLETE) return 1;
    *credentials = copy;
  }
  CopyText(user, userSize, entry->user);
  CopyText(registryUser, registryUserSize, entry->registryUser);
  return 0;
}

int32_t StoreUserCache(const char* user, const char* dn, const char* registryUser,
                       const char* certDn, int32_t loginKind, azn_creds_h_t credentials,
                       int32_t timeoutMinutes, const char* kindSuffix, int removeOnly) {
  const int64_t now = KwinTime();
  // The key is made before the lock, which is then held only for the table itself.
  unsigned char key[kKeyRoom];
  int length;
  if (!MakeUserKey(loginKind, user, dn, registryUser, certDn, kindSuffix, key, &length)) return 0;
  NamedLock lock(UserCacheMutex());
  if (!lock.held()) return 0;
  CacheTable& table = UserCache();
  const int64_t lifetime = static_cast<int64_t>(timeoutMinutes) * 60;
  if (table.count() >= table.capacity() || now >= gNextUserPurge) {
    Purge(table, now);
    gNextUserPurge = now + lifetime;
  }
  void* old = nullptr;
  if (table.get(key, length, &old) == CacheOk) {
    table.remove(key, length);
    FreeUserEntry(static_cast<UserCacheEntry*>(old));
  }
  if (removeOnly || credentials == nullptr) return 0;
  auto* entry = static_cast<UserCacheEntry*>(calloc(1, sizeof(UserCacheEntry)));
  if (entry == nullptr) return 0;
  if (azn_creds_copy(credentials, &entry->credentials) != AZN_S_COMPLETE) {
    FreeUserEntry(entry);
    return 0;
  }
  CopyText(entry->user, sizeof entry->user, user);
  CopyText(entry->registryUser, sizeof entry->registryUser, registryUser);
  entry->expiry = now + lifetime;
  void* evicted = nullptr;
  int rc = table.insert(key, length, entry, &evicted);
  // The purge leaves room, but an entry handed back is still ours to free.
  FreeUserEntry(static_cast<UserCacheEntry*>(evicted));
  if (rc != CacheOk) FreeUserEntry(entry);
  return 0;
}
