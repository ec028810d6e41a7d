// The external module as a single sign-on entry (with the installation's module stand-in),
// the front server's trust credentials kept from the back end, and the identity headers a
// client may not send on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/UserMap.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/routing/CredentialHeaders.h"
#include "qev_auth/plugin/sso/WardexSso.h"
#include "qev_auth/plugin/login/XodaBridge.h"

namespace {

class SsoHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WardexCfg& cfg = GlobalWardexCfg();
    cfg.setDefaults();
    SetText(&cfg.Tessaly_User_Registry, "LDAP");
    ASSERT_EQ(GlobalUserMap().readFile(nullptr, ""), 0);
    char tmpl[] = "/tmp/ssoheaders.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    NewRequest("127.0.0.2");
  }
  void TearDown() override {
    FreeXodaIdentity(&th.xodaIdentity);
    std::free(th.forwardedCookies);
    th.forwardedCookies = nullptr;
    GlobalWardexCfg().setDefaults();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static void SetText(char** field, const char* value) {
    std::free(*field);
    *field = strdup(value);
  }
  void LoadOsdef(const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(GlobalOSConfig().readConfigStream(nullptr, f, "osdef.conf"), 0) << text;
    std::fclose(f);
  }
  void NewRequest(const char* client) {
    FreeXodaIdentity(&th.xodaIdentity);
    std::free(th.forwardedCookies);
    th.clear();
    req = host.newRequest();
    th.hostHandle = req->handle();
    std::strcpy(th.requestUrl, "/app/page");
    std::strcpy(th.requestHostAsGiven, "www.example.com");
    req->setVariable("CLIENT_ADDR", client);
  }
  std::string Log() const {
    std::string all;
    for (const auto& line : req->traceLog()) all += line + "\n";
    return all;
  }
  // The values the back end gets under the header (what the client sent unless the plug-in
  // set or removed it).
  std::string Forwarded(const std::string& header) {
    const char* value = GetVariable(&th, ("PROXY_" + header).c_str());
    return value != nullptr ? value : "";
  }

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
  std::string dir_;
};

TEST_F(SsoHeadersTest, ExternalModuleFindsTheUserOfTheRequest) {
  const std::string users = dir_ + "/users";
  std::ofstream(users) << "sso carol 127.0.0.2\n"
                          "sso cn=dave,o=corp 127.0.0.4\n"
                          "sso - 127.0.0.5\n";
  ASSERT_EQ(InitXodaModule(&th, ("-cfg " + users).c_str()), 0u);
  LoadOsdef(
      "[Global]\nxoda_loaded = yes\nxoda_auth_parameter = sso-param\n"
      "accept_sso = XODA-MODULE kiosk\n"
      "[SSO: kiosk]\ntype = IP_address\ntrust_list = 127.0.0.5\ndefault_user = cn=kiosk,o=x\n");
  struct Case {
    const char* client;
    int rc;
    const char* user;
    const char* registry;
    int32_t source;
    const char* message;
  };
  const Case cases[] = {
      // A plain name is the user's name, taken as the module says (no user map).
      {"127.0.0.2", 0, "carol", "", 2, "Detected authenticated user 'carol' using SSO entry"},
      // A name with "=" is the registry identity itself.
      {"127.0.0.4", 0, "", "cn=dave,o=corp", 2,
       "Detected authenticated LDAP user 'cn=dave,o=corp' using SSO entry 'XODA-MODULE'"},
      // A success that names nobody is no identity: the walk goes on.
      {"127.0.0.5", 0, "", "cn=kiosk,o=x", 0, "No single sign-on user was found by XODA module"},
      {"127.0.0.9", 260, "", "", 0, "No single sign-on user was found by XODA module (status = 0x"},
  };
  for (const Case& c : cases) {
    NewRequest(c.client);
    char user[256] = "junk", dn[256] = "junk";
    int32_t loginKind = 0, source = 0;
    int rc = AcceptSso(&th, "/app/page", user, sizeof user, dn, sizeof dn, th.registryUser,
                       sizeof th.registryUser, &loginKind, &source);
    EXPECT_EQ(rc, c.rc) << c.client << "\n" << Log();
    EXPECT_STREQ(user, c.user) << c.client;
    EXPECT_STREQ(dn, "") << c.client;
    EXPECT_STREQ(th.registryUser, c.registry) << c.client;
    EXPECT_EQ(source, c.source) << c.client;
    EXPECT_NE(Log().find("Checking XODA module for single sign-on user"), std::string::npos);
    EXPECT_NE(Log().find(c.message), std::string::npos) << c.client << "\n" << Log();
    if (c.rc == 0) {
      EXPECT_EQ(loginKind, LoginSingleSignOn) << c.client;
    }
  }
  ShutdownXodaModule(&th, ("-cfg " + users).c_str());
}

TEST_F(SsoHeadersTest, TrustCredentialsOfTheFrontServerAreNotForwarded) {
  const std::string good = "Basic ZnJvbnQ6cHc=";  // front:pw
  const std::string bad = "Basic ZnJvbnQ6cHg=";   // front:px
  struct Case {
    const char* basis;
    const char* header;
    std::string value;
    int rc;
    const char* forwarded;  // what the back end gets under that header afterwards
  };
  const Case cases[] = {
      {"basic_auth", "Authorization", good, 0, ""},
      {"proxy_auth", "Proxy-Authorization", good, 0, ""},
      // Without trust it is no front server's secret, and is left as it came.
      {"basic_auth", "Authorization", bad, 260, "Basic ZnJvbnQ6cHg="},
      // Trust by address leaves the header alone.
      {"IP_address", "Authorization", good, 0, "Basic ZnJvbnQ6cHc="},
  };
  for (const Case& c : cases) {
    LoadOsdef(std::string("[Global]\naccept_sso = front\n") +
              "[SSO: front]\ntype = header\nname = X-User\nformat = <userid>\n"
              "trust_basis = " + c.basis + "\ntrust_list = front:pw 127.0.0.1\n");
    NewRequest("127.0.0.1");
    req->setVariable(std::string("HTTP_") + c.header, c.value);
    req->setVariable("HTTP_X-User", "alice");
    char user[256], dn[256];
    int32_t loginKind = 0, source = 0;
    EXPECT_EQ(AcceptSso(&th, "/app/page", user, sizeof user, dn, sizeof dn, th.registryUser,
                        sizeof th.registryUser, &loginKind, &source),
              c.rc)
        << c.basis << "\n" << Log();
    EXPECT_EQ(Forwarded(c.header), c.forwarded) << c.basis;
  }
}

TEST_F(SsoHeadersTest, IdentityHeadersOfTheClientAreRemovedBeforeAnyAreSet) {
  // The auth_header entry "sub" is submitted only where the Global submit_sso names it.
  auto osdef = [](const char* submit) {
    return std::string("[Global]\nsubmit_sso = ") + submit + "\n" +
           "[SSO: acc]\ntype = header\nname = X-Front\nformat = <userid>\n"
           "[SSO: sub]\ntype = auth_header\n"
           "[SSO: other]\ntype = header\nname = X-Backend\nformat = <userid>\n"
           "[SSO: basic2]\ntype = auth_header\nname = X-Basic\n"
           "[SSO: ck]\ntype = cookie\nname = FrontId\nformat = <userid>\n";
  };
  std::string base = "Identity_Headers \"Dept\"\nIdentity_Headers \"X-Role bad:name\"\n";
  FILE* f = fmemopen(base.data(), base.size(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(GlobalWardexCfg().readConfigStream(nullptr, f, "base.conf"), 0);
  std::fclose(f);

  struct Case {
    const char* submit;
    bool authorizationRemoved;  // the auth_header entry is submitted for this URL
  };
  const Case cases[] = {{"sub", true}, {"other", false}};
  for (const Case& c : cases) {
    LoadOsdef(osdef(c.submit));
    NewRequest("127.0.0.1");
    for (const char* h : {"Dept", "x-role", "X-Front", "X-Backend", "X-Basic", "X-Kept",
                          "Authorization", "Cookie"})
      req->setVariable(std::string("HTTP_") + h, std::string("client ") + h);
    int removed = StripIdentityHeaders(&th, "/app/page");
    EXPECT_EQ(removed, c.authorizationRemoved ? 6 : 5) << c.submit << "\n" << Log();
    for (const char* h : {"Dept", "X-Role", "X-Front", "X-Backend", "X-Basic"})
      EXPECT_EQ(Forwarded(h), "") << c.submit << " " << h;
    EXPECT_EQ(Forwarded("X-Kept"), "client X-Kept");
    EXPECT_EQ(Forwarded("Cookie"), "client Cookie");
    EXPECT_EQ(Forwarded("Authorization"), c.authorizationRemoved ? "" : "client Authorization");
    EXPECT_NE(Log().find("Removed the client's Dept header"), std::string::npos) << Log();
  }

  // What the plug-in sets afterwards is what the back end gets, once.
  NewRequest("127.0.0.1");
  req->setVariable("HTTP_X-Backend", "forged");
  StripIdentityHeaders(&th, "/app/page");
  EXPECT_EQ(SubmitSso(&th, "/app/page", "alice", "", "", "", 0), 0) << Log();
  EXPECT_EQ(req->values("PROXY_X-Backend"), std::vector<std::string>{"alice"});
  // A header the client did not send is not touched.
  EXPECT_FALSE(req->has("PROXY_Dept"));
}

}  // namespace
