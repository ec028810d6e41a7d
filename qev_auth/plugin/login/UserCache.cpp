// The user cache: copies of the credentials built for a user, for a fixed time from their
// creation, so that the next request of the same identity need not ask the service again.
#include "qev_auth/plugin/login/UserCache.h"

#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/CacheTable.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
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

// SipHash-2-4: a keyed fingerprint of a secret, far cheaper than the key's digest.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t Load64(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
#else
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
#endif
}

// Inlined: a call per round would cost as much as the round.
__attribute__((always_inline)) inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2,
                                                    uint64_t& v3) {
  v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
  v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
}

uint64_t SipHash24(const unsigned char key[16], const char* text, size_t n) {
  const uint64_t k0 = Load64(key), k1 = Load64(key + 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t left = n;
  for (; left >= 8; left -= 8, p += 8) {
    const uint64_t m = Load64(p);
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = 0; i < left; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  v3 ^= last;
  SipRound(v0, v1, v2, v3);
  SipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) SipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

struct FingerprintKey {
  unsigned char key[16];
  bool ready = false;  // false: no random key could be had, and nothing is remembered
};

const FingerprintKey& ProcessFingerprintKey() {
  static const FingerprintKey made = [] {
    FingerprintKey k;
    k.ready = getrandom(k.key, sizeof k.key, 0) == static_cast<ssize_t>(sizeof k.key);
    return k;
  }();
  return made;
}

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
  // part is kept with its length, so different parts never meet in one text. A password
  // (the second part of a password key) is never kept: only its length and its keyed
  // fingerprint, whose key is the process's own secret.
  thread_local KeyMemo memo;
  char partsText[kKeyMemoRoom];
  size_t at = 0;
  const FingerprintKey& secret = ProcessFingerprintKey();
  bool fits = secret.ready;
  for (int i = 0; fits && i < 3 && parts[i] != nullptr; ++i) {
    const char* part = parts[i];
    size_t n = std::strlen(part);
    const bool hidden = loginKind == LoginPassword && i == 1;
    const size_t stored = hidden ? sizeof(uint64_t) : n + 1;
    if (sizeof n + stored > sizeof partsText - at) {
      fits = false;
      break;
    }
    std::memcpy(partsText + at, &n, sizeof n);
    if (hidden) {
      uint64_t print = SipHash24(secret.key, part, n);
      std::memcpy(partsText + at + sizeof n, &print, sizeof print);
    } else {
      std::memcpy(partsText + at + sizeof n, part, n + 1);
    }
    at += sizeof n + stored;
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

// The entry a worker found last, so that its next lookup of the same identity is answered
// without the cache's locks, whose lines move between processors with each use: every
// request of a known user looks it up. The copy stands while the cache's count of changes
// stays as it was read under the lock: the entry found then is still there as it was. Its
// credentials are the worker's own clone, so that the copies a hit hands out count their uses
// where no other worker does. A miss lets the copy go.
struct UserMemo {
  uint64_t changes = 0;
  int keyLength = 0;  // 0: nothing kept
  unsigned char key[kKeyRoom] = {};
  char user[sizeof UserCacheEntry::user] = {};
  char registryUser[sizeof UserCacheEntry::registryUser] = {};
  azn_creds_h_t credentials = nullptr;
  int64_t expiry = 0;
  UserCacheCheck check = {};
  UserMemo() = default;
  UserMemo(const UserMemo&) = delete;
  UserMemo& operator=(const UserMemo&) = delete;
  ~UserMemo() { Forget(); }
  void Forget() {
    if (keyLength == 0 && credentials == nullptr) return;
    azn_creds_delete(&credentials);
    explicit_bzero(&check, sizeof check);
    keyLength = 0;
  }
};
thread_local UserMemo t_userMemo;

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
  t_userMemo.Forget();  // the other workers' copies are void once the cache changes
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
                        azn_creds_h_t* credentials, const char* kindSuffix, uint64_t storeEpoch) {
  const int64_t now = KwinTime();
  // The key is made before the lock, which is then held only for the table itself.
  unsigned char key[kKeyRoom];
  int length;
  if (!MakeUserKey(loginKind, user, dn, registryUser, certDn, kindSuffix, key, &length)) return 1;
  UserMemo& memo = t_userMemo;
  if (memo.keyLength == length && memo.changes == UserCache().changes() &&
      std::memcmp(memo.key, key, static_cast<size_t>(length)) == 0 && memo.expiry > now &&
      (storeEpoch == 0 || memo.check.epoch == storeEpoch)) {
    azn_creds_h_t copy = nullptr;
    if (credentials != nullptr && azn_creds_copy(memo.credentials, &copy) != AZN_S_COMPLETE)
      return 1;
    if (credentials != nullptr) *credentials = copy;
    CopyText(user, userSize, memo.user);
    CopyText(registryUser, registryUserSize, memo.registryUser);
    return 0;
  }
  azn_creds_h_t copy = nullptr;
  UserCacheCheck check;
  char foundUser[sizeof UserCacheEntry::user];
  char foundRegistry[sizeof UserCacheEntry::registryUser];
  int64_t expiry = 0;
  uint64_t changes = 0;
  {
    NamedLock lock(UserCacheMutex());
    if (!lock.held()) return 1;
    void* value = nullptr;
    auto* entry = UserCache().get(key, length, &value) == CacheOk
                      ? static_cast<UserCacheEntry*>(value)
                      : nullptr;
    if (entry == nullptr || entry->expiry <= now) {
      memo.Forget();
      return 1;
    }
    // A copy is made also when the caller wants none: it is what the worker keeps.
    if (azn_creds_copy(entry->credentials, &copy) != AZN_S_COMPLETE && credentials != nullptr)
      return 1;
    check = entry->check;
    expiry = entry->expiry;
    changes = UserCache().changes();
    CopyText(foundUser, sizeof foundUser, entry->user);
    CopyText(foundRegistry, sizeof foundRegistry, entry->registryUser);
  }
  if (storeEpoch != 0 && check.epoch != storeEpoch) {
    // The store moved since the entry was read: the account is asked again, outside the lock.
    uint64_t stamp = 0;
    const bool holds = check.stamp != 0 && check.principal[0] != '\0' &&
                       zqazn_account_stamp(check.principal, &stamp) == AZN_S_COMPLETE &&
                       stamp == check.stamp;
    NamedLock lock(UserCacheMutex());
    void* value = nullptr;
    // The worker keeps what it found only when the cache has not changed since.
    const bool unchanged = lock.held() && UserCache().changes() == changes;
    changes = 0;
    if (lock.held() && UserCache().get(key, length, &value) == CacheOk) {
      auto* entry = static_cast<UserCacheEntry*>(value);
      if (!holds) {
        UserCache().remove(key, length);
        FreeUserEntry(entry);
      } else if (entry->check.stamp == check.stamp) {
        entry->check.epoch = storeEpoch;
        UserCache().changed();
        check.epoch = storeEpoch;
        if (unchanged) changes = UserCache().changes();
      }
    }
    if (!holds) {
      memo.Forget();
      azn_creds_delete(&copy);
      explicit_bzero(&check, sizeof check);
      return 1;
    }
  }
  // What was found is kept for this worker's next lookup, with credentials of its own.
  memo.Forget();
  if (changes != 0 && zqazn_creds_clone(copy, &memo.credentials) == AZN_S_COMPLETE) {
    memo.changes = changes;
    memo.keyLength = length;
    std::memcpy(memo.key, key, static_cast<size_t>(length));
    CopyText(memo.user, sizeof memo.user, foundUser);
    CopyText(memo.registryUser, sizeof memo.registryUser, foundRegistry);
    memo.expiry = expiry;
    memo.check = check;
  }
  explicit_bzero(&check, sizeof check);
  if (credentials != nullptr) *credentials = copy;
  else azn_creds_delete(&copy);
  CopyText(user, userSize, foundUser);
  CopyText(registryUser, registryUserSize, foundRegistry);
  return 0;
}

long UserCacheCopiesKept() { return t_userMemo.credentials != nullptr ? 1 : 0; }

int32_t StoreUserCache(const char* user, const char* dn, const char* registryUser,
                       const char* certDn, int32_t loginKind, azn_creds_h_t credentials,
                       int32_t timeoutMinutes, const char* kindSuffix, int removeOnly,
                       const UserCacheCheck* check) {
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
  if (check != nullptr) entry->check = *check;
  void* evicted = nullptr;
  int rc = table.insert(key, length, entry, &evicted);
  // The purge leaves room, but an entry handed back is still ours to free.
  FreeUserEntry(static_cast<UserCacheEntry*>(evicted));
  if (rc != CacheOk) FreeUserEntry(entry);
  return 0;
}
