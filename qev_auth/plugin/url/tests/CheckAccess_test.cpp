// The access decision against a real policy store: the method table, the object names of
// local, junction, reverse and forward requests, the Windows file-name rules, and the 403
// and 500 paths.
#include "qev_auth/plugin/url/CheckAccess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

// The root and branch values end in "/" and so does the winsrv section, while the backend section
// does not; the expected names have single slashes either way. The file-system type is written
// both WIN32 and win32, and both must switch the Windows rules on. On the backend only the /Dir
// junction has it, so /shop and /docs keep the Unix rules.
const char* kOsdef = R"(
[Global]
objectspace_branch_root = /JXproxy/
objectspace_branch_reverse = reverse/
objectspace_branch_forward = forward/

[Local]
domains = host1 host1.example.org

[Remote: /JXproxy/backend]
domains = backend.example.org

[Junction: /JXproxy/backend:/shop]

[Junction: /JXproxy/backend:/Dir]
objectspace_filesystem_type = WIN32

[Remote: /JXproxy/winsrv/]
domains = win.example.org
objectspace_filesystem_type = win32
)";

// The closed entry replaces root at and below its attach points instead of adding to it:
// unauthenticated has r under root but gets 403 for /private/x. The host1 branch is closed under
// both reverse and forward.
const char* kPolicy = R"(
user alice pw1
user bob pw2
user carol pw3
objectspace /JXproxy
acl root any-other=Tr unauthenticated=Tr user:alice=Trmx user:bob=Tx user:carol=Tm
attach /JXproxy root
acl closed any-other=T unauthenticated=T user:alice=Tr
attach /JXproxy/reverse/host1/private closed
attach /JXproxy/backend/docs closed
attach /JXproxy/forward/host1/private closed
)";

// Reports failure without touching the buffer, so no case depends on the name service of the
// machine that runs the tests.
int NoName(const char*, char*, size_t) { return 1; }
int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
const WardexResolver kResolver = {&NoName, &NoName, &MachineName};

// The policy store, the loaded configuration and the four credentials are made once for the suite
// and only read by the tests. The request context and the converter belong to one test, and Check
// renews the context for each request.
class CheckAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetWardexResolver(&kResolver);
    SetLocalCodeset("ISO-8859-1");
    policy_ = new policy_testkit::TempPolicy(kPolicy);
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    std::string osdef = policy_->dir() + "/osdef.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before readConfigFile opens it.
    std::ofstream(osdef) << kOsdef;
    FakeHost host;
    FakeRequest* req = host.newRequest();
    ThreadHandle th;
    th.hostHandle = req->handle();
    // CheckAccess takes no configuration argument, so the sections have to be loaded into the
    // global object. The trace lines of this throwaway request become the assertion's message if
    // the file is rejected.
    int rc = GlobalOSConfig().readConfigFile(&th, osdef.c_str());
    std::string log;
    for (const auto& line : req->traceLog()) log += line;
    ASSERT_EQ(rc, 0) << log;

    azn_attrlist_h_t data = nullptr;
    azn_attrlist_create(&data);
    azn_attrlist_add_entry(data, azn_init_cfg_file, policy_->cfgFile().c_str());
    // The service has to be running before the credentials below can be asked for, and it finds
    // the store through the configuration file named in the list.
    ASSERT_EQ(azn_initialize(data, nullptr), AZN_S_COMPLETE);
    azn_attrlist_delete(&data);
    char zero[16] = {};
    azn_buffer_desc ui = {sizeof zero, zero};
    ASSERT_EQ(azn_id_get_creds(nullptr, QZ_UNAUTH, &ui, &unauth_), 0u);
    // The names must match the user lines of kPolicy. Only the principal is filled in, so the
    // passwords there play no part in these tests.
    for (auto [name, creds] : {std::pair<const char*, azn_creds_h_t*>{"alice", &alice_},
                               {"bob", &bob_},
                               {"carol", &carol_}}) {
      zqazn_ldap_mech_info rec = {};
      rec.principal = name;
      azn_buffer_desc info = {sizeof rec, &rec};
      ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, creds), 0u) << name;
    }
  }
  static void TearDownTestSuite() {
    // Tears down in the reverse of the set-up order: the credentials go while the service still
    // runs, and the store goes after the service that was started from its files.
    for (azn_creds_h_t* c : {&unauth_, &alice_, &bob_, &carol_}) azn_creds_delete(c);
    azn_shutdown();
    delete policy_;
    SetWardexResolver(nullptr);
  }

  // One request on a fresh context; the URL is canonicalised as the pre-exit step does.
  int32_t Check(azn_creds_h_t creds, const char* method, const char* url,
                const char* requestHost = "host1") {
    // Table tests call Check many times on one context, so the string left in slot 0 by the
    // previous request is released before the context is reset.
    std::free(th_.ownedStrings[0]);
    th_.clear();
    req_ = host_.newRequest();
    th_.hostHandle = req_->handle();
    std::snprintf(th_.requestMethod, sizeof th_.requestMethod, "%s", method);
    std::snprintf(th_.requestHost, sizeof th_.requestHost, "%s", requestHost);
    CanonicalUrl canon;
    // A URL that cannot be canonicalised, such as "/docs/../../etc", is still passed on, as its
    // raw text with the flag at 0. That lets the tests see CheckAccess itself refuse it.
    th_.urlCanonical = CanonicalizeUrl(&converter_, url, 1, &canon) == 0 ? 1 : 0;
    std::string full = th_.urlCanonical ? canon.full : url;
    size_t scheme = full.find(":/");
    if (url[0] != '/' && scheme != std::string::npos) full.insert(scheme + 1, "/");
    std::snprintf(th_.requestUrl, sizeof th_.requestUrl, "%s", full.c_str());
    return CheckAccess(&th_, creds);
  }
  void TearDown() override {
    std::free(th_.ownedStrings[0]);
    th_.clear();
    CloseUtf8Converter(&converter_);
  }
  // Needs an earlier Check, which sets req_. Each Check makes a new request, so lines of a
  // previous one never show up here.
  std::string Log() const {
    std::string all;
    for (const auto& line : req_->traceLog()) all += line + "\n";
    return all;
  }
  // The object name the decision was asked about, from message 44.
  std::string Decided() const {
    const std::string marker = "on ACL string ";
    for (const auto& line : req_->traceLog()) {
      size_t at = line.find(marker);
      if (at != std::string::npos) {
        std::string name = line.substr(at + marker.size());
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        return name;
      }
    }
    // Without message 44 the service was never asked; Refusals relies on this to tell an early
    // refusal from a denied decision.
    return "";
  }
  std::string Operation() const {
    for (const auto& line : req_->traceLog()) {
      size_t at = line.find("Checking access (");
      // The marker is 17 characters long, so the text between the parentheses starts at at + 17:
      // "Checking access (r)" yields "r". No such line yields "", which is what the method table
      // expects for a refused method.
      if (at != std::string::npos) return line.substr(at + 17, line.find(')', at) - at - 17);
    }
    return "";
  }

  static policy_testkit::TempPolicy* policy_;
  static azn_creds_h_t unauth_, alice_, bob_, carol_;
  FakeHost host_;
  FakeRequest* req_ = nullptr;
  ThreadHandle th_;
  // Starts null and is handed to CanonicalizeUrl by address, so one converter serves all requests
  // of a test until TearDown closes it.
  void* converter_ = nullptr;
};
policy_testkit::TempPolicy* CheckAccessTest::policy_ = nullptr;
azn_creds_h_t CheckAccessTest::unauth_ = nullptr;
azn_creds_h_t CheckAccessTest::alice_ = nullptr;
azn_creds_h_t CheckAccessTest::bob_ = nullptr;
azn_creds_h_t CheckAccessTest::carol_ = nullptr;

// Checks which operation a method maps to and whether the user's rights cover it. The two are told
// apart by the log, because a refused method and a refused right both return 403.
TEST_F(CheckAccessTest, MethodTableAndRights) {
  const struct {
    const char* who;
    const char* method;
    const char* url;
    const char* operation;  // "" refused before the decision
    int32_t status;
  } rows[] = {
      {"unauth", "GET", "/docs/a.html", "r", 200},
      {"unauth", "HEAD", "/docs/a.html", "r", 200},
      {"unauth", "PUT", "/docs/a.html", "m", 403},
      {"unauth", "GET", "/docs/run?x=1", "x", 403},
      {"carol", "POST", "/docs/form", "m", 200},
      {"carol", "POST", "/docs/form?x=1", "x", 403},  // a query makes POST execute
      {"bob", "POST", "/docs/form?x=1", "x", 200},
      {"bob", "GET", "/docs/a.html", "r", 403},      // his own entry, not any-other, applies
      {"bob", "DELETE", "/docs/a?id=7", "x", 200},   // DELETE with a query is execute
      {"bob", "DELETE", "/docs/a", "", 403},
      {"alice", "get", "/docs/a.html", "", 403},     // methods compare byte for byte
      {"alice", "OPTIONS", "/docs/a.html", "", 403},
      {"alice", "CONNECT", "http://host1:443", "r", 200},
      {"alice", "GET", "/private/x", "r", 200},
      {"bob", "GET", "/private/x", "r", 403},
      {"unauth", "GET", "/private/x", "r", 403},
      // an escaped "?" is part of the name and makes no query
      {"unauth", "GET", "/docs/a%3Fb", "r", 200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.who) + " " + r.method + " " + r.url);
    // Any name other than these three selects the unauthenticated credentials, so a misspelt user
    // in the table would not be noticed here.
    azn_creds_h_t c = std::strcmp(r.who, "alice") == 0 ? alice_
                      : std::strcmp(r.who, "bob") == 0 ? bob_
                      : std::strcmp(r.who, "carol") == 0 ? carol_
                                                         : unauth_;
    EXPECT_EQ(Check(c, r.method, r.url), r.status) << Log();
    EXPECT_EQ(Operation(), r.operation);
    // An empty operation marks a method refused before the service is asked, and the log must
    // quote the method as it was sent. The other 403 rows must show that the service itself said
    // no.
    if (r.operation[0] == 0) {
      EXPECT_NE(Log().find("Denying access for unsupported HTTP method '" + std::string(r.method) +
                           "'"),
                std::string::npos)
          << Log();
    } else if (r.status == 403) {
      EXPECT_NE(Log().find("Permission was NOT granted"), std::string::npos);
    } else {
      EXPECT_NE(Log().find("Permission was granted"), std::string::npos);
    }
  }
}

// Compares only the name put to the service; the status is ignored. In the folded rows each
// segment loses its trailing dots and blanks and its upper case, so "Sub /A.b. " becomes
// "sub/a.b". "Dir" keeps its case on the backend, where it is the junction, but becomes "dir" on
// winsrv, which has none.
TEST_F(CheckAccessTest, ObjectNames) {
  const struct {
    const char* url;
    const char* host;
    const char* name;
  } rows[] = {
      {"/docs/a.html", "host1", "/JXproxy/reverse/host1/docs/a.html"},
      {"http://host1/docs/a.html", "", "/JXproxy/forward/host1/docs/a.html"},
      {"http://backend.example.org/docs/a.html", "", "/JXproxy/backend/docs/a.html"},
      {"http://backend.example.org/shop/cart", "", "/JXproxy/backend/shop/cart"},
      {"/docs/a.html?x=1&y=/z", "host1", "/JXproxy/reverse/host1/docs/a.html"},
      {"/docs/a%3Fb?c", "host1", "/JXproxy/reverse/host1/docs/a%3Fb"},
      {"/", "host1", "/JXproxy/reverse/host1"},
      {"/docs/", "host1", "/JXproxy/reverse/host1/docs"},
      {"http://host1/", "", "/JXproxy/forward/host1"},
      {"/a//b/./c/../d", "host1", "/JXproxy/reverse/host1/a/b/d"},
      {"/caf%C3%A9", "host1", "/JXproxy/reverse/host1/caf\xE9"},
      // Windows file system: the part behind the junction is folded, the junction keeps
      // its case
      {"http://backend.example.org/Dir/Readme.TXT.", "", "/JXproxy/backend/Dir/readme.txt"},
      {"/Dir/Sub /A.b. ", "backend.example.org", "/JXproxy/backend/Dir/sub/a.b"},
      {"http://win.example.org/Dir/Readme.TXT.", "", "/JXproxy/winsrv/dir/readme.txt"},
      {"http://win.example.org/Dir/a.txt?Q=PROGRA~1", "", "/JXproxy/winsrv/dir/a.txt"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    Check(alice_, "GET", r.url, r.host);
    EXPECT_EQ(Decided(), r.name) << Log();
  }
}

TEST_F(CheckAccessTest, Refusals) {
  // Also the message for an escaped backslash and for a "::$DATA" suffix, not just for names with
  // "~1".
  const char* kShortName = "Denying access for abbreviated WIN32 short file name";
  // Covers a path that climbs above the root and bytes that are not valid UTF-8; "%C0%AF" is an
  // overlong form of "/".
  const char* kBadUrl = "Denying access for an invalid or improperly encoded URL request";
  const struct {
    const char* url;
    const char* message;
  } rows[] = {
      {"http://backend.example.org/Dir/PROGRA~1/x", kShortName},
      {"http://backend.example.org/Dir/a%5cb", kShortName},
      {"http://backend.example.org/Dir/a.txt::$DATA", kShortName},
      {"http://win.example.org/AB~1.HT", kShortName},
      {"/docs/../../etc", kBadUrl},
      {"/docs/%C0%AF", kBadUrl},
  };
  // The request host stays host1 throughout, so the absolute URLs meet the Windows rules through
  // the host in the URL. Alice has r under root, so these refusals do not come from her rights.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(Check(alice_, "GET", r.url), 403);
    EXPECT_NE(Log().find(r.message), std::string::npos) << Log();
    EXPECT_EQ(Decided(), "");
  }
  // Unix object spaces keep names a Windows file system would fold.
  EXPECT_EQ(Check(alice_, "GET", "/docs/PROGRA~1/Readme.TXT."), 200);
  EXPECT_EQ(Decided(), "/JXproxy/reverse/host1/docs/PROGRA~1/Readme.TXT.");
}

// A name longer than its buffer is another object: refused, never cut. Only options from the
// configuration can make one that long.
TEST_F(CheckAccessTest, ANameThatDoesNotFitIsRefused) {
  std::string osdef = policy_->dir() + "/long.conf";
  std::ofstream(osdef) << "[Global]\nobjectspace_branch_root = /" << std::string(2040, 'r')
                       << "\n[Local]\ndomains = host1\n";
  // A separate configuration object, so the long root does not reach the global one that the other
  // tests use.
  WardexOSCfgCls cfg;
  ThreadHandle th;
  ASSERT_EQ(cfg.readConfigFile(&th, osdef.c_str()), 0);
  std::snprintf(th.requestHost, sizeof th.requestHost, "%s", "host1");
  char name[kObjectNameMax];
  // "/rrr..." (2041) "/reverse" (8) "/host1" (6) and the path make 3071 characters.
  std::string fits = "/" + std::string(3071 - 2041 - 8 - 6 - 1, 'p');
  // The file sets no reverse branch, so the "/reverse" counted above is the default. With 3015 "p"
  // after its slash the path has 3016 characters, and 2041 + 8 + 6 + 3016 = 3071, which with the
  // NUL fills the buffer exactly.
  ASSERT_EQ(BuildObjectName(cfg, &th, fits.c_str(), "host1", fits.c_str(), name), 0);
  EXPECT_EQ(std::strlen(name), 3071u);
  std::string over = fits + "q";
  // One more character needs 3073 bytes with the NUL, one above kObjectNameMax.
  EXPECT_EQ(BuildObjectName(cfg, &th, over.c_str(), "host1", over.c_str(), name), -1);
  std::free(th.ownedStrings[0]);
  th.ownedStrings[0] = nullptr;
}

TEST_F(CheckAccessTest, AServiceErrorIsAServerError) {
  // Null credentials make the decision call fail, as opposed to answering no, and that has to come
  // out as 500 and not as 403.
  EXPECT_EQ(Check(nullptr, "GET", "/docs/a.html"), 500);
  EXPECT_NE(Log().find("Server Error: Could not get authorization decision"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("azn_decision_access_allowed"), std::string::npos);
  // The failure must reach the host's error log as well as the request's trace.
  EXPECT_FALSE(req_->errorLog().empty());
}

}  // namespace
