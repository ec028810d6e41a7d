// The request steps over the step-test host against a real policy store: the init-failed
// state and a second init, request intake, the authorization results with their host
// variables, header masking, body draining and termination. Init is process-wide, so each
// test brings it to the state it needs instead of relying on the ones before it.
#include "qev_auth/plugin/WardexSteps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/login/SessionCaches.h"

namespace {

const char* kPolicy = R"(
user alice pw1-Alice
user bob pw2-Bob
objectspace /JXproxy
acl root any-other=Tr unauthenticated=Tr
attach /JXproxy root
acl closed any-other=T unauthenticated=T user:alice=Tr
attach /JXproxy/reverse/host1/docs/private closed
attach /JXproxy/forward/host1/docs/private closed
attach /JXproxy/elsewhere/other/docs/private closed
)";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The object-space branches every configuration of these tests starts with.
const char* const kBranches =
    "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
    "objectspace_branch_forward = forward/\n";

// A setting of Global changed under the running plug-in, as a configuration change is seen.
void ChangeGlobal(const char* key, const char* value) {
  int status = -1;
  WardexOSVals* global = GlobalOSConfig().createSection("Global", &status);
  ASSERT_NE(global, nullptr);
  ASSERT_EQ(global->setValue(key, value, 0), 0) << key;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}


class StepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    policy_ = new policy_testkit::TempPolicy(kPolicy);
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    const std::string d = policy_->dir();
    WriteFile(d + "/usermap.conf", "");
    WriteFile(d + "/rules.conf", "Pass /docs/* /srv/docs/*\n");
    WriteFile(d + "/osdef.conf",
              std::string(kBranches) + "login_method = basic\n"
              "reverse_dns_lookup = no\nlogging_flags = EWID\nlogging_level = 4\n"
              "[Local]\ndomains = host1\n");
  }
  static void TearDownTestSuite() { delete policy_; }
  static std::string Base() {
    const std::string d = policy_->dir();
    return "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
           "Tessaly_SSL_File " + policy_->cfgFile() + "\nObjectSpace_File " + d +
           "/osdef.conf\nUserMap_File " + d + "/usermap.conf\n";
  }
  int32_t Init(const std::string& base) {
    WriteFile(policy_->dir() + "/base.conf", base);
    FakeRequest* r = host_.newRequest();
    r->setVariable("INIT_STRING", policy_->dir() + "/base.conf");
    r->setVariable("MAXACTIVETHREADS", "4");
    r->setVariable("RULE_FILE_PATH", policy_->dir() + "/rules.conf");
    uint32_t major = 1, minor = 0;
    int32_t status = 0;
    Wardex_Init(r->handle(), &major, &minor, &status);
    initLog_ = Joined(r->errorLog()) + Joined(r->traceLog());
    return status;
  }
  FakeRequest* Request(const std::string& url, const std::string& authorization = "") {
    FakeRequest* r = host_.newRequest();
    r->setVariable("URL", url);
    r->setVariable("REQUEST_METHOD", "GET");
    r->setVariable("CLIENT_ADDR", "127.0.0.1");
    r->setVariable("HTTP_Host", "host1");
    r->setVariable("SERVER_PORT", "80");
    if (!authorization.empty()) r->setVariable("HTTP_Authorization", authorization);
    return r;
  }
  // A process that has run init once, with empty session caches, so that a test sees the
  // same user-cache state whatever ran before it.
  void Ready() {
    if (!WardexInitialised()) {
      ASSERT_EQ(Init(Base()), 200) << initLog_;
    }
    ClearSessionCaches();
  }
  // A process in which init has not run: the services an earlier init started are stopped
  // first, as they cannot be started twice.
  void Uninitialised() {
    if (WardexInitialised()) {
      int32_t term = 0;
      Wardex_Term(host_.newRequest()->handle(), &term);
    }
    ResetWardexInitState();
  }
  // Both steps; the status words of each.
  std::pair<int32_t, int32_t> Steps(FakeRequest* r) {
    int32_t pre = -1, auth = -1;
    Wardex_PreExit(r->handle(), &pre);
    if (pre == 0) Wardex_Authorize(r->handle(), &auth);
    return {pre, auth};
  }
  static policy_testkit::TempPolicy* policy_;
  FakeHost host_;
  std::string initLog_;
};
policy_testkit::TempPolicy* StepsTest::policy_ = nullptr;

// Basic credentials: "alice:pw1-Alice", "bob:pw2-Bob", "alice:no".
const std::string kAlice = "Basic YWxpY2U6cHcxLUFsaWNl";
const std::string kBob = "Basic Ym9iOnB3Mi1Cb2I=";
const std::string kWrong = "Basic YWxpY2U6bm8=";

// The state of init carries over in the process, as in a real host: a failed init leaves
// every step answering 500, a good one is kept, and a later init reads nothing again.
TEST_F(StepsTest, InitFailedStateThenInitOnce) {
  Uninitialised();
  // An unknown key fails init; every request step then answers 500.
  EXPECT_EQ(Init(Base() + "No_Such_Key 1\n"), 500);
  EXPECT_NE(initLog_.find("Unrecognized configuration parameter"), std::string::npos) << initLog_;
  EXPECT_NE(initLog_.find("No_Such_Key"), std::string::npos);
  EXPECT_FALSE(WardexInitialised());
  FakeRequest* r = Request("/docs/index.html");
  int32_t st = 0;
  Wardex_PreExit(r->handle(), &st);
  EXPECT_EQ(st, 500);
  Wardex_Authorize(r->handle(), &st);
  EXPECT_EQ(st, 500);

  ASSERT_EQ(Init(Base()), 200) << initLog_;
  EXPECT_NE(initLog_.find("Waiting for connections"), std::string::npos);
  // A second init reads nothing again: a broken file now changes nothing.
  EXPECT_EQ(Init("garbage line that is no key\n"), 200) << initLog_;
  EXPECT_TRUE(WardexInitialised());
}

// Intake: resolved paths, user information, authorities that are never decoded (a host
// that is no valid host text is answered at once with 400).
TEST_F(StepsTest, IntakeCanonicalisesOrRefusesTheRequest) {
  Ready();
  struct Intake {
    const char* url;
    const char* canonical;
    int urlCanonical;
  } intake[] = {
      {"/docs/./a/../index.html", "/docs/index.html", 1},
      {"/docs/%69ndex.html", "/docs/index.html", 1},
      {"http://user:Secret-pw@host1/docs/x", "http://host1/docs/x", 1},
      {"http://host1", "http://host1/", 1},
      {"http://ho%73t1/docs/x", nullptr, 0},
      {"http://a@b@host1/docs/x", nullptr, 0},
  };
  for (const Intake& c : intake) {
    FakeRequest* q = Request(c.url);
    int32_t pre = -1;
    Wardex_PreExit(q->handle(), &pre);
    ThreadHandle* th = GetThreadHandle(q->handle());
    EXPECT_EQ(th->urlCanonical, c.urlCanonical) << c.url;
    if (c.canonical == nullptr) {
      EXPECT_EQ(pre, 200) << c.url;
      EXPECT_NE(q->written().find("Bad Request"), std::string::npos) << c.url;
    } else {
      EXPECT_EQ(pre, 0) << c.url;
      EXPECT_STREQ(th->requestUrl, c.canonical) << c.url;
    }
    std::string log = Joined(q->traceLog());
    EXPECT_EQ(log.find("Secret-pw"), std::string::npos) << log;
  }
  {
    FakeRequest* q = Request("/docs/" + std::string(1500, 'a'));
    int32_t pre = -1;
    Wardex_PreExit(q->handle(), &pre);
    EXPECT_EQ(GetThreadHandle(q->handle())->urlCanonical, 0);
  }
  {
    FakeRequest* q = Request("/docs/index.html");
    q->setVariable("HTTP_Host", "bad host/");
    int32_t pre = -1;
    Wardex_PreExit(q->handle(), &pre);
    EXPECT_EQ(pre, 200);
    EXPECT_NE(q->written().find("Bad Request"), std::string::npos) << q->written();
  }
}

// The intake line names the transport the request came over, each request its own.
TEST_F(StepsTest, IntakeLineNamesTheTransport) {
  Ready();
  const struct {
    const char* https;  // null: not set
    const char* line;
  } cases[] = {
      {"ON", "--- Accepted a secure connection ---"},
      {nullptr, "--- Accepted a non-secure connection ---"},
      {"on", "--- Accepted a secure connection ---"},
      {"OFF", "--- Accepted a non-secure connection ---"},
  };
  for (const auto& c : cases) {
    FakeRequest* q = Request("/docs/index.html");
    if (c.https) q->setVariable("HTTPS", c.https);
    int32_t pre = -1;
    Wardex_PreExit(q->handle(), &pre);
    const std::string log = Joined(q->traceLog());
    EXPECT_NE(log.find(c.line), std::string::npos) << (c.https ? c.https : "(none)") << log;
  }
}

// Authorization results with their host variables.
TEST_F(StepsTest, AuthorizationResults) {
  Ready();
  // waits: whether the steps gave the host work that may wait (a password check costs
  // milliseconds of hashing); a step that answers from what the plug-in holds never does,
  // so the host keeps serving its other connections on the same thread.
  struct Case {
    const char* url;
    std::string authorization;
    int32_t status;
    const char* errorInfo;
    bool waits;
  } cases[] = {
      {"/docs/index.html", "", 200, "", false},
      {"/docs/private/a.html", "", 401, "notauthorized", false},
      {"/docs/private/a.html", kAlice, 200, "", true},
      {"/docs/private/a.html", kAlice, 200, "", false},  // from the user cache
      {"/docs/private/a.html", kWrong, 401, "notauthorized", true},
      {"/docs/private/a.html", kBob, 403, "hpforbidden", true},
      {"/docs/x/../private/a.html", "", 401, "notauthorized", false},
      {"http://host1/docs/private/a.html", "", 407, "proxynotauth", false},
  };
  for (const Case& c : cases) {
    FakeRequest* q = Request(c.url, c.authorization);
    auto [pre, auth] = Steps(q);
    EXPECT_EQ(pre, 0) << c.url;
    EXPECT_EQ(auth, c.status) << c.url << " " << c.authorization << "\n" << Joined(q->traceLog());
    EXPECT_EQ(q->value("ERRORINFO"), c.errorInfo) << c.url << " " << c.authorization;
    EXPECT_EQ(q->blockingRuns() > 0, c.waits) << c.url << " " << c.authorization;
  }
}

// What a worker keeps of one request for the next (the login settings of a section, the
// object name) answers only for the sections it came from: a change of the very section
// that answered before ("other" is Global's) is obeyed at once, and another thread with
// another host gets its own answers meanwhile.
TEST_F(StepsTest, WhatAWorkerKeepsFollowsAChangedSectionAndStaysItsOwn) {
  Ready();
  auto decide = [&](const std::string& host, bool* changeShown) {
    FakeRequest* q = Request("/docs/private/a.html");
    q->setVariable("HTTP_Host", host);
    auto [pre, auth] = Steps(q);
    if (changeShown != nullptr)
      *changeShown = GetThreadHandle(q->handle())->passwordChangeRequest == kPasswordChangeShown;
    return pre == 0 ? auth : pre;
  };
  auto changeGlobal = [](const char* key, const char* value) {
    int status = -1;
    WardexOSVals* global = GlobalOSConfig().createSection("Global", &status);
    ASSERT_EQ(global, GlobalOSConfig().globalSection());
    ASSERT_EQ(global->setValue(key, value, 0), 0) << key;
  };
  bool changeShown = true;
  EXPECT_EQ(decide("host1", nullptr), 401);
  EXPECT_EQ(decide("other", &changeShown), 200);
  EXPECT_FALSE(changeShown);
  changeGlobal("objectspace_branch_reverse", "elsewhere/");
  changeGlobal("form_chgpasswd_submit_url", "/docs/private/a.html");
  EXPECT_EQ(decide("other", &changeShown), 401);
  EXPECT_TRUE(changeShown);
  changeGlobal("objectspace_branch_reverse", "reverse/");
  changeGlobal("form_chgpasswd_submit_url", "");
  EXPECT_EQ(decide("other", &changeShown), 200);
  EXPECT_FALSE(changeShown);

  // Host "other" is governed by Global with an open object of its own.
  int otherStatus[20] = {};
  std::thread other([&] {
    for (int& status : otherStatus) status = decide("other", nullptr);
  });
  int ownStatus[20] = {};
  for (int& status : ownStatus) status = decide("host1", nullptr);
  other.join();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(otherStatus[i], 200) << i;
    EXPECT_EQ(ownStatus[i], 401) << i;
  }
}

// What identification keeps of a section (the realm, whether a session is bound to the
// client's address) answers only for that section and its configuration: Local and Global
// differ, and a change made between requests is obeyed at once.
TEST_F(StepsTest, IdentificationFollowsItsSectionAndAChangedSetting) {
  Uninitialised();
  const std::string d = policy_->dir();
  WriteFile(d + "/login.html", "login");
  WriteFile(d + "/login_error.html", "error");
  WriteFile(d + "/forms.osdef",
            std::string(kBranches) + "login_method = forms\nform_login_file = " + d +
                "/login.html\nform_login_errorfile = " + d +
                "/login_error.html\nrealm = G\nreverse_dns_lookup = no\n"
                "[Local]\ndomains = host1\nrealm = L\n");
  std::string base = Base();
  const std::string osdef = d + "/osdef.conf";
  base.replace(base.find(osdef), osdef.size(), d + "/forms.osdef");
  ASSERT_EQ(Init(base), 200) << initLog_;
  ClearSessionCaches();
  // One session keyed without the client's address, one with it.
  ASSERT_EQ(StoreLoginSession(GlobalThreadHandle(), "Sess-1", kCookieSessionKind, 10, "", "alice",
                              "pw1-Alice", nullptr), 0);
  ASSERT_EQ(StoreLoginSession(GlobalThreadHandle(), "Sess-2", kCookieSessionKind, 10, "127.0.0.1",
                              "bob", "pw2-Bob", nullptr), 0);
  auto identify = [&](const std::string& host, const std::string& session) {
    FakeRequest* q = Request("/docs/private/a.html");
    q->setVariable("HTTP_Host", host);
    q->setVariable("HTTP_Cookie", "Wardex-Authorization=" + session);
    int32_t pre = -1;
    Wardex_PreExit(q->handle(), &pre);
    return std::string(GetThreadHandle(q->handle())->userName);
  };
  const std::string unauthenticated = "(unauthenticated)";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(identify("other", "Sess-2"), "bob@G") << round;
    EXPECT_EQ(identify("host1", "Sess-2"), "bob@L") << round;
    EXPECT_EQ(identify("other", "Sess-1"), unauthenticated) << round;
  }
  ChangeGlobal("form_client_validation", "no");
  EXPECT_EQ(identify("other", "Sess-1"), "alice@G");
  EXPECT_EQ(identify("other", "Sess-2"), unauthenticated);
  EXPECT_EQ(identify("host1", "Sess-1"), unauthenticated) << "Local still binds the address";
  ChangeGlobal("realm", "H");
  EXPECT_EQ(identify("other", "Sess-1"), "alice@H");
  ChangeGlobal("realm", "");
  EXPECT_EQ(identify("other", "Sess-1"), "alice");
  // The next test starts from the usual configuration.
  Uninitialised();
}

// A section with a route of its own and a proxy hands the proxy to the host, except for a
// path of the host's own rules on the local host; a section without a proxy hands none.
TEST_F(StepsTest, RoutedSectionNamesItsProxyToTheHost) {
  Ready();
  auto proxyFor = [&](const std::string& host, const std::string& url) {
    FakeRequest* q = Request(url);
    q->setVariable("HTTP_Host", host);
    int32_t pre = -1;
    Wardex_PreExit(q->handle(), &pre);
    return q->value("USE_PROXY");
  };
  EXPECT_EQ(proxyFor("other", "/docs/a.html"), "");
  ChangeGlobal("proxy", "gate.example:3128");
  EXPECT_EQ(proxyFor("other", "/docs/a.html"), "") << "no route";
  ChangeGlobal("route", "http://127.0.0.1:9/back");
  EXPECT_EQ(proxyFor("other", "/docs/a.html"), "gate.example:3128");
  EXPECT_EQ(proxyFor("other", "/elsewhere/a.html"), "gate.example:3128");
  ChangeGlobal("proxy", "");
  EXPECT_EQ(proxyFor("other", "/docs/a.html"), "");
  // On the local host, a path of the host's own rules is served there.
  ChangeGlobal("proxy", "");  // marks the configuration changed for what follows
  auto* local = const_cast<WardexOSVals*>(GlobalOSConfig().localSection());
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->setValue("proxy", "gate.example:3128", 0), 0);
  ASSERT_EQ(local->setValue("route", "http://127.0.0.1:9/back", 0), 0);
  EXPECT_EQ(proxyFor("host1", "/docs/a.html"), "");
  EXPECT_EQ(proxyFor("host1", "/elsewhere/a.html"), "gate.example:3128");
  // The route cannot be taken back: the next test starts from the usual configuration.
  Uninitialised();
}

// Header dumps keep credentials and cookies out of the log.
TEST_F(StepsTest, HeaderDumpMasksCredentialsAndCookies) {
  Ready();
  FakeRequest* q = Request("/docs/private/a.html", kAlice);
  q->setVariable("REQHDR",
                 "Host: host1\r\nAuthorization: " + kAlice + "\r\nCookie: s=Tok-123\r\n");
  Steps(q);
  std::string log = Joined(q->traceLog());
  EXPECT_NE(log.find("HTTP Headers"), std::string::npos) << log;
  EXPECT_EQ(log.find("YWxpY2U6cHcxLUFsaWNl"), std::string::npos) << log;
  EXPECT_EQ(log.find("Tok-123"), std::string::npos) << log;
}

// Without "D" among the letters no header dump is built: the block is never asked for.
TEST_F(StepsTest, NoHeaderDumpIsBuiltWhenTheLogDropsIt) {
  Ready();
  const char* letters = GlobalThreadHandle()->traceLetters;
  GlobalThreadHandle()->traceLetters = "EWI";
  FakeRequest* q = Request("/docs/private/a.html", kAlice);
  q->setVariable("REQHDR", "Host: host1\r\n");
  Steps(q);
  GlobalThreadHandle()->traceLetters = letters;
  for (const std::string& call : q->journal())
    EXPECT_EQ(call.find("REQHDR"), std::string::npos) << call;
  EXPECT_EQ(Joined(q->traceLog()).find("HTTP Headers"), std::string::npos);
}

// A partly read body is drained only when the plug-in answers.
TEST_F(StepsTest, PartlyReadBodyIsDrainedOnlyWhenThePluginAnswers) {
  Ready();
  for (auto [authorization, status, drained] :
       {std::tuple<std::string, int32_t, bool>{kAlice, 200, false}, {kBob, 403, true}}) {
    FakeRequest* q = Request("/docs/private/a.html", authorization);
    q->setBody(std::string(3000, 'x'));
    int32_t pre = -1, auth = -1;
    Wardex_PreExit(q->handle(), &pre);
    GetThreadHandle(q->handle())->bodyPrefixLength = 10;
    Wardex_Authorize(q->handle(), &auth);
    EXPECT_EQ(auth, status);
    EXPECT_EQ(q->bodyCursor() == 3000, drained) << authorization;
  }
}

// Termination stops the services and answers.
TEST_F(StepsTest, TermAnswers200) {
  Ready();
  FakeRequest* t = host_.newRequest();
  int32_t term = 0;
  Wardex_Term(t->handle(), &term);
  EXPECT_EQ(term, 200);
  // The services are stopped: a test after this one starts them again.
  ResetWardexInitState();
}

}  // namespace
