// Single sign-on and identity headers under the real proxy host with the real plug-in and
// policy store: a front server trusted by its address or by its own credentials hands in an
// identity, the back end (a python3 echo on loopback) receives what the plug-in submits, and
// no identity header the client forged reaches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/policy/policy_testkit.h"
#include "testkit/EchoBackend.h"
#include "testkit/TidewendTestSupport.h"
#include "qev_auth/plugin/vexa/tests/vexa_fixture.h"
#include "roded/roded_token.h"

namespace {

using namespace echobackend;
using namespace tidewendtest;

const char kPolicy[] = R"(
user alice pw1-Alice
user bob pw2-Bob
user front front-pw
user carol pw3-Carol
attr carol tagvalue_Dept Sales
objectspace /JXproxy
acl root any-other=Trx unauthenticated=T
attach /JXproxy root
acl open any-other=Tr unauthenticated=Tr
attach /JXproxy/h/pub open
)";

// The ZQ-ID key, as the key file holds it (base64 of the bytes 0 to 23).
const char kKeyFile[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";

// The value of a cookie in a Cookie header text.
std::string CookieIn(const std::string& header, const std::string& name) {
  std::string text = "; " + header;
  size_t at = text.find("; " + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return text.substr(at, text.find(';', at) - at);
}

class SsoInTidewend : public ::testing::Test {
 protected:
  // Each test runs in a process of its own, so each starts its own servers; a set-up that
  // fails is a failure of the test, never a skip.
  void SetUp() override {
    policy_ = new policy_testkit::TempPolicy(kPolicy);
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    backend_ = new echobackend::EchoBackend();
    ASSERT_GT(backend_->port, 0);
    const std::string& d = policy_->dir();
    const std::string route = "http://127.0.0.1:" + std::to_string(backend_->port);
    WriteFile(d + "/usermap.conf", "");
    WriteFile(d + "/roded.keys", kKeyFile);
    WriteFile(d + "/vexa.keys", kFixedKeyFile);
    // The external module knows the requests of 127.0.0.4 as carol's.
    WriteFile(d + "/xoda.users", "sso carol 127.0.0.4\n");
    WriteFile(d + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nlogin_method = basic\n"
              "reverse_dns_lookup = no\nxoda_loaded = yes\n"
              "xoda_init_parameter = \"-cfg " + d + "/xoda.users\"\n"
              "[Local]\ndomains = proxy.local\n"
              "[Remote: /JXproxy/h]\ndomains = *\n"
              // A front server at 127.0.0.2 names the user; the back end gets it three ways.
              "[Junction: /JXproxy/h:/app = " + route + "/base]\n"
              "accept_sso = front\nsubmit_sso = tohdr toauth PALISAR-COOKIE\n"
              // A front server that proves itself with its own Basic credentials.
              "[Junction: /JXproxy/h:/fb = " + route + "/fb]\n"
              "accept_sso = frontbasic\nsubmit_sso = tohdr\n"
              "[Junction: /JXproxy/h:/pub = " + route + "/pub]\n"
              // The token cookie the proxy hands out names its user on a later request.
              "[Junction: /JXproxy/h:/tok = " + route + "/tok]\n"
              "accept_sso = PALISAR-COOKIE\nsubmit_sso = tohdr\n"
              // The same for the other token cookie: handed out on one junction, read on another.
              "[Junction: /JXproxy/h:/vx = " + route + "/vx]\n"
              "accept_sso = front\nsubmit_sso = VEXA-COOKIE\n"
              "[Junction: /JXproxy/h:/vxin = " + route + "/vxin]\n"
              "accept_sso = VEXA-COOKIE\nsubmit_sso = tohdr\n"
              // The module's identity: its credentials' "tagvalue_" attributes go along.
              "[Junction: /JXproxy/h:/xo = " + route + "/xo]\n"
              "accept_sso = XODA-MODULE\nsubmit_sso = tohdr\n"
              "[SSO: front]\ntype = header\nname = X-Front-User\n"
              "format = \"uid=<userid>;realm=corp\"\ntrust_basis = IP_address\n"
              "trust_list = 127.0.0.2\n"
              "[SSO: frontbasic]\ntype = header\nname = X-Front-Basic\nformat = <userid>\n"
              "trust_basis = basic_auth\ntrust_list = front:front-pw\n"
              "[SSO: tohdr]\ntype = header\nname = X-Backend-User\nformat = <userid>\n"
              "[SSO: toauth]\ntype = auth_header\n"
              "[SSO: tocookie]\ntype = cookie\nname = AppUser\nformat = <userid>\n");
    WriteFile(d + "/kestraneqevas.conf",
              "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
              "Tessaly_SSL_File " + policy_->cfgFile() + "\nObjectSpace_File " + d +
              "/osdef.conf\nUserMap_File " + d + "/usermap.conf\n"
              "Palisar_Cookie_Enabled yes\nPalisar_Cookie_Keyfile " + d + "/roded.keys\n"
              "Palisar_Cookie_Keylabel sso-key\nPalisar_Cookie_TTL 30\n"
              "VEXA_Cookie_Enabled yes\nVEXA_Cookie_Keyfile " + d + "/vexa.keys\n"
              "VEXA_Cookie_Keyfile_Password " + kFixedPassword + "\nVEXA_Cookie_TTL 30\n"
              "Identity_Headers \"Dept X-Role\"\n");
    const std::string lib = QEVAUTH_LIB;
    WriteFile(d + "/kestraneproxy.conf",
              "Port 0\nMaxActiveThreads 4\n" +
              PluginStepLines(lib, d) +
              "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\n"
              "Protect * WARDEX\n");
    server_ = new Server();
    ASSERT_TRUE(server_->Start(d + "/kestraneproxy.conf")) << "exit " << server_->exitCode;
  }
  void TearDown() override {
    delete server_;
    delete backend_;
    delete policy_;
    server_ = nullptr;
    backend_ = nullptr;
    policy_ = nullptr;
  }
  // A request from the given loopback address.
  Reply From(const std::string& address, const std::string& path,
                    std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--interface", address});
    return Curl(server_->url + path, extra);
  }
  policy_testkit::TempPolicy* policy_ = nullptr;
  echobackend::EchoBackend* backend_ = nullptr;
  Server* server_ = nullptr;
};

TEST_F(SsoInTidewend, TrustedFrontServerIdentityIsSubmittedToTheBackEnd) {
  Reply r = From("127.0.0.2", "/app/page?x=1",
                 {"-H", "X-Front-User: uid=alice;realm=corp", "-H", "X-Backend-User: mallory",
                  "-H", "Cookie: ZQ-ID=forged; keep=1"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_NE(r.body.find("line GET /base/page?x=1 HTTP/1.1\n"), std::string::npos) << r.body;
  // The submitted header replaces the client's, once.
  EXPECT_EQ(Count(r.body, "header X-Backend-User:"), 1u) << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Backend-User"), "alice") << r.body;
  EXPECT_EQ(r.body.find("mallory"), std::string::npos) << r.body;
  // The front server's identity header is its word to this proxy, not to the back end.
  EXPECT_EQ(Echoed(r.body, "X-Front-User"), "") << r.body;
  // auth_header without a format: the user's name and (for a single sign-on) no password.
  EXPECT_EQ(Echoed(r.body, "Authorization"), "Basic YWxpY2U6") << r.body;  // "alice:"

  // A fresh ZQ-ID token in place of the client's, beside its other cookies, naming alice;
  // the browser gets it too.
  std::string cookies = Echoed(r.body, "Cookie");
  EXPECT_EQ(CookieIn(cookies, "keep"), "1") << cookies;
  std::string token = CookieIn(cookies, "ZQ-ID");
  ASSERT_NE(token, "") << r.body;
  EXPECT_NE(token, "forged");
  EXPECT_EQ(Count(cookies, "ZQ-ID="), 1u) << cookies;
  EXPECT_NE(r.head.find("Set-Cookie: ZQ-ID=" + token), std::string::npos) << r.head;
  unsigned char key[24];
  for (int i = 0; i < 24; ++i) key[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(roded_keytab_add_buffer("check-key", key, 24), RODED_OK);
  void* decoded = nullptr;
  ASSERT_EQ(roded_token_decode(RODED_TYPE_AUTHTOK, "check-key", RODED_FLAG_ENCRYPT, token.c_str(),
                               static_cast<int>(token.size()), &decoded),
            RODED_OK);
  roded_authtok* record = static_cast<roded_authtok*>(decoded);
  EXPECT_STREQ(record->user, "alice");
  roded_authtok_free(&record);
}

TEST_F(SsoInTidewend, TokenCookieHandedOutNamesItsUserOnTheNextRequest) {
  Reply first = From("127.0.0.2", "/app/page", {"-H", "X-Front-User: uid=alice;realm=corp"});
  ASSERT_EQ(first.status, 200) << first.head << first.body;
  const size_t at = first.head.find("Set-Cookie: ZQ-ID=");
  ASSERT_NE(at, std::string::npos) << first.head;
  const size_t from = at + std::strlen("Set-Cookie: ZQ-ID=");
  const std::string token = first.head.substr(from, first.head.find_first_of(";\r\n", from) - from);

  Reply r = From("127.0.0.1", "/tok/page", {"-H", "Cookie: ZQ-ID=" + token});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_NE(r.body.find("line GET /tok/page HTTP/1.1\n"), std::string::npos) << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Backend-User"), "alice") << r.body;

  // A token cut short is no identity.
  Reply cut = From("127.0.0.1", "/tok/page", {"-H", "Cookie: ZQ-ID=" + token.substr(0, 16)});
  EXPECT_EQ(cut.status, 401) << cut.head << cut.body;
  EXPECT_EQ(cut.body.find("line GET"), std::string::npos) << cut.body;
}

TEST_F(SsoInTidewend, VexaTokenCookieHandedOutNamesItsUserOnTheNextRequest) {
  Reply first = From("127.0.0.2", "/vx/page", {"-H", "X-Front-User: uid=alice;realm=corp"});
  ASSERT_EQ(first.status, 200) << first.head << first.body;
  // The back end gets the token with the request; the browser gets it and its timer.
  const std::string sent = CookieIn(Echoed(first.body, "Cookie"), "VexaToken");
  ASSERT_FALSE(sent.empty()) << first.body;
  std::string cookies;
  for (const char* name : {"VexaToken", "Wardex-CredTimer1"}) {
    const std::string key = std::string("Set-Cookie: ") + name + "=";
    const size_t at = first.head.find(key);
    ASSERT_NE(at, std::string::npos) << name << "\n" << first.head;
    const size_t from = at + key.size();
    cookies += (cookies.empty() ? "" : "; ") + std::string(name) + "=" +
               first.head.substr(from, first.head.find_first_of(";\r\n", from) - from);
  }
  EXPECT_NE(cookies.find("VexaToken=" + sent), std::string::npos) << cookies;

  Reply r = From("127.0.0.1", "/vxin/page", {"-H", "Cookie: " + cookies});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_NE(r.body.find("line GET /vxin/page HTTP/1.1\n"), std::string::npos) << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Backend-User"), "alice") << r.body;

  // A token cut short is no identity (the timer only decides when a new one is made).
  Reply cut = From("127.0.0.1", "/vxin/page",
                   {"-H", "Cookie: VexaToken=" + sent.substr(0, 24) + cookies.substr(cookies.find(';'))});
  EXPECT_EQ(cut.status, 401) << cut.head << cut.body;
  EXPECT_EQ(cut.body.find("line GET"), std::string::npos) << cut.body;
}

TEST_F(SsoInTidewend, UntrustedSenderAndPartialMatchesYieldNoUser) {
  struct Case {
    const char* address;
    const char* value;
  } cases[] = {
      {"127.0.0.3", "uid=alice;realm=corp"},     // not in the trust list
      {"127.0.0.2", "uid=alice;realm=other"},    // the literal after the user differs
      {"127.0.0.2", "uid=alice"},                // the value stops short of the template
      {"127.0.0.2", "uid=alice;realm=corp;x"},   // more than the template
      {"127.0.0.2", "uid=alice bob;realm=corp"},
  };
  for (const Case& c : cases) {
    Reply r = From(c.address, "/app/page",
                   {"-H", std::string("X-Front-User: ") + c.value});
    EXPECT_EQ(r.status, 401) << c.address << " " << c.value << "\n" << r.head << r.body;
    EXPECT_EQ(r.body.find("line GET"), std::string::npos) << c.value << "\n" << r.body;
  }
}

TEST_F(SsoInTidewend, TrustPasswordOfTheFrontServerStaysHere) {
  Reply r = From("127.0.0.1", "/fb/x", {"-u", "front:front-pw", "-H", "X-Front-Basic: alice"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Backend-User"), "alice") << r.body;
  EXPECT_EQ(Echoed(r.body, "Authorization"), "") << r.body;
  EXPECT_EQ(r.body.find("ZnJvbnQ6ZnJvbnQtcHc"), std::string::npos) << r.body;  // front:front-pw

  // A wrong trust password is no trust; the same header is then an ordinary failed login.
  r = From("127.0.0.1", "/fb/x", {"-u", "front:wrong", "-H", "X-Front-Basic: alice"});
  EXPECT_EQ(r.status, 401) << r.head << r.body;
  EXPECT_EQ(r.body.find("line GET"), std::string::npos) << r.body;
}

TEST_F(SsoInTidewend, ForgedIdentityHeadersNeverReachTheBackEnd) {
  const std::vector<std::string> forged = {
      "-H", "Dept: Forged",          // configured identity header
      "-H", "x-role: admin",         // in another case
      "-H", "X-Front-User: uid=alice;realm=corp",
      "-H", "X-Front-Basic: alice",
      "-H", "X-Backend-User: alice",  // submitted elsewhere, not here
      "-H", "X-Other: kept",
      "-H", "Cookie: AppUser=alice; keep=1; AppUser=bob",  // a cookie an entry sets
  };
  struct Case {
    const char* name;
    std::vector<std::string> login;
  } cases[] = {
      {"unauthenticated", {}},
      {"basic login", {"-u", "bob:pw2-Bob"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.login;
    args.insert(args.end(), forged.begin(), forged.end());
    Reply r = From("127.0.0.2", "/pub/doc", args);
    ASSERT_EQ(r.status, 200) << c.name << "\n" << r.head << r.body;
    EXPECT_NE(r.body.find("line GET /pub/doc HTTP/1.1\n"), std::string::npos) << r.body;
    EXPECT_EQ(Echoed(r.body, "X-Other"), "kept") << c.name << "\n" << r.body;
    EXPECT_EQ(Echoed(r.body, "Cookie"), "keep=1") << c.name << "\n" << r.body;
    for (const char* name : {"Dept", "X-Role", "x-role", "X-Front-User", "X-Front-Basic",
                             "X-Backend-User"}) {
      EXPECT_EQ(Echoed(r.body, name), "") << c.name << ": " << name << "\n" << r.body;
    }
    EXPECT_EQ(r.body.find("Forged"), std::string::npos) << c.name;
    EXPECT_EQ(r.body.find("admin"), std::string::npos) << c.name;
  }
}

TEST_F(SsoInTidewend, CredentialHeadersOfTheModuleIdentityReplaceTheClients) {
  Reply r = From("127.0.0.4", "/xo/a/../b/c?q=%41&r=a%26b",
                 {"--path-as-is", "-H", "Dept: Forged", "-H", "X-Role: admin"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  // The path the decision saw, still encoded, under the junction's route.
  EXPECT_NE(r.body.find("line GET /xo/b/c?q=%41&r=a%26b HTTP/1.1\n"), std::string::npos)
      << r.body;
  EXPECT_EQ(Count(r.body, "header Dept:"), 1u) << r.body;
  EXPECT_EQ(Echoed(r.body, "Dept"), "Sales") << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Role"), "") << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Backend-User"), "carol") << r.body;
  EXPECT_EQ(r.body.find("Forged"), std::string::npos) << r.body;

  // Another address the module does not know: no identity, no way in.
  r = From("127.0.0.3", "/xo/b/c", {"-H", "Dept: Forged"});
  EXPECT_EQ(r.status, 401) << r.head << r.body;
  EXPECT_EQ(r.body.find("line GET"), std::string::npos) << r.body;
}

}  // namespace
