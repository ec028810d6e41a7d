// The login-session table and the user cache on a scripted clock: the rules of expiry,
// purge, refusal, eviction and replacement, the session cookie, and a reference model under
// random operations with the live credential handles counted.
#include "qev_auth/plugin/login/SessionCaches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/zqauthzn.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/textdata/CacheTable.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"

namespace {

int64_t gNow = 1700000000;
int64_t ScriptedNow() { return gNow; }
const KwinClock kScriptedClock = {nullptr, ScriptedNow};

constexpr int64_t kMinute = 60;

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 1700000000;
    KwinSetClock(&kScriptedClock);
    req = host.newRequest();
    th.hostHandle = req->handle();
    baseline = zqazn_live_creds();
  }
  void TearDown() override {
    ClearSessionCaches();
    EXPECT_EQ(zqazn_live_creds(), baseline) << "a credentials handle was lost or freed twice";
    std::free(th.forwardedCookies);
    th.forwardedCookies = nullptr;
    KwinSetClock(nullptr);
  }
  void Init(uint32_t sessions, uint32_t users) {
    ASSERT_EQ(InitSessionCaches(&th, sessions, users), 0);
  }
  // 0 and "user|dn|cert" on a hit, else the result in brackets.
  std::string Ssl(const char* id, bool withCert = true, int validation = 0) {
    char user[256], dn[256], cert[512];
    int32_t rc = LookupSslSession(&th, id, user, sizeof user, dn, sizeof dn,
                                  withCert ? cert : nullptr, sizeof cert, validation);
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    return std::string(user) + "|" + dn + (withCert ? std::string("|") + cert : "");
  }
  std::string Cached(const char* user, const char* dn, const char* reg, const char* cert,
                     int32_t kind, const char* suffix = "") {
    char u[256], r[256];
    snprintf(u, sizeof u, "%s", user);
    snprintf(r, sizeof r, "%s", reg);
    azn_creds_h_t copy = nullptr;
    int32_t rc = LookupUserCache(u, sizeof u, dn, r, sizeof r, cert, kind, &copy, suffix);
    if (rc != 0) return "<miss>";
    EXPECT_NE(copy, nullptr);
    azn_creds_delete(&copy);
    return std::string(u) + "|" + r;
  }
  azn_creds_h_t NewCreds() {
    azn_creds_h_t c = nullptr;
    EXPECT_EQ(azn_creds_create(&c), AZN_S_COMPLETE);
    return c;
  }
  void StoreUser(const char* user, const char* dn, const char* reg, const char* cert,
                 int32_t kind, int32_t timeout = 10, const char* suffix = "") {
    azn_creds_h_t c = NewCreds();
    EXPECT_EQ(StoreUserCache(user, dn, reg, cert, kind, c, timeout, suffix, 0), 0);
    azn_creds_delete(&c);
  }

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
  long baseline = 0;
};

TEST_F(SessionCacheTest, SessionExpirySlidesWithEveryHit) {
  Init(10, 10);
  ASSERT_EQ(StoreSslSession(&th, "s1", 20, "alice", "pw", "", 0), 0);
  gNow += 19 * kMinute;
  EXPECT_EQ(Ssl("s1"), "alice|pw|");
  gNow += 19 * kMinute;  // 38 minutes after the store, 19 after the last use
  EXPECT_EQ(Ssl("s1"), "alice|pw|");
  gNow += 20 * kMinute;  // exactly the timeout after the last use
  EXPECT_EQ(Ssl("s1"), "<1>");
  ASSERT_EQ(StoreSslSession(&th, "s2", 20, "bob", "pw", "", 0), 0);
  gNow += 21 * kMinute;
  EXPECT_EQ(Ssl("s2"), "<1>");
}

TEST_F(SessionCacheTest, FullSessionTableRefusesUntilAnEntryHasExpired) {
  Init(2, 10);
  ASSERT_EQ(StoreSslSession(&th, "a", 20, "u1", "p", "", 0), 0);
  ASSERT_EQ(StoreSslSession(&th, "b", 20, "u2", "p", "", 0), 0);
  EXPECT_EQ(StoreSslSession(&th, "c", 20, "u3", "p", "", 0), 1);
  EXPECT_EQ(Ssl("c"), "<1>");
  // Replacing a session of the full table is not a refusal.
  EXPECT_EQ(StoreSslSession(&th, "b", 20, "u2", "p2", "", 0), 0);
  gNow += 5 * kMinute;
  EXPECT_EQ(Ssl("b"), "u2|p2|");
  gNow += 16 * kMinute;  // "a" expired; "b" lives until minute 25
  EXPECT_EQ(StoreSslSession(&th, "c", 20, "u3", "p", "", 0), 0);
  EXPECT_EQ(Ssl("b"), "u2|p2|");
  EXPECT_EQ(Ssl("c"), "u3|p|");
  EXPECT_EQ(LoginSessionTable().count(), 2u);
}

TEST_F(SessionCacheTest, FullTableFindsExpiredEntriesBehindALiveOlderOne) {
  Init(3, 10);
  // Timeouts differ by section: the oldest entry outlives the two after it.
  ASSERT_EQ(StoreSslSession(&th, "long", 60, "u1", "p", "", 0), 0);
  ASSERT_EQ(StoreSslSession(&th, "short1", 5, "u2", "p", "", 0), 0);
  ASSERT_EQ(StoreSslSession(&th, "short2", 5, "u3", "p", "", 0), 0);
  gNow += 10 * kMinute;
  EXPECT_EQ(StoreSslSession(&th, "new1", 60, "u4", "p", "", 0), 0);
  EXPECT_EQ(StoreSslSession(&th, "new2", 60, "u5", "p", "", 0), 0);
  EXPECT_EQ(StoreSslSession(&th, "new3", 60, "u6", "p", "", 0), 1);
  // The sweep kept the age order of the live entries: "long" is still the oldest.
  unsigned char key[256];
  int length = sizeof key;
  void* value = nullptr;
  ASSERT_EQ(LoginSessionTable().peekOldest(key, &length, &value), CacheOk);
  EXPECT_STREQ(static_cast<LoginSessionEntry*>(value)->user, "u1");
}

TEST_F(SessionCacheTest, SessionKeysAndRemoval) {
  Init(10, 10);
  req->setVariable("CLIENT_ADDR", "10.0.0.1");
  ASSERT_EQ(StoreSslSession(&th, "s", 20, "alice", "pw", "cn=a", 1), 0);
  EXPECT_EQ(Ssl("s", true, 1), "alice|pw|cn=a");
  EXPECT_EQ(Ssl("s", true, 0), "<1>");  // without validation the key has no address
  req->setVariable("CLIENT_ADDR", "10.0.0.2");
  EXPECT_EQ(Ssl("s", true, 1), "<1>");
  req->removeVariable("CLIENT_ADDR");
  EXPECT_EQ(Ssl("s", true, 1), "<1>");
  req->setVariable("CLIENT_ADDR", "10.0.0.1");
  // Without user and DN the session goes.
  EXPECT_EQ(StoreSslSession(&th, "s", 20, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_EQ(Ssl("s", true, 1), "<1>");
  EXPECT_EQ(LoginSessionTable().count(), 0u);
}

// Short keys are spelled out and long ones digested: across the boundary, and between ids,
// kinds and addresses that join to the same text, no two sessions share an entry.
TEST_F(SessionCacheTest, SessionKeysKeepEverySessionApart) {
  Init(40, 10);
  struct Key {
    std::string id;
    const char* kind;
    const char* addr;  // null: no CLIENT_ADDR
  };
  std::vector<Key> keys;
  for (size_t n = 236; n <= 243; ++n) keys.push_back({std::string(n, 'i'), "k", ""});
  keys.push_back({"a:k", "", ""});     // joined with ":" these three read "a:k:"
  keys.push_back({"a", "k:", ""});
  keys.push_back({"a", "k", ""});
  keys.push_back({"a", "k", nullptr});  // "a:k"
  keys.push_back({"a", "k", "10.0.0.1"});
  keys.push_back({"a", "", "k"});
  keys.push_back({std::string(250, 'i'), "k", nullptr});
  keys.push_back({std::string(250, 'i'), "k", "10.0.0.1"});
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string user = "u" + std::to_string(i);
    ASSERT_EQ(StoreLoginSession(&th, keys[i].id.c_str(), keys[i].kind, 20, keys[i].addr,
                                user.c_str(), "p", ""),
              0) << i;
  }
  EXPECT_EQ(LoginSessionTable().count(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    char user[256], dn[256], cert[512];
    ASSERT_EQ(LookupLoginSession(&th, keys[i].id.c_str(), keys[i].kind, keys[i].addr, user,
                                 sizeof user, dn, sizeof dn, cert, sizeof cert),
              0) << i;
    EXPECT_EQ(std::string(user), "u" + std::to_string(i)) << i;
  }
  char user[256], dn[256];
  EXPECT_NE(LookupLoginSession(&th, std::string(240, 'i').c_str(), "k", "10.0.0.1", user,
                               sizeof user, dn, sizeof dn, nullptr, 0),
            0);
}

TEST_F(SessionCacheTest, CertificateSessionIsNoPasswordIdentity) {
  Init(10, 10);
  req->setVariable("CLIENT_CERT_DN", "CN=Alice,O=Corp");
  // What the certificate path stores: empty texts, the DN from the host.
  ASSERT_EQ(StoreSslSession(&th, "s", 20, "", "", nullptr, 0), 0);
  EXPECT_EQ(Ssl("s", true), "||CN=Alice,O=Corp");
  EXPECT_EQ(Ssl("s", false), "<1>");
}

TEST_F(SessionCacheTest, LongIdentityComesBackWhole) {
  Init(10, 10);
  std::string user(255, 'u'), pw(255, 'p'), cert(511, 'c');
  ASSERT_EQ(StoreSslSession(&th, "s", 20, user.c_str(), pw.c_str(), cert.c_str(), 0), 0);
  EXPECT_EQ(Ssl("s"), user + "|" + pw + "|" + cert);
  // A session id longer than the key's clear part is still told apart by its digest.
  std::string id1(300, 'i'), id2 = id1;
  id2.back() = 'j';
  ASSERT_EQ(StoreSslSession(&th, id1.c_str(), 20, "one", "p", "", 0), 0);
  ASSERT_EQ(StoreSslSession(&th, id2.c_str(), 20, "two", "p", "", 0), 0);
  EXPECT_EQ(Ssl(id1.c_str()), "one|p|");
  EXPECT_EQ(Ssl(id2.c_str()), "two|p|");
}

TEST_F(SessionCacheTest, CookieSessionIsSetForwardedFoundAndRemoved) {
  Init(10, 10);
  ASSERT_EQ(StoreCookieSession(&th, kSessionCookieName, 20, "alice", "pw", 0, "/", nullptr, 0, 0),
            0);
  auto setCookies = req->values("HTTP_Set-Cookie");
  ASSERT_EQ(setCookies.size(), 1u);
  const std::string prefix = std::string(kSessionCookieName) + "=";
  ASSERT_EQ(setCookies[0].compare(0, prefix.size(), prefix), 0) << setCookies[0];
  std::string id = setCookies[0].substr(prefix.size(), kSessionIdLength);
  // The session id is the browser's credential, never handed on to a back end.
  EXPECT_EQ(req->value("PROXY_Cookie").find(prefix + id), std::string::npos);

  FakeRequest* next = host.newRequest();
  ThreadHandle th2;
  th2.hostHandle = next->handle();
  char user[256], dn[256];
  EXPECT_EQ(LookupCookieSession(&th2, kSessionCookieName, user, sizeof user, dn, sizeof dn, 0),
            CookieAbsent);
  // Each cookie header comes with a request of its own.
  auto arrive = [&](const std::string& cookies) {
    next = host.newRequest();
    th2.hostHandle = next->handle();
    next->setVariable("HTTP_Cookie", cookies);
  };
  arrive("other=1; " + prefix + std::string(5000, 'x'));
  EXPECT_EQ(LookupCookieSession(&th2, kSessionCookieName, user, sizeof user, dn, sizeof dn, 0),
            CookieTooLong);
  arrive("other=1; " + prefix + id);
  ASSERT_EQ(LookupCookieSession(&th2, kSessionCookieName, user, sizeof user, dn, sizeof dn, 0), 0);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(dn, "pw");
  // The same id is no SSL session.
  EXPECT_EQ(Ssl(id.c_str(), false), "<1>");

  EXPECT_EQ(StoreCookieSession(&th2, kSessionCookieName, 20, nullptr, nullptr, 0, "/", nullptr, 0,
                               0),
            0);
  EXPECT_EQ(LookupCookieSession(&th2, kSessionCookieName, user, sizeof user, dn, sizeof dn, 0), 1);
  std::free(th2.forwardedCookies);
}

// How often bytes that XOR 0x5a to `masked` stand in this process's writable memory: a
// secret is looked for without its clear text ever standing in a buffer of the search. Huge
// mappings (a sanitizer's shadow) hold no copy of a secret and are passed over.
int CountInWritableMemory(const std::vector<unsigned char>& masked) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  FILE* mem = std::fopen("/proc/self/mem", "rb");
  if (maps == nullptr || mem == nullptr) {
    ADD_FAILURE() << "cannot read /proc/self/maps or /proc/self/mem";
    if (maps) std::fclose(maps);
    if (mem) std::fclose(mem);
    return -1;
  }
  const unsigned char first = masked[0] ^ 0x5a;
  std::vector<unsigned char> chunk(1 << 20);
  int found = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char perms[5] = "";
    if (std::sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || to - from > (1ul << 30)) continue;
    if (std::strstr(line, "[vvar") != nullptr) continue;
    for (unsigned long at = from; at < to; at += chunk.size() - masked.size()) {
      const size_t want = std::min<unsigned long>(chunk.size(), to - at);
      const ssize_t got = pread(fileno(mem), chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const size_t n = static_cast<size_t>(got);
      for (size_t i = 0; i + masked.size() <= n; ++i) {
        const void* hit = std::memchr(chunk.data() + i, first, n - masked.size() + 1 - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - chunk.data());
        size_t k = 1;
        while (k < masked.size() && (chunk[i + k] ^ 0x5a) == masked[k]) ++k;
        found += k == masked.size();
      }
      if (want < chunk.size()) break;
    }
  }
  explicit_bzero(chunk.data(), chunk.size());
  std::fclose(maps);
  std::fclose(mem);
  return found;
}

// A worker that found a form login's session keeps a copy of it, password and all, to answer
// its next lookup; once the table lets the session go, no copy of the password is left in
// the process, though the worker lives on and has asked nothing since.
TEST_F(SessionCacheTest, NoCopyOfASessionsPasswordOutlivesItsEntry) {
  Init(10, 10);
  // The password stands in the program's read-only data alone: its copy handed over is wiped.
  static const char kPassword[] = "Qv7-session-secret-41x9";
  std::vector<unsigned char> masked;
  for (size_t i = 0; kPassword[i] != '\0'; ++i)
    masked.push_back(static_cast<unsigned char>(kPassword[i]) ^ 0x5a);
  char password[64] = "";
  for (size_t i = 0; i < masked.size(); ++i) password[i] = static_cast<char>(masked[i] ^ 0x5a);
  ASSERT_EQ(StoreLoginSession(&th, "sid", "cookie", 20, nullptr, "alice", password, ""), 0);
  explicit_bzero(password, sizeof password);

  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  bool answered = false;
  FakeRequest* workerRequest = host.newRequest();
  std::thread worker([&] {
    ThreadHandle own;
    own.hostHandle = workerRequest->handle();
    char user[256], dn[256];
    answered = LookupLoginSession(&own, "sid", "cookie", nullptr, user, sizeof user, dn,
                                  sizeof dn, nullptr, 0) == 0 &&
               LookupLoginSession(&own, "sid", "cookie", nullptr, user, sizeof user, dn,
                                  sizeof dn, nullptr, 0) == 0;
    explicit_bzero(dn, sizeof dn);
    std::unique_lock<std::mutex> lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  EXPECT_TRUE(answered);
  EXPECT_GT(CountInWritableMemory(masked), 0) << "the search finds no live session";
  ASSERT_EQ(StoreLoginSession(&th, "sid", "cookie", 20, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(CountInWritableMemory(masked), 0) << "a copy of the password is left";
  {
    std::lock_guard<std::mutex> lock(mu);
    step = 2;
  }
  cv.notify_all();
  worker.join();
}

TEST_F(SessionCacheTest, SessionIdsAreRandomBase64WithACounter) {
  char a[kSessionIdLength + 1], b[kSessionIdLength + 1];
  ASSERT_EQ(GenerateSessionId(kSessionIdRandomBytes, a, sizeof a), 0);
  ASSERT_EQ(GenerateSessionId(kSessionIdRandomBytes, b, sizeof b), 0);
  ASSERT_EQ(strlen(a), kSessionIdLength);
  EXPECT_STRNE(a, b);
  size_t na = 0, nb = 0;
  unsigned char* ra = Base64Decode(a, strlen(a), &na);
  unsigned char* rb = Base64Decode(b, strlen(b), &nb);
  ASSERT_TRUE(ra && rb);
  ASSERT_EQ(na, 45u);
  ASSERT_EQ(nb, 45u);
  auto counter = [](const unsigned char* p) {
    return uint32_t(p[41]) | uint32_t(p[42]) << 8 | uint32_t(p[43]) << 16 | uint32_t(p[44]) << 24;
  };
  EXPECT_EQ(counter(rb), counter(ra) + 1);
  // 41 random bytes: the two ids share no long run.
  EXPECT_NE(memcmp(ra, rb, 41), 0);
  free(ra);
  free(rb);

  char small[10];
  ASSERT_EQ(GenerateSessionId(kSessionIdRandomBytes, small, sizeof small), 0);
  EXPECT_EQ(strlen(small), 9u);
  EXPECT_EQ(GenerateSessionId(0, a, sizeof a), 1);
  EXPECT_STREQ(a, "");
}

TEST_F(SessionCacheTest, UserCacheExpiryIsFixedFromTheStore) {
  Init(10, 10);
  StoreUser("alice", "pw", "alice", "", LoginPassword, 10);
  gNow += 9 * kMinute;
  EXPECT_EQ(Cached("alice", "pw", "", "", LoginPassword), "alice|alice");
  gNow += 1 * kMinute;
  EXPECT_EQ(Cached("alice", "pw", "", "", LoginPassword), "<miss>");
}

TEST_F(SessionCacheTest, UserCacheKeysByLoginKind) {
  Init(10, 10);
  StoreUser("alice", "pw", "ralice", "", LoginPassword);
  StoreUser("", "", "rsso", "", LoginSingleSignOn);
  StoreUser("ignored", "", "rcert", "CN=Alice", LoginCertificate);
  StoreUser("xoda", "pw", "rx", "", LoginPassword, 10, "param");
  StoreUser("anon", "", "", "", LoginUnauthenticated);
  EXPECT_EQ(UserCache().count(), 4u);  // unauthenticated identities are never cached

  EXPECT_EQ(Cached("alice", "pw", "", "", LoginPassword), "alice|ralice");
  EXPECT_EQ(Cached("alice", "other", "", "", LoginPassword), "<miss>");
  EXPECT_EQ(Cached("alice", "pw", "", "", LoginPassword, "param"), "<miss>");
  EXPECT_EQ(Cached("xoda", "pw", "", "", LoginPassword, "param"), "xoda|rx");
  // An empty single sign-on user stands for its registry user.
  EXPECT_EQ(Cached("", "", "rsso", "", LoginSingleSignOn), "|rsso");
  EXPECT_EQ(Cached("rsso", "", "rsso", "", LoginSingleSignOn), "|rsso");
  // Certificates are found by the DN alone; the whole DN counts.
  EXPECT_EQ(Cached("", "", "", "CN=Alice", LoginCertificate), "ignored|rcert");
  EXPECT_EQ(Cached("", "", "", "CN=Alice,O=X", LoginCertificate), "<miss>");
  EXPECT_EQ(Cached("alice", "pw", "", "", LoginCertificate), "<miss>");

  char u[256] = "alice", r[256] = "";
  EXPECT_EQ(LookupUserCache(u, sizeof u, "pw", r, sizeof r, "", LoginPassword, nullptr, ""), 0);
  EXPECT_STREQ(r, "ralice");
}

// One thread asking for identity after identity, as a worker does: each lookup finds its own
// entry whatever the thread looked up before, for parts that differ by a moved separator, by
// the tail of a long DN, by one character of a password, or by the kind alone, and a
// replaced entry is seen at once.
TEST_F(SessionCacheTest, UserCacheLookupsInTurnFindTheirOwnEntries) {
  Init(10, 20);
  const std::string longDn(900, 'd');
  const std::string longDn2 = longDn.substr(0, 899) + "e";
  StoreUser("a:b", "c", "r1", "", LoginPassword);
  StoreUser("a", "b:c", "r2", "", LoginPassword);
  StoreUser("lu", longDn.c_str(), "r3", "", LoginPassword);
  StoreUser("lu", longDn2.c_str(), "r4", "", LoginPassword);
  StoreUser("a", "b:c", "r5", "", LoginPassword, 10, "x");
  StoreUser("", "", "", "a", LoginCertificate);
  StoreUser("pw", "secret-1", "r7", "", LoginPassword);
  struct {
    const char* user;
    const char* dn;
    const char* cert;
    int32_t kind;
    const char* suffix;
    const char* want;
  } cases[] = {
      {"a:b", "c", "", LoginPassword, "", "a:b|r1"},
      {"a", "b:c", "", LoginPassword, "", "a|r2"},
      {"lu", longDn.c_str(), "", LoginPassword, "", "lu|r3"},
      {"lu", longDn2.c_str(), "", LoginPassword, "", "lu|r4"},
      {"a", "b:c", "", LoginPassword, "x", "a|r5"},
      {"a", "b:c", "", LoginPassword, "y", "<miss>"},
      {"a", "b:c", "", LoginSingleSignOn, "", "<miss>"},
      {"", "", "a", LoginCertificate, "", "|"},
      {"a", "", "", LoginPassword, "", "<miss>"},
      // Passwords of one length, one character apart.
      {"pw", "secret-1", "", LoginPassword, "", "pw|r7"},
      {"pw", "secret-2", "", LoginPassword, "", "<miss>"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // Twice in a row and then after another identity.
      EXPECT_EQ(Cached(c.user, c.dn, "", c.cert, c.kind, c.suffix), c.want) << c.user << c.suffix;
      EXPECT_EQ(Cached(c.user, c.dn, "", c.cert, c.kind, c.suffix), c.want) << c.user << c.suffix;
    }
  }
  StoreUser("a", "b:c", "r6", "", LoginPassword);
  EXPECT_EQ(Cached("a", "b:c", "", "", LoginPassword), "a|r6");
  EXPECT_EQ(StoreUserCache("a", "b:c", "", "", LoginPassword, nullptr, 0, "", 1), 0);
  EXPECT_EQ(Cached("a", "b:c", "", "", LoginPassword), "<miss>");
  EXPECT_EQ(Cached("a:b", "c", "", "", LoginPassword), "a:b|r1");
}

TEST_F(SessionCacheTest, UserCacheEvictsReplacesAndRemovesWithTheirCredentials) {
  Init(10, 2);
  StoreUser("u1", "p", "r1", "", LoginPassword);
  StoreUser("u2", "p", "r2", "", LoginPassword);
  EXPECT_EQ(zqazn_live_creds(), baseline + 2);
  StoreUser("u3", "p", "r3", "", LoginPassword);
  EXPECT_EQ(zqazn_live_creds(), baseline + 2);
  EXPECT_EQ(Cached("u1", "p", "", "", LoginPassword), "<miss>");
  EXPECT_EQ(Cached("u2", "p", "", "", LoginPassword), "u2|r2");
  // A hit does not make an entry younger: u2 goes next.
  StoreUser("u4", "p", "r4", "", LoginPassword);
  EXPECT_EQ(Cached("u2", "p", "", "", LoginPassword), "<miss>");
  StoreUser("u3", "p", "r3b", "", LoginPassword);
  EXPECT_EQ(Cached("u3", "p", "", "", LoginPassword), "u3|r3b");
  // The worker keeps a copy of its own from that hit, for its next lookup.
  EXPECT_EQ(UserCacheCopiesKept(), 1);
  EXPECT_EQ(zqazn_live_creds(), baseline + 2 + 1);
  // The cache keeps its own copy: the caller's handle went at once.
  EXPECT_EQ(Cached("u4", "p", "", "", LoginPassword), "u4|r4");
  EXPECT_EQ(StoreUserCache("u3", "p", "", "", LoginPassword, nullptr, 0, "", 1), 0);
  EXPECT_EQ(Cached("u3", "p", "", "", LoginPassword), "<miss>");
  EXPECT_EQ(UserCacheCopiesKept(), 0);  // a miss lets it go
  EXPECT_EQ(zqazn_live_creds(), baseline + static_cast<long>(UserCache().count()));
}

// One thread that runs the steps it is given in turn, as a worker serves requests: what it
// keeps from its last lookup stays with it from one step to the next.
class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    Do([this] {
      done_ = true;
      return std::string();
    });
    thread_.join();
  }
  std::string Do(std::function<std::string()> step) {
    std::packaged_task<std::string()> task(std::move(step));
    std::future<std::string> result = task.get_future();
    {
      std::lock_guard<std::mutex> g(mutex_);
      steps_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  void Run() {
    while (!done_) {
      std::packaged_task<std::string()> task;
      {
        std::unique_lock<std::mutex> g(mutex_);
        ready_.wait(g, [this] { return !steps_.empty(); });
        task = std::move(steps_.front());
        steps_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<std::string()>> steps_;
  bool done_ = false;  // the worker's own
  std::thread thread_;
};

// A worker answers its next lookup of the same session or identity from what it found last,
// without the tables' locks. What another worker changed meanwhile shows in that lookup all
// the same, within one second of the clock too: a session ended or stored again, a session
// made the newest (which decides whose session gives way in a full table), credentials
// replaced or removed.
TEST_F(SessionCacheTest, WhatAnotherWorkerChangedShowsInTheNextLookup) {
  Init(3, 10);
  ASSERT_EQ(StoreSslSession(&th, "s1", 20, "alice", "pw", "", 0), 0);
  StoreUser("alice", "pw", "r1", "", LoginPassword);
  Worker w;
  auto ssl = [&](const char* id) { return w.Do([&] { return Ssl(id, false); }); };
  auto cached = [&] { return w.Do([&] { return Cached("alice", "pw", "", "", LoginPassword); }); };
  EXPECT_EQ(ssl("s1"), "alice|pw");
  EXPECT_EQ(ssl("s1"), "alice|pw");
  ASSERT_EQ(StoreSslSession(&th, "s1", 20, nullptr, nullptr, nullptr, 0), 0);  // logout
  EXPECT_EQ(ssl("s1"), "<1>");
  ASSERT_EQ(StoreSslSession(&th, "s1", 20, "bob", "pw2", "", 0), 0);
  EXPECT_EQ(ssl("s1"), "bob|pw2");

  // Bob's two sessions: the worker used s1 last, after this thread used s2.
  ASSERT_EQ(StoreSslSession(&th, "s2", 20, "bob", "pw2", "", 0), 0);
  EXPECT_EQ(ssl("s1"), "bob|pw2");
  EXPECT_EQ(Ssl("s2", false), "bob|pw2");
  EXPECT_EQ(ssl("s1"), "bob|pw2");
  ASSERT_EQ(StoreSslSession(&th, "s3", 20, "carol", "pw3", "", 0), 0);
  // The table is full: bob's oldest session, s2, gives way to his new one.
  ASSERT_EQ(StoreSslSession(&th, "s4", 20, "bob", "pw2", "", 0), 0);
  EXPECT_EQ(Ssl("s2", false), "<1>");
  EXPECT_EQ(ssl("s1"), "bob|pw2");

  EXPECT_EQ(cached(), "alice|r1");
  EXPECT_EQ(cached(), "alice|r1");
  StoreUser("alice", "pw", "r2", "", LoginPassword);
  EXPECT_EQ(cached(), "alice|r2");
  ASSERT_EQ(StoreUserCache("alice", "pw", "", "", LoginPassword, nullptr, 0, "", 1), 0);
  EXPECT_EQ(cached(), "<miss>");
}

TEST_F(SessionCacheTest, LoginIdentityRealmRules) {
  struct {
    const char* user;
    const char* realm;
    size_t size;
    const char* expected;
  } cases[] = {
      {"alice", "corp", 256, "alice@corp"},
      {"bob@home", "corp", 256, "bob@home"},
      {"carol", "", 256, "carol"},
      {"", "corp", 256, ""},
      {"dave", "corporation", 9, "dave@cor"},  // bounded by the caller's buffer
  };
  for (const auto& c : cases) {
    char user[256];
    snprintf(user, sizeof user, "%s", c.user);
    ASSERT_EQ(SetLoginIdentity(&th, user, c.size, "secret", c.realm, LoginPassword), 0);
    EXPECT_STREQ(user, c.expected);
    EXPECT_STREQ(th.userName, c.expected);
  }
  snprintf(th.registryUser, sizeof th.registryUser, "reg");
  snprintf(th.clientCertDn, sizeof th.clientCertDn, "CN=x");
  char u[4], dn[256], reg[256], cert[256];
  int32_t kind = 0;
  ASSERT_EQ(GetLoginIdentity(&th, u, sizeof u, dn, sizeof dn, reg, sizeof reg, cert, sizeof cert,
                             &kind),
            0);
  EXPECT_STREQ(u, "dav");
  EXPECT_STREQ(dn, "secret");
  EXPECT_STREQ(reg, "reg");
  EXPECT_STREQ(cert, "CN=x");
  EXPECT_EQ(kind, LoginPassword);
}

// Reference models: plain lists in age order, the rules written out directly.
struct ModelSession {
  std::string id, addr, user, dn, cert;
  int32_t timeout;
  int64_t expiry;
};
struct SessionModel {
  size_t capacity = 0;
  std::list<ModelSession> entries;  // oldest first
  int64_t nextPurge = 0;
  std::list<ModelSession>::iterator find(const std::string& id, const std::string& addr) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const ModelSession& e) { return e.id == id && e.addr == addr; });
  }
  std::string lookup(const std::string& id, const std::string& addr, bool wantCert, int64_t now) {
    auto it = find(id, addr);
    if (it == entries.end() || it->expiry <= now || (!wantCert && it->user.empty())) return "<1>";
    it->expiry = now + it->timeout * kMinute;
    entries.splice(entries.end(), entries, it);
    return it->user + "|" + it->dn + (wantCert ? "|" + it->cert : "");
  }
  static std::string holder(const std::string& user, const std::string& cert) {
    return user.empty() ? "c:" + cert : "u:" + user;
  }
  // The newcomer's own oldest session goes, else the oldest of whoever holds the most (more
  // than one; of equals, whose oldest is oldest).
  bool makeRoom(const std::string& user, const std::string& cert) {
    const std::string who = holder(user, cert);
    std::map<std::string, int> count;
    for (const auto& e : entries) ++count[holder(e.user, e.cert)];
    std::string victim;
    if (count.count(who)) {
      victim = who;
    } else {
      int most = 1;
      for (const auto& e : entries) {
        const int n = count[holder(e.user, e.cert)];
        if (n > most) {
          most = n;
          victim = holder(e.user, e.cert);
        }
      }
      if (victim.empty()) return false;
    }
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (holder(it->user, it->cert) == victim) {
        entries.erase(it);
        return true;
      }
    return false;
  }
  int store(const std::string& id, const std::string& addr, int32_t timeout, const char* user,
            const char* dn, const char* cert, int64_t now) {
    if (entries.size() >= capacity || now >= nextPurge) {
      while (!entries.empty() && entries.front().expiry <= now) entries.pop_front();
      nextPurge = now + timeout * kMinute;
    }
    auto it = find(id, addr);
    if (it != entries.end()) entries.erase(it);
    if (!user || !dn) return 0;
    if (entries.size() >= capacity) {
      entries.remove_if([&](const ModelSession& e) { return e.expiry <= now; });
      if (entries.size() >= capacity && !makeRoom(user, cert ? cert : "")) return 1;
    }
    entries.push_back({id, addr, user, dn, cert ? cert : "", timeout, now + timeout * kMinute});
    return 0;
  }
};

struct ModelUser {
  std::string key, user, reg;
  int64_t expiry;
};
struct UserModel {
  size_t capacity = 0;
  std::list<ModelUser> entries;
  int64_t nextPurge = 0;
  std::string lookup(const std::string& key, int64_t now) {
    for (auto& e : entries)
      if (e.key == key) return e.expiry > now ? e.user + "|" + e.reg : "<miss>";
    return "<miss>";
  }
  void store(const std::string& key, const std::string& user, const std::string& reg,
             int32_t timeout, bool removeOnly, int64_t now) {
    if (entries.size() >= capacity || now >= nextPurge) {
      while (!entries.empty() &&
             (entries.front().expiry <= now || entries.size() >= capacity))
        entries.pop_front();
      nextPurge = now + timeout * kMinute;
    }
    entries.remove_if([&](const ModelUser& e) { return e.key == key; });
    if (!removeOnly) entries.push_back({key, user, reg, now + timeout * kMinute});
  }
};

TEST_F(SessionCacheTest, BothTablesMatchTheirModelsUnderRandomOperations) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    Init(4, 4);
    gNow = 1700000000;
    SessionModel sessions;
    sessions.capacity = 4;
    UserModel users;
    users.capacity = 4;
    const char* addrs[] = {"10.0.0.1", "10.0.0.2"};
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(step);
      gNow += pick(4) * kMinute + pick(60);
      const std::string id = "s" + std::to_string(pick(7));
      const int validation = pick(2);
      const std::string addr = validation ? addrs[pick(2)] : "";
      if (validation) req->setVariable("CLIENT_ADDR", addr);
      const int32_t timeout = 1 + pick(10);
      const std::string name = "u" + std::to_string(pick(6));
      switch (pick(6)) {
        case 0: {  // login
          std::string cert = pick(3) == 0 ? "CN=" + name : "";
          int expected = sessions.store(id, addr, timeout, name.c_str(), "pw", cert.c_str(), gNow);
          ASSERT_EQ(StoreSslSession(&th, id.c_str(), timeout, name.c_str(), "pw", cert.c_str(),
                                    validation),
                    expected);
          break;
        }
        case 1: {  // certificate session
          int expected = sessions.store(id, addr, timeout, "", "", "CN=c", gNow);
          ASSERT_EQ(StoreSslSession(&th, id.c_str(), timeout, "", "", "CN=c", validation),
                    expected);
          break;
        }
        case 2: {  // logout
          sessions.store(id, addr, timeout, nullptr, nullptr, nullptr, gNow);
          ASSERT_EQ(StoreSslSession(&th, id.c_str(), timeout, nullptr, nullptr, nullptr,
                                    validation),
                    0);
          break;
        }
        case 3: {
          bool wantCert = pick(2);
          ASSERT_EQ(Ssl(id.c_str(), wantCert, validation),
                    sessions.lookup(id, addr, wantCert, gNow));
          break;
        }
        case 4: {  // credentials built, or a password change
          bool removeOnly = pick(4) == 0;
          const std::string reg = "r" + name + std::to_string(step);
          users.store(name, name, reg, timeout, removeOnly, gNow);
          azn_creds_h_t c = NewCreds();
          ASSERT_EQ(StoreUserCache(name.c_str(), "pw", reg.c_str(), "", LoginPassword, c, timeout,
                                   "", removeOnly),
                    0);
          azn_creds_delete(&c);
          break;
        }
        default:
          ASSERT_EQ(Cached(name.c_str(), "pw", "", "", LoginPassword), users.lookup(name, gNow));
          break;
      }
      ASSERT_EQ(LoginSessionTable().count(), sessions.entries.size());
      ASSERT_EQ(UserCache().count(), users.entries.size());
      // Every cached entry holds exactly one handle, and the worker's copy from its last
      // hit one more; every other one was freed once.
      ASSERT_EQ(zqazn_live_creds(),
                baseline + static_cast<long>(users.entries.size()) + UserCacheCopiesKept());
    }
    ClearSessionCaches();
    ASSERT_EQ(zqazn_live_creds(), baseline);
  }
}

TEST_F(SessionCacheTest, TablesWithoutSetUpFindAndKeepNothing) {
  // Before InitSessionCaches made them, or after a second one emptied them.
  Init(4, 4);
  StoreUser("u", "p", "r", "", LoginPassword);
  ASSERT_EQ(StoreSslSession(&th, "s", 20, "u", "p", "", 0), 0);
  Init(4, 4);
  EXPECT_EQ(Ssl("s"), "<1>");
  EXPECT_EQ(Cached("u", "p", "", "", LoginPassword), "<miss>");
  EXPECT_EQ(zqazn_live_creds(), baseline);
}

}  // namespace
