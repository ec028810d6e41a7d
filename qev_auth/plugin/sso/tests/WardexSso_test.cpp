/*
 * Checks single sign-on in both directions: parsing a front server's header or cookie value into
 * an identity, and building the values handed on to the back end. The first tests call the
 * template parser and builder directly; the SsoTest fixture drives whole walks over the configured
 * entry lists against a fake host. A fixture test loads the configuration, sets request variables,
 * calls AcceptSso, SubmitSso or a helper, then reads return code, buffers, variables and trace
 * log. The configuration and user map are global to the process, while the thread handle and fake
 * request are renewed by NewRequest, so variables must be set after that call.
 */
#include "qev_auth/plugin/sso/WardexSso.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/UserMap.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

// Holds copies of what one ParseSsoValue call left behind. In the table below kind is 0 for no
// match, 1 when only a user name was captured and 4 when a DN was captured, even if a user name
// came with it.
struct Parsed {
  int kind;
  std::string user, dn;
};

// Both buffers are turned into strings whatever the result, so this relies on ParseSsoValue
// leaving them terminated on a failed match too; the rows of kind 0 expect them empty.
Parsed Parse(const char* value, const char* format) {
  char user[256], dn[256];
  int kind = ParseSsoValue(value, format, user, sizeof user, dn, sizeof dn);
  return {kind, user, dn};
}

// The template has to account for the whole value, from the first character to the last. A blank
// in the template matches a run of blanks, so "uid=alice,   x" fits "uid=<userid>, <opaque>", but
// a tab in the template does not match a blank. The opaque capture must be one word as well, which
// is why "x y" is refused.
TEST(ParseSsoValue, WholeTemplateMatchTable) {
  struct Case {
    const char* format;
    const char* value;
    int kind;
    const char* user;
    const char* dn;
  };
  const Case cases[] = {
      {"uid=<userid>, <opaque>", "uid=alice, x", 1, "alice", ""},
      {"uid=<userid>, <opaque>", "uid=alice,   x", 1, "alice", ""},
      {"uid=<userid>, <opaque>", "uid=alice, x y", 0, "", ""},
      {"uid=<userid>, <opaque>", "id=alice, x", 0, "", ""},     // leading literal missing
      {"uid=<userid>", "uid=alice extra", 0, "", ""},           // a user name is one word
      {"<userid>:realm1", "alice:realm1", 1, "alice", ""},
      {"<userid>:realm1", "alice:realm2", 0, "", ""},           // trailing literal compared
      {"<userid>:realm1", "alice:realm1x", 0, "", ""},          // value not used up
      {"<userdn>", "cn=user one,o=x", 4, "", "cn=user one,o=x"},  // a DN is not cut at a blank
      {"<userid> <userdn>", "bob cn=bob,o=x", 4, "bob", "cn=bob,o=x"},
      {"", "alice", 0, "", ""},                                 // no capture, no identity
      {"plain", "plain", 0, "", ""},
      {"%s=<userid>", "%s=carol", 1, "carol", ""},              // '%' is literal text
      {"%s=<userid>", "x=carol", 0, "", ""},
      {"<userid>%W", "dave%W", 1, "dave", ""},
      {"<userid>%x", "dave%x", 1, "dave", ""},
      {"u\t<userid>", "u\terin", 1, "erin", ""},                // a tab is a literal
      {"u\t<userid>", "u erin", 0, "", ""},
      {"<userid>,<zq_cred>", "frank,", 0, "", ""},              // every capture needs text
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.value, c.format);
    EXPECT_EQ(p.kind, c.kind) << c.format << " / " << c.value;
    EXPECT_EQ(p.user, c.user) << c.format << " / " << c.value;
    EXPECT_EQ(p.dn, c.dn) << c.format << " / " << c.value;
  }
}

// A shortened name could be somebody else's name, so an oversized capture has to count as no
// match. The buffer in Parse holds 256 bytes: 255 letters and the terminator just fit, 300 letters
// do not.
TEST(ParseSsoValue, CaptureTooLongForTheBufferIsRefusedNotCut) {
  std::string value = "u=" + std::string(300, 'a');
  EXPECT_EQ(Parse(value.c_str(), "u=<userid>").kind, 0);
  value = "u=" + std::string(255, 'a');
  EXPECT_EQ(Parse(value.c_str(), "u=<userid>").user, std::string(255, 'a'));
}

// Placeholders are replaced in a single pass over the template. A null or empty value becomes
// "(unavailable)", and a placeholder inside a substituted value stays as text: user "x<zq_cred>"
// comes out unchanged and "SECRET" is not inserted.
TEST(BuildSsoValue, OnePassWithUnavailableForEmptyValues) {
  struct Case {
    const char* format;
    const char* user;
    const char* registry;
    const char* cred;
    const char* expected;
  };
  const Case cases[] = {
      {"uid=<userid>;dn=<userdn>", "alice", "", "", "uid=alice;dn=(unavailable)"},
      {"<zq_cred>|<opaque>", "a", "b", "CRED", "CRED|(unavailable)"},
      {"<userid>", "x<zq_cred>", "", "SECRET", "x<zq_cred>"},   // values are never rescanned
      {"<userdn>", nullptr, "cn=a", nullptr, "cn=a"},
      {"no placeholders", "a", "b", "c", "no placeholders"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(BuildSsoValue(c.format, out, sizeof out, c.user, c.registry, c.cred), 0);
    EXPECT_STREQ(out, c.expected) << c.format;
  }
  // One value is limited to 4095 characters even where the output has room for more: 5000 letters
  // go in, and the 8192-byte buffer receives 4095.
  std::string big(5000, 'u');
  char out[8192];
  BuildSsoValue("<userid>", out, sizeof out, big.c_str(), "", "");
  EXPECT_EQ(std::strlen(out), 4095u);
  // Unlike the parser, the builder cuts its output to fit and still terminates it: four bytes hold
  // "ali" and the terminator.
  char small[4];
  BuildSsoValue("<userid>", small, sizeof small, "alice", "", "");
  EXPECT_STREQ(small, "ali");
}

class SsoTest : public ::testing::Test {
 protected:
  // The settings outlive a test and some tests change them, so each one is put back here. With the
  // cookie modules off, a list that names one of them ends in a configuration error unless the
  // test enables it first.
  void SetUp() override {
    WardexCfg& cfg = GlobalWardexCfg();
    SetText(&cfg.VEXA_Cookie_Enabled, "no");
    SetText(&cfg.Palisar_Cookie_Enabled, "no");
    SetText(&cfg.QEV_Support, "no");
    SetText(&cfg.Tessaly_User_Registry, "LDAP");
    LoadUserMap("");
    NewRequest();
  }
  void TearDown() override {
    std::free(th.forwardedCookies);
    th.forwardedCookies = nullptr;
  }
  // The field owns heap text: the old value is freed and replaced by a strdup copy, so a field
  // must hold null or malloc memory, never a string literal.
  static void SetText(char** field, const char* value) {
    std::free(*field);
    *field = strdup(value);
  }
  // The stream reads straight from the string's own storage, which is why it is opened for reading
  // only and closed before returning. A failed ASSERT leaves only this helper, and the calling
  // test runs on.
  void LoadOsdef(const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(GlobalOSConfig().readConfigStream(nullptr, f, "osdef.conf"), 0) << text;
    std::fclose(f);
  }
  void LoadUserMap(const std::string& text) {
    // POSIX lets fmemopen fail for a size of zero, so an empty map is loaded through readFile
    // instead.
    if (text.empty()) {
      ASSERT_EQ(GlobalUserMap().readFile(nullptr, ""), 0);
      return;
    }
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(GlobalUserMap().readStream(nullptr, f, "usermap"), 0);
    std::fclose(f);
  }
  void NewRequest() {
    std::free(th.forwardedCookies);
    th.clear();
    req = host.newRequest();
    th.hostHandle = req->handle();
    std::strcpy(th.requestUrl, "/app/page");
    std::strcpy(th.requestHostAsGiven, "www.example.com");
    req->setVariable("CLIENT_ADDR", "127.0.0.2");
  }
  // Covers the current request only, since NewRequest points req at a new one; a check that a
  // message is absent therefore says nothing about earlier requests.
  std::string Log() const {
    std::string all;
    for (const auto& line : req->traceLog()) all += line + "\n";
    return all;
  }
  struct Accepted {
    int rc;
    std::string user, dn, registry;
    int32_t loginKind, source;
  };
  // The buffers start as "junk" so that a failing AcceptSso is seen to empty them and not merely
  // to leave them alone. The registry user is written into the handle itself, so a test can plant
  // an old value there first.
  Accepted Accept() {
    char user[256] = "junk", dn[256] = "junk";
    int32_t loginKind = 0, source = 0;
    int rc = AcceptSso(&th, "/app/page", user, sizeof user, dn, sizeof dn, th.registryUser,
                       sizeof th.registryUser, &loginKind, &source);
    return {rc, user, dn, th.registryUser, loginKind, source};
  }
  // The value the back end would get, or null when the variable was not set.
  const char* Var(const char* name) {
    if (!req->has(name)) return nullptr;
    held = req->value(name);
    return held.c_str();
  }
  // Backs the pointer Var returns. The next Var call that finds its variable overwrites it, so a
  // result must be compared or copied before then.
  std::string held;

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

// Entries shared by the tests, which choose among them by name. 'nohdrname' and 'badtype' are
// incomplete or wrong, yet the file still loads with return code 0: the error appears only when a
// walk reaches such an entry. 'hdr' gives no trust_basis and is checked by address, with both a
// single address and an address/mask pair in its list.
const char kEntries[] =
    "[SSO: hdr]\ntype = header\nname = X-User\nformat = \"uid=<userid>\"\n"
    "trust_list = 127.0.0.2 10.0.0.0/255.0.0.0\nsso_realm = front\n"
    "[SSO: dnhdr]\ntype = header\nname = X-Dn\nformat = <userdn>\ntrust_list = 10.9.9.9\n"
    "[SSO: ck]\ntype = cookie\nname = FrontId\nformat = \"id:<userid>\"\n"
    "trust_basis = basic_auth\ntrust_list = front:s3cret other:pw\n"
    "[SSO: cert]\ntype = header\nname = X-User\nformat = \"uid=<userid>\"\n"
    "trust_basis = certificate\ntrust_list = \"cn=Front Server,o=x\"\n"
    "[SSO: ip]\ntype = IP_address\ntrust_list = 127.0.0.2\ndefault_user = cn=kiosk,o=x\n"
    "[SSO: nohdrname]\ntype = header\n"
    "[SSO: badtype]\ntype = smoke\nname = x\n"
    "[SSO: auth]\ntype = auth_header\n"
    "[SSO: submithdr]\ntype = header\nname = X-Who\nformat = \"u=<userid>;dn=<userdn>\"\n"
    "[SSO: submitck]\ntype = cookie\nname = Who\nformat = <userid>\n"
    "[SSO: credck]\ntype = cookie\nname = Cred\nformat = <zq_cred>\n"
    "[SSO: fixed]\ntype = auth_header\nname = X-Basic\nformat = svc:pa:ss\n";

// An empty list leaves its line out altogether, so the accept or submit setting is absent, not
// present with no value.
std::string Osdef(const std::string& accept, const std::string& submit = "") {
  std::string text = "[Global]\nrealm = corp\n";
  if (!accept.empty()) text += "accept_sso = " + accept + "\n";
  if (!submit.empty()) text += "submit_sso = " + submit + "\n";
  return text + kEntries;
}

TEST_F(SsoTest, AcceptWalkTable) {
  struct Case {
    const char* name;
    std::string accept;
    const char* header;  // X-User
    int rc;
    const char* user;
    const char* registry;
    const char* message;
  };
  const Case cases[] = {
      {"EmptyList", "", "uid=alice", 260, "", "", nullptr},
      {"HeaderTrustedByAddress", "hdr", "uid=alice", 0, "alice", "",
       "Trust verification succeeded for SSO entry 'hdr' using IP_address from '127.0.0.2'"},
      {"NameInAnotherCase", "HDR", "uid=alice", 0, "alice", "", "Detected authenticated user"},
      {"PartialMatchYieldsNobody", "hdr", "uid=alice extra", 260, "", "",
       "No matching SSO entry was found"},
      {"MissingSection", "nosuch hdr", "uid=alice", 261, "", "",
       "Could not find SSO definition for 'nosuch'"},
      {"HeaderWithoutName", "nohdrname", "uid=alice", 262, "", "", "definition 'nohdrname'"},
      {"BadType", "badtype", "uid=alice", 262, "", "", "definition 'badtype'"},
      {"AuthHeaderCannotBeAccepted", "auth", "uid=alice", 263, "", "",
       "SSO entry 'auth' of type 'auth_header' cannot be accepted"},
      {"Internal", "INTERNAL-QEV hdr", "uid=alice", 263, "", "", "Internal SSO entry"},
      {"VexaDisabledStopsTheWalk", "VEXA-COOKIE hdr", "uid=alice", 263, "", "",
       "VEXA cookie module is disabled"},
      {"PalisarDisabled", "palisar-cookie hdr", "uid=alice", 263, "", "",
       "Palisar cookie module is disabled"},
      {"XodaNotLoaded", "XODA-MODULE", "uid=alice", 263, "", "",
       "XODA module has not been loaded"},
      {"UntrustedThenAddressEntry", "dnhdr ip", "uid=alice", 0, "", "cn=kiosk,o=x",
       "Detected authenticated LDAP user 'cn=kiosk,o=x' using SSO entry 'ip'"},
      {"CertificateBasisWithoutCertificate", "cert", "uid=alice", 260, "", "",
       "because trust verification failed"},
  };
  for (const Case& c : cases) {
    LoadOsdef(Osdef(c.accept));
    NewRequest();
    req->setVariable("HTTP_X-User", c.header);
    req->setVariable("HTTP_X-Dn", "cn=alice,o=x");
    Accepted a = Accept();
    EXPECT_EQ(a.rc, c.rc) << c.name << "\n" << Log();
    EXPECT_EQ(a.user, c.user) << c.name;
    EXPECT_EQ(a.dn, "") << c.name;
    EXPECT_EQ(a.registry, c.registry) << c.name;
    // A row without a message expects a completely empty log, so an empty list must not even
    // report that nothing matched.
    if (c.message != nullptr) {
      EXPECT_NE(Log().find(c.message), std::string::npos) << c.name << "\n" << Log();
    } else {
      EXPECT_EQ(Log(), "") << c.name;
    }
    if (c.rc == 0) {
      EXPECT_EQ(a.loginKind, LoginSingleSignOn) << c.name;
    }
  }
}

TEST_F(SsoTest, FailedTrustOnTheLastEntryLeavesEveryBufferEmpty) {
  LoadOsdef(Osdef("hdr dnhdr"));
  req->setVariable("CLIENT_ADDR", "127.0.0.3");
  req->setVariable("HTTP_X-User", "uid=alice");
  req->setVariable("HTTP_X-Dn", "cn=alice,o=x");
  std::strcpy(th.registryUser, "stale");
  Accepted a = Accept();
  EXPECT_EQ(a.rc, 260);
  EXPECT_EQ(a.user, "");
  EXPECT_EQ(a.dn, "");
  EXPECT_EQ(a.registry, "");
}

// The name and password must equal one whole pair of the trust list, case included. Passing
// "other:s3cret" would mean a name from one pair was accepted with the password of another.
TEST_F(SsoTest, BasicAuthTrustTable) {
  struct Case {
    const char* credentials;  // user:password sent by the front server
    const char* variable;
    bool trusted;
  };
  const Case cases[] = {
      {"front:s3cret", "HTTP_Authorization", true},
      {"other:pw", "HTTP_Authorization", true},
      {"front:s3cre", "HTTP_Authorization", false},
      {"front:s3cretx", "HTTP_Authorization", false},
      {"Front:s3cret", "HTTP_Authorization", false},
      {"other:s3cret", "HTTP_Authorization", false},
      {"front:s3cret", "HTTP_Proxy-Authorization", false},  // basic_auth reads Authorization
  };
  LoadOsdef(Osdef("ck"));
  for (const Case& c : cases) {
    NewRequest();
    char* b64 = Base64Encode(reinterpret_cast<const unsigned char*>(c.credentials),
                             std::strlen(c.credentials));
    req->setVariable(c.variable, std::string("Basic ") + b64);
    std::free(b64);
    req->setVariable("HTTP_Cookie", "FrontId=id:alice");
    Accepted a = Accept();
    EXPECT_EQ(a.rc, c.trusted ? 0 : 260) << c.credentials << " " << c.variable;
    EXPECT_EQ(a.user, c.trusted ? "alice" : "") << c.credentials;
    // The trust password never reaches the log.
    EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
  }
}

// The certificate DN is compared to its end: "o=xx" is refused although it begins with the trusted
// "o=x". The second half calls VerifySsoTrust directly, where 0 means trusted and 266 not trusted.
TEST_F(SsoTest, CertificateTrustAndProxyBasis) {
  LoadOsdef(Osdef("cert"));
  std::strcpy(th.clientCertDn, "cn=Front Server,o=x");
  req->setVariable("HTTP_X-User", "uid=alice");
  EXPECT_EQ(Accept().rc, 0) << Log();
  NewRequest();
  std::strcpy(th.clientCertDn, "cn=Front Server,o=xx");
  req->setVariable("HTTP_X-User", "uid=alice");
  EXPECT_EQ(Accept().rc, 260);

  PtrList list;
  char entry[] = "px:pw";
  list.append(entry);
  NewRequest();
  req->setVariable("HTTP_Proxy-Authorization", "Basic cHg6cHc=");  // px:pw
  EXPECT_EQ(VerifySsoTrust(&th, "e", "proxy_auth", &list), 0);
  // The request carries only Proxy-Authorization, so the same list that just succeeded fails under
  // basic_auth. An unknown basis is refused as well, not treated as a default.
  EXPECT_EQ(VerifySsoTrust(&th, "e", "basic_auth", &list), 266);
  EXPECT_EQ(VerifySsoTrust(&th, "e", "telepathy", &list), 266);
}

// For kind 1 the user map is asked first, with name and realm as the key (alice@front), then the
// default user is taken, and otherwise the registry user is emptied. Kind 2 does not use the
// default even when one is given. Kind 3 leaves the registry buffer alone, and kinds 0 and 5
// return 1 without touching it.
TEST_F(SsoTest, ConfirmMapsDefaultsAndTakesAsIs) {
  LoadUserMap("alice@front = \"cn=alice,o=corp\"\n");
  struct Case {
    int kind;
    const char* user;
    const char* defaultUser;
    int rc;
    const char* registry;
    const char* message;
  };
  const Case cases[] = {
      {1, "alice", "", 0, "cn=alice,o=corp", "Successfully mapped user 'alice'"},
      {1, "bob", "cn=guest", 0, "cn=guest", "Using default LDAP user 'cn=guest'"},
      {1, "bob", "", 0, "", "User 'bob' will be identified by Gravholt through LDAP"},
      {2, "carol", "cn=guest", 0, "", "User 'carol' will be identified"},
      {3, "dave", "", 0, "keep", "Detected authenticated user 'dave'"},
      {0, "", "", 1, "keep", nullptr},
      {5, "", "", 1, "keep", nullptr},
  };
  for (const Case& c : cases) {
    NewRequest();
    // The preset text tells an untouched buffer from an emptied one.
    char registry[256] = "keep";
    EXPECT_EQ(ConfirmSsoUser(&th, c.kind, "e", c.defaultUser, "front", "corp", c.user,
                             registry, sizeof registry),
              c.rc)
        << c.kind << " " << c.user;
    EXPECT_STREQ(registry, c.registry) << c.kind << " " << c.user;
    if (c.message != nullptr) {
      EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
    }
  }
}

// The map holds an entry for alice in the realm of 'hdr', so without the support setting she would
// be mapped; here her name is accepted while the registry user stays empty.
TEST_F(SsoTest, SupportModeTakesTheUserWithoutTheMap) {
  LoadUserMap("alice@front = \"cn=alice,o=corp\"\n");
  SetText(&GlobalWardexCfg().QEV_Support, "yes");
  LoadOsdef(Osdef("hdr"));
  req->setVariable("HTTP_X-User", "uid=alice");
  Accepted a = Accept();
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.user, "alice");
  EXPECT_EQ(a.registry, "");
  EXPECT_EQ(Log().find("Successfully mapped"), std::string::npos);
}

// An auth_header entry without a format sends the user's name and password, while one with a
// format sends the built text as the whole pair, so "svc:pa:ss" is encoded with its second colon
// intact. The client's own Who cookie must give way to the submitted one.
TEST_F(SsoTest, SubmitHeadersCookiesAndBasicCredentials) {
  LoadOsdef(Osdef("", "submithdr submitck fixed auth"));
  req->setVariable("HTTP_Cookie", "Who=forged; keep=1");
  EXPECT_EQ(SubmitSso(&th, "/app/page", "alice", "pw1", "cn=alice,o=x", "", 0), 0) << Log();
  EXPECT_STREQ(Var("PROXY_X-Who"), "u=alice;dn=cn=alice,o=x");
  std::string cookies = Var("PROXY_Cookie");
  EXPECT_NE(cookies.find("Who=alice"), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("forged"), std::string::npos) << cookies;
  EXPECT_STREQ(Var("PROXY_X-Basic"), "Basic c3ZjOnBhOnNz");          // svc:pa:ss
  EXPECT_STREQ(Var("PROXY_Authorization"), "Basic YWxpY2U6cHcx");    // alice:pw1
  EXPECT_NE(Log().find("Submitted SSO entry 'fixed' for user 'alice'"), std::string::npos);
  // Passwords do go to the back end, but neither the user's nor the one fixed in the configuration
  // may appear in the log.
  EXPECT_EQ(Log().find("pw1"), std::string::npos);
  EXPECT_EQ(Log().find("pa:ss"), std::string::npos);

  // No user name: the registry user stands in, in the value and the log.
  NewRequest();
  EXPECT_EQ(SubmitSso(&th, "/app/page", "", "", "cn=x", "", 0), 0);
  EXPECT_STREQ(Var("PROXY_X-Who"), "u=(unavailable);dn=cn=x");
  EXPECT_NE(Log().find("Submitted SSO entry 'submithdr' for user 'cn=x'"), std::string::npos);
}

// Both entries write the same Cookie header, so the second has to build on the first one's result;
// starting again from the client's header would lose Who.
TEST_F(SsoTest, SubmittedCookiesAccumulate) {
  LoadOsdef(Osdef("", "submitck credck"));
  req->setVariable("HTTP_Cookie", "a=1");
  EXPECT_EQ(SubmitSso(&th, "/app/page", "alice", "", "", "CR3D", 0), 0) << Log();
  std::string cookies = Var("PROXY_Cookie");
  EXPECT_NE(cookies.find("Who=alice"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("Cred=CR3D"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("a=1"), std::string::npos) << cookies;
}

// A line break is refused everywhere because it would begin a new header line. A semicolon or
// comma is refused only in a cookie: "a;admin=1" is sent as a header, the cookie is left out and
// the result is 265. The request has no cookies of its own, so PROXY_Cookie exists only if the
// entry was submitted.
TEST_F(SsoTest, ValuesThatCouldSplitAHeaderOrAddACookieAreNotSubmitted) {
  LoadOsdef(Osdef("", "submithdr submitck"));
  struct Case {
    const char* user;
    bool header, cookie;
  };
  const Case cases[] = {
      {"a\r\nX-Admin: 1", false, false},
      {"a\nb", false, false},
      {"a;admin=1", true, false},
      {"a,b", true, false},
      {"plain", true, true},
  };
  for (const Case& c : cases) {
    NewRequest();
    int rc = SubmitSso(&th, "/app/page", c.user, "", "cn=x", "", 0);
    EXPECT_EQ(rc, c.header && c.cookie ? 0 : 265) << c.user;
    EXPECT_EQ(Var("PROXY_X-Who") != nullptr, c.header) << c.user;
    EXPECT_EQ(Var("PROXY_Cookie") != nullptr, c.cookie) << c.user;
  }
}

// The faulty entry stands first in each list, so an unset X-Who shows that the walk never reached
// 'submithdr'. An empty list is no error: it returns 0 and logs nothing.
TEST_F(SsoTest, SubmitConfigurationErrorsEndTheWalk) {
  struct Case {
    const char* submit;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {"ip submithdr", 263, "SSO entry 'ip' of type 'IP_address' cannot be submitted"},
      {"XODA-MODULE submithdr", 263, "Internal SSO entry 'XODA-MODULE' cannot be submitted"},
      {"nosuch submithdr", 261, "Could not find SSO definition for 'nosuch'"},
      {"VEXA-COOKIE submithdr", 263, "VEXA cookie module is disabled"},
  };
  for (const Case& c : cases) {
    LoadOsdef(Osdef("", c.submit));
    NewRequest();
    EXPECT_EQ(SubmitSso(&th, "/app/page", "alice", "", "", "", 0), c.rc) << c.submit;
    EXPECT_EQ(Var("PROXY_X-Who"), nullptr) << c.submit;
    EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
  }
  LoadOsdef(Osdef(""));
  NewRequest();
  EXPECT_EQ(SubmitSso(&th, "/app/page", "alice", "", "", "", 0), 0);
  EXPECT_EQ(Log(), "");
}

// A failure while making the value differs from a configuration error: it is remembered as 265,
// but the entries after it are still submitted.
TEST_F(SsoTest, FailedTokenEntryCountsAsNotSubmittedAndTheWalkGoesOn) {
  // Enabled, but no key has been loaded: the handler cannot make a token.
  SetText(&GlobalWardexCfg().VEXA_Cookie_Enabled, "yes");
  LoadOsdef(Osdef("", "VEXA-COOKIE submithdr"));
  EXPECT_EQ(SubmitSso(&th, "/app/page", "alice", "", "", "", 0), 265) << Log();
  EXPECT_NE(Log().find("Could not submit SSO entry 'VEXA-COOKIE' for user 'alice'"),
            std::string::npos);
  EXPECT_STREQ(Var("PROXY_X-Who"), "u=alice;dn=(unavailable)");
}

// An entry without a definition is passed over here, where SubmitSso would stop with 261; the
// search must still reach 'credck', whose format contains <zq_cred>.
TEST_F(SsoTest, NeedsCredentialOnlyWhenATemplateAsksForIt) {
  LoadOsdef(Osdef("", "submithdr nosuch credck"));
  EXPECT_EQ(SubmitSsoNeedsCredential(&th, "/app/page"), 1);
  LoadOsdef(Osdef("", "submithdr nosuch"));
  EXPECT_EQ(SubmitSsoNeedsCredential(&th, "/app/page"), 0);
}

}  // namespace
