// The login-session table: sessions of form logins (and certificate DNs) under the SSL
// session id or the id carried in the session cookie, with a sliding expiry.
#include "qev_auth/plugin/login/LoginSessionTable.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/textdata/CacheTable.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/login/SessionCacheTools.h"

using namespace session_caches;

namespace {

// Empties a buffer, as a copy of "" would, without the call: every session lookup clears its
// outputs first.
void Clear(char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

// Published once by InitSessionCaches before any request runs; read by every worker.
std::atomic<KwinMutex*> gSessionMutex{nullptr};

// Guarded by the session-table mutex.
int64_t gNextSessionPurge = 0;

// Guarded by the cookie-session mutex.
uint32_t gSessionIdCounter = 0;
bool gSessionIdCounterStarted = false;

// The byte that ends every key spelled out in full; a digest key always ends in a NUL.
constexpr unsigned char kPlainKeyEnd = 0x01;

// A lookup need not ask whether the table is ready (which takes the table's lock): the
// table's own search answers a table that is not with a miss, as a key refused here would.
enum class KeyFor { Lookup, Store };

bool MakeSessionKey(const char* sessionId, const char* kind, const char* clientAddr,
                    unsigned char* key, int* keyLength, KeyFor use) {
  const char* id = sessionId ? sessionId : "";
  const char* k = kind ? kind : "";
  // Every request with a session looks its key up, and the id is already text the table
  // keeps: a key that fits is the id, the kind and the address themselves, each ended by a
  // NUL (a null address, as a missing CLIENT_ADDR, adds nothing), then kPlainKeyEnd. Only a
  // longer one is digested, and the two forms never meet: a digest key ends in a NUL.
  const size_t idLength = std::strlen(id);
  const size_t kindLength = std::strlen(k);
  const size_t addrLength = clientAddr ? std::strlen(clientAddr) : 0;
  const size_t need = (idLength + 1) + (kindLength + 1) + (clientAddr ? addrLength + 1 : 0) + 1;
  if (need <= static_cast<size_t>(kKeyRoom)) {
    // not initialised yet
    if (use == KeyFor::Store && LoginSessionTable().capacity() == 0) return false;
    unsigned char* p = key;
    std::memcpy(p, id, idLength + 1);
    p += idLength + 1;
    std::memcpy(p, k, kindLength + 1);
    p += kindLength + 1;
    if (clientAddr) {
      std::memcpy(p, clientAddr, addrLength + 1);
      p += addrLength + 1;
    }
    *p++ = kPlainKeyEnd;
    *keyLength = static_cast<int>(p - key);
    return true;
  }
  *keyLength = kKeyRoom;
  // A null client address ends the list, as a missing CLIENT_ADDR does.
  return LoginSessionTable().makeKey(key, keyLength, ':', {id, k, clientAddr}) == CacheOk;
}

int64_t ExpiryFrom(int64_t now, int32_t timeoutMinutes) {
  return now + static_cast<int64_t>(timeoutMinutes) * 60;
}

// Drops expired entries from the oldest on, up to the first live one.
void PurgeOldest(CacheTable& table, int64_t now) {
  unsigned char key[kKeyRoom];
  for (unsigned n = table.count(); n > 0; --n) {
    int length = sizeof key;
    void* value = nullptr;
    if (table.peekOldest(key, &length, &value) != CacheOk) break;
    auto* entry = static_cast<LoginSessionEntry*>(value);
    if (entry->expiry > now) break;
    table.remove(key, length);
    FreeSessionEntry(entry);
  }
}

// Expiry depends on each section's timeout, so an expired entry can sit behind a live older
// one. One full turn through the age order drops every expired entry; moving each live one
// to the newest end in turn leaves the live ones in their order.
void SweepExpired(CacheTable& table, int64_t now) {
  unsigned char key[kKeyRoom];
  for (unsigned n = table.count(); n > 0; --n) {
    int length = sizeof key;
    void* value = nullptr;
    if (table.peekOldest(key, &length, &value) != CacheOk) break;
    auto* entry = static_cast<LoginSessionEntry*>(value);
    if (entry->expiry <= now) {
      table.remove(key, length);
      FreeSessionEntry(entry);
    } else {
      table.touch(key, length);
    }
  }
}

// Whose a session is: the user of a form login, else the certificate's DN.
std::string SessionHolder(const char* user, const char* certDn) {
  if (user != nullptr && user[0] != '\0') return std::string("u:") + user;
  return std::string("c:") + (certDn != nullptr ? certDn : "");
}

// The table is full of live sessions: the oldest session of the one who logs in gives way
// or, when that one has none, the oldest of the one who holds the most (more than one; of
// equals, the one whose oldest session is oldest). So no one's sessions keep another out.
// False when every one holds a single session. A rare event: one turn through the table,
// which leaves its age order as it was.
bool MakeRoomFor(CacheTable& table, const char* user, const char* certDn) {
  struct Holder {
    unsigned sessions = 0;
    unsigned first = 0;  // age rank of the oldest session
    unsigned char oldest[kKeyRoom];
    int oldestLength = 0;
  };
  std::unordered_map<std::string, Holder> holders;
  unsigned char key[kKeyRoom];
  unsigned rank = 0;
  for (unsigned n = table.count(); n > 0; --n, ++rank) {
    int length = sizeof key;
    void* value = nullptr;
    if (table.peekOldest(key, &length, &value) != CacheOk) break;
    const auto* entry = static_cast<const LoginSessionEntry*>(value);
    Holder& h = holders[SessionHolder(entry->user, entry->clientCertDn)];
    if (h.sessions++ == 0) {
      std::memcpy(h.oldest, key, static_cast<size_t>(length));
      h.oldestLength = length;
      h.first = rank;
    }
    table.touch(key, length);
  }
  const Holder* victim = nullptr;
  auto own = holders.find(SessionHolder(user, certDn));
  if (own != holders.end()) {
    victim = &own->second;
  } else {
    for (const auto& h : holders) {
      const Holder& c = h.second;
      if (c.sessions > 1 && (victim == nullptr || c.sessions > victim->sessions ||
                             (c.sessions == victim->sessions && c.first < victim->first)))
        victim = &c;
    }
  }
  if (victim == nullptr) return false;
  void* value = nullptr;
  if (table.get(victim->oldest, victim->oldestLength, &value) != CacheOk) return false;
  table.remove(victim->oldest, victim->oldestLength);
  FreeSessionEntry(static_cast<LoginSessionEntry*>(value));
  return true;
}

struct SessionUse {
  int64_t now;
  bool wantsCertificate;
};

// What a worker copied of the session it found last.
struct SessionCopy {
  const LoginSessionEntry* entry;  // the entry copied; null: nothing kept
  uint64_t changes;
  int64_t second;
  int keyLength;
  bool wantsCertificate;
  unsigned char key[kKeyRoom];
  char user[sizeof LoginSessionEntry::user];
  char dn[sizeof LoginSessionEntry::userPassword];
  char certDn[sizeof LoginSessionEntry::clientCertDn];
};

// The session a worker found last, so that its next lookup of the same session within the
// same second is answered without the table's locks, whose lines move between processors
// with each use: every request of a login session looks it up. The copy stands while the
// table's count of changes stays as it was read under the lock. Within that second a lookup
// would find the same entry, renew its expiry to the value it already holds and make newest
// the entry that already is: the copy answers what the table would. A session stored,
// removed or made the newest since moves the count, so every worker's copy is void at once.
// It holds a form login's password, as the request's identity does: whoever frees the entry
// wipes every copy of it (the copies are listed for that), a miss wipes the worker's own, and
// so does the end of its thread. Its mutex is the worker's own but while a wipe visits it.
struct SessionMemo {
  std::mutex mu;
  SessionCopy copy = {};
  SessionMemo* prev = nullptr;
  SessionMemo* next = nullptr;
  SessionMemo();
  ~SessionMemo();
  SessionMemo(const SessionMemo&) = delete;
  SessionMemo& operator=(const SessionMemo&) = delete;
};

// Every worker's memo. Lock order: the table's mutex, then this, then a memo's.
struct MemoList {
  std::mutex mu;
  SessionMemo* first = nullptr;
};
MemoList& Memos() {
  static MemoList* list = new MemoList();  // never destroyed: workers may outlive exit
  return *list;
}

SessionMemo::SessionMemo() {
  MemoList& list = Memos();
  std::lock_guard<std::mutex> g(list.mu);
  next = list.first;
  if (next != nullptr) next->prev = this;
  list.first = this;
}

SessionMemo::~SessionMemo() {
  MemoList& list = Memos();
  std::lock_guard<std::mutex> g(list.mu);
  if (prev != nullptr) prev->next = next;
  else list.first = next;
  if (next != nullptr) next->prev = prev;
  // Without the table's mutex the entry's count of copies stays one too high: its free then
  // looks for a copy that is gone, which costs a walk and nothing else.
  std::lock_guard<std::mutex> own(mu);
  explicit_bzero(&copy, sizeof copy);
}

thread_local SessionMemo t_sessionMemo;

// Under the table's mutex and the memo's: lets the copy go.
void ForgetSession(SessionMemo* memo) {
  SessionCopy& c = memo->copy;
  if (c.entry == nullptr) return;
  --const_cast<LoginSessionEntry*>(c.entry)->copies;
  explicit_bzero(&c, sizeof c);
}

// Whether a found entry answers a lookup. An expired entry stays until a purge meets it;
// certificate sessions share the SSL kind and have no user: never a password identity.
bool SessionAnswers(void* value, void* context) {
  const auto* entry = static_cast<const LoginSessionEntry*>(value);
  const auto* use = static_cast<const SessionUse*>(context);
  if (entry->expiry <= use->now) return false;
  if (!use->wantsCertificate && entry->user[0] == '\0') return false;
  return true;
}

const char* ClientAddress(ThreadHandle* th, int clientValidation) {
  return clientValidation ? GetVariable(th, "CLIENT_ADDR") : "";
}

bool FillRandom(unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

CacheTable& LoginSessionTable() {
  static CacheTable* table = new CacheTable();  // never destroyed: workers may outlive exit
  return *table;
}

KwinMutex* session_caches::SessionTableMutex() {
  return gSessionMutex.load(std::memory_order_acquire);
}

KwinMutex* session_caches::CreateSessionTableMutex() {
  return CreateMutexOnce(&gSessionMutex, kSessionTableMutexName);
}

void session_caches::FreeSessionEntry(LoginSessionEntry* entry) {
  if (entry == nullptr) return;
  if (entry->copies > 0) {
    MemoList& list = Memos();
    std::lock_guard<std::mutex> g(list.mu);
    for (SessionMemo* memo = list.first; memo != nullptr; memo = memo->next) {
      std::lock_guard<std::mutex> own(memo->mu);
      if (memo->copy.entry == entry) explicit_bzero(&memo->copy, sizeof memo->copy);
    }
  }
  // A form login's entry holds its password.
  explicit_bzero(entry, sizeof *entry);
  free(entry);
}

void session_caches::ClearLoginSessions() {
  NamedLock lock(SessionTableMutex());
  CacheTable& table = LoginSessionTable();
  unsigned char key[kKeyRoom];
  for (;;) {
    int length = sizeof key;
    void* value = nullptr;
    if (table.peekOldest(key, &length, &value) != CacheOk) break;
    table.remove(key, length);
    FreeSessionEntry(static_cast<LoginSessionEntry*>(value));
  }
  gNextSessionPurge = 0;
}

int32_t LookupLoginSession(ThreadHandle* th, const char* sessionId, const char* kind,
                           const char* clientAddr, char* user, size_t userSize, char* dn,
                           size_t dnSize, char* certDn, size_t certDnSize) {
  (void)th;
  Clear(user, userSize);
  Clear(dn, dnSize);
  if (certDn) Clear(certDn, certDnSize);
  const int64_t now = KwinTime();
  // The key is made before the lock, which is then held only for the table itself.
  unsigned char key[kKeyRoom];
  int length;
  if (!MakeSessionKey(sessionId, kind, clientAddr, key, &length, KeyFor::Lookup))
    return kSessionMiss;
  CacheTable& table = LoginSessionTable();
  SessionMemo& memo = t_sessionMemo;
  const bool wantsCertificate = certDn != nullptr;
  {
    std::lock_guard<std::mutex> own(memo.mu);
    const SessionCopy& c = memo.copy;
    if (c.entry != nullptr && c.keyLength == length && c.second == now &&
        c.wantsCertificate == wantsCertificate && c.changes == table.changes() &&
        std::memcmp(c.key, key, static_cast<size_t>(length)) == 0) {
      CopyText(user, userSize, c.user);
      CopyText(dn, dnSize, c.dn);
      if (certDn) CopyText(certDn, certDnSize, c.certDn);
      return 0;
    }
  }
  NamedLock lock(SessionTableMutex());
  if (!lock.held()) return kSessionMiss;
  // One search finds the entry and, when it answers, makes it the newest.
  SessionUse use{now, wantsCertificate};
  void* value = nullptr;
  auto* entry = table.getAndTouch(key, length, &value, SessionAnswers, &use) == CacheOk
                    ? static_cast<LoginSessionEntry*>(value)
                    : nullptr;
  std::lock_guard<std::mutex> own(memo.mu);
  if (entry == nullptr || !SessionAnswers(entry, &use)) {
    ForgetSession(&memo);
    return kSessionMiss;
  }
  CopyText(user, userSize, entry->user);
  CopyText(dn, dnSize, entry->userPassword);
  if (certDn) CopyText(certDn, certDnSize, entry->clientCertDn);
  entry->expiry = ExpiryFrom(now, entry->timeout);
  if (memo.copy.entry != entry) {
    ForgetSession(&memo);
    ++entry->copies;
  }
  SessionCopy& c = memo.copy;
  c.entry = entry;
  c.changes = table.changes();  // after this lookup's own move, while no one else changes it
  c.second = now;
  c.keyLength = length;
  c.wantsCertificate = wantsCertificate;
  std::memcpy(c.key, key, static_cast<size_t>(length));
  CopyText(c.user, sizeof c.user, entry->user);
  CopyText(c.dn, sizeof c.dn, entry->userPassword);
  CopyText(c.certDn, sizeof c.certDn, entry->clientCertDn);
  return 0;
}

int32_t StoreLoginSession(ThreadHandle* th, const char* sessionId, const char* kind,
                          int32_t timeoutMinutes, const char* clientAddr, const char* user,
                          const char* dn, const char* certDn) {
  (void)th;
  const int64_t now = KwinTime();
  // The key is made before the lock, which is then held only for the table itself.
  unsigned char key[kKeyRoom];
  int length;
  if (!MakeSessionKey(sessionId, kind, clientAddr, key, &length, KeyFor::Store))
    return kSessionNotKept;
  NamedLock lock(SessionTableMutex());
  if (!lock.held()) return kSessionNotKept;
  CacheTable& table = LoginSessionTable();
  if (table.count() >= table.capacity() || now >= gNextSessionPurge) {
    PurgeOldest(table, now);
    gNextSessionPurge = ExpiryFrom(now, timeoutMinutes);
  }
  void* old = nullptr;
  if (table.get(key, length, &old) == CacheOk) {
    table.remove(key, length);
    FreeSessionEntry(static_cast<LoginSessionEntry*>(old));
  }
  if (user == nullptr || dn == nullptr) return 0;
  if (table.count() >= table.capacity()) {
    SweepExpired(table, now);
    if (table.count() >= table.capacity() && !MakeRoomFor(table, user, certDn))
      return kSessionNotKept;
  }
  auto* entry = static_cast<LoginSessionEntry*>(calloc(1, sizeof(LoginSessionEntry)));
  if (entry == nullptr) return kSessionNotKept;
  CopyText(entry->user, sizeof entry->user, user);
  CopyText(entry->userPassword, sizeof entry->userPassword, dn);
  CopyText(entry->clientCertDn, sizeof entry->clientCertDn, certDn);
  entry->timeout = timeoutMinutes;
  entry->expiry = ExpiryFrom(now, timeoutMinutes);
  void* evicted = nullptr;
  int rc = table.insert(key, length, entry, &evicted);
  FreeSessionEntry(static_cast<LoginSessionEntry*>(evicted));
  if (rc != CacheOk) {
    FreeSessionEntry(entry);
    return kSessionNotKept;
  }
  return 0;
}

int32_t LookupSslSession(ThreadHandle* th, const char* sslSessionId, char* user, size_t userSize,
                         char* dn, size_t dnSize, char* certDn, size_t certDnSize,
                         int clientValidation) {
  return LookupLoginSession(th, sslSessionId, kSslSessionKind,
                            ClientAddress(th, clientValidation), user, userSize, dn, dnSize,
                            certDn, certDnSize);
}

int32_t StoreSslSession(ThreadHandle* th, const char* sslSessionId, int32_t timeoutMinutes,
                        const char* user, const char* dn, const char* certDn,
                        int clientValidation) {
  if (certDn == nullptr) certDn = GetVariable(th, "CLIENT_CERT_DN");
  return StoreLoginSession(th, sslSessionId, kSslSessionKind, timeoutMinutes,
                           ClientAddress(th, clientValidation), user, dn, certDn);
}

int32_t LookupCookieSession(ThreadHandle* th, const char* cookieName, char* user, size_t userSize,
                            char* dn, size_t dnSize, int clientValidation) {
  Clear(user, userSize);
  Clear(dn, dnSize);
  char id[4096];
  int rc = GetCookieValue(th, cookieName, id, sizeof id);
  if (rc != CookieOk) return rc;
  return LookupLoginSession(th, id, kCookieSessionKind, ClientAddress(th, clientValidation), user,
                            userSize, dn, dnSize, nullptr, 0);
}

int32_t StoreCookieSession(ThreadHandle* th, const char* cookieName, int32_t timeoutMinutes,
                           const char* user, const char* dn, int32_t cookieMinutes,
                           const char* path, const char* domain, int secure,
                           int clientValidation) {
  KwinMutex* mutex = KwinCreateMutex(kCookieSessionMutexName);
  int32_t rc = kSessionNotKept;
  {
    NamedLock lock(mutex);
    if (lock.held()) {
      const char* clientAddr = ClientAddress(th, clientValidation);
      if (user != nullptr && dn != nullptr) {
        char id[kSessionIdLength + 1];
        // The cookie is set only for a session that was kept: it must name one.
        if (GenerateSessionId(kSessionIdRandomBytes, id, sizeof id) == 0) {
          rc = StoreLoginSession(th, id, kCookieSessionKind, timeoutMinutes, clientAddr, user, dn,
                                 nullptr);
          if (rc == 0) SetCookie(th, cookieName, id, cookieMinutes, path, domain, secure);
        }
      } else {
        char id[256];
        if (GetCookieValue(th, cookieName, id, sizeof id) != CookieOk) id[0] = '\0';
        rc = StoreLoginSession(th, id, kCookieSessionKind, timeoutMinutes, clientAddr, nullptr,
                               nullptr, nullptr);
      }
    }
  }
  if (mutex) KwinCloseMutex(mutex);
  return rc;
}

int32_t GenerateSessionId(int32_t randomBytes, char* out, size_t outSize) {
  CopyText(out, outSize, "");
  if (randomBytes < 1 || randomBytes > 64 || out == nullptr) return 1;
  unsigned char raw[64 + 16 + 4];
  const size_t n = static_cast<size_t>(randomBytes);
  if (!gSessionIdCounterStarted) {
    unsigned char start[4];
    if (!FillRandom(start, sizeof start)) return 1;
    memcpy(&gSessionIdCounter, start, sizeof start);
    gSessionIdCounterStarted = true;
  } else {
    ++gSessionIdCounter;
  }
  // The id is looked up, never parsed: the 16 bytes that once held a digest of the identity
  // are random too, so a cookie reveals nothing about the password.
  if (!FillRandom(raw, n + 16)) return 1;
  for (int i = 0; i < 4; ++i) raw[n + 16 + i] = static_cast<unsigned char>(gSessionIdCounter >> (8 * i));
  char* text = Base64Encode(raw, n + 20);
  explicit_bzero(raw, sizeof raw);
  if (text == nullptr) return 1;
  CopyText(out, outSize, text);
  explicit_bzero(text, strlen(text));
  free(text);
  return 0;
}
