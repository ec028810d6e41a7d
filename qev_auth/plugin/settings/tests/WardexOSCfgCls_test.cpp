// The object-space configuration: reading osdef.conf into sections, the section tree, and
// the lookup that picks the section of a request URL.
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

#include <atomic>
#include <thread>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"

#ifdef QEV_HAVE_SETTINGS_UTIL
#include "utils/SettingsUtil.h"
#endif

namespace {

int NoName(const char*, char*, size_t) { return 1; }
int TestMachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
const WardexResolver kTestResolver = {&NoName, &NoName, &TestMachineName};

std::string FixturePath(const char* name) {
  return std::string(QEV_SOURCE_DIR) + "/qev_auth/plugin/settings/tests/data/osdef/" + name;
}

class OSCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWardexResolver(&kTestResolver);
    req = host.newRequest();
    th.hostHandle = req->handle();
    char tmpl[] = "/tmp/osdef_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    SetWardexResolver(nullptr);
    std::free(th.ownedStrings[0]);
    th.ownedStrings[0] = nullptr;
    FreeThreadTable();
    std::system(("rm -rf " + dir).c_str());
  }
  std::string Write(const std::string& text) {
    std::string path = dir + "/osdef.conf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Log() const {
    std::string all;
    for (const std::string& line : req->traceLog()) all += line;
    return all;
  }
  // A fresh configuration read from the text, with the read's result. Each configuration
  // starts a new request, since the section cache points into the one before.
  int Read(WardexOSCfgCls& cfg, const std::string& text) {
    NewRequest();
    return cfg.readConfigFile(&th, Write(text).c_str());
  }
  int ReadFixture(WardexOSCfgCls& cfg) {
    NewRequest();
    return cfg.readConfigFile(&th, FixturePath("full.conf").c_str());
  }
  void NewRequest() {
    std::free(th.ownedStrings[0]);
    th.ownedStrings[0] = nullptr;
    th.cachedSection = nullptr;
  }

  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
  std::string dir;
};

struct LookupCase {
  const char* url;
  const char* sectionHost;
  const char* sectionPath;
  int32_t loggingLevel;
  const char* realm;
};

TEST_F(OSCfgTest, RequestsFindTheirSectionAndItsValues) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(ReadFixture(cfg), 0) << Log();
  EXPECT_EQ(Log(), "");
  const char* kLocalRealm = "Local Realm # with hash";
  const LookupCase cases[] = {
      {"http://www1.example.org/index.html", "www1", "", 2, kLocalRealm},
      {"http://WWW1.Example.ORG:80/app", "www1", "/app", 5, kLocalRealm},
      {"http://www1.example.org/app/x/y", "www1", "/app", 5, kLocalRealm},
      {"http://www1.example.org/app?x=1", "www1", "/app", 5, kLocalRealm},  // query not part of it
      {"http://www1.example.org/apple", "www1", "", 2, kLocalRealm},
      {"http://www1.example.org/App/x", "www1", "", 2, kLocalRealm},  // paths are exact
      {"http://www1.example.org/docs", "www1", "/docs*", 2, kLocalRealm},
      {"http://www1.example.org/docsfoo/x", "www1", "/docs*", 2, kLocalRealm},
      {"http://www1.example.org:443/x", "www1", "", 2, kLocalRealm},
      {"http://www1.example.org:8080/x", "", "", 2, "Company Realm"},
      {"http://a.intranet.example.org/x", "www1", "", 2, kLocalRealm},
      {"http://proxy.example.org:8443/x", "www1", "", 2, kLocalRealm},  // the machine's name
      {"http://backend.example.org/shop/cart", "backend", "/shop", 4, "Company Realm"},
      {"http://backend.example.org/shop", "backend", "/shop", 4, "Company Realm"},
      {"http://backend.example.org/shopping", "backend", "", 2, "Company Realm"},
      {"http://backend.example.org:443/shop/", "backend", "/shop", 4, "Company Realm"},
      {"http://shared.example.org/x", "backend", "", 2, "Company Realm"},  // first in the file
      {"http://backend2.example.org/shop/x", "backend", "/shop", 4, "Company Realm"},
      {"http://unknown.example.net/", "", "", 2, "Company Realm"},  // the unknown kind is unused
      {"no url at all", "", "", 2, "Company Realm"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.url);
    int32_t status = -1;
    char hostBuf[64] = "";
    EXPECT_STREQ(cfg.getSectionHost(&th, c.url, hostBuf, sizeof hostBuf, &status), c.sectionHost);
    EXPECT_STREQ(hostBuf, c.sectionHost);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(cfg.getSectionPath(&th, c.url, nullptr, 0), c.sectionPath);
    EXPECT_EQ(cfg.getLongValue(&th, "logging_level", c.url), c.loggingLevel);
    EXPECT_STREQ(cfg.getStringValue(&th, "realm", c.url, nullptr, 0), c.realm);
    // Inherited from Global everywhere, and never set anywhere else.
    EXPECT_STREQ(cfg.getStringValue(&th, "proxy", c.url, nullptr, 0), "gateway.example.org:3128");
  }
}

// A section holds what it sets; the defaults are the table's, shared by all. A file of
// thousands of servers and junctions, as large installations write, then costs a few hundred
// bytes a section (each copying the whole table cost about two kilobytes), and every section
// still answers with its own, its parent's or the table's value.
TEST_F(OSCfgTest, SectionsHoldOnlyWhatTheySet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
#endif
#endif
  const int kServers = 1000;
  std::string text = "[Global]\nlogging_level = 3\nrealm = Company\n[Local: www]\ndomains = www.example.org\n";
  for (int i = 0; i < kServers; ++i) {
    const std::string h = "backend" + std::to_string(i);
    text += "[Remote: " + h + "]\ndomains = " + h + ".example.org\n";
    if (i % 10 == 0) text += "realm = Realm " + std::to_string(i) + "\n";
  }
  for (int i = 0; i < kServers; ++i) {
    const std::string h = "backend" + std::to_string(i);
    text += "[Junction: " + h + ":/app" + std::to_string(i) + "]\nlogging_level = 4\n";
  }
  const std::string path = Write(text);
  NewRequest();
  WardexOSCfgCls* cfg = new WardexOSCfgCls;
  const size_t before = mallinfo2().uordblks;
  ASSERT_EQ(cfg->readConfigFile(&th, path.c_str()), 0) << Log();
  const size_t held = mallinfo2().uordblks - before;
  EXPECT_LT(held, static_cast<size_t>(2 * kServers) * 600) << held << " bytes for " << 2 * kServers << " sections";

  struct Case {
    const char* url;
    int32_t loggingLevel;
    const char* realm;
  } cases[] = {
      {"http://backend7.example.org/x", 3, "Company"},
      {"http://backend7.example.org/app7/x", 4, "Company"},
      {"http://backend20.example.org/x", 3, "Realm 20"},
      {"http://backend20.example.org/app20/y", 4, "Realm 20"},
      {"http://www.example.org/", 3, "Company"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    NewRequest();
    EXPECT_EQ(cfg->getLongValue(&th, "logging_level", c.url), c.loggingLevel);
    EXPECT_STREQ(cfg->getStringValue(&th, "realm", c.url, nullptr, 0), c.realm);
    EXPECT_STREQ(cfg->getStringValue(&th, "logging_flags", c.url, nullptr, 0), "EWI");
  }
  NewRequest();
  delete cfg;
}

TEST_F(OSCfgTest, TreeAndTypedGetters) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(ReadFixture(cfg), 0) << Log();
  EXPECT_TRUE(cfg.loaded());
  EXPECT_EQ(cfg.remoteSections().count(), 3);
  EXPECT_EQ(cfg.junctionSections().count(), 3);
  EXPECT_EQ(cfg.ssoSections().count(), 1);
  EXPECT_EQ(cfg.localSection()->children.count(), 2);
  auto* first = static_cast<const WardexOSVals*>(cfg.remoteSections().get(0));
  auto* second = static_cast<const WardexOSVals*>(cfg.remoteSections().get(1));
  EXPECT_EQ(first->children.count(), 1);
  EXPECT_EQ(first->children.get(0), second->children.get(0));  // one junction, two parents

  const char* shop = "http://backend.example.org/shop/x";
  const char* app = "http://www1.example.org/app/";
  const char* docs = "http://www1.example.org/docs/";
  // The junction under two servers keeps what the last of them gave it.
  EXPECT_EQ(cfg.getBoolValue(&th, "cookie_security_enabled", "http://backend.example.org/"), 0);
  EXPECT_EQ(cfg.getBoolValue(&th, "cookie_security_enabled", shop), 1);
  EXPECT_EQ(cfg.getIntValue(&th, "form_ssl_timeout", shop), 45);
  EXPECT_EQ(cfg.getIntValue(&th, "user_cache_size", app), 500);
  EXPECT_EQ(cfg.getIntValue(&th, "logging_level", app), 0);  // wrong number type: neutral
  EXPECT_EQ(cfg.getLongValue(&th, "user_cache_size", app), 0);
  EXPECT_EQ(cfg.getBoolValue(&th, "require_ssl", docs), 1);
  EXPECT_EQ(cfg.getBoolValue(&th, "require_ssl", app), 0);
  // Never inherited: route, domains, query_command.
  EXPECT_STREQ(cfg.getStringValue(&th, "query_command", app, nullptr, 0), "");
  EXPECT_STREQ(cfg.getStringValue(&th, "query_command", "http://x.example.net/", nullptr, 0),
               "http://gateway.example.org/cgi-bin/dirquery?dirlist=/");
  const PtrList* route = cfg.getListValue(&th, "route", app);
  ASSERT_EQ(route->count(), 1);
  EXPECT_STREQ(static_cast<const char*>(route->get(0)), "http://app.internal:8080/");
  EXPECT_EQ(cfg.getListValue(&th, "route", shop)->count(), 0);
  EXPECT_EQ(cfg.getListValue(&th, "domains", app)->count(), 0);
  EXPECT_EQ(cfg.getListValue(&th, "realm", app), nullptr);

  char buf[6] = "XXXXX";
  EXPECT_STREQ(cfg.getStringValue(&th, "realm", "http://x.example.net/", buf, sizeof buf),
               "Company Realm");
  EXPECT_STREQ(buf, "Compa");
  std::strcpy(buf, "keep");
  cfg.getStringValue(&th, "logging_level", app, buf, sizeof buf);  // not a string
  EXPECT_STREQ(buf, "keep");

  // Local domains: the file's, then the machine's name, with :443 and :*.
  const PtrList* local = cfg.getListValue(&th, "domains", "http://www1.example.org/");
  std::vector<std::string> names;
  for (int i = 0; i < local->count(); ++i) names.push_back(static_cast<const char*>(local->get(i)));
  EXPECT_EQ(names, (std::vector<std::string>{"www1.example.org", "www1.example.org:443",
                                             "*.intranet.example.org",
                                             "*.intranet.example.org:443", "proxy.example.org",
                                             "proxy.example.org:443", "proxy.example.org:*"}));
  EXPECT_EQ(cfg.isLocalHost(&th, "http://PROXY.example.org/"), 1);
  EXPECT_EQ(cfg.isLocalHost(&th, "http://backend.example.org/"), 0);
  th.requestHost[0] = '\0';
  EXPECT_EQ(cfg.isLocalHost(&th, "/index.html"), 0);
  std::snprintf(th.requestHost, sizeof th.requestHost, "%s", "www1.example.org");
  EXPECT_EQ(cfg.isLocalHost(&th, "/index.html"), 1);
  EXPECT_STREQ(cfg.getSectionPath(&th, "/app/index.html", nullptr, 0), "/app");
}

TEST_F(OSCfgTest, SingleSignOnLookupsGoByEntryName) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(ReadFixture(cfg), 0) << Log();
  int32_t status = -1;
  EXPECT_STREQ(cfg.getStringValue(&th, "type", "myentry", nullptr, 0, &status), "cookie");
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(cfg.getStringValue(&th, "trust_basis", "MYENTRY", nullptr, 0), "IP_address");
  EXPECT_EQ(cfg.getListValue(&th, "trust_list", "MyEntry")->count(), 2);
  EXPECT_EQ(cfg.findSection(&th, "nosuch", "type"), nullptr);
  EXPECT_STREQ(cfg.getStringValue(&th, "type", "nosuch", nullptr, 0, &status), "");
  EXPECT_EQ(status, 223);
  EXPECT_EQ(cfg.getBoolValue(&th, "type", "nosuch", &status), 0);
  EXPECT_EQ(status, 223);
}

TEST_F(OSCfgTest, TheCacheServesOneRequestOnly) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(ReadFixture(cfg), 0) << Log();
  ASSERT_EQ(CreateThreadTable(nullptr, 2), 0);
  ThreadHandle* t = ResetThreadHandle(nullptr);
  ASSERT_NE(t, nullptr);
  const char* url = "http://backend.example.org/shop/x";
  const WardexOSVals* junction = cfg.findSection(t, url, nullptr);
  ASSERT_NE(t->ownedStrings[0], nullptr);
  EXPECT_STREQ(t->ownedStrings[0], "backend.example.org:http://backend.example.org/shop/x");
  EXPECT_EQ(t->cachedSection, junction);
  // An answer planted in the cache proves the second lookup never walks the tree.
  t->cachedSection = cfg.globalSection();
  EXPECT_EQ(cfg.findSection(t, url, nullptr), cfg.globalSection());
  EXPECT_EQ(cfg.findSection(t, "http://backend.example.org/shop/y", nullptr), junction);
  t->cachedSection = cfg.globalSection();
  t = ResetThreadHandle(nullptr);  // the next request on this thread
  EXPECT_EQ(t->ownedStrings[0], nullptr);
  EXPECT_EQ(cfg.findSection(t, "http://backend.example.org/shop/y", nullptr), junction);
}

// The request URL's section is kept in the context: it must follow the URL when a step sets
// another, the configuration when it is read again, and end with the request.
TEST_F(OSCfgTest, TheRequestUrlsSectionFollowsItsUrlAndConfiguration) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(ReadFixture(cfg), 0) << Log();
  ASSERT_EQ(CreateThreadTable(nullptr, 2), 0);
  FakeRequest* first = host.newRequest();
  ThreadHandle* t = ResetThreadHandle(first->handle());
  ASSERT_NE(t, nullptr);
  auto take = [&](const char* host, const char* url) {
    std::snprintf(t->requestHost, sizeof t->requestHost, "%s", host);
    SetRequestUrl(t, url);
  };
  const WardexOSVals* shop = cfg.findSection(&th, "http://backend.example.org/shop/x", nullptr);
  const WardexOSVals* backend = cfg.findSection(&th, "http://backend.example.org/", nullptr);
  ASSERT_NE(shop, backend);
  take("backend.example.org", "http://backend.example.org/shop/x");
  EXPECT_EQ(cfg.findSection(t, t->requestUrl, nullptr), shop);
  EXPECT_EQ(cfg.findSection(t, "http://backend.example.org/shop/x", nullptr), shop);
  // Another URL taken in the same request.
  take("backend.example.org", "http://backend.example.org/");
  EXPECT_EQ(cfg.findSection(t, t->requestUrl, nullptr), backend);
  // The same URL against a configuration read meanwhile (its sections are new ones).
  ASSERT_EQ(cfg.readConfigFile(t, Write("[Global]\n[Remote: backend]\ndomains = backend.example.org\n"
                                         "[Junction: backend:/]\n").c_str()),
            0);
  const WardexOSVals* reread = cfg.findSection(t, t->requestUrl, nullptr);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->getPath(nullptr, 0), std::string("/"));
  // And against another configuration object.
  WardexOSCfgCls second;
  ASSERT_EQ(ReadFixture(second), 0) << Log();
  EXPECT_EQ(second.findSection(t, t->requestUrl, nullptr),
            second.findSection(&th, "http://backend.example.org/", nullptr));
  // The next request on this thread: nothing of the last one is kept.
  FakeRequest* next = host.newRequest();
  t = ResetThreadHandle(next->handle());
  EXPECT_EQ(t->sectionMemoRead, 0u);
  take("backend.example.org", "http://backend.example.org/shop/y");
  EXPECT_EQ(second.findSection(t, t->requestUrl, nullptr),
            second.findSection(&th, "http://backend.example.org/shop/y", nullptr));
  t = ResetThreadHandle(next->handle());
}

TEST_F(OSCfgTest, FilesThatBuildTheirOwnTree) {
  {  // no file: Local is Global
    WardexOSCfgCls cfg;
    NewRequest();
    EXPECT_EQ(cfg.readConfigFile(&th, ""), 0);
    EXPECT_EQ(cfg.localSection(), cfg.globalSection());
    EXPECT_EQ(cfg.getLongValue(&th, "logging_level", "http://x.example.org/"), 3);
  }
  {  // only Global: a Local is made for the machine's name
    WardexOSCfgCls cfg;
    ASSERT_EQ(Read(cfg, "[ global ]\nlogging_level = 6\n"), 0);
    ASSERT_NE(cfg.localSection(), cfg.globalSection());
    EXPECT_EQ(cfg.findSection(&th, "http://proxy.example.org/", nullptr), cfg.localSection());
    EXPECT_EQ(cfg.getLongValue(&th, "logging_level", "http://proxy.example.org/"), 6);
  }
  {  // a later Local replaces the earlier one; a junction named by route attaches to it
    WardexOSCfgCls cfg;
    ASSERT_EQ(Read(cfg, "[Local: www0]\n[Local: www1]\ndomains = w\n"
                        "[Junction: /app = http://r/]\n[LOCAL: www2]\n"), 0) << Log();
    EXPECT_STREQ(cfg.localSection()->getHost(nullptr, 0), "www2");
  }
  {
    WardexOSCfgCls cfg;
    ASSERT_EQ(Read(cfg, "[Local: www1]\ndomains = w\n[Junction: /app = http://r/]\n"), 0) << Log();
    EXPECT_EQ(cfg.localSection()->children.count(), 1);
    EXPECT_STREQ(cfg.getSectionPath(&th, "http://w/app", nullptr, 0), "/app");
    EXPECT_EQ(cfg.getListValue(&th, "route", "http://w/app/x")->count(), 1);
  }
  {  // a junction path ending in "*" takes every path that begins with it; "/" takes all
    WardexOSCfgCls cfg;
    ASSERT_EQ(Read(cfg, "[Local: h]\ndomains = w\n[Junction: h:/app*]\n[Junction: h:/]\n"), 0);
    for (const char* url : {"http://w/app", "http://w/apple", "http://w/app/x"}) {
      EXPECT_STREQ(cfg.getSectionPath(&th, url, nullptr, 0), "/app*") << url;
    }
    EXPECT_STREQ(cfg.getSectionPath(&th, "http://w/ap", nullptr, 0), "/");
  }
  {  // a kind of no known name is filled but never used
    WardexOSCfgCls cfg;
    ASSERT_EQ(Read(cfg, "[Global]\n[Frobnitz: w]\ndomains = w\nlogging_level = 1\n"), 0);
    EXPECT_EQ(cfg.getLongValue(&th, "logging_level", "http://w/"), 3);
  }
}

struct BadFileCase {
  const char* name;
  std::string text;
  int result;
  const char* logged;   // expected in the log
  const char* secret;   // must not be in the log
};

TEST_F(OSCfgTest, BadFilesEndTheReadWithTheLineNamed) {
  const BadFileCase cases[] = {
      {"KeyBeforeHeader", "logging_level = 1\n", 221, "osdef.conf(1): logging_level ****", nullptr},
      {"UnknownKeyHidesValue", "[Global]\n\nupdate_admin_pasword = hunter2\n", 221,
       "osdef.conf(3): update_admin_pasword ****", "hunter2"},
      {"UnknownQuotedKey", "[Global]\nbogus=\"pw with blanks\"\n", 221, "(2): bogus ****", "pw with"},
      {"LineWithoutForm", "[Global]\nhunter2\n", 221, "osdef.conf(2): ****", "hunter2"},
      {"KeyWithoutValue", "[Global]\nrealm =\n", 221, "(2): realm", nullptr},
      {"HeaderWithJunk", "[Remote: backend] extra\n", 221, "(1): [Remote ****", nullptr},
      {"SsoHeaderWithRoute", "[SSO: e = http://user:pw@r/]\n", 221, "(1): [SSO ****", "user:pw"},
      {"OverlongKey", "[Global]\n" + std::string(64, 'k') + " = 1\n", 221, "(2): ", nullptr},
      {"OverlongName", "[Remote: " + std::string(1024, 'n') + "]\n", 221, "(1): [Remote ****", nullptr},
      {"OverlongLine", "[Global]\n\nrealm = " + std::string(4200, 'r') + "\n", 221, "(3): ****", "rrrr"},
      {"JunctionWithoutParent", "[Junction: /app]\n", 221,
       "Could not find junction parent '' for '/app'", nullptr},
      {"JunctionOfUnknownHost", "[Local: www1]\n[Remote: b]\n[Junction: c:/x]\n", 221,
       "Could not find junction parent 'c' for '/x'", nullptr},
  };
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    req->clearJournal();
    size_t before = req->traceLog().size();
    WardexOSCfgCls cfg;
    EXPECT_EQ(Read(cfg, c.text), c.result);
    std::string log;
    for (size_t i = before; i < req->traceLog().size(); ++i) log += req->traceLog()[i];
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(req->traceLog().size() - before, 1u) << log;
    if (c.secret) {
      EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    }
  }
  WardexOSCfgCls cfg;
  EXPECT_EQ(cfg.readConfigFile(&th, (dir + "/missing.conf").c_str()), 220);
  // Lookups after a failed read still answer with what was read.
  WardexOSCfgCls partial;
  ASSERT_EQ(Read(partial, "[Global]\nlogging_level = 5\nbad line\n"), 221);
  EXPECT_EQ(partial.getLongValue(&th, "logging_level", "http://x/"), 5);
}

TEST_F(OSCfgTest, SecondReadReplacesTheFirst) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(Read(cfg, "[Global]\nlogging_level = 1\n[Local: www1]\ndomains = w\n"
                      "[Junction: /app = http://old/]\n[Remote: r]\ndomains = old.example\n"
                      "[SSO: e1]\ntype = header\n"), 0) << Log();
  ASSERT_EQ(Read(cfg, "[Global]\nlogging_level = 2\n[Local: www1]\ndomains = w\n"
                      "[Junction: /app = http://new/]\n[Remote: r]\ndomains = new.example\n"
                      "[SSO: e1]\ntype = cookie\n"), 0) << Log();
  EXPECT_EQ(cfg.remoteSections().count(), 1);
  EXPECT_EQ(cfg.junctionSections().count(), 1);
  EXPECT_EQ(cfg.ssoSections().count(), 1);
  EXPECT_EQ(cfg.localSection()->children.count(), 1);
  EXPECT_EQ(cfg.getLongValue(&th, "logging_level", "http://w/"), 2);
  NewRequest();
  const PtrList* route = cfg.getListValue(&th, "route", "http://w/app/x");
  ASSERT_NE(route, nullptr);
  ASSERT_EQ(route->count(), 1);
  EXPECT_STREQ(static_cast<const char*>(route->get(0)), "http://new/");
  NewRequest();
  EXPECT_EQ(cfg.findSection(&th, "http://old.example/", nullptr), cfg.globalSection());
  // A read without a file leaves only Global.
  NewRequest();
  ASSERT_EQ(cfg.readConfigFile(&th, ""), 0);
  EXPECT_EQ(cfg.remoteSections().count(), 0);
  EXPECT_EQ(cfg.localSection(), cfg.globalSection());
  EXPECT_EQ(cfg.getLongValue(&th, "logging_level", "http://w/"), 3);  // the default
}

// Exit handlers registered before the configuration was built run after a static object's
// destructor would have run; a step still running at exit sees the same.
void ReadConfigurationAtExit() {
  const WardexOSVals* global = GlobalOSConfig().globalSection();
  _exit(global != nullptr && GlobalOSConfig().loaded() ? 0 : 3);
}

TEST(GlobalOSConfigDeathTest, OutlivesExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(&ReadConfigurationAtExit);
        GlobalOSConfig().readConfigFile(nullptr, "");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Requests read the configuration from many threads at once, each through its own context
// and section cache (ThreadSanitizer checks that nothing is written meanwhile).
TEST_F(OSCfgTest, ConcurrentLookupsGiveEachUrlItsSection) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(Read(cfg, "[Global]\nlogging_level = 1\n[Local: www1]\ndomains = w\nlogging_level = 2\n"
                      "[Junction: /app = http://r/]\nlogging_level = 4\n"
                      "[Remote: r]\ndomains = *.remote.example\nlogging_level = 5\n"), 0) << Log();
  const struct {
    const char* url;
    int32_t level;
  } cases[] = {{"http://w/", 2}, {"http://w/app/x", 4}, {"http://a.remote.example/", 5},
               {"http://elsewhere/", 1}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ThreadHandle mine;
      for (int i = 0; i < 400; ++i) {
        const auto& c = cases[(i + t) % 4];
        if (cfg.getLongValue(&mine, "logging_level", c.url) != c.level) ++wrong;
        std::free(mine.ownedStrings[0]);
        mine.ownedStrings[0] = nullptr;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OSCfgTest, WindowsLineEndsAndQuotedValuesReadBack) {
  WardexOSCfgCls cfg;
  ASSERT_EQ(Read(cfg, "[Global]\r\nrealm = My Realm\r\nlogging_flags = EW # errors only\r\n"
                      "form_fieldname_userid = \"  user id \"\r\n"), 0) << Log();
  const char* url = "http://x/";
  EXPECT_STREQ(cfg.getStringValue(&th, "realm", url, nullptr, 0), "My Realm");
  EXPECT_STREQ(cfg.getStringValue(&th, "logging_flags", url, nullptr, 0), "EW");
  EXPECT_STREQ(cfg.getStringValue(&th, "form_fieldname_userid", url, nullptr, 0), "user id");
}

// The file is read in large blocks: a line that straddles two of them, a line of exactly the
// longest length (its "\r" not counted), a last line without a line end, and the number of a
// refused line far into the file all come out as for a short file.
TEST_F(OSCfgTest, LongFilesReadLineByLineAcrossBlocks) {
  std::string head = "[Global]\n";
  int lines = 1;
  while (head.size() < 65536 - 12) {
    head += "# padding\n";
    ++lines;
  }
  head += "realm = across the block end\n";
  const std::string longest(kOSCfgLineMax - std::strlen("logging_flags = "), 'F');
  const std::string tail = "[Local: www]\r\ndomains = www.example.org";
  WardexOSCfgCls cfg;
  ASSERT_EQ(Read(cfg, head + "logging_flags = " + longest + "\r\n" + tail), 0) << Log();
  EXPECT_STREQ(cfg.getStringValue(&th, "realm", "http://x/", nullptr, 0), "across the block end");
  NewRequest();
  EXPECT_EQ(cfg.getStringValue(&th, "logging_flags", "http://x/", nullptr, 0), longest);
  NewRequest();
  EXPECT_EQ(cfg.isLocalHost(&th, "http://www.example.org/"), 1);

  req->clearJournal();
  const size_t before = req->traceLog().size();
  WardexOSCfgCls refused;
  EXPECT_EQ(Read(refused, head + "logging_flags = " + longest + "F\r\n" + tail), 221);
  std::string log;
  for (size_t i = before; i < req->traceLog().size(); ++i) log += req->traceLog()[i];
  EXPECT_NE(log.find("(" + std::to_string(lines + 2) + "): ****"), std::string::npos) << log;
}

#ifdef QEV_HAVE_SETTINGS_UTIL
// The configuration tool builds osdef.conf with the settings utility; the reader must take
// back exactly what it wrote.
TEST_F(OSCfgTest, FileWrittenByTheSettingsUtilityReadsBack) {
  std::string path = Write("");
  const std::string local = "/JXproxy/proxy";
  const std::vector<std::vector<std::string>> commands = {
      {"-a", "-G", "-P", "update_objectspace", "yes"},
      {"-a", "-G", "-P", "update_admin_userid", "sec_master"},
      {"-a", "-L", local},
      {"-a", "-L", local, "-P", "domains", "proxy.example.org localhost"},
      {"-a", "-L", local, "-P", "query_command", "http://proxy/cgi-bin/dirquery?dirlist=/"},
      {"-a", "-J", local + ":/Docs", "-P", "query_command",
       "http://proxy/cgi-bin/dirquery?dirlist=/Docs"},
      // The tool quotes a value that holds a blank or "#"; quoted, it reads back whole.
      {"-a", "-G", "-P", "realm", "\"Realm with # hash\""},
  };
  for (const auto& c : commands) {
    std::vector<std::string> args = {"qltconfigutil", "-o", "-f", path};
    args.insert(args.end(), c.begin(), c.end());
    FILE* none = std::fopen("/dev/null", "r");
    FILE* sink = std::fopen("/dev/null", "w");
    EXPECT_EQ(RunSettingsUtil(args, none, sink, sink), 0) << c[2];
    std::fclose(none);
    std::fclose(sink);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  WardexOSCfgCls cfg;
  NewRequest();
  ASSERT_EQ(cfg.readConfigFile(&th, path.c_str()), 0) << text.str() << Log();
  EXPECT_EQ(cfg.localSection()->children.count(), 1) << text.str();
  EXPECT_STREQ(cfg.getSectionHost(&th, "http://localhost/Docs/a", nullptr, 0), local.c_str());
  EXPECT_STREQ(cfg.getSectionPath(&th, "http://proxy.example.org/Docs/a", nullptr, 0), "/Docs");
  EXPECT_STREQ(cfg.getStringValue(&th, "query_command", "http://localhost/Docs", nullptr, 0),
               "http://proxy/cgi-bin/dirquery?dirlist=/Docs");
  EXPECT_STREQ(cfg.getStringValue(&th, "update_admin_userid", "http://x/", nullptr, 0),
               "sec_master");
  EXPECT_STREQ(cfg.getStringValue(&th, "realm", "http://localhost/", nullptr, 0),
               "Realm with # hash") << text.str();
}
#endif

}  // namespace
