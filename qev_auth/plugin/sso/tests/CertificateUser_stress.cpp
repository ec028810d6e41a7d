// Certificate lookups and module calls from many threads at once: the shared directory
// session is used by one thread at a time, and the module bridge shares nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/ldap/qev_ldap.h"
#include "qev_auth/plugin/sso/CertificateUser.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/login/XodaBridge.h"

namespace {

// A directory with one entry that notices two threads inside it at the same time.
class OneAtATime : public QevLdapClient {
 public:
  // Counts the threads now between Enter and Leave. It blocks nobody, so mutual exclusion has to
  // come from the code under test.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> searches{0};

  int sslClientInit(const char*, const char*, int* reason) override { return *reason = 0; }
  QevLdapSession* open(const char*, int, bool, int) override {
    Enter();
    Leave();
    // The address of a member serves as an opaque handle. The fake never looks behind it, so one
    // value does for sessions and entries alike.
    return reinterpret_cast<QevLdapSession*>(&session_);
  }
  int simpleBind(QevLdapSession*, const char*, const char*) override { return 0; }
  int search(QevLdapSession*, const char*, int, const char*, char**, int,
             QevLdapResult** result) override {
    Enter();
    // Every tenth search fails, so that sessions are also closed and opened under load.
    int n = ++searches;
    // Giving up the processor between Enter and Leave widens the window in which a second thread
    // could be caught inside.
    std::this_thread::yield();
    Leave();
    *result = nullptr;
    // The count is taken with an atomic increment, so each search has its own number: 10, 20, 30
    // and so on fail, whichever thread makes them.
    return n % 10 == 0 ? -1 : 0;
  }
  int countEntries(QevLdapSession*, QevLdapResult*) override { return 1; }
  QevLdapEntry* firstEntry(QevLdapSession*, QevLdapResult*) override {
    return reinterpret_cast<QevLdapEntry*>(&session_);
  }
  char* firstAttribute(QevLdapSession*, QevLdapEntry*, QevLdapCursor** cursor) override {
    *cursor = nullptr;
    return strdup("principalname");
  }
  char* nextAttribute(QevLdapSession*, QevLdapEntry*, QevLdapCursor*) override {
    return nullptr;
  }
  void freeCursor(QevLdapCursor*) override {}
  char** getValues(QevLdapSession*, QevLdapEntry*, const char*) override {
    char** v = static_cast<char**>(std::calloc(2, sizeof(char*)));
    v[0] = strdup("alice");
    return v;
  }
  void freeValues(char** values) override {
    std::free(values[0]);
    std::free(values);
  }
  char* getDn(QevLdapSession*, QevLdapEntry*) override {
    return strdup("secAuthority=Default,cn=alice,o=org");
  }
  int parentDn(const char*, char** parent) override {
    *parent = strdup("cn=alice,o=org");
    return 0;
  }
  void freeText(char* text) override { std::free(text); }
  void freeResult(QevLdapResult*) override {}
  const char* errorText(int) override { return "failed"; }
  void unbind(QevLdapSession*) override {
    Enter();
    Leave();
  }

 private:
  void Enter() {
    // fetch_add returns the value before the addition, so anything but 0 means another thread had
    // entered and not yet left.
    if (inside.fetch_add(1) != 0) ++overlaps;
  }
  void Leave() { inside.fetch_sub(1); }
  int session_ = 0;
};

TEST(CertificateUserStress, ConcurrentLookupsShareOneSessionSafely) {
  char tmpl[] = "/tmp/certstress.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string usermap = dir + "/usermap.conf";
  std::ofstream(usermap) << "<certdn> = <registry>\n";
  std::string users = dir + "/users";
  // One user with a password for XodaAuthenticate, and one certificate line that gives the module
  // path the same user.
  std::ofstream(users) << "user alice pw1\ncert alice CN=alice\n";

  FakeHost host;
  UserMap map;
  ThreadHandle init;
  init.hostHandle = host.newRequest()->handle();
  ASSERT_EQ(map.readFile(&init, usermap.c_str()), kUserMapOk);
  ASSERT_EQ(InitXodaModule(&init, ("-cfg " + users).c_str()), 0u);

  OneAtATime directory;
  SetLdapClient(&directory);
  CertificateLookupSettings ldap{};
  ldap.authMethod = "Tessaly";
  ldap.ldapHost = "127.0.0.1";
  ldap.sslKeyFile = "";
  ldap.userSuffix = "o=org";
  // Both settings agree except for the module switch and its parameter, so the two paths run
  // against the same map and the same certificate name.
  CertificateLookupSettings module = ldap;
  module.xodaOn = true;
  module.xodaAuthParameter = "";

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own request and handle, which leaves the map, the settings and the
      // directory client as what the threads share here.
      FakeRequest* request = host.newRequest();
      ThreadHandle th;
      th.hostHandle = request->handle();
      for (int i = 0; i < kRounds; ++i) {
        char user[64], registry[64];
        // Neighbouring threads take opposite paths in the same round and each thread alternates:
        // thread 0 starts with the directory, thread 1 with the module. Of the 8 * 50 = 400
        // lookups, 200 use each path.
        const CertificateLookupSettings& s = (t + i) % 2 == 0 ? ldap : module;
        int rc = LookupCertificateUser(map, s, &th, "CN=alice", "", user, sizeof user, registry,
                                       sizeof registry);
        // The module must succeed each time. The directory path may also return 1, because the
        // fake fails every tenth search, but a success must name the entry's parent.
        bool ok = s.xodaOn ? rc == 0 && std::strcmp(registry, "alice") == 0
                           : (rc == 0 && std::strcmp(registry, "cn=alice,o=org") == 0) ||
                                 rc == 1;  // a failed search
        if (!ok) ++wrong;
        XodaIdentity id{};
        if (XodaAuthenticate(&th, "", "alice", "pw1", nullptr, &id) != 0 ||
            id.principal == nullptr || std::strcmp(id.principal, "alice") != 0) {
          ++wrong;
        }
        // Two identities are released per round: the one filled by the direct module call, and the
        // one a certificate lookup leaves in the thread's handle.
        FreeXodaIdentity(&id);
        FreeXodaIdentity(&th.xodaIdentity);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(directory.overlaps.load(), 0);
  // Without a search the overlap count would be 0 for the wrong reason.
  EXPECT_GT(directory.searches.load(), 0);

  // The order matters: closing calls unbind on the directory object, which is a local of this
  // test, so the session has to go before the client is taken away.
  CloseLdapSession();
  SetLdapClient(nullptr);
  SetXodaIdentityReleaser(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
