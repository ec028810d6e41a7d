// bindsetup, zqadmin and gridtool with the command lines the configuration tool gives them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/policy/policy_cfgfile.h"
#include "platform/policy/policy_store.h"
#include "platform/policy/policy_testkit.h"
#include "platform/policy/tests/policy_test_util.h"
#include "platform/policy/zqauthzn.h"

namespace {

using policytest::Lines;
using policytest::RunTool;
using policytest::ToolResult;
using Words = std::vector<std::string>;

// Runs bindsetup, zqadmin and gridtool as child processes against a temporary policy store and
// judges them by exit status and printed text. Status 0 means done, 1 a refused or failed command
// and 2 a command line that cannot be run. The children find the store through the environment, so
// a test can redirect them by changing a variable. Effects are then confirmed by another route
// where that matters: the authorization library, the configuration file reader or the store opened
// directly. Each test gets its own fixture and store, so none depends on what another left behind.
const char kPolicy[] = R"(
setting password-hash sha512
admin sec_master secret-admin
user alice pw-alice-1
user Administrator ad-secret
)";

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(policy_.ok()) << policy_.error(); }
  ToolResult Admin(const Words &w) { return policytest::Zqadmin("sec_master", "secret-admin", w); }
  // The failure text uses the first two words, so a command passed here needs at least two.
  void ExpectOk(const Words &w) {
    ToolResult r = Admin(w);
    EXPECT_EQ(r.status, 0) << w[0] << " " << w[1] << ": " << r.out;
  }
  std::string CfgFile() { return policy_.dir() + "/qltzqazn.conf"; }
  // The administrator's password is the only credential a caller varies; the server's own password
  // is fixed, and tests that check it must use the same text.
  ToolResult Register(const std::string &server, const std::string &adminPw) {
    return RunTool("bindsetup", {"-f", CfgFile(), "-config", "-r", "7140", "-d", policy_.dir(), "-n",
                                 server, "-S", "Srv-pw-123", "-s", "local", "-A", "sec_master", "-P",
                                 adminPw, "-l", "yes"});
  }

  // Whether the authorization library, configured from the registration's file, accepts the
  // server's password.
  bool ServerPasswordAccepted(const std::string &server, const std::string &password) {
    // Each call sets the library up and shuts it down again, so a later call starts from the file
    // and store as they are then. The account need not be a server: the tests also pass a plain
    // user.
    azn_attrlist_h_t data = nullptr;
    azn_attrlist_create(&data);
    azn_attrlist_add_entry(data, azn_init_cfg_file, CfgFile().c_str());
    bool init = azn_initialize(data, nullptr) == AZN_S_COMPLETE;
    azn_attrlist_delete(&data);
    // A library that does not start gives the same false as a refused password. An expected false
    // therefore means something only beside a call that returned true with the same setup.
    if (!init) return false;
    bool ok = azn_util_password_authenticate(server.c_str(), password.c_str(), nullptr, nullptr) == 0u;
    azn_shutdown();
    return ok;
  }

  policy_testkit::TempPolicy policy_{kPolicy};
};

TEST_F(ToolsTest, EveryCommandChecksTheAdministratorPassword) {
  // Reading and changing commands are both tried, since a check made only before changes would let
  // the listing through.
  for (const Words &w : {Words{"object", "list"}, Words{"acl", "create", "x"},
                         Words{"user", "create", "mallory", "pw"}, Words{"admin", "show", "configuration"}}) {
    ToolResult r = policytest::Zqadmin("sec_master", "wrong", w);
    EXPECT_EQ(r.status, 1) << w[0];
    EXPECT_NE(r.out.find("Error:"), std::string::npos);
  }
  // With the right password the user is still unknown, so the refused create above changed
  // nothing.
  EXPECT_EQ(Admin({"user", "show", "mallory"}).status, 1);
  // A correct password is not enough: alice is a user, not an administrator.
  EXPECT_EQ(policytest::Zqadmin("alice", "pw-alice-1", {"object", "list"}).status, 1);
  // Leaving out the credentials is a usage error with status 2, unlike wrong credentials, which
  // give 1.
  EXPECT_EQ(RunTool("zqadmin", {"object", "list"}).status, 2);
  EXPECT_EQ(RunTool("zqadmin", {"--help"}).status, 0);
  EXPECT_EQ(Register("JXproxy/host1", "wrong").status, 1);
  EXPECT_EQ(RunTool("gridtool", {"-p", "wrong", "-c",
                                 "rgyid_addmem group \"cn=Domain Admins, cn=Users\" alice"}).status, 1);
}

TEST_F(ToolsTest, TheFirstAdministratorIsMadeOnlyOnce) {
  // A policy without any administrator is needed here, because the fixture's own already has
  // sec_master. It is declared later than the fixture's, and the tools started from here on use
  // its store.
  policy_testkit::TempPolicy fresh;
  ASSERT_TRUE(fresh.ok());
  ToolResult r = policytest::Zqadmin("root", "Root-pw-1", {"admin", "init"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(policytest::Zqadmin("root", "Root-pw-1", {"object", "list"}).status, 0);
  // Once root exists, init is refused for any further name, and the next line checks that the
  // refused account was not stored on the way.
  EXPECT_EQ(policytest::Zqadmin("thief", "x", {"admin", "init"}).status, 1);
  EXPECT_EQ(policytest::Zqadmin("thief", "x", {"object", "list"}).status, 1);
  // A store made on first use is its owner's alone.
  struct stat st;
  ASSERT_EQ(stat(fresh.storePath().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the nine permission bits: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ToolsTest, ConfigurationShowsTheRegistryNameFirst) {
  ToolResult r = Admin({"admin", "show", "configuration"});
  ASSERT_EQ(r.status, 0);
  // The first line is the value of the registry setting followed by the word registry. The
  // fixture's policy sets none, so ldap is the default.
  EXPECT_EQ(Lines(r.out).at(0), "ldap registry");
  // The inner quotes keep the two words together as one setting value.
  ASSERT_EQ(policy_.Build("setting registry \"active_directory multidomain\""), "");
  r = Admin({"admin", "show", "configuration"});
  EXPECT_EQ(Lines(r.out).at(0), "active_directory multidomain registry");
}

TEST_F(ToolsTest, RegistrationWritesTheConfigurationAndUnregistrationUndoesIt) {
  ToolResult r = Register("JXproxy/host1", "secret-admin");
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat(CfgFile().c_str(), &st), 0);
  // The file names the server's account and its store, so it gets the same owner-only mode as the
  // store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  policy::CfgFile cfg;
  std::string err;
  ASSERT_TRUE(policy::ReadCfgFile(CfgFile(), &cfg, &err)) << err;
  // This must stop the test when the entry is missing, because the next line dereferences the
  // pointer.
  ASSERT_NE(cfg.Get("aznapi-configuration", "zq-user-name"), nullptr);
  EXPECT_EQ(*cfg.Get("aznapi-configuration", "zq-user-name"), "JXproxy/host1");
  EXPECT_EQ(*cfg.Get("aznapi-configuration", "policy-store"), policy_.storePath());
  EXPECT_NE(cfg.Get("ldap", "enabled"), nullptr);
  EXPECT_EQ(access((policy_.dir() + "/qltzqazn.kdb").c_str(), F_OK), 0);
  EXPECT_EQ(access((policy_.dir() + "/qltzqazn.sth").c_str(), F_OK), 0);
  // The server password is stored as a hash only.
  EXPECT_EQ(policytest::ReadFile(policy_.storePath()).find("Srv-pw-123"), std::string::npos);

  EXPECT_EQ(Register("JXproxy/host1", "secret-admin").status, 1);  // already registered
  // The pattern ends in a star and 500 is passed as the last word; exactly one line back shows
  // that the refused second registration added no duplicate.
  r = Admin({"user", "list", "JXproxy/host1*", "500"});
  EXPECT_EQ(Lines(r.out), (Words{"JXproxy/host1"}));

  // The configured server can be seen through the authorization library too.
  EXPECT_TRUE(ServerPasswordAccepted("JXproxy/host1", "Srv-pw-123"));

  // The wrong password must leave the registration whole; otherwise the correct attempt that
  // follows would find nothing to undo.
  EXPECT_EQ(RunTool("bindsetup", {"-f", CfgFile(), "-unconfig", "-n", "JXproxy/host1", "-P", "wrong"}).status, 1);
  r = RunTool("bindsetup", {"-f", CfgFile(), "-unconfig", "-n", "JXproxy/host1", "-P", "secret-admin"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Admin({"user", "list", "JXproxy/host1*", "500"}).out.empty());
  // An incomplete -config is caught as a usage error, before any question of passwords.
  EXPECT_EQ(RunTool("bindsetup", {"-config", "-n", "x"}).status, 2);
}

TEST_F(ToolsTest, PasswordsGivenAsDashComeFromStandardInput) {
  // zqadmin -p -: the line on standard input is the password; a wrong or missing one fails.
  EXPECT_EQ(RunTool("zqadmin", {"-a", "sec_master", "-p", "-", "object", "list"}, "secret-admin\n").status, 0);
  // The last line need not end in a newline: end of input closes it as well.
  EXPECT_EQ(RunTool("zqadmin", {"-a", "sec_master", "-p", "-", "object", "list"}, "secret-admin").status, 0);
  EXPECT_EQ(RunTool("zqadmin", {"-a", "sec_master", "-p", "-", "object", "list"}, "wrong\n").status, 1);
  // An empty text still opens the pipe, so the tool meets end of input at once. That gets its own
  // message, not the one for a wrong password.
  ToolResult r = RunTool("zqadmin", {"-a", "sec_master", "-p", "-", "object", "list"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no password on standard input"), std::string::npos) << r.out;
  // The first line counts even when it is empty. Skipping blank lines would find the right
  // password on the second line and let the command through.
  EXPECT_EQ(RunTool("zqadmin", {"-a", "sec_master", "-p", "-", "object", "list"}, "\nsecret-admin\n").status, 1);
  // The password a command sets, given as "-", is the next line, never "-" itself.
  r = RunTool("zqadmin", {"-a", "sec_master", "-p", "-", "user", "create", "carl", "-"},
              "secret-admin\nCarl-pw-77\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ServerPasswordAccepted("carl", "Carl-pw-77"));
  // A tool that took the dash literally would have set it as the password. The accepted login just
  // before shows that this refusal comes from the password and not from the setup.
  EXPECT_FALSE(ServerPasswordAccepted("carl", "-"));
  // Here the administrator's password stands on the command line, so the single input line belongs
  // to the new password. A fixed rule that the first line is the administrator's would fail here.
  r = RunTool("zqadmin", {"-a", "sec_master", "-p", "secret-admin", "user", "modify", "carl",
                          "password", "-"},
              "Carl-new-88\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ServerPasswordAccepted("carl", "Carl-new-88"));
  // The administrator's password is right, so the missing line is the one for the new account, and
  // it is reported in the same words.
  r = RunTool("zqadmin", {"-a", "sec_master", "-p", "secret-admin", "user", "create", "dora", "-"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no password on standard input"), std::string::npos) << r.out;

  // bindsetup reads one line for each "-", in command-line order: the server password the
  // library then accepts is the line that belongs to -S.
  r = RunTool("bindsetup", {"-f", CfgFile(), "-config", "-r", "7140", "-d", policy_.dir(), "-n", "JXproxy/host1",
                            "-P", "-", "-s", "local", "-A", "sec_master", "-S", "-", "-l", "yes"},
              "secret-admin\nSrv-pw-from-stdin\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // -P stands before -S in this command, the reverse of the order Register uses. Had the lines
  // been assigned in a fixed order, the server would have received the administrator's password.
  EXPECT_TRUE(ServerPasswordAccepted("JXproxy/host1", "Srv-pw-from-stdin"));
  EXPECT_EQ(RunTool("bindsetup", {"-f", CfgFile(), "-unconfig", "-n", "JXproxy/host1", "-P", "-"}, "wrong\n").status, 1);
  r = RunTool("bindsetup", {"-f", CfgFile(), "-unconfig", "-n", "JXproxy/host1", "-P", "-"}, "secret-admin\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Admin({"user", "list", "JXproxy/host1*", "500"}).out.empty());

  // The same command line serves three runs, so only the input and the state of the registry
  // account differ between them.
  const std::vector<std::string> add = {"-p", "-", "-c", "rgyid_addmem group \"cn=Domain Admins, cn=Users\" alice"};
  r = RunTool("gridtool", add, "wrong\n");
  EXPECT_EQ(r.status, 1);
  // A refusal names the account whose password it wants, and where that account is named.
  EXPECT_NE(r.out.find("wrong password for the registry administrator 'Administrator'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("registry-admin"), std::string::npos) << r.out;
  EXPECT_EQ(RunTool("gridtool", add, "ad-secret\n").status, 0);
  // Removing the account turns the same correct password into a different refusal: the tool must
  // say that the account is missing, not that the password is wrong.
  ExpectOk({"user", "delete", "Administrator"});
  r = RunTool("gridtool", add, "ad-secret\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("there is no registry administrator 'Administrator'"), std::string::npos) << r.out;
}

TEST_F(ToolsTest, HelpWarnsOfPasswordsOnTheCommandLine) {
  // No credentials are given, so help has to be answered before any password is asked for.
  for (const char *tool : {"zqadmin", "bindsetup", "gridtool"}) {
    for (const char *flag : {"--help", "-h"}) {
      ToolResult r = RunTool(tool, {flag});
      EXPECT_EQ(r.status, 0) << tool << " " << flag;
      EXPECT_NE(r.out.find("visible to every local user"), std::string::npos) << tool << " " << flag << r.out;
      EXPECT_NE(r.out.find("Give \"-\" in its place"), std::string::npos) << tool << " " << flag;
    }
    // A lone unknown switch must end in the usage text and status 2 and must not be taken for a
    // request for help, which ends in 0.
    ToolResult r = RunTool(tool, {"-x"});
    EXPECT_EQ(r.status, 2) << tool;
    EXPECT_NE(r.out.find("Usage: "), std::string::npos) << tool << r.out;
  }
}

TEST_F(ToolsTest, RegistryGroupsTakeTheServer) {
  // The server has to be registered first, since only an existing account can be added to a group.
  ASSERT_EQ(Register("JXproxy/host1", "secret-admin").status, 0);
  ExpectOk({"group", "modify", "SecurityGroup", "add", "JXproxy/host1"});
  EXPECT_EQ(Lines(Admin({"group", "show", "SecurityGroup"}).out), (Words{"JXproxy/host1"}));

  // The -c argument as one word, and as the quoted shell text.
  ToolResult r = RunTool("gridtool", {"-p", "ad-secret", "-c",
                                      "rgyid_addmem group \"cn=Domain Admins, cn=Users\" JXproxy/host1"});
  EXPECT_EQ(r.status, 0) << r.out;
  // After C++ unescaping the argument still carries an outer pair of quotes and backslashes before
  // the inner ones. The tool must strip that layer itself, because no shell runs in between.
  r = RunTool("gridtool", {"-p", "ad-secret", "-c",
                           "\"rgyid_addmem group \\\"cn=Administrators, cn=BUILTIN\\\" JXproxy/host1\""});
  EXPECT_EQ(r.status, 0) << r.out;
  // Membership is read back through the user, which shows that gridtool and zqadmin change the
  // same groups. The spaces and the comma in the names must survive intact.
  r = Admin({"user", "show", "JXproxy/host1"});
  EXPECT_NE(r.out.find("Group: cn=Domain Admins, cn=Users"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Group: cn=Administrators, cn=BUILTIN"), std::string::npos) << r.out;
  // An unknown group is an error; the tool does not create it for the new member.
  EXPECT_EQ(RunTool("gridtool", {"-p", "ad-secret", "-c",
                                 "rgyid_addmem group \"cn=No Such, cn=Users\" JXproxy/host1"}).status, 1);
}

struct Expect {
  const char *object;
  bool unauthRead;
};

TEST_F(ToolsTest, TheConfigurationSequenceOfAclsIsEnforced) {
  // Object space unless listed, then the initial ACL, whose retry path is taken.
  ToolResult r = Admin({"object", "list"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  ExpectOk({"objectspace", "create", "/JXproxy", "JXproxy", "10"});
  // A stale initial ACL from an earlier run.
  ExpectOk({"acl", "create", "init-JXproxy"});
  ExpectOk({"acl", "attach", "/JXproxy", "init-JXproxy"});
  // Create refuses an existing name and delete refuses an attached ACL. The way out is therefore
  // detach, delete, create, in that order.
  EXPECT_EQ(Admin({"acl", "create", "init-JXproxy"}).status, 1);
  EXPECT_EQ(Admin({"acl", "delete", "init-JXproxy"}).status, 1);  // still attached
  ExpectOk({"acl", "detach", "/JXproxy"});
  ExpectOk({"acl", "delete", "init-JXproxy"});
  ExpectOk({"acl", "create", "init-JXproxy"});
  ExpectOk({"acl", "modify", "init-JXproxy", "set", "any-other", "Tx"});
  ExpectOk({"acl", "modify", "init-JXproxy", "set", "unauthenticated", "Tx"});
  ExpectOk({"acl", "attach", "/JXproxy", "init-JXproxy"});
  EXPECT_NE(Lines(Admin({"object", "list"}).out).at(0).find("/JXproxy"), std::string::npos);

  // What the object space manager adds.
  ASSERT_EQ(policy_.Build("object /JXproxy/host1 9\nobject /JXproxy/host1/Docs 4\n"
                          "object /JXproxy/host1/icons 5\nobject /JXproxy/host1/other 4\n"
                          "object /JXproxy/forward 11"),
            "");

  // The final ACLs, in order; the first detach and delete may fail.
  Admin({"acl", "detach", "/JXproxy"});
  Admin({"acl", "delete", "init-JXproxy"});
  // Each of the three ACLs goes through the same steps: detach the objects, delete the old ACL,
  // create it, set its entries, attach it. Detaching comes first because an attached ACL cannot be
  // deleted, and attaching comes last so that no object carries a half-filled ACL.
  const Words final[] = {
      {"acl", "detach", "/JXproxy"},
      {"acl", "delete", "default-JXproxy"},
      {"acl", "create", "default-JXproxy"},
      {"acl", "modify", "default-JXproxy", "set", "any-other", "T"},
      {"acl", "modify", "default-JXproxy", "set", "unauthenticated", "T"},
      {"acl", "modify", "default-JXproxy", "set", "user", "sec_master", "Tcmdbvarxl"},
      {"acl", "attach", "/JXproxy", "default-JXproxy"},
      {"acl", "detach", "/JXproxy/host1/Docs"},
      {"acl", "detach", "/JXproxy/host1/icons"},
      {"acl", "delete", "default-unauth-jxp"},
      {"acl", "create", "default-unauth-jxp"},
      {"acl", "modify", "default-unauth-jxp", "set", "any-other", "Trx"},
      {"acl", "modify", "default-unauth-jxp", "set", "unauthenticated", "Trx"},
      {"acl", "modify", "default-unauth-jxp", "set", "user", "sec_master", "Tcmdbvarxl"},
      {"acl", "attach", "/JXproxy/host1/Docs", "default-unauth-jxp"},
      {"acl", "attach", "/JXproxy/host1/icons", "default-unauth-jxp"},
      {"acl", "detach", "/JXproxy/forward"},
      {"acl", "delete", "default-anyother-jxp"},
      {"acl", "create", "default-anyother-jxp"},
      {"acl", "modify", "default-anyother-jxp", "set", "any-other", "Trx"},
      {"acl", "modify", "default-anyother-jxp", "set", "unauthenticated", "T"},
      {"acl", "modify", "default-anyother-jxp", "set", "user", "sec_master", "Tcmdbvarxl"},
      {"acl", "attach", "/JXproxy/forward", "default-anyother-jxp"},
  };
  for (const Words &w : final) {
    ToolResult res = Admin(w);
    // On a first run there is nothing to detach or delete, so those two may fail. The rest must
    // succeed, since a failed create or modify would make the decisions below test other rules.
    bool mayFail = w[1] == "detach" || w[1] == "delete";
    if (!mayFail) {
      EXPECT_EQ(res.status, 0) << w[1] << " " << w[2] << ": " << res.out;
    }
  }
  r = Admin({"acl", "show", "default-unauth-jxp"});
  // An ACL attached to several objects still shows each by its full path, and the entry for a
  // named user keeps its letters in the order given.
  EXPECT_NE(r.out.find("Attached to: /JXproxy/host1/Docs"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Entry: user sec_master Tcmdbvarxl"), std::string::npos) << r.out;

  azn_attrlist_h_t data = nullptr;
  azn_attrlist_create(&data);
  azn_attrlist_add_entry(data, azn_init_cfg_file, policy_.cfgFile().c_str());
  ASSERT_EQ(azn_initialize(data, nullptr), AZN_S_COMPLETE);
  // The attribute list is needed only to start the library; the credentials and decisions below
  // work without it.
  azn_attrlist_delete(&data);
  azn_creds_h_t unauth = nullptr, alice = nullptr;
  char zero[16] = {};
  azn_buffer_desc ui = {sizeof zero, zero};
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_UNAUTH, &ui, &unauth), 0u);
  zqazn_ldap_mech_info rec = {};
  rec.principal = "alice";
  azn_buffer_desc ai = {sizeof rec, &rec};
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &ai, &alice), 0u);
  // The nearest ACL at or above an object decides. Docs and icons carry Trx for unauthenticated,
  // so their files can be read. Below other there is no ACL of its own, so the one at /JXproxy
  // applies, with T alone, and read is denied. Under forward an unauthenticated caller has T,
  // while alice falls under any-other with Trx.
  const struct {
    azn_creds_h_t who;
    const char *object, *op;
    bool permitted;
  } cases[] = {
      {unauth, "/JXproxy/host1/Docs/index.html", "r", true},
      {unauth, "/JXproxy/host1/icons/a.gif", "r", true},
      {unauth, "/JXproxy/host1/other/page.html", "r", false},
      {unauth, "/JXproxy/host1/Docs/cgi", "x", true},
      {unauth, "/JXproxy/forward/www.example.com/x", "r", false},
      {alice, "/JXproxy/forward/www.example.com/x", "r", true},
      {alice, "/JXproxy/host1/other/page.html", "x", false},
  };
  for (const auto &c : cases) {
    // The start value is reset for each case, so a permission left over from the previous decision
    // cannot pass for this one.
    int perm = -1;
    // The call's own status says only that a decision was reached; whether access is granted comes
    // back in the last argument.
    ASSERT_EQ(azn_decision_access_allowed(c.who, c.object, c.op, &perm), 0u);
    EXPECT_EQ(perm == AZN_C_PERMITTED, c.permitted) << c.op << " " << c.object;
  }
  azn_creds_delete(&unauth);
  azn_creds_delete(&alice);
  azn_shutdown();
}

TEST_F(ToolsTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = 40;
  // The store is opened inside the lambda, which runs after the fork, so parent and child each
  // hold a handle of their own and none is carried across the fork.
  auto writer = [&](const char *prefix) {
    std::unique_ptr<policy::Store> store;
    if (!policy::Store::Open(policy_.storePath(), &store).ok()) return false;
    for (int i = 0; i < kEach; ++i) {
      std::string n = std::string(prefix) + std::to_string(i);
      // Each round makes two separate writes, and both touch what the other process is changing:
      // the set of groups and the memberships of alice.
      if (!store->CreateGroup(n).ok() || !store->AddMember(n, "alice").ok()) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit. A plain return would carry it on through the rest of the
  // test and the fixture's cleanup, on a directory the parent still uses.
  if (child == 0) _exit(writer("child-") ? 0 : 1);
  // The result is kept and checked only after waitpid, so a failed parent still collects its
  // child.
  bool parentOk = writer("parent-");
  int ws = 0;
  waitpid(child, &ws, 0);
  EXPECT_TRUE(parentOk);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
  ToolResult r = Admin({"user", "show", "alice"});
  int groups = 0;
  // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
  for (const auto &l : Lines(r.out)) groups += l.rfind("Group: ", 0) == 0;
  // alice starts in no group, so both writers together must leave 2 * 40 = 80. A lower number
  // means that one process overwrote the other's change.
  EXPECT_EQ(groups, 2 * kEach);
}

TEST_F(ToolsTest, UserCommandsManageAccounts) {
  ExpectOk({"user", "create", "bob", "Bob-pw-1"});
  EXPECT_EQ(Admin({"user", "create", "bob", "other"}).status, 1);
  ExpectOk({"group", "create", "staff"});
  ExpectOk({"group", "modify", "staff", "add", "bob"});
  // The group exists, so it is the unknown member that is refused.
  EXPECT_EQ(Admin({"group", "modify", "staff", "add", "nobody"}).status, 1);
  ExpectOk({"user", "modify", "bob", "password", "Bob-pw-2"});
  ExpectOk({"user", "modify", "bob", "account-valid", "no"});
  ToolResult r = Admin({"user", "show", "bob"});
  // The flag and the membership are read after the password change, so this also shows that the
  // modify commands leave each other's fields alone.
  EXPECT_NE(r.out.find("Account valid: no"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Group: staff"), std::string::npos) << r.out;
  EXPECT_EQ(Admin({"user", "create", "any-other", "x1"}).status, 1);
  EXPECT_EQ(Admin({"acl", "modify", "nope", "set", "any-other", "T"}).status, 1);
  EXPECT_EQ(Admin({"acl", "create", "a"}).status, 0);
  // One unknown letter refuses the whole entry, although T by itself would be accepted.
  EXPECT_EQ(Admin({"acl", "modify", "a", "set", "any-other", "Tz"}).status, 1);
  EXPECT_EQ(Admin({"acl", "modify", "a", "set", "user", "nobody", "T"}).status, 1);
  // An unknown subcommand is a usage error with status 2; the refusals above are well-formed
  // commands that the store turns down, with 1.
  EXPECT_EQ(Admin({"acl", "frobnicate"}).status, 2);
}

// A mistyped store path is an error for every tool; only "admin init" makes a store, and one
// for its owner alone.
TEST_F(ToolsTest, OnlyAdminInitMakesAStore) {
  const std::string path = policy_.dir() + "/mistyped.db";
  // RunTool hands on the current environment, so every tool started from here looks for its store
  // at this path.
  setenv("KESTRANE_POLICY_STORE", path.c_str(), 1);
  const std::string missing = "the policy store " + path + " does not exist";
  for (const ToolResult &r :
       {policytest::Zqadmin("sec_master", "secret-admin", {"user", "list"}),
        RunTool("bindsetup", {"-unconfig", "-n", "JXproxy/host1", "-P", "secret-admin"}),
        RunTool("gridtool", {"-p", "secret-admin", "-c", "rgyid_addmem group \"staff\" alice"})}) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(missing), std::string::npos) << r.out;
  }
  struct stat st;
  // None of the three tools may leave a file behind, not even an empty one: it would hide the
  // typing mistake from the next command.
  EXPECT_NE(stat(path.c_str(), &st), 0);
  // The first administrator's password meets the rules before any file is made.
  EXPECT_EQ(policytest::Zqadmin("root", "short1!", {"admin", "init"}).status, 1);
  EXPECT_NE(stat(path.c_str(), &st), 0);
  ToolResult r = policytest::Zqadmin("root", "Root-pw-1", {"admin", "init"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(policytest::Zqadmin("root", "Root-pw-1", {"user", "list"}).status, 0);
  // The variable outlives this test body, so it is pointed back at the fixture's own store.
  setenv("KESTRANE_POLICY_STORE", policy_.storePath().c_str(), 1);
}

// The passwords an administrator sets meet the rules of the change form.
TEST_F(ToolsTest, PasswordsSetByHandMeetTheChangeFormRules) {
  // Each password is meant to trip the rule named beside it: short1! has seven characters,
  // aaab12345 starts with three equal ones, and xbob-2024 hides the name in the middle, so a check
  // of the beginning alone would miss it.
  const struct {
    Words command;
    const char *why;
  } cases[] = {
      {{"user", "create", "bob", "short1!"}, "shorter than 8 characters"},
      {{"user", "create", "bob", "aaab12345"}, "repeats a character three times"},
      {{"user", "create", "bob", "onlyletters"}, "needs a character that is not a letter"},
      {{"user", "create", "bob", "has space1"}, "may not contain white space"},
      {{"user", "create", "bob", "xbob-2024"}, "may not contain the user name"},
      {{"user", "modify", "alice", "password", "short1!"}, "shorter than 8 characters"},
      {{"user", "modify", "alice", "password", "alice-2024"}, "may not contain the user name"},
  };
  for (const auto &c : cases) {
    ToolResult r = Admin(c.command);
    EXPECT_EQ(r.status, 1) << c.command.back();
    EXPECT_NE(r.out.find(c.why), std::string::npos) << c.command.back() << ": " << r.out;
  }
  // No refused create may leave an account behind, or the valid create that follows would fail as
  // a duplicate.
  EXPECT_EQ(Admin({"user", "show", "bob"}).status, 1);
  // Exactly eight characters are enough. The name bob is not found in Bob-pw-1, so the comparison
  // heeds upper and lower case; the same holds for Alice-pw-2.
  ExpectOk({"user", "create", "bob", "Bob-pw-1"});
  ExpectOk({"user", "modify", "alice", "password", "Alice-pw-2"});
}

// A command line that cannot be run says what is wrong with it before the usage.
TEST_F(ToolsTest, ABadCommandLineNamesWhatIsWrong) {
  const struct {
    const char *tool;
    Words args;
    const char *named;
  } cases[] = {
      {"zqadmin", {"-a", "sec_master", "-x", "acl", "list"}, "unknown switch '-x'"},
      {"zqadmin", {"-p", "secret-admin", "acl", "list"}, "no administrator id"},
      {"zqadmin", {"-a", "sec_master", "-p", "secret-admin", "acl", "frobnicate"},
       "no such command: 'acl frobnicate'"},
      {"zqadmin", {"-a", "sec_master", "-p", "secret-admin", "user", "modify", "alice", "locked", "maybe"},
       "locked takes yes or no, not 'maybe'"},
      {"zqadmin", {"-a", "sec_master", "-p", "secret-admin", "admin", "modify", "lockout-attempts", "ten"},
       "lockout-attempts takes a number from 0 to"},
      {"bindsetup", {"-config", "-f", "x.conf", "-n", "s", "-S", "p", "-A", "a", "-P", "p", "-r", "http"},
       "-r takes a port from 1 to 65535, not 'http'"},
      {"bindsetup", {"-config", "-f", "x.conf", "-n", "s", "-S", "p", "-A", "a"}, "-config needs -P"},
      {"bindsetup", {"-unconfig", "-n", "s", "-P", "p", "-q"}, "unknown argument '-q'"},
      {"bindsetup", {"-f", "x.conf", "-n", "s"}, "give -config or -unconfig"},
      {"gridtool", {"-p", "pw", "-c", "rgyid_delmem group \"staff\" alice"},
       "the only command is rgyid_addmem"},
      {"gridtool", {"-p", "pw"}, "no command"},
      {"gridtool", {"-p", "pw", "-c", "x", "-v"}, "unknown argument '-v'"},
  };
  for (const auto &c : cases) {
    ToolResult r = RunTool(c.tool, c.args);
    EXPECT_EQ(r.status, 2) << c.tool << " " << c.named;
    // Position 0 means that the output opens with the tool's name and the complaint, for example
    // "bindsetup: -config needs -P". The usage may follow but not come first, where it would push
    // the reason out of sight.
    EXPECT_EQ(r.out.find(std::string(c.tool) + ": " + c.named), 0u) << r.out;
    EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
  }
}

// Attaching creates no object: an ACL attached to a name nothing holds says so, naming it, and
// is attached all the same; a stored object or one that holds others gets no warning.
TEST_F(ToolsTest, AttachingToANameNoObjectHoldsWarns) {
  ExpectOk({"acl", "create", "private"});
  ExpectOk({"objectspace", "create", "/JXproxy", "JXproxy", "0"});
  // Neither this name nor the levels between it and /JXproxy were created, so no object stands
  // there or below.
  ToolResult r = Admin({"acl", "attach", "/JXproxy/reverse/HOST/private", "private"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("zqadmin: Warning: no protected object '/JXproxy/reverse/HOST/private' exists"),
            std::string::npos) << r.out;
  r = Admin({"acl", "show", "private"});
  EXPECT_NE(r.out.find("Attached to: /JXproxy/reverse/HOST/private"), std::string::npos) << r.out;
  // Creating the object space also created /JXproxy as an object, so this attachment is silent.
  // The same ACL may hang on several names at once.
  r = Admin({"acl", "attach", "/JXproxy", "private"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
  // A missing object only draws a warning, but a missing ACL is an error, since there would be
  // nothing to attach.
  EXPECT_EQ(Admin({"acl", "attach", "/JXproxy/x", "nope"}).status, 1);
}

// The help explains every permission letter an ACL entry may hold.
TEST_F(ToolsTest, HelpExplainsThePermissionLetters) {
  ToolResult r = RunTool("zqadmin", {"--help"});
  ASSERT_EQ(r.status, 0);
  // The leading spaces are part of the match, so a letter has to open its own entry and cannot be
  // found by chance inside a sentence. The last six letters share one line.
  for (const char *line : {"  T  traverse", "  r  read", "  m  modify", "  x  execute", "  c d b v a l"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

}  // namespace
