// Login-method settings: the entry that applies, the method and its fallbacks with their
// messages, and the form pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

// The stubs return 1 and write nothing to their buffers, so once kNoResolver is installed the
// tests do not depend on the name service of the machine they run on.
int NoName(const char*, char*, size_t) { return 1; }
int NoLocal(char*, size_t) { return 1; }
const WardexResolver kNoResolver = {&NoName, &NoName, &NoLocal};

class LoginCfgTest : public ::testing::Test {
 protected:
  // The request comes first because its handle goes into th, and the messages counted later are
  // read from that request's trace log. mkdtemp rewrites the X characters in place, so the
  // template has to be a writable array.
  void SetUp() override {
    SetWardexResolver(&kNoResolver);
    req = host.newRequest();
    th.hostHandle = req->handle();
    char tmpl[] = "/tmp/osdef_login_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    SetWardexResolver(nullptr);
    std::free(th.ownedStrings[0]);
    std::system(("rm -rf " + dir).c_str());
  }
  // Global holds the settings under test; section "m" of host m.example.org holds `section`.
  void Load(const std::string& global, const std::string& section = "") {
    std::string path = dir + "/osdef.conf";
    std::ofstream(path) << "[Global]\n" << global << "[Remote: m]\ndomains = m.example.org\n"
                        << section;
    // A new configuration starts a new request: the section cache points into the old one.
    std::free(th.ownedStrings[0]);
    // TearDown and the next Load free this slot again, so it must not keep the freed pointer.
    th.ownedStrings[0] = nullptr;
    // This has to happen before cfg is replaced on the next line, since the cached section lies
    // inside the old configuration.
    th.cachedSection = nullptr;
    cfg.reset(new WardexOSCfgCls);
    ASSERT_EQ(cfg->readConfigFile(&th, path.c_str()), 0);
    req->clearJournal();
    // Messages written while the file was read stay below this mark, so Logged() counts just what
    // the lookups add.
    logBefore = req->traceLog().size();
  }
  size_t Logged() const { return req->traceLog().size() - logBefore; }
  std::string LastLog() const { return req->traceLog().empty() ? "" : req->traceLog().back(); }

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
  std::string dir;
  std::unique_ptr<WardexOSCfgCls> cfg;
  size_t logBefore = 0;
  const char* url = "http://m.example.org/a";
};

TEST_F(LoginCfgTest, NoLoginMethodIsBasicWithoutAMessage) {
  Load("");
  EXPECT_STREQ(cfg->getLoginMethod(&th, url, ""), "basic");
  EXPECT_EQ(Logged(), 0u);
  EXPECT_STREQ(cfg->getFormType(&th, url, ""), "text/html");
  EXPECT_STREQ(cfg->getFormLoginFile(&th, url, ""), "");
  EXPECT_STREQ(cfg->getFormLogoutFile(&th, url, ""), "");
  EXPECT_STREQ(cfg->getFormLogoutUrl(&th, url, ""), "");
}

TEST_F(LoginCfgTest, FormsWithALoginPageUsesItForErrorsToo) {
  Load("login_method = FORMS\nform_login_file = /pages/login.html\n",
       "form_logout_file = /pages/bye.html\nform_logout_url = /logout\nform_type = text/plain\n");
  EXPECT_STREQ(cfg->getLoginMethod(&th, url, ""), "FORMS");  // inherited, as written
  // No form_login_errorfile is set, so the login page answers for it.
  EXPECT_STREQ(cfg->getFormLoginErrorFile(&th, url, ""), "/pages/login.html");
  EXPECT_STREQ(cfg->getFormLogoutFile(&th, url, ""), "/pages/bye.html");
  EXPECT_STREQ(cfg->getFormLogoutUrl(&th, url, ""), "/logout");
  EXPECT_STREQ(cfg->getFormType(&th, url, ""), "text/plain");
  // This host is outside the domains of section m, so the text/plain set there does not apply and
  // the default comes back.
  EXPECT_STREQ(cfg->getFormType(&th, "http://other.example.org/", ""), "text/html");
  EXPECT_EQ(Logged(), 0u);
}

TEST_F(LoginCfgTest, MisconfigurationFallsBackToBasicOnEveryCall) {
  const struct {
    const char* settings;
    const char* message;
  } cases[] = {
      {"login_method = forms\n", "Warning: Could not perform form login because a form was not specified"},
      {"login_method = forms\nform_login_errorfile = /err.html\n",
       "Warning: Could not perform form login because a form was not specified"},
      {"login_method = kerberos /a\n", "Server Error: Unknown login method 'kerberos' was selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Load(c.settings);
    // The second call must log again: a remembered fallback would leave the count at 1. Load
    // resets the mark for each case, so the count equals the call number.
    for (int call = 1; call <= 2; ++call) {
      EXPECT_STREQ(cfg->getLoginMethod(&th, url, ""), "basic");
      ASSERT_EQ(Logged(), static_cast<size_t>(call));
      EXPECT_NE(LastLog().find(c.message), std::string::npos) << LastLog();
    }
  }
}

TEST_F(LoginCfgTest, TheFirstEntryThatAppliesGivesTheWord) {
  // The first entry covers /secure and /x, the second covers the odd URL "none", and the third has
  // no URLs and so applies to everything.
  Load("login_method = certificate /secure /x\nlogin_method = forms\tnone\nlogin_method = none\n");
  EXPECT_STREQ(cfg->getLoginMethod(&th, url, ""), "certificate");  // every caller passes ""
  const PtrList* list = cfg->getListValue(&th, "login_method", url);
  // A null or empty URL takes the first entry. URLs are compared from their start: "/sec" is
  // shorter than "/secure" and "/b/x" merely ends in "/x", so both fall through to the third
  // entry.
  const struct {
    const char* listUrl;
    const char* word;
  } cases[] = {
      {nullptr, "certificate"}, {"", "certificate"}, {"/secure", "certificate"},
      {"/x", "certificate"},    {"none", "forms"},    {"/sec", "none"},
      {"/b/x", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(cfg->findListEntryForUrl(&th, list, c.listUrl), c.word)
        << (c.listUrl ? c.listUrl : "(null)");
  }
  // Without a list the answer is an empty string rather than null, so callers can compare it
  // directly.
  EXPECT_STREQ(cfg->findListEntryForUrl(&th, nullptr, ""), "");
}

}  // namespace
