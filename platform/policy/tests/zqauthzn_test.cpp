// The authorization library against stores made by the test kit.
#include "platform/policy/zqauthzn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/policy/policy_cfgfile.h"
#include "platform/policy/policy_store.h"
#include "platform/policy/policy_testkit.h"

namespace {

// The tests pass the same one-command-per-line language to policy_.Build. The ACLs differ so that
// a decision shows which rule made it: private gives alice r by her own entry while her group
// staff has just T, notrav and stop lack T, and inner sits below stop with a T of its own. Names,
// passwords and account states are repeated literally in the tests, so change both together.
const char kPolicy[] = R"(
setting password-hash sha512
admin sec_master secret-admin
user alice pw-alice-1 "dn=cn=alice,o=org"
user bob pw-bob-1
user carol pw-carol-1
user dora pw-dora-1 expired
user eve pw-eve-1 tod
user fred pw-fred-1 disabled
user gina pw-gina-1 locked
group staff alice bob
group ops carol
attr alice tagvalue_Dept Sales
attr alice tagvalue_Dept Marketing
objectspace /JXproxy
object /JXproxy/host/docs
object /JXproxy/host/docs/a.html 2
object /JXproxy/host/private
acl root any-other=T unauthenticated=T user:sec_master=Tcmdbvarxl
acl docs any-other=Tr unauthenticated=Tr group:staff=Trm
acl private user:alice=Tr group:staff=T any-other=Trx
acl notrav any-other=r unauthenticated=r
acl stop any-other=r
acl inner any-other=Tr
attach /JXproxy root
attach /JXproxy/host/docs docs
attach /JXproxy/host/private private
attach /JXproxy/host/notrav notrav
attach /JXproxy/host/stop stop
attach /JXproxy/host/stop/inner inner
)";

// Hands back just the status: the info list that azn_initialize fills is dropped, and both lists
// are freed whether or not the call succeeded. A failed initialization leaves the service stopped,
// so tests can call this again with other entries; after a successful one azn_shutdown has to come
// first, or the next call reports ZQAZN_E_ALREADY_INITIALIZED.
azn_status_t InitWith(const std::vector<std::pair<const char *, std::string>> &entries) {
  azn_attrlist_h_t data = nullptr, info = nullptr;
  azn_attrlist_create(&data);
  azn_attrlist_create(&info);
  for (const auto &e : entries) azn_attrlist_add_entry(data, e.first, e.second.c_str());
  azn_status_t st = azn_initialize(data, &info);
  azn_attrlist_delete(&data);
  azn_attrlist_delete(&info);
  return st;
}

// Gives each test a policy store of its own and a running service reading it. A test that needs
// the service stopped or started differently calls azn_shutdown itself and then InitWith.
class AznTest : public ::testing::Test {
 protected:
  // The policy is checked first because an initialization on a store that was not built would fail
  // with a less telling status. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    ASSERT_EQ(InitWith({{azn_init_mode, "local"}, {azn_init_cfg_file, policy_.cfgFile()}}),
              AZN_S_COMPLETE);
  }
  // The status is ignored, since a test that broke off at a failed ASSERT may already have shut
  // the service down.
  void TearDown() override { azn_shutdown(); }

  // Credentials of a user (null name: unauthenticated); the test owns them.
  azn_creds_h_t Creds(const char *user) {
    // The handle starts null and azn_id_get_creds makes the credentials. The same call also fills
    // a handle that already exists, which other tests rely on.
    azn_creds_h_t c = nullptr;
    azn_status_t st;
    if (!user) {
      char zero[16] = {};
      azn_buffer_desc info = {sizeof zero, zero};
      st = azn_id_get_creds(nullptr, QZ_UNAUTH, &info, &c);
    } else {
      // Value initialization zeroes every field but the principal. The record lives on the stack,
      // so it has to last just until azn_id_get_creds returns.
      zqazn_ldap_mech_info rec = {};
      rec.principal = user;
      azn_buffer_desc info = {sizeof rec, &rec};
      st = azn_id_get_creds(nullptr, QZ_LDAP, &info, &c);
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a handle.
    EXPECT_EQ(st, AZN_S_COMPLETE) << (user ? user : "unauthenticated");
    return c;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the store is there for
  // as long as the service may read it.
  policy_testkit::TempPolicy policy_{kPolicy};
};

// One row of the decision table. A denial is an answer and not an error: the call is expected to
// return AZN_S_COMPLETE in every row, and permitted is compared with the separate output.
struct DecisionCase {
  const char *user;  // null: unauthenticated
  const char *object;
  const char *operation;
  bool permitted;
};

// The nearest ACL at or above the object replaces those higher up instead of adding to them, while
// T is needed on the ACLs above. So sec_master, who has m from root, loses it on docs/a.html,
// where any-other=Tr applies. And carol is refused r on stop/inner although inner grants her Tr,
// because stop above it has r without T.
TEST_F(AznTest, DecisionsFollowTheNearestAclAndTraverseAbove) {
  const char *r = azn_operation_read, *m = azn_operation_modify, *x = azn_operation_execute;
  const DecisionCase cases[] = {
      // Inherited from the ACL on docs; docs and the root above grant T.
      {nullptr, "/JXproxy/host/docs/a.html", r, true},
      {nullptr, "/JXproxy/host/docs/a.html", m, false},
      {nullptr, "/JXproxy/host/docs/sub/never-created", r, true},
      // The root ACL grants only T, on the root itself and below it.
      {nullptr, "/JXproxy", r, false},
      {nullptr, "/JXproxy/host", r, false},
      {"sec_master", "/JXproxy/host", m, true},
      // A group entry beats any-other; a user's own entry beats the groups.
      {"bob", "/JXproxy/host/docs/a.html", m, true},
      {"carol", "/JXproxy/host/docs/a.html", r, true},
      {"carol", "/JXproxy/host/docs/a.html", m, false},
      {"sec_master", "/JXproxy/host/docs/a.html", m, false},
      {"alice", "/JXproxy/host/private/x", r, true},
      {"bob", "/JXproxy/host/private/x", r, false},
      {"carol", "/JXproxy/host/private/x", x, true},
      {nullptr, "/JXproxy/host/private/x", r, false},  // no unauthenticated entry
      // An ACL without T stops everything below it, but not its own object.
      {nullptr, "/JXproxy/host/notrav", r, true},
      {nullptr, "/JXproxy/host/notrav/deep", r, false},
      {"carol", "/JXproxy/host/stop/inner/x", r, false},
      {"carol", "/JXproxy/host/stop/inner", r, false},
      // No ACL anywhere above: denied.
      {"sec_master", "/elsewhere/x", r, false},
      // Double slashes name the same object; "." and ".." are never granted.
      {nullptr, "/JXproxy//host/docs/a.html", r, true},
      {nullptr, "/JXproxy/host/docs/../docs/a.html", r, false},
  };
  for (const auto &c : cases) {
    // Fresh credentials for each row keep one decision from influencing the next.
    azn_creds_h_t creds = Creds(c.user);
    int perm = -1;
    ASSERT_EQ(azn_decision_access_allowed(creds, c.object, c.operation, &perm), AZN_S_COMPLETE);
    EXPECT_EQ(perm == AZN_C_PERMITTED, c.permitted)
        << (c.user ? c.user : "unauthenticated") << " " << c.operation << " " << c.object;
    azn_creds_delete(&creds);
  }
}

// The credentials are made once, before the change, and used on both sides of it. Carol is in ops,
// so at first she falls to any-other=Tr and lacks m; the new group:ops=Trm entry then gives it to
// her through the same handle. Credentials therefore carry identity and groups, and the
// permissions are looked up for each decision.
TEST_F(AznTest, AclChangesInTheStoreApplyToExistingCredentials) {
  azn_creds_h_t carol = Creds("carol");
  int perm = -1;
  ASSERT_EQ(azn_decision_access_allowed(carol, "/JXproxy/host/docs/a.html", "m", &perm), 0u);
  EXPECT_EQ(perm, AZN_C_NOT_PERMITTED);
  // Build returns an error text, and an empty one means the commands were applied.
  ASSERT_EQ(policy_.Build("acl docs group:ops=Trm"), "");
  ASSERT_EQ(azn_decision_access_allowed(carol, "/JXproxy/host/docs/a.html", "m", &perm), 0u);
  EXPECT_EQ(perm, AZN_C_PERMITTED);
  azn_creds_delete(&carol);
}

// An object name has to start with a slash and the operation has to be a known one. A handle fresh
// from azn_creds_create holds no identity and is refused as invalid, which is not the same as the
// unauthenticated user, whose credentials do get decisions.
TEST_F(AznTest, DecisionRefusesBadArguments) {
  azn_creds_h_t c = Creds(nullptr);
  int perm = -1;
  EXPECT_EQ(azn_decision_access_allowed(c, "relative/path", "r", &perm), ZQAZN_E_INVALID_ARGUMENT);
  EXPECT_EQ(azn_decision_access_allowed(c, "/JXproxy", "q", &perm), ZQAZN_E_INVALID_ARGUMENT);
  EXPECT_EQ(azn_decision_access_allowed(c, "/JXproxy", "", &perm), ZQAZN_E_INVALID_ARGUMENT);
  // perm began as -1, so a refused call writes a denial into it. A caller that reads perm without
  // looking at the status is thus turned away.
  EXPECT_EQ(perm, AZN_C_NOT_PERMITTED);
  azn_creds_h_t empty = nullptr;
  azn_creds_create(&empty);
  EXPECT_EQ(azn_decision_access_allowed(empty, "/JXproxy", "r", &perm), ZQAZN_E_INVALID_HANDLE);
  azn_creds_delete(&empty);
  azn_creds_delete(&c);
}

// One sign-in attempt and the exact status word it must give.
struct AuthCase {
  const char *user;
  const char *password;
  azn_status_t status;
};

// The password is judged before the account's state: fred gets ZQAZN_E_ACCOUNT_DISABLED with his
// own password and ZQAZN_E_AUTHENTICATION_FAILED with a wrong one. An unknown user gets the same
// word as a wrong password, so the status does not tell which names exist.
TEST_F(AznTest, PasswordAuthenticationReachesEveryStatusWord) {
  const AuthCase cases[] = {
      {"alice", "pw-alice-1", AZN_S_COMPLETE},
      {"alice", "wrong", ZQAZN_E_AUTHENTICATION_FAILED},
      {"alice", "", ZQAZN_E_AUTHENTICATION_FAILED},
      {"nobody", "pw-alice-1", ZQAZN_E_AUTHENTICATION_FAILED},
      {"dora", "pw-dora-1", ZQAZN_E_PASSWORD_EXPIRED},
      {"eve", "pw-eve-1", ZQAZN_E_TIME_OF_DAY},
      {"fred", "pw-fred-1", ZQAZN_E_ACCOUNT_DISABLED},
      {"gina", "pw-gina-1", ZQAZN_E_ACCOUNT_LOCKED},
      // The account's state is not told to someone without its password.
      {"fred", "wrong", ZQAZN_E_AUTHENTICATION_FAILED},
      {"gina", "wrong", ZQAZN_E_AUTHENTICATION_FAILED},
  };
  for (const auto &c : cases) {
    azn_string_t mech = nullptr;
    azn_buffer_t info = nullptr;
    EXPECT_EQ(azn_util_password_authenticate(c.user, c.password, &mech, &info), c.status)
        << c.user << " / " << c.password;
    // An expired password still proves who the user is, so mechanism and identity are expected
    // with that status as with a complete one. In the other rows the two must not both be set.
    bool accepted = c.status == AZN_S_COMPLETE || c.status == ZQAZN_E_PASSWORD_EXPIRED;
    EXPECT_EQ(mech != nullptr && info != nullptr, accepted) << c.user;
    // The releases run for refused rows too, where the pointers may still be null.
    azn_release_string(&mech);
    azn_release_buffer(&info);
  }
}

// Steps through the ways initialization can fail, one after the other on the same store. The order
// matters: each failure must leave the service stopped for the next attempt, and each change to
// the environment or the store is undone before the step that needs it sound.
TEST_F(AznTest, ServiceErrorsAreReported) {
  azn_shutdown();
  EXPECT_EQ(azn_util_password_authenticate("alice", "pw-alice-1", nullptr, nullptr),
            ZQAZN_E_NOT_INITIALIZED);
  EXPECT_EQ(azn_error_major(ZQAZN_E_NOT_INITIALIZED), AZN_S_SERVICE_ERROR);
  // A configuration file that is not there is a configuration error; one that can be read but
  // names an absent store, as below, is a store error.
  EXPECT_EQ(InitWith({{azn_init_cfg_file, policy_.dir() + "/missing.conf"}}), ZQAZN_E_CONFIG);

  // A configuration file naming another store than the administration library uses is refused;
  // of the two paths, one that names no file is told with its path and who named it.
  {
    const std::string otherStore = policy_.dir() + "/other.db";
    const std::string otherFile = policy_.dir() + "/other.conf";
    // Copies the fixture's configuration and replaces just the store path, so a refusal can come
    // from nothing else in the file. The ASSERTs inside leave the lambda, not the test.
    auto name = [&](const std::string &store) {
      policy::CfgFile other;
      std::string err;
      ASSERT_TRUE(policy::ReadCfgFile(policy_.cfgFile(), &other, &err)) << err;
      other.Set(policy::kAznStanza, policy::kStoreKey, store);
      ASSERT_TRUE(policy::WriteCfgFile(otherFile, other, &err)) << err;
    };
    // The text holds paths known only at run time, which a status word cannot carry, so the
    // library keeps the detail of the failure itself. Ask for it right after the call it
    // describes.
    auto text = [](azn_status_t st) {
      azn_string_t t = nullptr;
      EXPECT_EQ(azn_error_minor_get_string(st, &t), AZN_S_COMPLETE);
      std::string out = t ? t : "";
      azn_release_string(&t);
      return out;
    };
    name(otherStore);
    // At this point the other store is both absent and different from the one in the environment.
    // The status shows that existence is checked before the two names are compared.
    azn_status_t st = InitWith({{azn_init_cfg_file, otherFile}});
    EXPECT_EQ(st, ZQAZN_E_STORE_OPEN);
    EXPECT_NE(text(st).find("the policy store " + otherStore + " does not exist (" + otherFile + ")"),
              std::string::npos) << text(st);
    // With the file now in place the existence check passes and the disagreement is what remains,
    // so the same configuration moves from ZQAZN_E_STORE_OPEN to ZQAZN_E_CONFIG. The reset lets go
    // of the store before the service tries it.
    std::unique_ptr<policy::Store> made;
    ASSERT_TRUE(policy::Store::OpenOrCreate(otherStore, &made).ok());
    made.reset();
    st = InitWith({{azn_init_cfg_file, otherFile}});
    EXPECT_EQ(st, ZQAZN_E_CONFIG);
    EXPECT_NE(text(st).find(otherFile + " names the policy store " + otherStore +
                            ", KESTRANE_POLICY_STORE names " + policy_.storePath()),
              std::string::npos) << text(st);
    // The reverse case: the configuration names the real store and the environment an absent one,
    // so the message has to blame the variable and not the file.
    const std::string typo = policy_.storePath() + "x";
    setenv("KESTRANE_POLICY_STORE", typo.c_str(), 1);
    st = InitWith({{azn_init_cfg_file, policy_.cfgFile()}});
    EXPECT_EQ(st, ZQAZN_E_STORE_OPEN);
    EXPECT_NE(text(st).find("the policy store " + typo + " does not exist (KESTRANE_POLICY_STORE)"),
              std::string::npos) << text(st);
    // The variable and the configuration have to agree again before the next initialization can
    // succeed.
    setenv("KESTRANE_POLICY_STORE", policy_.storePath().c_str(), 1);
    EXPECT_EQ(InitWith({{azn_init_cfg_file, policy_.cfgFile()}}), AZN_S_COMPLETE);
    // Without this shutdown the attempts below would report ZQAZN_E_ALREADY_INITIALIZED instead of
    // their own errors.
    azn_shutdown();
  }

  // A store in a folder that does not exist cannot be opened.
  setenv("KESTRANE_POLICY_STORE", (policy_.dir() + "/no/such/dir/p.db").c_str(), 1);
  EXPECT_EQ(InitWith({{azn_init_cfg_file, ""}}), ZQAZN_E_STORE_OPEN);
  setenv("KESTRANE_POLICY_STORE", policy_.storePath().c_str(), 1);

  // A store of another schema version is refused.
  sqlite3 *db = nullptr;
  // The version is changed through SQLite directly, behind the library's back, and this connection
  // is closed before the service opens the store.
  ASSERT_EQ(sqlite3_open(policy_.storePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = '99' WHERE key = 'schema_version'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(InitWith({}), ZQAZN_E_SCHEMA);
  EXPECT_EQ(azn_error_major(ZQAZN_E_SCHEMA), AZN_S_SERVICE_ERROR);

  // Re-initialisation works again once the store is sound.
  db = nullptr;
  ASSERT_EQ(sqlite3_open(policy_.storePath().c_str(), &db), SQLITE_OK);
  // '1' is the version this library accepts, as the initialization below shows. When the schema
  // version is raised, this value has to follow, or the last step fails.
  sqlite3_exec(db, "UPDATE meta SET value = '1' WHERE key = 'schema_version'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(InitWith({}), AZN_S_COMPLETE);
}

// The first call is refused because SetUp already started the service. After the shutdown, an
// unknown attribute name and a known name with an unknown value both give ZQAZN_E_CONFIG, and
// neither failure leaves the service half started, since the later call is accepted.
TEST_F(AznTest, InitializationChecksItsAttributes) {
  EXPECT_EQ(InitWith({}), ZQAZN_E_ALREADY_INITIALIZED);
  azn_shutdown();
  EXPECT_EQ(InitWith({{"azn_init_bogus", "x"}}), ZQAZN_E_CONFIG);
  EXPECT_EQ(InitWith({{azn_init_mode, "sideways"}}), ZQAZN_E_CONFIG);

  // info stays null here, unlike in InitWith, so this also covers azn_initialize making the list
  // itself. It belongs to the caller and is deleted at the end.
  azn_attrlist_h_t data = nullptr, info = nullptr;
  azn_attrlist_create(&data);
  // One name is entered three times, and initialization has to accept several values for it.
  for (const char *flag : {"enable", "two", "three"}) azn_attrlist_add_entry(data, azn_init_listen_flags, flag);
  azn_attrlist_add_entry(data, azn_init_ldap_bind_pwd, "");
  azn_attrlist_add_entry(data, azn_init_cfg_file, policy_.cfgFile().c_str());
  ASSERT_EQ(azn_initialize(data, &info), AZN_S_COMPLETE);
  azn_string_t version = nullptr;
  ASSERT_EQ(azn_attrlist_get_entry_string_value(info, "AZN_VERSION", 0, &version), AZN_S_COMPLETE);
  EXPECT_STRNE(version, "");
  azn_release_string(&version);
  azn_attrlist_delete(&data);
  azn_attrlist_delete(&info);
}

// Callers show these texts and branch on the words, so each needs a text that is not empty. A
// status word that callers come to test belongs in this list as well.
TEST_F(AznTest, ErrorTextsExistForEveryStatusWordCallersTest) {
  const azn_status_t words[] = {ZQAZN_E_PASSWORD_EXPIRED, ZQAZN_E_TIME_OF_DAY, ZQAZN_E_ACCOUNT_DISABLED,
                                ZQAZN_E_ACCOUNT_LOCKED, ZQAZN_E_STORE_OPEN, ZQAZN_E_STORE_IO,
                                ZQAZN_E_NOT_INITIALIZED, ZQAZN_E_INTERNAL, ZQAZN_E_NO_MEMORY,
                                ZQAZN_E_SCHEMA, ZQAZN_E_PASSWORD_REUSED, ZQAZN_E_PASSWORD_TOO_SHORT,
                                ZQAZN_E_PASSWORD_REPEATS, ZQAZN_E_PASSWORD_ALPHA_ONLY,
                                ZQAZN_E_PASSWORD_SPACES, ZQAZN_E_PASSWORD_HAS_NAME};
  for (azn_status_t w : words) {
    azn_string_t text = nullptr;
    ASSERT_EQ(azn_error_minor_get_string(azn_error_minor(w), &text), AZN_S_COMPLETE) << std::hex << w;
    EXPECT_GT(strlen(text), 0u);
    azn_release_string(&text);
    // A caller that looks only at the major part must still see a failure.
    EXPECT_NE(azn_error_major(w), AZN_S_COMPLETE);
  }
  azn_string_t text = nullptr;
  // A code without a text is refused and the output stays null, so there is nothing to release.
  EXPECT_NE(azn_error_minor_get_string(0x7fff0001u, &text), AZN_S_COMPLETE);
  EXPECT_EQ(text, nullptr);
}

// Each refused candidate is picked for the one rule whose status it expects: aaab12345 has three
// equal letters in a row, while Fresh-pass-9 passes with its double s; dora-2024x contains the
// user's own name. The call takes no old password, so knowing the current one is not checked here.
TEST_F(AznTest, PasswordChangeAppliesThePolicy) {
  const struct {
    const char *password;
    azn_status_t status;
  } cases[] = {
      {"short1!", ZQAZN_E_PASSWORD_TOO_SHORT},  {"aaab12345", ZQAZN_E_PASSWORD_REPEATS},
      {"onlyletters", ZQAZN_E_PASSWORD_ALPHA_ONLY}, {"has space1", ZQAZN_E_PASSWORD_SPACES},
      {"dora-2024x", ZQAZN_E_PASSWORD_HAS_NAME},
  };
  for (const auto &c : cases)
    EXPECT_EQ(azn_util_password_change("dora", c.password), c.status) << c.password;
  // The password is one that passes the rules for dora below, so the status is about the name.
  EXPECT_EQ(azn_util_password_change("nobody", "Fresh-pass-9"), ZQAZN_E_UNKNOWN_PRINCIPAL);

  ASSERT_EQ(azn_util_password_change("dora", "Fresh-pass-9"), AZN_S_COMPLETE);
  // The password just set counts as a used one, so setting it again is refused.
  EXPECT_EQ(azn_util_password_change("dora", "Fresh-pass-9"), ZQAZN_E_PASSWORD_REUSED);
  // The old password now fails as a wrong one and no longer as expired. Both outputs may be null
  // when the caller wants just the status.
  EXPECT_EQ(azn_util_password_authenticate("dora", "pw-dora-1", nullptr, nullptr),
            ZQAZN_E_AUTHENTICATION_FAILED);
  // A changed password is no longer expired.
  EXPECT_EQ(azn_util_password_authenticate("dora", "Fresh-pass-9", nullptr, nullptr), AZN_S_COMPLETE);
}

// Reads the same facts in three ways, from a list of all attributes, as single copied values and
// as a view without a copy, and expects them to agree.
TEST_F(AznTest, CredentialsCarryPrincipalGroupsAndAttributes) {
  azn_creds_h_t c = Creds("alice");
  azn_attrlist_h_t attrs = nullptr;
  ASSERT_EQ(azn_creds_get_attrlist_for_subject(c, 0, &attrs), AZN_S_COMPLETE);
  azn_string_t v = nullptr;
  ASSERT_EQ(azn_attrlist_get_entry_string_value(attrs, azn_cred_principal_name, 0, &v), 0u);
  EXPECT_STREQ(v, "alice");
  azn_release_string(&v);
  ASSERT_EQ(azn_attrlist_get_entry_string_value(attrs, azn_cred_group_names, 0, &v), 0u);
  EXPECT_STREQ(v, "staff");
  azn_release_string(&v);
  // Alice is in staff alone, so index 1 is past the last group. ZQAZN_E_NOT_FOUND is how a loop
  // over the values learns that it is done.
  EXPECT_EQ(azn_attrlist_get_entry_string_value(attrs, azn_cred_group_names, 1, &v), ZQAZN_E_NOT_FOUND);
  // Values keep the order of the policy: Sales is at index 0 and Marketing at index 1.
  ASSERT_EQ(azn_attrlist_get_entry_string_value(attrs, "tagvalue_Dept", 1, &v), 0u);
  EXPECT_STREQ(v, "Marketing");
  azn_release_string(&v);

  azn_string_t *names = nullptr;
  ASSERT_EQ(azn_attrlist_get_names(attrs, &names), 0u);
  std::vector<std::string> got;
  // The array ends with a null pointer. The names are copied into strings because the array is
  // released before they are compared.
  for (azn_string_t *p = names; *p; ++p) got.push_back(*p);
  azn_release_strings(&names);
  // Distinct names, in the order of their first entry.
  EXPECT_EQ(got, (std::vector<std::string>{azn_cred_principal_name, "azn_cred_authzn_id",
                                           "azn_cred_ldap_dn", azn_cred_group_names, "tagvalue_Dept"}));
  // One attribute of the credentials is the first entry of that name in their list.
  for (const std::string& name : got) {
    azn_string_t listed = nullptr;
    ASSERT_EQ(azn_attrlist_get_entry_string_value(attrs, name.c_str(), 0, &listed), 0u) << name;
    ASSERT_EQ(azn_creds_get_attr_value_string(c, 0, name.c_str(), &v), 0u) << name;
    EXPECT_STREQ(v, listed) << name;
    // The view without a copy is the same text.
    const char *view = nullptr;
    ASSERT_EQ(zqazn_creds_attr_view(c, 0, name.c_str(), &view), 0u) << name;
    EXPECT_STREQ(view, listed) << name;
    // The two copies belong to the caller and are released. The view is not: its text belongs to
    // the credentials, so it must not be used once they are deleted.
    azn_release_string(&v);
    azn_release_string(&listed);
  }
  // The start value is not null, so the check below shows that a failed lookup clears the output
  // instead of leaving an old pointer there.
  const char *view = "stale";
  EXPECT_EQ(azn_creds_get_attr_value_string(c, 0, "tagvalue_None", &v), ZQAZN_E_NOT_FOUND);
  EXPECT_EQ(zqazn_creds_attr_view(c, 0, "tagvalue_None", &view), ZQAZN_E_NOT_FOUND);
  EXPECT_EQ(view, nullptr);
  // Index 0 is the one subject these credentials have, so index 1 is a bad argument and not an
  // attribute that was not found.
  EXPECT_EQ(zqazn_creds_attr_view(c, 1, azn_cred_principal_name, &view), ZQAZN_E_INVALID_ARGUMENT);
  EXPECT_EQ(zqazn_creds_attr_view(nullptr, 0, azn_cred_principal_name, &view),
            ZQAZN_E_INVALID_HANDLE);
  // The unauthenticated user has a principal name to show but no azn_cred_authzn_id, so code that
  // reads that id must be ready for ZQAZN_E_NOT_FOUND.
  azn_creds_h_t nobody = Creds(nullptr);
  ASSERT_EQ(azn_creds_get_attr_value_string(nobody, 0, azn_cred_principal_name, &v), 0u);
  EXPECT_STREQ(v, "unauthenticated");
  azn_release_string(&v);
  ASSERT_EQ(zqazn_creds_attr_view(nobody, 0, azn_cred_principal_name, &view), 0u);
  EXPECT_STREQ(view, "unauthenticated");
  EXPECT_EQ(azn_creds_get_attr_value_string(nobody, 0, "azn_cred_authzn_id", &v), ZQAZN_E_NOT_FOUND);
  EXPECT_EQ(zqazn_creds_attr_view(nobody, 0, "azn_cred_authzn_id", &view), ZQAZN_E_NOT_FOUND);
  azn_creds_delete(&nobody);
  // Deleting a handle sets it to null. The list was separate from the credentials, which stay
  // usable after it is gone.
  azn_attrlist_delete(&attrs);
  EXPECT_EQ(attrs, nullptr);

  // The policy writes dn=cn=alice,o=org. Only the first equals sign separates name from value, so
  // the DN keeps its own.
  ASSERT_EQ(azn_creds_get_attr_value_string(c, 0, "azn_cred_ldap_dn", &v), 0u);
  EXPECT_STREQ(v, "cn=alice,o=org");
  azn_release_string(&v);

  azn_buffer_t pac = nullptr;
  ASSERT_EQ(azn_creds_get_pac(c, 0, &pac), 0u);
  // The buffer carries its own length, and the loop below goes by that and not by a terminator.
  ASSERT_GT(pac->length, 0u);
  const char *text = static_cast<const char *>(pac->value);
  for (size_t i = 0; i < pac->length; ++i) EXPECT_TRUE(isalnum(static_cast<unsigned char>(text[i])) || strchr("+/=", text[i]));
  azn_release_buffer(&pac);
  azn_creds_delete(&c);
}

// No password is involved here, so the account's state is told directly: fred is reported as
// disabled, where a wrong password would have hidden that.
TEST_F(AznTest, IdentityRequestsRefuseWhatIsNoIdentity) {
  const struct {
    const char *principal;
    azn_status_t status;
  } cases[] = {{"", ZQAZN_E_UNKNOWN_PRINCIPAL}, {"nobody", ZQAZN_E_UNKNOWN_PRINCIPAL},
               {"fred", ZQAZN_E_ACCOUNT_DISABLED}, {"gina", ZQAZN_E_ACCOUNT_LOCKED},
               {"alice", AZN_S_COMPLETE}};
  for (const auto &c : cases) {
    zqazn_registry_mech_info rec = {};
    rec.principal = c.principal;
    azn_buffer_desc info = {sizeof rec, &rec};
    azn_creds_h_t creds = nullptr;
    // The handle is created empty beforehand, whereas Creds passes a null one; azn_id_get_creds
    // has to take both.
    azn_creds_create(&creds);
    // A null mechanism is the registry record of a non-LDAP registry.
    EXPECT_EQ(azn_id_get_creds(nullptr, nullptr, &info, &creds), c.status) << c.principal;
    azn_creds_delete(&creds);
  }
  // Left null on purpose, so the last check shows that a refused request creates no credentials.
  azn_creds_h_t creds = nullptr;
  zqazn_ldap_mech_info rec = {};
  rec.principal = "alice";
  azn_buffer_desc info = {sizeof rec, &rec};
  EXPECT_EQ(azn_id_get_creds(nullptr, "QZ_KERBEROS", &info, &creds), ZQAZN_E_UNKNOWN_MECHANISM);
  // The record behind the pointer is whole and just the stated length is too small, so the refusal
  // shows that the length is checked.
  azn_buffer_desc tooShort = {2, &rec};
  EXPECT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &tooShort, &creds), ZQAZN_E_INVALID_ARGUMENT);
  EXPECT_EQ(creds, nullptr);
}

// azn_creds_modify writes its result to another handle and leaves the source as it was, so bob's
// original credentials still lack the added attribute.
TEST_F(AznTest, ModifyAddsAttributesButNeverIdentity) {
  azn_creds_h_t c = Creds("bob");
  azn_attrlist_h_t list = nullptr;
  azn_attrlist_create(&list);
  azn_attrlist_add_entry(list, azn_cred_user_info, "from the module");
  azn_creds_h_t modified = nullptr;
  azn_creds_create(&modified);
  ASSERT_EQ(azn_creds_modify(c, 0, list, &modified), AZN_S_COMPLETE);
  azn_string_t v = nullptr;
  ASSERT_EQ(azn_creds_get_attr_value_string(modified, 0, azn_cred_user_info, &v), 0u);
  EXPECT_STREQ(v, "from the module");
  azn_release_string(&v);
  EXPECT_EQ(azn_creds_get_attr_value_string(c, 0, azn_cred_user_info, &v), ZQAZN_E_NOT_FOUND);

  // An added group name would change what the credentials stand for.
  azn_attrlist_add_entry(list, azn_cred_group_names, "admins");
  // The list now holds an allowed attribute and a forbidden one. The one forbidden entry refuses
  // the whole call, and nothing of the rest is applied.
  azn_creds_h_t refused = nullptr;
  EXPECT_EQ(azn_creds_modify(c, 0, list, &refused), ZQAZN_E_INVALID_ARGUMENT);
  EXPECT_EQ(refused, nullptr);

  azn_creds_h_t copy = nullptr;
  ASSERT_EQ(azn_creds_copy(modified, &copy), 0u);
  azn_creds_delete(&modified);
  ASSERT_EQ(azn_creds_get_attr_value_string(copy, 0, azn_cred_user_info, &v), 0u);
  azn_release_string(&v);
  int perm = -1;
  // Bob still gets m on docs through group:staff=Trm, so neither the modification nor the copy
  // lost his group.
  ASSERT_EQ(azn_decision_access_allowed(copy, "/JXproxy/host/docs/a.html", "m", &perm), 0u);
  EXPECT_EQ(perm, AZN_C_PERMITTED);
  azn_creds_delete(&copy);
  azn_creds_delete(&c);
  azn_attrlist_delete(&list);
}

// Copies share what the credentials say: a copy keeps its identity when the original is
// filled again, modified or deleted, and copies made and dropped on many threads at once
// (as every request with cached credentials does) all read the same facts.
TEST_F(AznTest, CopiesKeepTheirFactsWhateverHappensToTheOriginal) {
  azn_creds_h_t c = Creds("alice");
  azn_creds_h_t copy = nullptr;
  ASSERT_EQ(azn_creds_copy(c, &copy), AZN_S_COMPLETE);
  zqazn_ldap_mech_info rec = {};
  rec.principal = "bob";
  azn_buffer_desc info = {sizeof rec, &rec};
  // Fills the handle that already holds alice with bob, while copy still refers to alice's facts.
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, &c), AZN_S_COMPLETE);
  auto principal = [](azn_creds_h_t h) {
    azn_string_t v = nullptr;
    std::string out = azn_creds_get_attr_value_string(h, 0, azn_cred_principal_name, &v) == 0
                          ? v : "<none>";
    azn_release_string(&v);
    return out;
  };
  // The private ACL tells the two users apart: alice reads by her own Tr entry, while bob comes in
  // through staff, which has just T.
  auto reads = [](azn_creds_h_t h) {
    int perm = -1;
    EXPECT_EQ(azn_decision_access_allowed(h, "/JXproxy/host/private", "r", &perm), 0u);
    return perm == AZN_C_PERMITTED;
  };
  EXPECT_EQ(principal(c), "bob");
  EXPECT_EQ(principal(copy), "alice");
  EXPECT_FALSE(reads(c));
  EXPECT_TRUE(reads(copy));
  azn_string_t v = nullptr;
  // Bob has no DN in the policy. Not finding one shows that filling a handle again replaces its
  // facts and does not merge them with alice's.
  EXPECT_EQ(azn_creds_get_attr_value_string(c, 0, "azn_cred_ldap_dn", &v), ZQAZN_E_NOT_FOUND);
  ASSERT_EQ(azn_creds_get_attr_value_string(copy, 0, "azn_cred_ldap_dn", &v), 0u);
  EXPECT_STREQ(v, "cn=alice,o=org");
  azn_release_string(&v);

  azn_attrlist_h_t list = nullptr;
  azn_attrlist_create(&list);
  azn_attrlist_add_entry(list, azn_cred_user_info, "added");
  ASSERT_EQ(azn_creds_modify(copy, 0, list, &c), AZN_S_COMPLETE);  // into the refilled handle
  azn_attrlist_delete(&list);
  EXPECT_EQ(principal(c), "alice");
  EXPECT_EQ(azn_creds_get_attr_value_string(copy, 0, azn_cred_user_info, &v), ZQAZN_E_NOT_FOUND);
  azn_creds_delete(&c);
  EXPECT_EQ(principal(copy), "alice");

  // Taken while copy is alive, so it already counts that one. The threads make and delete 4 times
  // 200, that is 800, copies, and the count has to be back at this value once they are joined.
  const long live = zqazn_live_creds();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        azn_creds_h_t mine = nullptr;
        // Failures are counted in an atomic and checked after the join, so the threads share
        // nothing that needs a lock.
        if (azn_creds_copy(copy, &mine) != 0 || principal(mine) != "alice") ++wrong;
        azn_creds_delete(&mine);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(zqazn_live_creds(), live);
  azn_creds_delete(&copy);
}

// Six threads make 100 rounds of two decisions each, 1200 in all, on one handle without a lock.
// Each round expects one grant, from unauthenticated=Tr on docs, and one denial, from root's bare
// T, so an answer that slips from one call to another is noticed.
TEST_F(AznTest, SharedCredentialsServeManyThreadsAtOnce) {
  azn_creds_h_t shared = Creds(nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        int allow = -1, deny = -1;
        if (azn_decision_access_allowed(shared, "/JXproxy/host/docs/a.html", "r", &allow) ||
            azn_decision_access_allowed(shared, "/JXproxy/host", "r", &deny) ||
            allow != AZN_C_PERMITTED || deny != AZN_C_NOT_PERMITTED)
          ++wrong;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  azn_creds_delete(&shared);
}

// Each thread keeps its connection between calls; a new initialisation must still be
// answered from the store it names, and a shut-down service from none.
TEST_F(AznTest, KeptConnectionsFollowShutdownAndANewStore) {
  // These credentials outlive two shutdowns and are used against two stores, so a handle is not
  // bound to the initialization it was made under.
  azn_creds_h_t anyone = Creds(nullptr);
  int perm = -1;
  ASSERT_EQ(azn_decision_access_allowed(anyone, "/JXproxy/host/docs/a.html", "r", &perm), 0u);
  EXPECT_EQ(perm, AZN_C_PERMITTED);
  ASSERT_EQ(azn_shutdown(), 0u);
  EXPECT_EQ(azn_decision_access_allowed(anyone, "/JXproxy/host/docs/a.html", "r", &perm),
            ZQAZN_E_NOT_INITIALIZED);
  {
    // This policy gives the unauthenticated user no entry at all, so the read that the first store
    // permits is denied here. A connection still open to the first store would answer with a
    // grant. The block ends after the shutdown, so the service has stopped before this store goes
    // away.
    policy_testkit::TempPolicy other(
        "objectspace /JXproxy\nacl closed any-other=T\nattach /JXproxy closed\n");
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_EQ(InitWith({{azn_init_cfg_file, other.cfgFile()}}), AZN_S_COMPLETE);
    ASSERT_EQ(azn_decision_access_allowed(anyone, "/JXproxy/host/docs/a.html", "r", &perm), 0u);
    EXPECT_EQ(perm, AZN_C_NOT_PERMITTED);
    ASSERT_EQ(azn_shutdown(), 0u);
  }
  // Going back to the first store must bring the grant back, so nothing may be remembered from the
  // second.
  ASSERT_EQ(InitWith({{azn_init_cfg_file, policy_.cfgFile()}}), AZN_S_COMPLETE);
  ASSERT_EQ(azn_decision_access_allowed(anyone, "/JXproxy/host/docs/a.html", "r", &perm), 0u);
  EXPECT_EQ(perm, AZN_C_PERMITTED);
  azn_creds_delete(&anyone);
}

// A backup of the store into copy (SQLite's online copy), with the unauthenticated's read of
// the docs given or taken.
bool BackUpWithDocs(const std::string &copy, const std::string &store, bool open) {
  // Both statements find the ACL by name, since its id is known only to the store. The callers
  // alternate: a copy is given the entry when the store it comes from had it removed the round
  // before, so the insert meets no older entry. With the entry gone the user is denied, as
  // any-other does not apply to the unauthenticated.
  const char *sql = open ? "INSERT INTO acl_entries(acl_id, kind, subject, perms)"
                           " SELECT id, 'unauthenticated', '', 'Tr' FROM acls WHERE name = 'docs'"
                         : "DELETE FROM acl_entries WHERE kind = 'unauthenticated'"
                           " AND acl_id = (SELECT id FROM acls WHERE name = 'docs')";
  sqlite3 *from = nullptr;
  sqlite3 *to = nullptr;
  // If the first open fails, to stays null, which sqlite3_close accepts. A failed sqlite3_open can
  // still hand out a connection, so both are closed on every path.
  bool ok = sqlite3_open(store.c_str(), &from) == SQLITE_OK &&
            sqlite3_open(copy.c_str(), &to) == SQLITE_OK;
  if (ok) {
    sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
    // -1 copies all pages in one step, so the copy is one consistent state of the store, including
    // what is still in its WAL.
    ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    // The finish call stands before && ok so that it runs even when the step failed; otherwise the
    // backup would stay open and keep its connections from closing.
    ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
    // The entry is changed in the copy alone, so the store being read is untouched until the
    // rename.
    ok = ok && sqlite3_exec(to, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(from);
  // Closing the last connection to the copy writes back any WAL of its own, so renaming the single
  // file carries the whole content.
  sqlite3_close(to);
  return ok;
}

// A store put in place by rename while the service reads the old one is never read with the
// old file's -wal and -shm, whose last change (made after the copy was taken) must not reach
// it: from a moment after the rename every connection reads the new file as it was put
// there, the thread that noticed, another that kept a connection to the old file, the shared
// pool and a thread that opens its first; the epoch of the user cache moves with it. Once the
// service stops, the file still holds what was put there, and no -wal or -shm of the old file
// is left beside it for the next start to meet.
TEST_F(AznTest, AStoreRenamedIntoPlaceIsReadWholeByEveryConnectionAMomentLater) {
  azn_creds_h_t anyone = Creds(nullptr);
  const std::string store = policy_.storePath();
  // One read tells which store answered: the docs entry is Tr or Trx when it is permitted, and T
  // or absent when it is denied.
  auto reads = [&] {
    int perm = -1;
    EXPECT_EQ(azn_decision_access_allowed(anyone, "/JXproxy/host/docs/a.html", "r", &perm), 0u);
    return perm == AZN_C_PERMITTED;
  };
  auto epoch = [] {
    uint64_t now = 0;
    EXPECT_EQ(zqazn_store_epoch(&now), 0u);
    return now;
  };
  // Waits for the first decision that reads the store as it is now.
  auto readsSoon = [&](bool open) {
    // The ten seconds only limit a failing run; a passing one leaves the loop at the first right
    // answer. The steady clock keeps a change of the system time from ending the wait early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads() != open) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };

  // What the store in place should answer, turned over in each round. After three rounds it has
  // gone true, false, true, false, so the checks after the loop expect no entry; with an even
  // number they would expect Tr.
  bool open = true;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(reads(), open) << round;
    // Another thread with a connection of its own to the file about to be renamed away.
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu: 1 means the other thread has read the old file, 2 that this thread has seen
    // the new one. The predicates on the waits cover a signal that comes early or a wakeup without
    // one.
    int step = 0;
    // Both start with the value that would fail the checks after the join, so a thread that never
    // read cannot pass.
    bool otherRead = open, otherBefore = !open;
    std::thread other([&] {
      otherBefore = reads();
      std::unique_lock<std::mutex> lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
      otherRead = reads();
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      // Without this wait the rename could come before the other thread had opened the old file,
      // and no kept connection would be tested.
      cv.wait(lock, [&] { return step == 1; });
    }
    const uint64_t before = epoch();
    EXPECT_EQ(epoch(), before) << "the epoch moves with nothing changed";
    // From here open is the new file's answer. In round 0 it turns false: the copy loses the entry
    // and denies, while the old file is given Trx and goes on permitting. In round 1 the copy has
    // Tr and the old file T. The two files never agree, so an answer from the old one, or from its
    // WAL laid over the new one, is noticed.
    open = !open;
    // The copy lies in the store's own folder, because a rename replaces a file in one step only
    // within one file system.
    const std::string copy = store + ".copy";
    ASSERT_TRUE(BackUpWithDocs(copy, store, open));
    // The opposite, in the old file's live WAL, after the copy was taken.
    ASSERT_EQ(policy_.Build(open ? "acl docs unauthenticated=T" : "acl docs unauthenticated=Trx"),
              "");
    ASSERT_EQ(std::rename(copy.c_str(), store.c_str()), 0);
    EXPECT_TRUE(readsSoon(open)) << round << ": the renamed store is never read whole";
    const uint64_t after = epoch();
    // The epoch has to grow and not just differ, so a cache that remembers an older value can tell
    // that its entries are out of date.
    EXPECT_GT(after, before) << round;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Released only after this thread has read the new store, so the other thread's next read
      // has to be right at once, without a wait of its own.
      step = 2;
    }
    cv.notify_all();
    // After the join the two results can be read without the lock.
    other.join();
    EXPECT_EQ(otherBefore, !open) << round;
    EXPECT_EQ(otherRead, open) << round << ": a kept connection reads the old file";
    // A thread that takes a connection from the pool, which held one to the old file.
    bool fresh = !open;
    // Joined at once, so its result is ready below and the thread has ended before the next round.
    std::thread([&] { fresh = reads(); }).join();
    EXPECT_EQ(fresh, open) << round;
    // The epoch may move for the replacement but then has to stay put: 20 more reads must not move
    // it, or caches that follow it would be emptied again and again.
    const uint64_t settled = epoch();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reads(), open) << round;
    EXPECT_EQ(epoch(), settled) << round << ": the new store's connections are taken for replaced ones";
  }

  // Stopped and started again, the service reads the file as the last rename left it.
  ASSERT_EQ(azn_shutdown(), 0u);
  sqlite3 *db = nullptr;
  // Opened read-only and with the service stopped, so this look at the file sees what the shutdown
  // left and changes nothing itself.
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT perms FROM acl_entries WHERE kind = 'unauthenticated'"
                                   " AND acl_id = (SELECT id FROM acls WHERE name = 'docs')",
                               -1, &q, nullptr),
            SQLITE_OK);
  // The copy's entry (its read), or none; the old WAL's would be another entry.
  if (open) {
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW) << "the restore was undone";
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)), "Tr");
  } else {
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << "the restore was undone";
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(q);
  sqlite3_close(db);
  ASSERT_EQ(InitWith({{azn_init_cfg_file, policy_.cfgFile()}}), AZN_S_COMPLETE);
  EXPECT_EQ(reads(), open);
  azn_creds_delete(&anyone);
}

}  // namespace
