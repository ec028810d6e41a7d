#include <gtest/gtest.h>
#include <crypt.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/policy/policy_store.h"

namespace {

using namespace policy;

// A store file in a folder of its own, removed with the folder.
struct TempStore {
  TempStore() {
    char tmpl[] = "/tmp/policy-store-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    path = dir + "/policy.db";
  }
  ~TempStore() {
    if (dir.empty()) return;
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir;
  std::string path;
};

TEST(PolicyStoreAcl, EntriesGoWithTheirUserOrGroup) {
  TempStore temp;
  ASSERT_FALSE(temp.dir.empty());
  const std::string& path = temp.path;
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store).ok());
  ASSERT_TRUE(store->CreateUser("bob", "Passw0rd!", false, false).ok());
  ASSERT_TRUE(store->CreateGroup("staff").ok());
  ASSERT_TRUE(store->CreateAcl("docs").ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"user", "bob", "Tr"}).ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"group", "staff", "Tr"}).ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"any-other", "", "T"}).ok());

  ASSERT_TRUE(store->DeleteUser("bob").ok());
  ASSERT_TRUE(store->DeleteGroup("staff").ok());
  // Accounts made later under the old names start with no rights.
  ASSERT_TRUE(store->CreateUser("bob", "Other0ne!", false, false).ok());
  ASSERT_TRUE(store->CreateGroup("staff").ok());
  AclRecord acl;
  ASSERT_TRUE(store->GetAcl("docs", &acl).ok());
  ASSERT_EQ(acl.entries.size(), 1u);
  EXPECT_EQ(acl.entries[0].kind, "any-other");
}

TEST(PolicyStoreHash, TheDummyHashUsesTheConfiguredMethod) {
  for (const char *method : {"yescrypt", "sha512"}) {
    const std::string prefix = std::string(method) == "sha512" ? "$6$" : "$y$";
    EXPECT_EQ(std::string(DummyHash(method)).compare(0, prefix.size(), prefix), 0) << method;
    crypt_data data{};
    const char *h = crypt_r("x", DummyHash(method), &data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h).compare(0, prefix.size(), prefix), 0) << method;
  }
}

// Decisions are remembered per connection; each of these changes must still reach the next
// decision on a connection that has answered the same question before.
TEST(PolicyStoreDecide, ARepeatedDecisionSeesEveryCommittedChange) {
  TempStore temp;
  ASSERT_FALSE(temp.dir.empty());
  const std::string& path = temp.path;
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::Open(path, &store).ok());
  ASSERT_TRUE(store->CreateUser("bob", "Passw0rd!", false, false).ok());
  ASSERT_TRUE(store->CreateAcl("docs").ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"any-other", "", "Tr"}).ok());
  ASSERT_TRUE(store->Attach("/site/docs", "docs").ok());
  Subject bob;
  bob.unauthenticated = false;
  bob.user = "bob";
  auto decide = [&](const Subject &who) {
    bool permitted = false;
    EXPECT_TRUE(store->Decide(who, "/site/docs/page", "r", &permitted).ok());
    return permitted;
  };
  ASSERT_TRUE(decide(bob));
  ASSERT_TRUE(decide(bob));
  Store::Version before;
  ASSERT_TRUE(store->CurrentVersion(&before).ok());
  Store::Version same;
  ASSERT_TRUE(store->CurrentVersion(&same).ok());
  EXPECT_TRUE(before == same);

  // Another process takes the right away, as zqadmin would.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<Store> other;
    bool ok = Store::Open(path, &other).ok() &&
              other->SetAclEntry("docs", AclEntry{"any-other", "", "T"}).ok();
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  Store::Version after;
  ASSERT_TRUE(store->CurrentVersion(&after).ok());
  EXPECT_FALSE(before == after);
  EXPECT_FALSE(decide(bob));

  // A change through this very connection.
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"user", "bob", "Tr"}).ok());
  EXPECT_TRUE(decide(bob));

  // The same user with a group is another subject; so is the unauthenticated one.
  ASSERT_TRUE(store->CreateGroup("staff").ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"group", "staff", "T"}).ok());
  ASSERT_TRUE(store->RemoveAclEntry("docs", "user", "bob").ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"any-other", "", "Tr"}).ok());
  EXPECT_TRUE(decide(bob));
  Subject staff = bob;
  staff.groups.push_back("staff");
  EXPECT_FALSE(decide(staff));
  EXPECT_TRUE(decide(bob));
  Subject anonymous;
  EXPECT_FALSE(decide(anonymous));

  // Inside a transaction the decision reads what the transaction wrote.
  ASSERT_TRUE(store->Begin().ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"any-other", "", "T"}).ok());
  EXPECT_FALSE(decide(bob));
  store->Rollback();
  EXPECT_TRUE(decide(bob));
}

}  // namespace
