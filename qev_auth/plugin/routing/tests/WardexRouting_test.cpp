// Routing of allowed requests, the junction and SSL checks, and the credential facts handed to
// the host: back-end URLs checked with libcurl's URL parser, cookies and redirects on the fake
// host, credentials from a real policy store.
#include "qev_auth/plugin/routing/WardexRouting.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "qev_auth/plugin/foundation/PtrList.h"
#include "qev_auth/plugin/foundation/ThreadHandle.h"
#include "qev_auth/plugin/url/UrlCanonical.h"
#include "qev_auth/plugin/foundation/WardexCfg.h"
#include "qev_auth/plugin/foundation/WardexNet.h"
#include "qev_auth/plugin/foundation/WardexOSCfgCls.h"

namespace {

// Each section serves a case of its own. /jct has a route ending in "/", /ref and /w* have routes
// without one, and /noroute has none and falls back to host1's route. host2 adds the SSL
// requirement and a second domain with a port, and fwd.example goes through a further proxy.
const char* kOsdef = R"(
[Global]
objectspace_branch_root = /JXproxy/

[Local]
domains = proxy.local

[Remote: /JXproxy/host1]
domains = host1
route = http://back1.example:8080 index.html

[Junction: /JXproxy/host1:/jct = http://app.example:9000/]
fix_absolute_urls = use_cookie

[Junction: /JXproxy/host1:/ref = http://ref.example]
fix_absolute_urls = use_referrer

[Junction: /JXproxy/host1:/noroute]

[Junction: /JXproxy/host1:/w* = http://w.example]

[Remote: /JXproxy/host2]
domains = host2 host2:8080
route = http://back2.example/   /index.html
require_ssl = yes
require_ssl_errorfile = /ssl.html

[Remote: /JXproxy/fwd]
domains = fwd.example
route = http://10.0.0.9:81
proxy = up.example:3128
)";

// alice's three attributes test which ones become headers: tagvalue_Dept gives PROXY_Dept, while
// the capital T of Tagvalue_X and the "@" in tagvalue_Bad@Name each keep a header from appearing.
// bob has no groups, which the quality-of-service test needs.
const char* kPolicy = R"(
user alice pw1 "dn=cn=alice,o=org"
user bob pw2
group staff alice
group admins alice
attr alice tagvalue_Dept Sales
attr alice Tagvalue_X no
attr alice tagvalue_Bad@Name v
)";

// Reports failure with 1 and writes nothing, so lookups through the resolver get no name, whatever
// the machine's own name service knows.
int NoName(const char*, char*, size_t) { return 1; }
int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.local");
  return 0;
}
// Kept at namespace scope so that its address stays good from SetUpTestSuite until
// TearDownTestSuite puts null in its place.
const WardexResolver kResolver = {&NoName, &NoName, &MachineName};

// A part the URL lacks stays an empty string. A row that expects port "" therefore says that the
// URL names no port, not that it has a default one.
struct Parsed {
  std::string host, port, path, query, user;
};

// The URL as a client library would fetch it.
Parsed ParseWithCurl(const std::string& url) {
  Parsed p;
  CURLU* h = curl_url();
  // Without flags libcurl resolves dot segments while parsing, so a path sent as /../x is read
  // back as /x. It does not decode percent escapes in the parts it returns, which lets the rows
  // compare spellings such as %41.
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart part, std::string* out) {
      char* v = nullptr;
      // libcurl allocates the string it returns, so it is copied out and then released with
      // curl_free. When the part is missing, v is null and out keeps its empty value.
      if (curl_url_get(h, part, &v, 0) == CURLUE_OK && v) *out = v;
      curl_free(v);
    };
    get(CURLUPART_HOST, &p.host);
    get(CURLUPART_PORT, &p.port);
    get(CURLUPART_PATH, &p.path);
    get(CURLUPART_QUERY, &p.query);
    get(CURLUPART_USER, &p.user);
  } else {
    // No row expects this host, so a URL that libcurl rejects shows up as a failed host comparison
    // instead of a set of empty parts.
    p.host = "<unparsable>";
  }
  curl_url_cleanup(h);
  return p;
}

// GoogleTest builds a new object of this class for each test, so host_, req_ and th_ start afresh,
// while the static policy store and credentials are made once and shared. A test that changed the
// shared ones would affect those after it.
class RoutingTest : public ::testing::Test {
 protected:
  // The policy store comes first because its directory holds the object space file and its
  // configuration file starts the authorization service. Credentials can be fetched only after
  // azn_initialize has succeeded. A failed ASSERT leaves this function at once, so the later steps
  // are then skipped.
  static void SetUpTestSuite() {
    SetWardexResolver(&kResolver);
    SetLocalCodeset("ISO-8859-1");
    policy_ = new policy_testkit::TempPolicy(kPolicy);
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    std::string osdef = policy_->dir() + "/osdef.conf";
    // The stream is a temporary that closes at the end of the statement; a named one would still
    // hold buffered text when readConfigFile opens the file.
    std::ofstream(osdef) << kOsdef;
    // This host serves only the reading of the configuration and is gone before a test makes its
    // own host_.
    FakeHost host;
    ThreadHandle th;
    th.hostHandle = host.newRequest()->handle();
    ASSERT_EQ(GlobalOSConfig().readConfigFile(&th, osdef.c_str()), 0);

    azn_attrlist_h_t data = nullptr;
    azn_attrlist_create(&data);
    azn_attrlist_add_entry(data, azn_init_cfg_file, policy_->cfgFile().c_str());
    ASSERT_EQ(azn_initialize(data, nullptr), AZN_S_COMPLETE);
    azn_attrlist_delete(&data);
    // The first pair spells out its type so that the second can be a plain braced list. creds
    // points at the static member, so azn_id_get_creds writes straight into alice_ or bob_.
    for (auto [name, creds] : {std::pair<const char*, azn_creds_h_t*>{"alice", &alice_},
                               {"bob", &bob_}}) {
      zqazn_ldap_mech_info rec = {};
      rec.principal = name;
      azn_buffer_desc info = {sizeof rec, &rec};
      ASSERT_EQ(azn_id_get_creds(nullptr, QZ_LDAP, &info, creds), 0u) << name;
    }
  }
  // Takes things down in the reverse order of SetUpTestSuite: the credentials go while the
  // authorization service still runs, and the store goes after the service has shut down.
  static void TearDownTestSuite() {
    azn_creds_delete(&alice_);
    azn_creds_delete(&bob_);
    azn_shutdown();
    delete policy_;
    SetWardexResolver(nullptr);
  }

  // A fresh request on host1 (or another host) with the canonical URL and the encoded path.
  void Start(const char* url, const char* encodedPath = "", const char* host = "host1") {
    // These strings belong to the previous request and are freed before clear(), while their
    // pointers can still be read. free ignores a null pointer, so a string that was not set does
    // no harm.
    std::free(th_.ownedStrings[0]);
    std::free(th_.responseText);
    std::free(th_.forwardedCookies);
    th_.clear();
    req_ = host_.newRequest();
    th_.hostHandle = req_->handle();
    // snprintf ends the text with a null byte and cuts what does not fit, so an overlong test
    // value would be shortened without an error.
    std::snprintf(th_.requestHost, sizeof th_.requestHost, "%s", host);
    std::snprintf(th_.requestUrl, sizeof th_.requestUrl, "%s", url);
    std::snprintf(th_.encodedPath, sizeof th_.encodedPath, "%s", encodedPath);
  }
  // The status starts at 200 and stays there when the request is left to the host. It is 400 for a
  // forward, a redirect or a refusal alike, so tests also look at responseKind or the Location
  // header to tell these apart.
  int32_t Route() {
    int32_t status = 200;
    EXPECT_EQ(RouteRequest(&th_, &status), 0);
    return status;
  }
  void TearDown() override {
    std::free(th_.ownedStrings[0]);
    std::free(th_.responseText);
    std::free(th_.forwardedCookies);
    th_.clear();
    // The converter is closed here and not in Start, after clear(), which therefore has to leave
    // urlConverter as it is.
    CloseUtf8Converter(&th_.urlConverter);
  }
  // Covers only the request of the latest Start, and req_ is null before the first one. Lines are
  // joined with a line break, so a searched phrase has to lie within one trace line.
  std::string Log() const {
    std::string all;
    for (const auto& line : req_->traceLog()) all += line + "\n";
    return all;
  }
  // Puts each Set-Cookie header on its own line, since one answer may set or delete several
  // cookies.
  std::string SetCookies() const {
    std::string all;
    for (const auto& v : req_->values("HTTP_Set-Cookie")) all += v + "\n";
    return all;
  }

  static policy_testkit::TempPolicy* policy_;
  // Owned by the suite: tests pass these handles on but must not delete them.
  static azn_creds_h_t alice_, bob_;
  FakeHost host_;
  FakeRequest* req_ = nullptr;
  ThreadHandle th_;
};
policy_testkit::TempPolicy* RoutingTest::policy_ = nullptr;
azn_creds_h_t RoutingTest::alice_ = nullptr;
azn_creds_h_t RoutingTest::bob_ = nullptr;

TEST_F(RoutingTest, BackendUrlsKeepTheRouteAuthority) {
  struct Row {
    const char* url;
    const char* encoded;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  } rows[] = {
      // Reverse proxy: path and query as received; the default document for "/".
      {"/a/b?c=A", "/a/b?c=%41", "back1.example", "8080", "/a/b", "c=%41"},
      {"/", "/", "back1.example", "8080", "/index.html", ""},
      // Junction with its own route (prefix already stripped), route ending in "/".
      {"/jct/x", "/x", "app.example", "9000", "/x", ""},
      // Junction without a route: the whole path to the server's route.
      {"/noroute/x", "/noroute/x", "back1.example", "8080", "/noroute/x", ""},
      // Forward proxy.
      {"http://fwd.example/p", "/p", "10.0.0.9", "81", "/p", ""},
      // Hostile remainders never leave the route's host.
      {"/jct/@evil.example/x", "@evil.example/x", "app.example", "9000", "/@evil.example/x", ""},
      {"/jct//evil.example/x", "//evil.example/x", "app.example", "9000", "//evil.example/x", ""},
      {"/jct/@evil/x", "%2f@evil.example/x", "app.example", "9000", "/%2f@evil.example/x", ""},
      {"/jct/../x", "/../x", "app.example", "9000", "/x", ""},
      {"/jct/x#y", "/x#@evil.example", "app.example", "9000", "/x%23@evil.example", ""},
      {"/jct/x", "/x\r\nHost: evil.example", "app.example", "9000",
       "/x%0D%0AHost:%20evil.example", ""},
      // Nothing encoded at hand: the decoded path, encoded for the request line.
      {"/jct/a b\r\n", "", "app.example", "9000", "/a%20b%0D%0A", ""},
      // A wildcard junction: "/w.evil.example" must not become the host "w.examplevil...".
      {"/w.evil.example", "", "w.example", "", "/.evil.example", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    Start(r.url, r.encoded);
    ASSERT_EQ(Route(), 400) << Log();
    EXPECT_EQ(th_.responseKind, ResponseForward);
    // For ResponseForward the body holds the back-end URL, not a page.
    Parsed p = ParseWithCurl(th_.responseBody);
    EXPECT_EQ(p.host, r.host) << th_.responseBody;
    EXPECT_EQ(p.port, r.port) << th_.responseBody;
    EXPECT_EQ(p.path, r.path) << th_.responseBody;
    EXPECT_EQ(p.query, r.query) << th_.responseBody;
    EXPECT_EQ(p.user, "") << th_.responseBody;
    EXPECT_EQ(std::strpbrk(th_.responseBody, " \r\n"), nullptr) << th_.responseBody;
  }
}

TEST_F(RoutingTest, LongRemainderIsRefusedNotCut) {
  // A slash and 1100 letters make 1101 characters. Since a forwarded request also gives 400, the
  // check on responseKind is what proves the refusal.
  std::string tail = "/" + std::string(1100, 'a');
  Start("/jct/a", "");
  std::snprintf(th_.encodedPath, sizeof th_.encodedPath, "%s", tail.c_str());
  EXPECT_EQ(Route(), 400);
  EXPECT_NE(th_.responseKind, ResponseForward);
}

TEST_F(RoutingTest, JunctionLogCookiesAndFallback) {
  Start("/jct/docs/", "/docs/");
  req_->setVariable("HTTP_Cookie", "Wardex-Post=1; Wardex-PreLogin=2");
  EXPECT_EQ(Route(), 400);
  EXPECT_NE(Log().find("using junction route"), std::string::npos) << Log();
  std::string set = SetCookies();
  EXPECT_NE(set.find("Wardex-Junction=/jct"), std::string::npos) << set;
  EXPECT_NE(set.find("Wardex-Post=DELETE"), std::string::npos) << set;
  EXPECT_NE(set.find("Wardex-PreLogin=DELETE"), std::string::npos) << set;

  // A picture sets no junction cookie.
  Start("/jct/logo.gif", "/logo.gif");
  EXPECT_EQ(Route(), 400);
  // Searches for the bare name, so a deletion of the junction cookie would fail the test as well
  // as a setting of it.
  EXPECT_EQ(SetCookies().find("Wardex-Junction"), std::string::npos);

  // Fallback: the client's junction cookie is deleted, the route kind is "reverse proxy".
  Start("/noroute/x", "/noroute/x");
  req_->setVariable("HTTP_Cookie", "Wardex-Junction=/jct");
  EXPECT_EQ(Route(), 400);
  EXPECT_NE(SetCookies().find("Wardex-Junction=DELETE"), std::string::npos) << SetCookies();
  EXPECT_NE(Log().find("using reverse proxy route"), std::string::npos) << Log();

  Start("http://fwd.example/p", "/p", "fwd.example");
  EXPECT_EQ(Route(), 400);
  EXPECT_NE(Log().find("using forward proxy route"), std::string::npos) << Log();
  EXPECT_NE(Log().find("through proxy server up.example:3128"), std::string::npos) << Log();
}

TEST_F(RoutingTest, RedirectsAndRequestsLeftToTheHost) {
  // A default document beginning with "/" is a redirect for "/".
  Start("/", "/", "host2");
  EXPECT_EQ(Route(), 400);
  // host2's default document starts with "/", so the client is sent there. host1's index.html has
  // no slash and is appended to the back-end URL instead, as the "/" row of
  // BackendUrlsKeepTheRouteAuthority shows.
  EXPECT_EQ(req_->value("HTTP_Location"), "/index.html");
  // This request carries no Cookie header, so the deletion goes out here even though the client
  // did not send the cookie.
  EXPECT_NE(SetCookies().find("Wardex-Junction=DELETE"), std::string::npos);
  Start("/x", "/x", "host2");
  EXPECT_EQ(Route(), 400);
  EXPECT_EQ(ParseWithCurl(th_.responseBody).path, "/x") << th_.responseBody;

  // A form login without saved data goes back to the page, spelled as the client spelled it.
  Start("/jct/a\"b", "/a%22b");
  // Has to follow Start, which clears the thread handle.
  th_.formLogin = 1;
  EXPECT_EQ(Route(), 400);
  // encodedPath came without the junction prefix, yet the address for the client needs /jct in
  // front again, because the client knows the page only under the junction.
  EXPECT_EQ(req_->value("HTTP_Location"), "/jct/a%22b");
  EXPECT_NE(th_.responseKind, ResponseForward);

  // No route at all: nothing is prepared.
  Start("/x", "/x", "nohost.example");
  // No section lists this domain, so the status keeps the 200 that Route put in.
  EXPECT_EQ(Route(), 200);
  EXPECT_EQ(th_.responseKind, ResponseNone);
}

TEST_F(RoutingTest, RequireSsl) {
  Start("/docs/a?b", "", "host2:8080");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/a?b"), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "https://host2/docs/a?b");
  EXPECT_STREQ(th_.responseStatus, "302 Found");
  // Here the body is the file named by require_ssl_errorfile, to go with the 302.
  EXPECT_STREQ(th_.responseBody, "/ssl.html");
  EXPECT_EQ(th_.responseKind, ResponsePage);

  // A trailing "/" stays; a line break never reaches the header.
  Start("/docs/", "", "host2");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/\r\nX: y"), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "https://host2/docs/%0D%0AX:%20y");

  Start("/docs/a", "", "host2:8080");
  // The request counts as SSL through these host variables, and the value ON is accepted in
  // capitals.
  req_->setVariable("SSL_SESSIONID", "abc");
  req_->setVariable("HTTPS", "ON");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/a"), 0);
  // host1 has no require_ssl line, so a plain request passes with 0.
  Start("/docs/a", "", "host1");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/a"), 0);
}

// A result of 0 lets the request go on, with the URL possibly rewritten in place, and 400 means a
// redirect was prepared. A referrer of /ref/page.html turns /images/logo.gif into
// /ref/images/logo.gif silently, but redirects for /docs/. When the referrer lies under /jct and
// the cookie names /ref, the expected prefix is /jct.
TEST_F(RoutingTest, JunctionRepair) {
  struct Row {
    const char* name;
    const char* url;
    const char* referer;  // null: none
    const char* cookie;   // null: none
    int32_t result;
    const char* repaired;  // the URL afterwards
  } rows[] = {
      {"trailing slash", "/jct", nullptr, nullptr, 400, "/jct"},
      {"wildcard junction of the same length", "/wx", nullptr, nullptr, 0, "/wx"},
      {"referrer junction with use_referrer", "/images/logo.gif", "http://host1/ref/page.html",
       nullptr, 0, "/ref/images/logo.gif"},
      {"referrer junction, text URL: redirect", "/docs/", "http://host1/ref/page.html", nullptr,
       400, "/ref/docs/"},
      {"referrer junction with use_cookie: not by referrer", "/images/logo.gif",
       "http://host1/jct/page.html", "/ref", 0, "/jct/images/logo.gif"},
      {"referrer under no junction: cookie ignored", "/images/logo.gif",
       "http://host1/plain.html", "/jct", 0, "/images/logo.gif"},
      {"cookie junction with a route", "/images/logo.gif", nullptr, "/jct", 0,
       "/jct/images/logo.gif"},
      {"cookie junction without a route", "/images/logo.gif", nullptr, "/noroute", 0,
       "/images/logo.gif"},
      {"cookie naming a deeper path", "/images/logo.gif", nullptr, "/jct/zzz", 0,
       "/images/logo.gif"},
      {"cookie naming no junction", "/images/logo.gif", nullptr, "/elsewhere", 0,
       "/images/logo.gif"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Start(r.url);
    // A null field leaves the variable unset, which is a different case from an empty value.
    if (r.referer) req_->setVariable("REFERER_URL", r.referer);
    if (r.cookie) req_->setVariable("HTTP_Cookie", std::string("Wardex-Junction=") + r.cookie);
    char url[kUrlMax];
    // FixJunctionUrls rewrites the buffer it is given, so each row works on its own copy with room
    // for a longer URL.
    std::snprintf(url, sizeof url, "%s", r.url);
    EXPECT_EQ(FixJunctionUrls(&th_, url, sizeof url, "GET"), r.result) << Log();
    EXPECT_STREQ(url, r.repaired) << Log();
  }
  // The trailing-slash redirect and the POST that is not redirected.
  Start("/jct");
  char url[kUrlMax] = "/jct";
  EXPECT_EQ(FixJunctionUrls(&th_, url, sizeof url, "GET"), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "/jct/");
  Start("/jct");
  // The buffer is used again without refilling, because the redirect before it leaves "/jct"
  // unchanged, as the first row checks. The lower-case "post" shows that the method is compared
  // without regard to case; a redirect could lose the body of a POST.
  EXPECT_EQ(FixJunctionUrls(&th_, url, sizeof url, "post"), 0);
}

// Besides the URL buffer, FixJunctionUrls shortens th_.encodedPath, so that routing can append the
// rest to the junction's own route. The prefix is matched in decoded form: /jct%2fx leaves /x,
// while the escape in ?q=a%26b stays as sent.
TEST_F(RoutingTest, JunctionPrefixLeavesTheEncodedPath) {
  struct Row {
    const char* url;
    const char* before;
    const char* after;
  } rows[] = {
      {"/jct/x/y", "/jct/x/y?q=1", "/x/y?q=1"},
      {"/jct/x", "/jct%2fx", "/x"},  // the decision saw /jct/x
      {"/jct", "/jct?q=a%26b", "?q=a%26b"},
      {"/noroute/x", "/noroute/x", "/noroute/x"},  // goes whole to the server's route
      {"/a/b", "/a/b", "/a/b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.before);
    Start(r.url, r.before);
    char url[kUrlMax];
    std::snprintf(url, sizeof url, "%s", r.url);
    // POST keeps the "/jct" row from ending in the trailing-slash redirect, so every row can
    // expect 0.
    EXPECT_EQ(FixJunctionUrls(&th_, url, sizeof url, "POST"), 0);
    EXPECT_STREQ(th_.encodedPath, r.after);
  }
}

TEST_F(RoutingTest, CredentialHeadersReplaceTheClients) {
  Start("/jct/x", "/x");
  req_->setVariable("PROXY_Dept", "Forged");
  char principal[64] = "", name[256] = "";
  PtrList groups;
  EXPECT_EQ(ExportCredentialAttributes(&th_, principal, sizeof principal, name, sizeof name,
                                       &groups, alice_, 1),
            0u);
  EXPECT_STREQ(principal, "alice");
  EXPECT_NE(name[0], '\0');
  EXPECT_EQ(groups.count(), 2);
  // The group names are allocated for the caller, who has to free each one.
  for (int i = 0; i < groups.count(); ++i) std::free(groups.get(i));
  // Compares the whole list of values, so a "Forged" left beside "Sales" would fail too.
  EXPECT_EQ(req_->values("PROXY_Dept"), std::vector<std::string>{"Sales"});
  EXPECT_FALSE(req_->has("PROXY_X"));
  EXPECT_FALSE(req_->has("PROXY_Bad@Name"));  // no header name

  // Pre-set buffers stay.
  char preset[64] = "kept";
  // The name buffer and the group list may be null when the caller does not want them.
  EXPECT_EQ(ExportCredentialAttributes(&th_, preset, sizeof preset, nullptr, 0, nullptr, alice_, 0),
            0u);
  EXPECT_STREQ(preset, "kept");

  // An unreadable credentials handle: message 33, nothing set.
  Start("/x");
  EXPECT_NE(ExportCredentialAttributes(&th_, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0u);
  EXPECT_NE(Log().find("Could not extract"), std::string::npos) << Log();
}

// The call returns 1 when it sets the variables and 0 when it does not. An absent QOS_CONTROL and
// "no" both give 0, and "yes" counts in either case of letters.
TEST_F(RoutingTest, QosVariables) {
  Start("/x");
  EXPECT_EQ(SetQosVariables(&th_, "alice", "", alice_), 0);
  req_->setVariable("QOS_CONTROL", "no");
  EXPECT_EQ(SetQosVariables(&th_, "alice", "", alice_), 0);
  EXPECT_FALSE(req_->has("QOSUSER"));

  req_->setVariable("QOS_CONTROL", "YES");
  EXPECT_EQ(SetQosVariables(&th_, "alice", "", alice_), 1);
  EXPECT_EQ(req_->value("QOSUSER"), "alice");
  // "\5" and "\6" are octal escapes for single bytes with the values 5 and 6, the lengths of
  // "staff" and "admins", so the whole value is 12 bytes long.
  std::string groups = req_->value("QOSGROUPS");
  // Each group is a length byte and its short name, in the store's order.
  EXPECT_TRUE(groups == std::string("\5staff\6admins") || groups == std::string("\6admins\5staff"))
      << groups;

  // A new request is needed, or alice's QOSGROUPS would still be there when bob's absence of
  // groups is checked.
  Start("/x");
  req_->setVariable("QOS_CONTROL", "yes");
  EXPECT_EQ(SetQosVariables(&th_, "bob", "", bob_), 1);
  EXPECT_EQ(req_->value("QOSUSER"), "bob");
  EXPECT_FALSE(req_->has("QOSGROUPS"));

  Start("/x");
  req_->setVariable("QOS_CONTROL", "yes");
  // Even with the control variable on, null credentials give 0. The user name is empty, so the
  // message names the second one, "reg".
  EXPECT_EQ(SetQosVariables(&th_, "", "reg", nullptr), 0);
  EXPECT_NE(Log().find("for user 'reg'"), std::string::npos) << Log();
}

}  // namespace
