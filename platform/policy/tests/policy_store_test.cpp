#include <gtest/gtest.h>
#include <crypt.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/policy/policy_store.h"

namespace {

using namespace policy;

TEST(PolicyStoreAcl, EntriesGoWithTheirUserOrGroup) {
  char dir[] = "/tmp/policy-store-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/policy.db";
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::OpenOrCreate(path, &store).ok());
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
  store.reset();
  unlink(path.c_str());
  std::string cmd = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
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

}  // namespace
