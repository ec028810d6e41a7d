// The authorization-service set-up against the policy store: the initialisation list the
// base configuration gives, the log lines, each failing step, and the shared credentials.
#include "qev_auth/plugin/login/AuthorizationService.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The configuration and the authorization service are shared by the whole process, so each test
// starts from default settings and stops the service at its end. Every test gets a new request,
// whose trace and error logs it can read on their own.
class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalWardexCfg().setDefaults();
    req = host.newRequest();
    th.hostHandle = req->handle();
  }
  void TearDown() override {
    // A service left running would make the next test's azn_initialize fail, as the second set-up
    // further down shows. The result is ignored because some tests never start it.
    azn_shutdown();  // whether or not a test got that far
    GlobalWardexCfg().setDefaults();
  }
  // A failed ASSERT leaves this helper but not the test that called it; the test goes on and is
  // marked as failed. The index check keeps an unknown key from reaching setValue.
  void Set(const char* key, const char* value, int quoted = 0) {
    int32_t status = 0;
    const char* message = nullptr;
    int index = WardexCfg::findKey(key);
    ASSERT_GE(index, 0) << key;
    GlobalWardexCfg().setValue(value, index, quoted, &status, &message);
    ASSERT_EQ(status, 0) << key;
  }
  // The list the two helpers build, entry by entry (names keep their first-appearance order).
  Entries BuiltList() {
    // Calls the helpers in the order registry, then mode, which the expected lists depend on. The
    // checks here are EXPECT, since GoogleTest allows ASSERT only in functions that return void.
    azn_attrlist_h_t list = nullptr;
    azn_attrlist_create(&list);
    EXPECT_EQ(AddRegistryInitAttributes(&th, list), AZN_S_COMPLETE);
    EXPECT_EQ(AddModeInitAttributes(&th, list, GlobalWardexCfg().Tessaly_DB_Mode), AZN_S_COMPLETE);
    Entries out;
    azn_string_t* names = nullptr;
    EXPECT_EQ(azn_attrlist_get_names(list, &names), AZN_S_COMPLETE);
    for (int i = 0; names && names[i]; ++i) {
      azn_string_t value = nullptr;
      // A name can hold several values, so n runs from 0 until the store returns a non-zero
      // status. Each value becomes an entry of its own and is released once copied.
      for (unsigned n = 0; azn_attrlist_get_entry_string_value(list, names[i], n, &value) == 0; ++n) {
        out.emplace_back(names[i], value);
        azn_release_string(&value);
      }
    }
    azn_release_strings(&names);
    azn_attrlist_delete(&list);
    return out;
  }
  bool LogHas(const std::vector<std::string>& log, const std::string& text) {
    for (const auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

TEST_F(AuthServiceTest, InitialisationListFollowsTheBaseConfiguration) {
  // The settings are applied on top of the defaults, so a case names only what differs from them.
  // The expected entries are compared in order.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    Entries expected;
  };
  // The port 65925 is 65536 + 389, so its low 16 bits give 389. In the first case a host is set,
  // but the empty registry keeps all LDAP entries out. The mode "bogus" ends up as "remote", and
  // "LOCAL" shows that case does not matter.
  const Case cases[] = {
      {"not LDAP: mode and configuration file only",
       {{"Tessaly_User_Registry", ""}, {"Tessaly_LDAP_Host", "ldap.example"}},
       {{"azn_init_mode", "remote"}, {"azn_init_cfg_file", ""}}},
      {"LDAP host with the port's low 16 bits",
       {{"Tessaly_LDAP_Host", "ldap.example"}, {"Tessaly_LDAP_Port", "65925"},
        {"Tessaly_SSL_File", "/etc/pd.conf"}},
       {{"azn_init_ldap_host", "ldap.example"},
        {"azn_init_ldap_port", "389"},
        {"azn_init_mode", "remote"},
        {"azn_init_cfg_file", "/etc/pd.conf"}}},
      {"lower-case registry, no host: bind and SSL entries still",
       {{"Tessaly_User_Registry", "ldap"}, {"Tessaly_LDAP_Admin_DN", "cn=root"},
        {"Tessaly_LDAP_SSL_Keyfile", "/k.kdb"}, {"Tessaly_LDAP_SSL_Keyfile_Password", "kp"},
        {"Tessaly_DB_Mode", "bogus"}},
       {{"azn_init_ldap_bind_dn", "cn=root"},
        {"azn_init_ldap_bind_pwd", ""},
        {"azn_init_ldap_ssl_keyfile", "/k.kdb"},
        {"azn_init_ldap_ssl_keyfile_pwd", "kp"},
        {"azn_init_mode", "remote"},
        {"azn_init_cfg_file", ""}}},
      {"key file DN when set",
       {{"Tessaly_LDAP_SSL_Keyfile", "/k.kdb"}, {"Tessaly_LDAP_SSL_Keyfile_DN", "cn=key"}},
       {{"azn_init_ldap_ssl_keyfile", "/k.kdb"},
        {"azn_init_ldap_ssl_keyfile_dn", "cn=key"},
        {"azn_init_ldap_ssl_keyfile_pwd", ""},
        {"azn_init_mode", "remote"},
        {"azn_init_cfg_file", ""}}},
      {"local mode without listen flags",
       {{"Tessaly_User_Registry", "other"}, {"Tessaly_DB_Mode", "LOCAL"},
        {"Tessaly_DB_File", "/db"}, {"Tessaly_Cache_Refresh_Interval", "600"}},
       {{"azn_init_mode", "local"},
        {"azn_init_db_file", "/db"},
        {"azn_init_audit_file", ""},
        {"azn_init_cache_refresh_interval", "600"},
        {"azn_init_cfg_file", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the settings of one case would carry over into the next.
    GlobalWardexCfg().setDefaults();
    for (const auto& s : c.settings) Set(s.first, s.second);
    EXPECT_EQ(BuiltList(), c.expected);
  }

  GlobalWardexCfg().setDefaults();
  Set("Tessaly_User_Registry", "none");
  Set("Tessaly_DB_Mode", "local");
  Set("Tessaly_Listen_Flags", "tcp udp ssl", 1);
  Entries three = BuiltList();
  // Cuts out the listen flags: the first four entries are the mode, database file, audit file and
  // refresh interval, and the last one is the configuration file. What remains must be one entry
  // per word of the quoted setting, all under the same name.
  Entries flags(three.begin() + 4, three.end() - 1);
  EXPECT_EQ(flags, (Entries{{"azn_init_listen_flags", "tcp"},
                            {"azn_init_listen_flags", "udp"},
                            {"azn_init_listen_flags", "ssl"}}));
  EXPECT_EQ(three.back().first, "azn_init_cfg_file");
}

TEST_F(AuthServiceTest, SetUpAgainstThePolicyStoreLogsNamesNeverPasswords) {
  policy_testkit::TempPolicy policy("user alice pw1-Secret\n");
  ASSERT_TRUE(policy.ok()) << policy.error();
  Set("Tessaly_LDAP_Host", "127.0.0.1");
  Set("Tessaly_LDAP_Admin_DN", "cn=root");
  Set("Tessaly_LDAP_Admin_Password", "bind-Pa55word");
  Set("Tessaly_LDAP_SSL_Keyfile", "/k.kdb");
  Set("Tessaly_LDAP_SSL_Keyfile_Password", "key-Pa55word");
  // Points the service at the temporary policy's own configuration file; the failing test below
  // uses a path that does not exist instead.
  Set("Tessaly_SSL_File", policy.cfgFile().c_str());
  // The count of live credentials covers the process, so the checks compare with this starting
  // value and not with zero.
  const long before = zqazn_live_creds();

  int32_t status = 0;
  InitAuthorizationService(&th, &status);
  // The test for an empty log is needed because back() on an empty vector is undefined.
  ASSERT_EQ(status, StatusOk) << (req->errorLog().empty() ? "" : req->errorLog().back());

  const auto& log = req->traceLog();
  std::vector<std::string> expected = {
      "Initializing attribute list",    "    [00]: azn_init_ldap_host",
      "    [01]: azn_init_ldap_port",    "    [02]: azn_init_ldap_bind_dn",
      "    [03]: azn_init_ldap_bind_pwd", "    [04]: azn_init_ldap_ssl_keyfile",
      "    [05]: azn_init_ldap_ssl_keyfile_pwd", "    [06]: azn_init_mode",
      "    [07]: azn_init_cfg_file",     "AZN API client library version 1.0"};
  size_t at = 0;
  // Looks for the expected texts as a subsequence: each line can match only the next one still
  // missing, and other lines may stand between them. All ten must appear in this order for the
  // index to reach 10.
  for (const auto& line : log)
    if (at < expected.size() && line.find(expected[at]) != std::string::npos) ++at;
  EXPECT_EQ(at, expected.size()) << "missing: " << expected[std::min(at, expected.size() - 1)];
  for (const auto* secret : {"bind-Pa55word", "key-Pa55word"}) {
    EXPECT_FALSE(LogHas(log, secret));
    EXPECT_FALSE(LogHas(req->errorLog(), secret));
  }
  EXPECT_TRUE(req->errorLog().empty());

  // One shared handle, for the unauthenticated identity; the probe made beside it is freed.
  azn_creds_h_t shared = GetUnauthCredentials();
  ASSERT_NE(shared, nullptr);
  // One more than before means that a single handle is held; a probe that was not freed would make
  // it two.
  EXPECT_EQ(zqazn_live_creds(), before + 1);
  azn_string_t principal = nullptr;
  ASSERT_EQ(azn_creds_get_attr_value_string(shared, 0, azn_cred_principal_name, &principal), 0);
  EXPECT_STREQ(principal, "unauthenticated");
  azn_release_string(&principal);

  // A second set-up while the service runs fails at azn_initialize and keeps the handle.
  FakeRequest* again = host.newRequest();
  th.hostHandle = again->handle();
  InitAuthorizationService(&th, &status);
  EXPECT_EQ(status, StatusServerError);
  EXPECT_TRUE(LogHas(again->errorLog(), "API failure occured in azn_initialize()"));
  EXPECT_TRUE(LogHas(again->errorLog(), "Could not initialize the authorization service"));
  // Same pointer and same count: the failed attempt neither replaced the shared handle nor left
  // another credential behind.
  EXPECT_EQ(GetUnauthCredentials(), shared);
  EXPECT_EQ(zqazn_live_creds(), before + 1);
}

TEST_F(AuthServiceTest, FailingStepsGiveTheirStatusAndMessage) {
  // A configuration file that cannot be read: azn_initialize refuses, nothing is created.
  Set("Tessaly_SSL_File", "/nonexistent/pd.conf");
  const long before = zqazn_live_creds();
  int32_t status = 0;
  InitAuthorizationService(&th, &status);
  EXPECT_EQ(status, StatusServerError);
  // Guards the accesses to the first and last entries below. The first line names the call that
  // failed and the last gives the general message, with the status word logged as well.
  ASSERT_GE(req->errorLog().size(), 3u);
  EXPECT_EQ(req->errorLog()[0], "API failure occured in azn_initialize()");
  // Accepts the hexadecimal digits of the status in either case.
  EXPECT_TRUE(LogHas(req->errorLog(), "(0x010b0000)") || LogHas(req->errorLog(), "(0x010B0000)"));
  EXPECT_EQ(req->errorLog().back(),
            "Server Error: Could not initialize the authorization service");
  // The set-up stopped at azn_initialize, so no credential may have been created.
  EXPECT_EQ(zqazn_live_creds(), before);

  // Without a running service the unauthenticated credentials cannot be had: message 156
  // and the status of azn_id_get_creds; the empty handle is not kept.
  FakeRequest* creds = host.newRequest();
  // Uses a separate log again, so that its last line is the message of this step and not of the
  // failed set-up above.
  th.hostHandle = creds->handle();
  EXPECT_EQ(CreateUnauthCredentials(&th), ZQAZN_E_NOT_INITIALIZED);
  EXPECT_TRUE(LogHas(creds->errorLog(), "API failure occured in azn_id_get_creds()"));
  EXPECT_EQ(creds->errorLog().back(),
            "Server Error: Could not retrieve credentials for unauthenticated users");
  // An unchanged count shows that the failed request left no credential behind.
  EXPECT_EQ(zqazn_live_creds(), before);
}

}  // namespace
