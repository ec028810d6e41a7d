// The login flows over the test host against a real policy store and the installation's
// external module: the password check's five results, the challenges of every login method,
// login sessions, the saved-body round trip, password change and logout.
#include "qev_auth/plugin/login/WardexLogin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/login/XodaBridge.h"

namespace {

// These accounts live in one policy shared by the whole suite, so a changed password stays
// changed. Each account whose password a test changes is changed once: chg2, chg3 and chg5 in the
// submission table, chg4 in the cache test. The chg1 rows all end in an error page and rely on
// Oldpass1 staying valid.
const char* kPolicy = R"(
user alice pw1
user exp pw2 expired
user dis pw3 disabled
user lock pw4 locked
user tod pw5 tod
user chg1 Oldpass1
user chg2 Oldpass1
user chg3 Oldpass1
user chg4 Oldpass1
user chg5 Oldpass1 expired
)";

// Returns nonzero and leaves the buffer alone, so both lookups that use it report no name and no
// test depends on real name resolution.
int NoName(const char*, char*, size_t) { return 1; }
int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
// Installed by pointer for the whole suite, hence static storage; TearDownTestSuite takes it out
// again.
const WardexResolver kResolver = {&NoName, &NoName, &MachineName};

// Option lines that Load places under [Global]. Each outcome has its own page, so responseBody
// alone tells a test which option was chosen. The text begins straight after the opening
// parenthesis, so no blank line precedes the first option.
const char* kPages = R"(form_login_file = /pages/login.html
form_login_errorfile = /pages/login_error.html
require_cert_errorfile = /pages/certificate_required.html
form_chgpasswd_file = /pages/change_password.html
form_chgpasswd_verifypasswd_errorfile = /pages/change_password_verify.html
form_chgpasswd_oldpasswd_errorfile = /pages/change_password_old.html
form_chgpasswd_newpasswd_errorfile = /pages/change_password_new.html
form_chgpasswd_generic_errorfile = /pages/change_password_generic.html
)";

// Escapes everything but letters and digits, so the '+', '/' and '=' of Base64 survive form
// decoding: '+' becomes %2B. Taking each byte as unsigned keeps isalnum within its valid range and
// keeps %02X to two digits, which the four-byte buffer needs.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Base64Encode hands back a C string that the caller must free, so it is copied into a std::string
// first.
std::string B64(const std::string& data) {
  char* text = Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out = text;
  std::free(text);
  return out;
}

// Policy, service, module and users file are set up once for the suite; the thread table, the
// loaded configuration and the host are new for each test. A test that alters suite state has to
// put it back itself.
class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetWardexResolver(&kResolver);
    policy_ = new policy_testkit::TempPolicy(kPolicy);
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    users_ = policy_->dir() + "/xoda.users";
    // The users file is written before the module is initialised with its path.
    WriteUsers("");
    azn_attrlist_h_t data = nullptr;
    azn_attrlist_create(&data);
    azn_attrlist_add_entry(data, azn_init_cfg_file, policy_->cfgFile().c_str());
    ASSERT_EQ(azn_initialize(data, nullptr), AZN_S_COMPLETE);
    azn_attrlist_delete(&data);
    // This host exists just to supply a request handle to the two init calls; tests use the
    // fixture's own host_.
    FakeHost host;
    ThreadHandle th;
    th.hostHandle = host.newRequest()->handle();
    // The full-table test stores 100 sessions and expects the next one to fail, so a change to
    // these sizes must be matched there.
    ASSERT_EQ(InitSessionCaches(&th, 100, 100), 0);
    ASSERT_EQ(InitXodaModule(&th, ("-cfg " + users_).c_str()), 0u);
  }
  // The module gets the same parameter string as at start, and the service is shut down before the
  // policy object behind its configuration file is deleted.
  static void TearDownTestSuite() {
    ThreadHandle th;
    ShutdownXodaModule(&th, ("-cfg " + users_).c_str());
    ClearSessionCaches();
    azn_shutdown();
    delete policy_;
    SetWardexResolver(nullptr);
  }
  // Rewrites the whole file: xavier's three lines, then extra. Tests call it after the module has
  // started and expect the next module call to obey the new content. The temporary stream closes
  // at the end of the statement, so the file is complete on return. WriteUsers("") removes a
  // forced status.
  static void WriteUsers(const std::string& extra) {
    std::ofstream(users_) << "user xavier xpw\nattr xavier dept ops\ninfo xavier Xavier X\n"
                          << extra;
  }

  void SetUp() override {
    // The role is a plain pointer in global settings. It is kept here because a test may point it
    // at a string of its own.
    oldRole_ = GlobalWardexCfg().AuthServerRole;
    FakeRequest* r = host_.newRequest();
    ASSERT_EQ(CreateThreadTable(r->handle(), 4), 0);
    Load("");
  }
  // The role pointer must go back before another test runs, since the string a test put there is
  // already gone. Clearing the caches keeps sessions and cached logins from reaching the next
  // test.
  void TearDown() override {
    GlobalWardexCfg().AuthServerRole = oldRole_;
    FreeThreadTable();
    ClearSessionCaches();
  }

  // The object-space configuration: settings in Global, the request host local.
  void Load(const std::string& global) {
    std::string path = policy_->dir() + "/osdef.conf";
    std::ofstream(path) << "[Global]\n" << global << "[Local]\ndomains = www.example.org\n";
    // This resets the same thread context that Request fills in, so a test calls Load first and
    // Request afterwards; the other order would lose the request's fields.
    ThreadHandle* th = ResetThreadHandle(host_.newRequest()->handle());
    ASSERT_EQ(GlobalOSConfig().readConfigFile(th, path.c_str()), 0);
  }

  // A new request on the thread's context; the first 511 body bytes are read as the
  // pre-exit step does.
  void Request(const char* loginMethod, const char* method, const char* url,
               const std::vector<std::pair<std::string, std::string>>& vars = {},
               const std::string& body = "", size_t chunk = 0) {
    // Later calls to Trace, SetCookies and the cookie helpers see this new request alone, so what
    // an earlier request logged or set no longer counts.
    req_ = host_.newRequest();
    th_ = ResetThreadHandle(req_->handle());
    // The login method, URL and host are written straight into the context, which lets a test pick
    // them without going through the steps that normally derive them.
    std::snprintf(th_->loginMethod, sizeof th_->loginMethod, "%s", loginMethod);
    std::snprintf(th_->requestMethod, sizeof th_->requestMethod, "%s", method);
    std::snprintf(th_->requestUrl, sizeof th_->requestUrl, "%s", url);
    std::snprintf(th_->requestHost, sizeof th_->requestHost, "www.example.org");
    std::snprintf(th_->requestHostAsGiven, sizeof th_->requestHostAsGiven, "www.example.org");
    req_->setVariable("CLIENT_ADDR", "127.0.0.1");
    for (const auto& v : vars) req_->setVariable(v.first, v.second);
    // An empty body sets no Content-Length at all, which is how the tests produce a POST without a
    // body length.
    if (!body.empty()) {
      req_->setVariable("HTTP_Content-Length", std::to_string(body.size()));
      req_->setBody(body, chunk);
      uint32_t n = 0;
      // What does not fit in the prefix stays with the host for a later read. A 713-byte body
      // leaves 202 bytes, and the code under test has to fetch them itself.
      ReadRequestBody(th_, th_->bodyPrefix, sizeof th_->bodyPrefix, &n);
      th_->bodyPrefixLength = static_cast<int32_t>(n);
    }
  }

  // Joins the lines into one string, so one find covers the whole request. It is built anew on
  // each call; a copy taken earlier does not show later log lines.
  std::string Trace() const {
    std::string all;
    for (const auto& line : req_->traceLog()) all += line + "\n";
    return all;
  }
  // The Set-Cookie headers, one per cookie.
  std::vector<std::string> SetCookies() const { return req_->values("HTTP_Set-Cookie"); }
  // The '=' is part of the comparison, so a name that is only the beginning of another cookie's
  // name does not match. An empty result means the cookie was not set, which several tests check
  // for.
  std::string CookieHeader(const std::string& name) const {
    for (const auto& c : SetCookies()) {
      if (c.compare(0, name.size() + 1, name + "=") == 0) return c;
    }
    return "";
  }
  // Takes the text between '=' and the first ';'. For "Wardex-PreLogin=ON; path=/" the start is 16
  // and the ';' is at 18, giving "ON". Without a ';' the length is huge and substr stops at the
  // end of the string.
  std::string CookieValue(const std::string& name) const {
    std::string h = CookieHeader(name);
    if (h.empty()) return "";
    size_t start = name.size() + 1;
    return h.substr(start, h.find(';') - start);
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static policy_testkit::TempPolicy* policy_;
  static std::string users_;
  FakeHost host_;
  // Null until a test calls Request, so the helpers that read req_ must not be used before that.
  // The fixture does not delete either pointer.
  FakeRequest* req_ = nullptr;
  ThreadHandle* th_ = nullptr;
  char* oldRole_ = nullptr;
};
policy_testkit::TempPolicy* LoginTest::policy_ = nullptr;
std::string LoginTest::users_;

// An expired but correct password gives 207 only if a change form is configured and the method is
// basic or forms, in any letter case; otherwise the login counts as a success with 0. Disabled,
// locked and time-of-day refusals give 403.
TEST_F(LoginTest, PasswordResultsThroughTheService) {
  struct Case {
    const char* user;
    const char* password;
    const char* method;
    // Whether form_chgpasswd_file is configured for this row.
    bool changeForm;
    int32_t result;
    const char* logged;
  } cases[] = {
      {"alice", "pw1", "forms", true, 0, "Authentication succeeded for user 'alice'"},
      {"alice", "wrong", "forms", true, 1, "Authentication failed for user 'alice'"},
      {"nobody", "pw1", "basic", true, 1, "Authentication failed for user 'nobody'"},
      {"exp", "pw2", "forms", true, 207, "although user's password has expired"},
      {"exp", "pw2", "BASIC", true, 207, "although user's password has expired"},
      {"exp", "pw2", "forms", false, 0, "although user's password has expired"},
      {"exp", "pw2", "certificate", true, 0, "although user's password has expired"},
      {"dis", "pw3", "forms", true, 403, "disabled or locked out"},
      {"lock", "pw4", "basic", true, 403, "disabled or locked out"},
      {"tod", "pw5", "forms", true, 403, "Time of Day policy"},
  };
  for (const Case& c : cases) {
    // Loaded anew for each row, so the change form from one row does not carry over to a row that
    // must run without it.
    Load(c.changeForm ? "form_chgpasswd_file = /pages/change_password.html\n" : "");
    Request(c.method, "GET", "/docs");
    EXPECT_EQ(AuthenticatePassword(th_, c.user, c.password), c.result) << c.user << " " << c.method;
    std::string log = Trace();
    // This text marks the route through the policy service; the module route logs "through Xoda
    // module" instead.
    EXPECT_NE(log.find("through Gravholt"), std::string::npos);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // A plain substring search, so a new row needs a password that no ordinary log message happens
    // to contain.
    EXPECT_EQ(log.find(c.password), std::string::npos) << "password logged: " << log;
  }
}

TEST_F(LoginTest, ServiceErrorIsServerError) {
  // Stopping the service is what makes the check fail with a server error rather than a refusal.
  azn_shutdown();
  Request("forms", "GET", "/docs");
  EXPECT_EQ(AuthenticatePassword(th_, "alice", "pw1"), 500);
  EXPECT_NE(Trace().find("Server Error: Could not authenticate user"), std::string::npos);
  // The service belongs to the suite, so it has to be started again for the tests that follow. The
  // checks above are EXPECTs so that a failure there still reaches this restart.
  azn_attrlist_h_t data = nullptr;
  azn_attrlist_create(&data);
  azn_attrlist_add_entry(data, azn_init_cfg_file, policy_->cfgFile().c_str());
  ASSERT_EQ(azn_initialize(data, nullptr), AZN_S_COMPLETE);
  azn_attrlist_delete(&data);
}

TEST_F(LoginTest, PasswordThroughTheModule) {
  Load("xoda_loaded = yes\nxoda_enabled = YES\nxoda_auth_parameter = extended\n");
  Request("forms", "GET", "/docs");
  EXPECT_EQ(AuthenticatePassword(th_, "xavier", "xpw"), 0);
  ASSERT_NE(th_->xodaIdentity.principal, nullptr);
  EXPECT_STREQ(th_->xodaIdentity.principal, "xavier");
  // One attribute, from the "attr xavier dept ops" line; the info line is not counted.
  EXPECT_EQ(th_->xodaIdentity.attributeCount, 1);
  // A second check replaces the identity without leaking the first (ASan runs catch it).
  EXPECT_EQ(AuthenticatePassword(th_, "xavier", "xpw"), 0);
  EXPECT_NE(Trace().find("through Xoda module"), std::string::npos);
  // The service knows alice; the module does not: not accepted (the login form again), and
  // the service is not asked. A wrong password is the same.
  EXPECT_EQ(AuthenticatePassword(th_, "alice", "pw1"), 1);
  EXPECT_EQ(AuthenticatePassword(th_, "xavier", "wrong"), 1);
  // The trace covers the four checks made so far on this request, so none of them fell back to the
  // policy service.
  EXPECT_EQ(Trace().find("through Gravholt"), std::string::npos);

  // Forces the module's authenticate call to return this code. Unlike a wrong password, which
  // gives 1, such an error becomes 500, and the code is logged.
  WriteUsers("status authenticate 0x1234abcd\n");
  EXPECT_EQ(AuthenticatePassword(th_, "xavier", "xpw"), 500);
  EXPECT_NE(Trace().find("error code 0x1234abcd"), std::string::npos) << Trace();
  WriteUsers("");
}

TEST_F(LoginTest, ModuleAttributesReplaceCredentials) {
  Request("forms", "GET", "/docs");
  azn_creds_h_t creds = nullptr;
  zqazn_ldap_mech_info rec = {};
  rec.principal = "alice";
  azn_buffer_desc info = {sizeof rec, &rec};
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, &creds), 0u);
  // Counted while the original credentials exist. Replacing them creates one handle and frees one,
  // so the count must be the same afterwards; a higher count means a leak.
  long live = zqazn_live_creds();

  // Two values under one name: both must be kept, in order, and are read back below at index 0 and
  // 1.
  char n1[] = "dept", v1[] = "ops", n2[] = "dept", v2[] = "north";
  XodaAttribute attrs[] = {{n1, v1}, {n2, v2}};
  azn_creds_h_t before = creds;
  ASSERT_EQ(AddXodaAttributes(th_, &creds, 2, attrs, "Alice A"), 0u);
  EXPECT_NE(creds, before);
  EXPECT_EQ(zqazn_live_creds(), live);
  azn_attrlist_h_t list = nullptr;
  ASSERT_EQ(azn_creds_get_attrlist_for_subject(creds, 0, &list), 0u);
  azn_string_t value = nullptr;
  ASSERT_EQ(azn_attrlist_get_entry_string_value(list, "dept", 0, &value), 0u);
  EXPECT_STREQ(value, "ops");
  azn_release_string(&value);
  ASSERT_EQ(azn_attrlist_get_entry_string_value(list, "dept", 1, &value), 0u);
  EXPECT_STREQ(value, "north");
  azn_release_string(&value);
  // The display name passed as the last argument ends up under azn_cred_user_info.
  ASSERT_EQ(azn_attrlist_get_entry_string_value(list, azn_cred_user_info, 0, &value), 0u);
  EXPECT_STREQ(value, "Alice A");
  azn_release_string(&value);
  azn_attrlist_delete(&list);

  // A failed modification keeps the credentials and frees the new handle.
  azn_creds_h_t none = nullptr;
  // Null credentials make the modification fail.
  EXPECT_NE(AddXodaAttributes(th_, &none, 0, nullptr, "x"), 0u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zqazn_live_creds(), live);
  azn_creds_delete(&creds);
}

// A transparent proxy answers 407 and a reverse proxy 401, whatever the URL looks like. The
// detecting role goes by the URL: an absolute one gives 407, a bare path 401.
TEST_F(LoginTest, BasicChallengeStatusByRole) {
  struct Case {
    const char* role;
    const char* url;
    int32_t status;
    const char* errorInfo;
  } cases[] = {
      {"TransparentAuthenticationProxy", "/docs", 407, "proxynotauth"},
      {"transparent", "/docs", 407, "proxynotauth"},
      {"DetectingAuthenticationProxy", "/docs", 401, "notauthorized"},
      {"DetectingAuthenticationProxy", "http://www.example.org/docs", 407, "proxynotauth"},
      {"ReverseProxy", "http://www.example.org/docs", 401, "notauthorized"},
  };
  for (const Case& c : cases) {
    // The setting needs a writable string, so the literal is copied. The pointer is good only for
    // this pass of the loop; the next row replaces it, and TearDown restores the old one.
    std::string role = c.role;
    GlobalWardexCfg().AuthServerRole = &role[0];
    Request("Basic", "GET", c.url);
    int32_t status = 0;
    SendLoginChallenge(th_, &status);
    EXPECT_EQ(status, c.status) << c.role << " " << c.url;
    EXPECT_EQ(req_->value("ERRORINFO"), c.errorInfo);
    EXPECT_TRUE(SetCookies().empty());
  }
}

TEST_F(LoginTest, CertificateAndNoneChallenges) {
  Load(kPages);
  Request("certificate", "GET", "/docs");
  int32_t status = 0;
  SendLoginChallenge(th_, &status);
  // The 400 is the result handed back to the caller when a page is to be sent. What the browser
  // sees is responseStatus, here "200 OK".
  EXPECT_EQ(status, 400);
  EXPECT_EQ(th_->responseKind, ResponsePage);
  EXPECT_STREQ(th_->responseBody, "/pages/certificate_required.html");
  EXPECT_STREQ(th_->responseStatus, "200 OK");

  Request("none", "GET", "/docs");
  // An arbitrary starting value, which shows that method "none" does not write the status at all.
  status = 7;
  SendLoginChallenge(th_, &status);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(th_->responseKind, ResponseNone);
}

TEST_F(LoginTest, FormsChallengePagesAndCookies) {
  Load(kPages);
  // A plain request: the login page, PreLogin set, Post deleted, nothing armed.
  Request("forms", "GET", "/docs");
  int32_t status = 0;
  SendLoginChallenge(th_, &status);
  EXPECT_EQ(status, 400);
  EXPECT_STREQ(th_->responseBody, "/pages/login.html");
  EXPECT_STREQ(th_->responseContentType, "text/html");
  EXPECT_EQ(CookieValue("Wardex-PreLogin"), "ON");
  EXPECT_EQ(CookieValue("Wardex-Post"), "DELETE");
  // The request carried no session cookie, so there is none to delete; the stale-cookie case below
  // does get the deletion.
  EXPECT_EQ(CookieHeader("Wardex-Authorization"), "");
  EXPECT_EQ(th_->datamorphArmed, 0);
  EXPECT_NE(CookieHeader("Wardex-PreLogin").find("path=/"), std::string::npos);
  EXPECT_NE(CookieHeader("Wardex-PreLogin").find("domain=.example.org"), std::string::npos);

  // A failed form submission with a stale session cookie: the error page, cookie deleted.
  Request("forms", "GET", "/login.form", {{"HTTP_Cookie", "Wardex-Authorization=abc"}});
  // Marks the request as a submitted login form, which selects the error page in place of the
  // login page.
  th_->formLogin = 1;
  SendLoginChallenge(th_, &status);
  EXPECT_STREQ(th_->responseBody, "/pages/login_error.html");
  EXPECT_EQ(CookieValue("Wardex-Authorization"), "DELETE");

  // Without an error page the login page is sent again.
  Load("form_login_file = /pages/login.html\n");
  Request("forms", "GET", "/login.form");
  th_->formLogin = 1;
  SendLoginChallenge(th_, &status);
  EXPECT_STREQ(th_->responseBody, "/pages/login.html");

  // Over SSL the present SSL session is removed, and the cookies are secure.
  Load(kPages);
  Request("forms", "GET", "/docs", {{"SSL_SESSIONID", "sid-1"}, {"HTTPS", "ON"}});
  // Stored under the same id as the request's SSL_SESSIONID, as that is how the challenge finds
  // the session to remove.
  ASSERT_EQ(StoreSslSession(th_, "sid-1", 20, "alice", "pw1", "", 1), 0);
  SendLoginChallenge(th_, &status);
  char user[256], dn[256], cert[512];
  EXPECT_EQ(LookupSslSession(th_, "sid-1", user, sizeof user, dn, sizeof dn, cert, sizeof cert, 1),
            kSessionMiss);
  EXPECT_NE(CookieHeader("Wardex-PreLogin").find("secure"), std::string::npos);
}

TEST_F(LoginTest, LoginSessionsBySslIdOrCookie) {
  char user[256], dn[256], cert[512];
  // Without SSL: a cookie session, whatever form_ssl_security says.
  Request("forms", "POST", "/login.form", {{"HTTP_Cookie", "Wardex-PreLogin=ON"}});
  // Long enough to show whether the session store cuts the password short.
  std::string longPassword(200, 'p');
  CreateLoginSession(th_, "alice", longPassword.c_str());
  // The id is taken from the Set-Cookie header and sent back in the next request, as a browser
  // would do.
  std::string id = CookieValue("Wardex-Authorization");
  EXPECT_EQ(id.size(), kSessionIdLength);
  EXPECT_EQ(CookieHeader("Wardex-Authorization").find("secure"), std::string::npos);
  EXPECT_EQ(CookieValue("Wardex-PreLogin"), "DELETE");
  EXPECT_NE(Trace().find("using a cookie session ID"), std::string::npos);
  EXPECT_EQ(Trace().find(longPassword), std::string::npos);

  Request("forms", "GET", "/docs", {{"HTTP_Cookie", "Wardex-Authorization=" + id}});
  // For a form login the buffer named dn receives the stored password, not a distinguished name.
  ASSERT_EQ(LookupCookieSession(th_, "Wardex-Authorization", user, sizeof user, dn, sizeof dn, 1),
            0);
  EXPECT_STREQ(user, "alice");
  EXPECT_EQ(dn, longPassword);  // a long password comes back whole

  // Over SSL with ssl_sessionId: keyed by the SSL id, no cookie.
  Request("forms", "POST", "/login.form", {{"SSL_SESSIONID", "sid-2"}, {"HTTPS", "ON"}});
  // No form_ssl_security is set here, so the SSL session id is the default key when SSL is
  // present.
  CreateLoginSession(th_, "bob", "pwb");
  EXPECT_EQ(CookieHeader("Wardex-Authorization"), "");
  EXPECT_NE(Trace().find("using the SSL session ID"), std::string::npos);
  EXPECT_EQ(LookupSslSession(th_, "sid-2", user, sizeof user, dn, sizeof dn, cert, sizeof cert, 1),
            0);
  EXPECT_STREQ(user, "bob");

  // Over SSL with cookie sessions: a secure cookie.
  Load("form_ssl_security = cookie_sessionId\n");
  Request("forms", "POST", "/login.form", {{"SSL_SESSIONID", "sid-3"}, {"HTTPS", "ON"}});
  CreateLoginSession(th_, "carol", "pwc");
  EXPECT_NE(CookieHeader("Wardex-Authorization").find("; secure"), std::string::npos);

  // Other login methods keep no session.
  Request("basic", "GET", "/docs");
  CreateLoginSession(th_, "alice", "pw1");
  EXPECT_TRUE(SetCookies().empty());
}

TEST_F(LoginTest, ALoginAFullSessionTableCannotKeepIsLoggedAndRefused) {
  Request("forms", "POST", "/login.form");
  // Fills the table to the size given in SetUpTestSuite. The keys k0 to k99 differ, so each store
  // takes a place of its own.
  for (int i = 0; i < 100; ++i) {
    const std::string user = "u" + std::to_string(i);
    ASSERT_EQ(StoreLoginSession(th_, ("k" + std::to_string(i)).c_str(), kCookieSessionKind, 20,
                                nullptr, user.c_str(), "p", ""),
              0);
  }
  EXPECT_NE(CreateLoginSession(th_, "alice", "pw1"), 0);
  EXPECT_NE(Trace().find("Could not create login session for user 'alice' using a cookie"),
            std::string::npos);
  // No cookie may go out, or the browser would hold an id that has no session behind it.
  EXPECT_EQ(CookieValue("Wardex-Authorization"), "");
}

// The saved-body round trip: the interrupted POST, a failed login that carries the saved
// field back, and the successful login whose forwarded request is the original one.
TEST_F(LoginTest, SavedBodyRoundTrip) {
  Load(kPages);
  // 713 bytes, more than the prefix holds, so saving must join the prefix with the rest read from
  // the host. The '&', '=' and ';' show that the body is carried as it is and not parsed.
  std::string body = "note=" + std::string(700, 'x') + "&a=1;b=2";
  Request("forms", "POST", "/app/save",
          {{"HTTP_Content-Type", "application/x-www-form-urlencoded"},
           {"HTTP_CONTENT_TYPE_PARAMETERS", "charset=utf-8; q=1"}},
          body, 7);
  int32_t status = 0;
  SendLoginChallenge(th_, &status);
  EXPECT_EQ(status, 400);
  std::string saved = B64(body);
  // The saved content type uses '|' where the header had ';', because a ';' would end the cookie's
  // value. The replay turns it back, as the last check of this test shows.
  EXPECT_EQ(CookieValue("Wardex-Post"), "POST application/x-www-form-urlencoded| charset=utf-8| q=1");
  ASSERT_EQ(th_->datamorphArmed, 1);
  // The marker in the login page that is replaced by the Base64 text as the page is sent.
  EXPECT_STREQ(th_->datamorphFind, "INSERT.POST.DATA.HERE");
  EXPECT_EQ(th_->datamorphReplacement, saved);
  // The body now lives in the page, so the prefix is emptied.
  EXPECT_EQ(th_->bodyPrefixLength, 0);
  std::string postCookie = "Wardex-Post=" + CookieValue("Wardex-Post");

  // The login fails: the error page carries the same saved field again; no cookie changes.
  std::string form = "UserID=alice&Password=bad&PostCacheData=" + UrlEncode(saved);
  Request("forms", "POST", "/login.form", {{"HTTP_Cookie", postCookie}}, form, 5);
  th_->formLogin = 1;
  // Says that the body to keep is the PostCacheData field and not the login form's own body, which
  // would otherwise be saved in its place.
  th_->postDataInForm = 1;
  EXPECT_EQ(AuthenticatePassword(th_, "alice", "bad"), 1);
  SendLoginChallenge(th_, &status);
  EXPECT_STREQ(th_->responseBody, "/pages/login_error.html");
  ASSERT_EQ(th_->datamorphArmed, 1);
  EXPECT_EQ(th_->datamorphReplacement, saved);
  // The browser still has the cookie from the first challenge, so it need not be set again.
  EXPECT_EQ(CookieHeader("Wardex-Post"), "");

  // The login succeeds: the handler replays the saved method, type and body.
  form = "UserID=alice&Password=pw1&PostCacheData=" + UrlEncode(saved);
  Request("forms", "POST", "/login.form", {{"HTTP_Cookie", postCookie}}, form, 5);
  th_->formLogin = 1;
  th_->postDataInForm = 1;
  EXPECT_EQ(AuthenticatePassword(th_, "alice", "pw1"), 0);
  CreateLoginSession(th_, "alice", "pw1");
  // The handler acts on the response kind and target left in the context; setting them here stands
  // for the routing step.
  th_->responseKind = ResponseForward;
  std::snprintf(th_->responseBody, sizeof th_->responseBody, "http://backend.example.org/app/save");
  int32_t handled = 0;
  Wardex_Handler(req_->handle(), &handled);
  ASSERT_EQ(req_->fetches().size(), 1u);
  EXPECT_EQ(req_->fetches()[0].method, "POST");
  EXPECT_EQ(req_->fetches()[0].body, body);
  EXPECT_EQ(req_->value("PROXY_Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8; q=1");
}

TEST_F(LoginTest, SavedBodyEdgeCases) {
  Load(kPages);
  int32_t status = 0;
  // No content type: octet-stream; a lower-case put counts.
  Request("forms", "put", "/app", {}, "raw");
  EXPECT_EQ(PreservePostData(th_), 0);
  // The method keeps the letter case it came in.
  EXPECT_EQ(CookieValue("Wardex-Post"), "put application/octet-stream");
  EXPECT_EQ(th_->datamorphReplacement, B64("raw"));

  // No body length: nothing saved, the page still goes out.
  Request("forms", "POST", "/app", {{"HTTP_Content-Type", "text/plain"}});
  SendLoginChallenge(th_, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(th_->datamorphArmed, 0);
  EXPECT_EQ(CookieHeader("Wardex-Post"), "");

  // A body over the cap is not saved.
  uint32_t cap = MaxPostDataSize();
  SetMaxPostDataSize(100);
  Request("forms", "POST", "/app", {{"HTTP_Content-Type", "text/plain"}}, std::string(300, 'z'));
  EXPECT_EQ(PreservePostData(th_), 100);
  EXPECT_EQ(th_->datamorphArmed, 0);
  EXPECT_EQ(CookieHeader("Wardex-Post"), "");
  SetMaxPostDataSize(cap);

  // A saved field that is not what the plug-in wrote is never put into the page.
  Request("forms", "POST", "/login.form", {},
          "UserID=a&Password=b&PostCacheData=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  th_->postDataInForm = 1;
  // The field decodes to a script tag, which is not Base64. The result is still 0, so
  // datamorphArmed, not the return value, tells whether anything goes into the page.
  EXPECT_EQ(PreservePostData(th_), 0);
  EXPECT_EQ(th_->datamorphArmed, 0);

  // The saved field missing: 1, nothing armed.
  Request("forms", "POST", "/login.form", {}, "UserID=a&Password=b");
  th_->postDataInForm = 1;
  EXPECT_EQ(PreservePostData(th_), 1);
  EXPECT_EQ(th_->datamorphArmed, 0);
}

TEST_F(LoginTest, ReplayRefusesAHostileSavedMethod) {
  Load(kPages);
  std::string saved = B64("a=1");
  Request("forms", "POST", "/login.form",
          {{"HTTP_Cookie", "Wardex-Post=DELETE text/plain"}},
          "UserID=alice&Password=pw1&PostCacheData=" + UrlEncode(saved));
  // The cookie comes back from the browser and may name any method. DELETE is not taken over: the
  // request goes out as POST, while the saved body is still restored.
  th_->postDataInForm = 1;
  th_->responseKind = ResponseForward;
  std::snprintf(th_->responseBody, sizeof th_->responseBody, "http://backend.example.org/app");
  int32_t handled = 0;
  Wardex_Handler(req_->handle(), &handled);
  ASSERT_EQ(req_->fetches().size(), 1u);
  EXPECT_EQ(req_->fetches()[0].method, "POST");
  EXPECT_EQ(req_->fetches()[0].body, "a=1");
}

// Password change: a submission's outcome by its fields and the service's answer.
TEST_F(LoginTest, PasswordChangeSubmissions) {
  struct Case {
    const char* user;
    std::string body;
    const char* page;       // expected responseBody; "" for the redirect
    const char* logged;
    // Whether the old password was checked at all. Rows whose new passwords differ or are empty
    // must stop before that check.
    bool oldTried;
  } cases[] = {
      {"chg1", "Password=Oldpass1&NewPassword=Newpass9x&VerifyNewPassword=Newpass9y",
       "/pages/change_password_verify.html", "not verified correctly", false},
      {"chg1", "Password=Oldpass1&NewPassword=&VerifyNewPassword=",
       "/pages/change_password_verify.html", "not verified correctly", false},
      {"chg1", "Password=Wrong111&NewPassword=Newpass9x&VerifyNewPassword=Newpass9x",
       "/pages/change_password_old.html", "old password was not correct", true},
      {"chg1", "Password=Oldpass1&NewPassword=short&VerifyNewPassword=short",
       "/pages/change_password_new.html", "failed policy validation", true},
      // The new-password fields first: "Password" is not found inside them.
      {"chg2", "NewPassword=Newpass9x&VerifyNewPassword=Newpass9x&Password=Oldpass1", "",
       "has successfully been changed", true},
      // An expired old password still allows the change.
      {"chg5", "Password=Oldpass1&NewPassword=Newpass9x&VerifyNewPassword=Newpass9x", "",
       "has successfully been changed", true},
      // Fields past the first 511 bytes are read too.
      {"chg3", "pad=" + std::string(600, 'x') +
                   "&Password=Oldpass1&NewPassword=Newpass9x&VerifyNewPassword=Newpass9x",
       "", "has successfully been changed", true},
  };
  for (const Case& c : cases) {
    Load(kPages);
    Request("forms", "POST", "/password.form", {}, c.body, 64);
    // Set by hand; it is what makes HandlePasswordChange read the body as a change submission.
    th_->passwordChangeRequest = kPasswordChangeSubmitted;
    int32_t status = 0;
    ASSERT_EQ(HandlePasswordChange(th_, c.user, c.user, 0, &status), 1) << c.body;
    EXPECT_EQ(status, 400);
    // Copied before the password checks at the end of the loop, whose own "Authenticating user"
    // lines would otherwise upset the oldTried test.
    std::string log = Trace();
    EXPECT_NE(log.find("Change password request was submitted by user"), std::string::npos);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("Authenticating user") != std::string::npos, c.oldTried) << c.body;
    if (*c.page != '\0') {
      EXPECT_STREQ(th_->responseBody, c.page) << c.body;
      EXPECT_STREQ(th_->responseStatus, "200 OK");
    } else {
      EXPECT_STREQ(th_->responseStatus, "302 Found") << c.body;
      EXPECT_NE(req_->value("HTTP_Location").find("/"), std::string::npos);
      EXPECT_EQ(CookieValue("Wardex-Authorization").size(), kSessionIdLength);
      // For chg5 this also shows that the change ended the expiry: with the change form
      // configured, a password still expired would give 207 here.
      EXPECT_EQ(AuthenticatePassword(th_, c.user, "Newpass9x"), 0);
      EXPECT_EQ(AuthenticatePassword(th_, c.user, "Oldpass1"), 1);
    }
  }
}

TEST_F(LoginTest, PasswordChangeDropsTheOldCacheEntry) {
  Load(kPages);
  Request("basic", "POST", "/password.form", {},
          "Password=Oldpass1&NewPassword=Newpass9x&VerifyNewPassword=Newpass9x");
  th_->passwordChangeRequest = kPasswordChangeSubmitted;
  azn_creds_h_t creds = nullptr;
  zqazn_ldap_mech_info rec = {};
  rec.principal = "chg4";
  azn_buffer_desc info = {sizeof rec, &rec};
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, &creds), 0u);
  // Puts a login with the old password in the cache. Were it still there after the change, the old
  // password would go on being accepted from the cache.
  StoreUserCache("chg4", "Oldpass1", "", "", LoginPassword, creds, 10, "", 0);
  azn_creds_delete(&creds);
  int32_t status = 0;
  ASSERT_EQ(HandlePasswordChange(th_, "chg4", "chg4", 0, &status), 1);
  EXPECT_STREQ(th_->responseStatus, "302 Found");
  EXPECT_EQ(CookieHeader("Wardex-Authorization"), "");  // basic keeps no session
  char user[256] = "chg4", reg[256] = "";
  // 1 means no entry was found.
  EXPECT_EQ(LookupUserCache(user, sizeof user, "Oldpass1", reg, sizeof reg, "", LoginPassword,
                            nullptr, ""),
            1);
}

TEST_F(LoginTest, PasswordChangeThroughTheModule) {
  Load(std::string(kPages) + "xoda_loaded = yes\nxoda_enabled = yes\n");
  // Makes the module's password change fail with a code that has no page of its own, so the
  // generic error page is expected.
  WriteUsers("status change_password 0x13212099\n");
  Request("forms", "POST", "/password.form", {},
          "Password=xpw&NewPassword=Newpass9x&VerifyNewPassword=Newpass9x");
  th_->passwordChangeRequest = kPasswordChangeSubmitted;
  int32_t status = 0;
  ASSERT_EQ(HandlePasswordChange(th_, "xavier", "xavier", 0, &status), 1);
  EXPECT_STREQ(th_->responseBody, "/pages/change_password_generic.html");
  EXPECT_NE(Trace().find("change password request with error code 0x13212099"),
            std::string::npos)
      << Trace();
  // The file is shared by the suite, so the forced failure must be removed for later tests.
  WriteUsers("");

  // An empty error-page option falls back to the change-password form.
  Load("form_chgpasswd_file = /pages/change_password.html\n");
  Request("forms", "POST", "/password.form", {},
          "Password=a&NewPassword=Newpass9x&VerifyNewPassword=other");
  th_->passwordChangeRequest = kPasswordChangeSubmitted;
  ASSERT_EQ(HandlePasswordChange(th_, "alice", "alice", 0, &status), 1);
  EXPECT_STREQ(th_->responseBody, "/pages/change_password.html");
}

// No change request is marked on these requests, so the expired argument alone decides. The form
// is sent for basic, and for forms only when the login form was just submitted; in the other rows
// the call returns 0 and leaves status as it was.
TEST_F(LoginTest, ExpiredPasswordGetsTheChangeForm) {
  Load(kPages);
  struct Case {
    const char* method;
    int formLogin;
    int expired;
    int32_t handled;
  } cases[] = {
      {"basic", 0, 1, 1},   {"forms", 1, 1, 1},       {"forms", 0, 1, 0},
      {"basic", 0, 0, 0},   {"certificate", 0, 1, 0}, {"none", 1, 1, 0},
  };
  for (const Case& c : cases) {
    Request(c.method, "GET", "/docs");
    th_->formLogin = c.formLogin;
    int32_t status = 0;
    EXPECT_EQ(HandlePasswordChange(th_, "exp", "exp", c.expired, &status), c.handled) << c.method;
    if (c.handled) {
      EXPECT_EQ(status, 400);
      EXPECT_STREQ(th_->responseBody, "/pages/change_password.html");
      EXPECT_NE(Trace().find("has expired...  Sending change password form"), std::string::npos);
    } else {
      EXPECT_EQ(status, 0);
    }
  }
}

TEST_F(LoginTest, LogoutRemovesSessionCacheAndCookies) {
  Load("form_logout_url = /logout\nform_logout_file = /pages/logout.html\n");
  Request("forms", "POST", "/login.form");
  CreateLoginSession(th_, "alice", "pw1");
  std::string id = CookieValue("Wardex-Authorization");
  azn_creds_h_t creds = nullptr;
  zqazn_ldap_mech_info rec = {};
  rec.principal = "alice";
  azn_buffer_desc info = {sizeof rec, &rec};
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, &creds), 0u);
  // Gives logout a cached login to remove besides the session.
  StoreUserCache("alice", "pw1", "", "", LoginPassword, creds, 10, "", 0);
  azn_creds_delete(&creds);

  // Logout finds the session through the cookie on this request, so the id from the login must be
  // sent back.
  Request("forms", "GET", "/logout", {{"HTTP_Cookie", "Wardex-Authorization=" + id}});
  int32_t status = 0;
  EXPECT_EQ(HandleLogout(th_, "alice", "alice", "pw1", "", "", LoginPassword, &status), 1);
  EXPECT_EQ(status, 400);
  EXPECT_STREQ(th_->responseBody, "/pages/logout.html");
  EXPECT_NE(Trace().find("User 'alice' is logging out"), std::string::npos);

  std::vector<std::string> names;
  for (const auto& c : SetCookies()) {
    names.push_back(c.substr(0, c.find('=')));
    EXPECT_NE(c.find("=DELETE;"), std::string::npos) << c;
    EXPECT_NE(c.find("path=/"), std::string::npos) << c;
    // Wardex-Junction is deleted without a domain and the others with one. A browser drops a
    // cookie only when domain and path match those it was set with.
    EXPECT_EQ(c.find("domain=") != std::string::npos, names.back() != "Wardex-Junction") << c;
  }
  // The comparison is exact in content and order, so adding a cookie to the logout means extending
  // this list.
  EXPECT_EQ(names, (std::vector<std::string>{"VexaToken", "Wardex-CredTimer1", "ZQ-ID",
                                             "Wardex-CredTimer2", "Wardex-PreLogin",
                                             "Wardex-Authorization", "Wardex-Junction",
                                             "Wardex-Post"}));
  char user[256], dn[256];
  // The request still carries the old id, so a miss proves that the stored session itself is gone
  // and not merely its cookie.
  EXPECT_EQ(LookupCookieSession(th_, "Wardex-Authorization", user, sizeof user, dn, sizeof dn, 1),
            kSessionMiss);
  char cu[256] = "alice", reg[256] = "";
  EXPECT_EQ(LookupUserCache(cu, sizeof cu, "pw1", reg, sizeof reg, "", LoginPassword, nullptr, ""),
            1);
}

TEST_F(LoginTest, LogoutWithoutLogoutUrlIsRouted) {
  // Without form_logout_url the logout page is an ordinary URL. HandleLogout does its clean-up,
  // then returns 0 and sets no response, so the request goes on to be served as usual.
  Load("form_logout_file = /pages/logout.html\n");
  Request("forms", "GET", "/pages/logout.html", {{"SSL_SESSIONID", "sid-9"}, {"HTTPS", "ON"}});
  ASSERT_EQ(StoreSslSession(th_, "sid-9", 20, "alice", "pw1", "", 1), 0);
  int32_t status = 0;
  // With an empty user name the log line leaves the name out.
  EXPECT_EQ(HandleLogout(th_, "", "", "", "", "", LoginUnauthenticated, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(th_->responseKind, ResponseNone);
  // The same eight cookies as in the test above, deleted even though nobody is logged in.
  EXPECT_EQ(SetCookies().size(), 8u);
  EXPECT_NE(Trace().find("User is logging out..."), std::string::npos);
  char user[256], dn[256], cert[512];
  EXPECT_EQ(LookupSslSession(th_, "sid-9", user, sizeof user, dn, sizeof dn, cert, sizeof cert, 1),
            kSessionMiss);
}

}  // namespace
