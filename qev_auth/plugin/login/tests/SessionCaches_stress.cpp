// Many worker threads on both caches at once: logins by SSL session and by cookie, lookups,
// logouts, credential stores and removals, with a clock that moves so that purges and
// evictions happen. Run under ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/zqauthzn.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/CacheTable.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// Every worker reads and advances this one clock. Relaxed order is enough because no other data is
// published through it.
std::atomic<int64_t> gNow{1700000000};
int64_t Now() { return gNow.load(std::memory_order_relaxed); }
const KwinClock kClock = {nullptr, Now};

// Ids and users are drawn from ranges wider than the tables, 300 session ids for 200 places and
// 150 users for 100, so full-table paths run besides expiry.
TEST(SessionCacheStress, SixtyFourThreadsLoseNoCredentialsAndNeverDeadlock) {
  constexpr int kThreads = 64;
  constexpr int kSteps = 150;
  KwinSetClock(&kClock);
  FakeHost host;
  ThreadHandle initContext;
  ASSERT_EQ(InitSessionCaches(&initContext, 200, 100), 0);
  // Taken after the set-up, so the later sums count just the handles that the cache gained.
  const long baseline = zqazn_live_creds();
  std::atomic<int> hits{0};

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // A fixed seed per worker repeats its choices from run to run; the interleaving alone
      // varies.
      std::mt19937 rng(t + 1);
      auto pick = [&](int n) { return static_cast<int>(rng() % n); };
      ThreadHandle th;
      for (int step = 0; step < kSteps; ++step) {
        FakeRequest* req = host.newRequest();
        th.hostHandle = req->handle();
        req->setVariable("CLIENT_ADDR", "10.0.0." + std::to_string(pick(3)));
        const std::string user = "user" + std::to_string(pick(150));
        const std::string sid = "ssl" + std::to_string(pick(300));
        char u[256], dn[256], cert[512];
        switch (pick(8)) {
          case 0:
            StoreSslSession(&th, sid.c_str(), 1 + pick(5), user.c_str(), "pw", "", pick(2));
            break;
          // Null user and DN end the session instead of storing one.
          case 1:
            StoreSslSession(&th, sid.c_str(), 1 + pick(5), nullptr, nullptr, nullptr, pick(2));
            break;
          case 2:
            if (LookupSslSession(&th, sid.c_str(), u, sizeof u, dn, sizeof dn, cert, sizeof cert,
                                 pick(2)) == 0)
              hits.fetch_add(1, std::memory_order_relaxed);
            break;
          case 3: {
            StoreCookieSession(&th, kSessionCookieName, 1 + pick(5), user.c_str(), "pw", 0, "/",
                               nullptr, 0, 1);
            // The next request of this browser brings the cookie back.
            std::string set = req->value("HTTP_Set-Cookie");
            FakeRequest* next = host.newRequest();
            // Store and lookup both validate the address here, so it must travel with the cookie
            // or the key would differ.
            next->setVariable("CLIENT_ADDR", req->value("CLIENT_ADDR"));
            // Keeps the name=value pair and drops the attributes; without a semicolon, find gives
            // npos and the whole text stays.
            next->setVariable("HTTP_Cookie", set.substr(0, set.find(';')));
            std::free(th.forwardedCookies);
            // Reset so that the free after the loop cannot release the same block twice.
            th.forwardedCookies = nullptr;
            th.hostHandle = next->handle();
            if (LookupCookieSession(&th, kSessionCookieName, u, sizeof u, dn, sizeof dn, 1) == 0)
              hits.fetch_add(1, std::memory_order_relaxed);
            if (pick(2))
              StoreCookieSession(&th, kSessionCookieName, 1, nullptr, nullptr, 0, "/", nullptr, 0,
                                 1);
            break;
          }
          case 4:
          case 5: {
            azn_creds_h_t c = nullptr;
            azn_creds_create(&c);
            StoreUserCache(user.c_str(), "pw", user.c_str(), "", LoginPassword, c, 1 + pick(5), "",
                           0);
            // The cache holds a copy of its own, so the caller's handle must go here or the final
            // count would be too high.
            azn_creds_delete(&c);
            break;
          }
          case 6:
            StoreUserCache(user.c_str(), "pw", "", "", LoginPassword, nullptr, 0, "", 1);
            break;
          default: {
            // The lookup takes the user in a writable buffer, hence the copy.
            std::strcpy(u, user.c_str());
            char reg[256] = "";
            azn_creds_h_t copy = nullptr;
            if (LookupUserCache(u, sizeof u, "pw", reg, sizeof reg, "", LoginPassword, &copy, "") ==
                0) {
              hits.fetch_add(1, std::memory_order_relaxed);
              // A hit hands out a separate handle that the caller owns.
              azn_creds_delete(&copy);
            }
            break;
          }
        }
        // About 600 of the 9600 steps advance the clock, some 18000 seconds in all, against
        // timeouts of 1 to 5 minutes.
        if (pick(16) == 0) gNow.fetch_add(30, std::memory_order_relaxed);
      }
      std::free(th.forwardedCookies);
      th.forwardedCookies = nullptr;
    });
  }
  for (auto& w : workers) w.join();

  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(LoginSessionTable().count(), 200u);
  EXPECT_LE(UserCache().count(), 100u);
  // One handle per entry. Copies that workers kept from their last hit have no term here, so they
  // must have gone with the joined threads.
  EXPECT_EQ(zqazn_live_creds(), baseline + static_cast<long>(UserCache().count()));
  ClearSessionCaches();
  EXPECT_EQ(zqazn_live_creds(), baseline);
  KwinSetClock(nullptr);
}

}  // namespace
