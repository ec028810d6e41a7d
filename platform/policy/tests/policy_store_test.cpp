#include <gtest/gtest.h>
#include <crypt.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/policy/policy_store.h"

namespace {

using namespace policy;

// A folder of its own, removed at the end.
class StoreDir {
 public:
  StoreDir() {
    char tmpl[] = "/tmp/policy-store-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~StoreDir() {
    std::string cmd = "rm -rf " + dir_;
    if (!dir_.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string Path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

TEST(PolicyStoreAcl, EntriesGoWithTheirUserOrGroup) {
  StoreDir dir;
  const std::string path = dir.Path("policy.db");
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


TEST(PolicyStoreOpen, OnlyOpenOrCreateMakesAStore) {
  StoreDir dir;
  const std::string path = dir.Path("policy.db");
  std::unique_ptr<Store> store;
  Status st = Store::Open(path, &store);
  EXPECT_EQ(st.rc, Rc::NotFound);
  EXPECT_NE(st.text.find(path), std::string::npos) << st.text;
  struct stat sb;
  EXPECT_NE(stat(path.c_str(), &sb), 0);
  // An empty file is no store either.
  std::ofstream(dir.Path("empty.db")).flush();
  EXPECT_FALSE(Store::Open(dir.Path("empty.db"), &store).ok());
  ASSERT_TRUE(Store::OpenOrCreate(path, &store).ok());
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  store.reset();
  EXPECT_TRUE(Store::Open(path, &store).ok());
}

int64_t gNow = 1700000000;
int64_t TestClock() { return gNow; }

PasswordCheck Login(Store &store, const char *password) {
  PasswordCheck pc = PasswordCheck::Rejected;
  EXPECT_TRUE(store.Authenticate("bob", password, &pc, nullptr).ok());
  return pc;
}

// A store with the user bob.
class PolicyStoreLockout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Store::OpenOrCreate(path, &store).ok());
    ASSERT_TRUE(store->SetSetting("password-hash", "sha512").ok());
    ASSERT_TRUE(store->CreateUser("bob", "Bob-pw-1", false).ok());
  }
  StoreDir dir;
  const std::string path = dir.Path("policy.db");
  std::unique_ptr<Store> store;
};

TEST_F(PolicyStoreLockout, WrongPasswordsInARowLockForTheSetTime) {
  ASSERT_TRUE(store->SetSetting(kLockoutAttemptsKey, "3").ok());
  ASSERT_TRUE(store->SetSetting(kLockoutSecondsKey, "60").ok());
  SetStoreClock(&TestClock);
  const PasswordCheck no = PasswordCheck::Rejected, yes = PasswordCheck::Accepted,
                      locked = PasswordCheck::Locked;
  // Only wrong passwords in a row count.
  EXPECT_EQ(Login(*store, "wrong-1"), no);
  EXPECT_EQ(Login(*store, "wrong-1"), no);
  EXPECT_EQ(Login(*store, "Bob-pw-1"), yes);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(*store, "wrong-1"), no) << i;
  EXPECT_EQ(Login(*store, "Bob-pw-1"), locked);
  EXPECT_EQ(Login(*store, "wrong-1"), locked);
  UserRecord u;
  ASSERT_TRUE(store->GetUser("bob", &u).ok());
  EXPECT_EQ(u.lockedUntil, gNow + 60);
  EXPECT_FALSE(u.locked);
  // The lock ends after its time; another connection sees the same.
  gNow += 59;
  std::unique_ptr<Store> other;
  ASSERT_TRUE(Store::Open(path, &other).ok());
  PasswordCheck pc;
  ASSERT_TRUE(other->Authenticate("bob", "Bob-pw-1", &pc, nullptr).ok());
  EXPECT_EQ(pc, locked);
  gNow += 1;
  EXPECT_EQ(Login(*store, "Bob-pw-1"), yes);
  // An administrator ends a lock at once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(*store, "wrong-1"), no) << i;
  EXPECT_EQ(Login(*store, "Bob-pw-1"), locked);
  ASSERT_TRUE(store->SetUserFlag("bob", UserFlag::Locked, false).ok());
  EXPECT_EQ(Login(*store, "Bob-pw-1"), yes);
  // A name nobody has is answered as an account is: locked after the same wrong passwords.
  PasswordCheck none;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store->Authenticate("nobody", "wrong-1", &none, nullptr).ok());
    EXPECT_EQ(none, i < 3 ? no : locked) << i;
  }
  gNow += 60;
  ASSERT_TRUE(store->Authenticate("nobody", "wrong-1", &none, nullptr).ok());
  EXPECT_EQ(none, no);
  // Lockout off.
  ASSERT_TRUE(store->SetSetting(kLockoutAttemptsKey, "0").ok());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login(*store, "wrong-1"), no) << i;
  EXPECT_EQ(Login(*store, "Bob-pw-1"), yes);
  SetStoreClock(nullptr);
}

// However many names are tried, the room their counts take is bounded: the oldest goes.
TEST_F(PolicyStoreLockout, TheCountsOfNamesThatAreNoAccountTakeBoundedRoom) {
  store.reset();
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string fill = "BEGIN;";
  for (int64_t i = 0; i < kMaxGuessedNames; ++i)
    fill += "INSERT INTO guessed_names(name, failures, seen) VALUES('n" + std::to_string(i) +
            "', 1, " + std::to_string(1000 + i) + ");";
  fill += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(Store::Open(path, &store).ok());
  PasswordCheck pc;
  ASSERT_TRUE(store->Authenticate("newcomer", "wrong-1", &pc, nullptr).ok());
  EXPECT_EQ(pc, PasswordCheck::Rejected);
  sqlite3_stmt *q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(name = 'n0'), sum(name = 'newcomer')"
                               " FROM guessed_names", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), kMaxGuessedNames);
  EXPECT_EQ(sqlite3_column_int64(q, 1), 0);
  EXPECT_EQ(sqlite3_column_int64(q, 2), 1);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// A store in a read-only folder, without the -wal and -shm files that WAL mode reads
// through, is refused with what is wrong, not as a file of another kind. The folder is made
// read-only in a mount namespace of a child of its own.
TEST(PolicyStoreOpen, AStoreInAReadOnlyFolderSaysWhatIsWrong) {
  StoreDir dir;
  const std::string path = dir.Path("policy.db");
  {
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::OpenOrCreate(path, &store).ok());
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(2);
    std::unique_ptr<Store> store;
    const std::string text = Store::Open(path, &store).text;
    _exit(write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "no mount namespace to make a read-only folder in";
  EXPECT_NE(text.find("cannot read the policy store " + path + ": it needs its files " + path +
                      "-wal and " + path + "-shm"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not a policy store"), std::string::npos) << text;
}

// A store made before the lockout existed gets its table when it is opened.
TEST_F(PolicyStoreLockout, AnOlderStoreGetsTheLockoutTable) {
  store.reset();
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE lockouts; DROP TABLE guessed_names", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(Store::Open(path, &store).ok());
  EXPECT_EQ(Login(*store, "wrong-1"), PasswordCheck::Rejected);
  EXPECT_EQ(Login(*store, "Bob-pw-1"), PasswordCheck::Accepted);
}

// Decisions are remembered per connection; each of these changes must still reach the next
// decision on a connection that has answered the same question before.
TEST(PolicyStoreDecide, ARepeatedDecisionSeesEveryCommittedChange) {
  StoreDir dir;
  const std::string path = dir.Path("policy.db");
  std::unique_ptr<Store> store;
  ASSERT_TRUE(Store::OpenOrCreate(path, &store).ok());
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

  // The operation is part of what is remembered: "r" granted says nothing of "m".
  bool modify = true;
  ASSERT_TRUE(store->Decide(bob, "/site/docs/page", "m", &modify).ok());
  EXPECT_FALSE(modify);

  // Inside a transaction the decision reads what the transaction wrote.
  ASSERT_TRUE(store->Begin().ok());
  ASSERT_TRUE(store->SetAclEntry("docs", AclEntry{"any-other", "", "T"}).ok());
  EXPECT_FALSE(decide(bob));
  store->Rollback();
  EXPECT_TRUE(decide(bob));
}

}  // namespace
