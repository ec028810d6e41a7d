// Routing of allowed requests: back-end URLs checked with libcurl's URL parser, the junction
// cookie and the plug-in's own cookies, redirects and the requests left to the host.
#include "qev_auth/plugin/routing/RequestRouting.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/routing/tests/RoutingFixture.h"

namespace {

using routing_test::RoutingTest;

struct Parsed {
  std::string host, port, path, query, user;
};

// The URL as a client library would fetch it.
Parsed ParseWithCurl(const std::string& url) {
  Parsed p;
  CURLU* h = curl_url();
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart part, std::string* out) {
      char* v = nullptr;
      if (curl_url_get(h, part, &v, 0) == CURLUE_OK && v) *out = v;
      curl_free(v);
    };
    get(CURLUPART_HOST, &p.host);
    get(CURLUPART_PORT, &p.port);
    get(CURLUPART_PATH, &p.path);
    get(CURLUPART_QUERY, &p.query);
    get(CURLUPART_USER, &p.user);
  } else {
    p.host = "<unparsable>";
  }
  curl_url_cleanup(h);
  return p;
}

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
    Parsed p = ParseWithCurl(th_.responseBody);
    EXPECT_EQ(p.host, r.host) << th_.responseBody;
    EXPECT_EQ(p.port, r.port) << th_.responseBody;
    EXPECT_EQ(p.path, r.path) << th_.responseBody;
    EXPECT_EQ(p.query, r.query) << th_.responseBody;
    EXPECT_EQ(p.user, "") << th_.responseBody;
    EXPECT_EQ(std::strpbrk(th_.responseBody, " \r\n"), nullptr) << th_.responseBody;
  }
}

// A worker keeps what it read of the last few sections: the route is still the one of the
// request's own section when requests go round more sections than it keeps, and the one of
// the new configuration after a read, whatever address the new sections got.
TEST_F(RoutingTest, RoutesFollowTheSectionAndTheConfigurationRead) {
  struct Row {
    const char* url;
    const char* host;
    const char* backend;
  } rows[] = {
      {"/jct/x", "host1", "app.example"},       {"/x", "host1", "back1.example"},
      {"/w.x", "host1", "w.example"},           {"/noroute/x", "host1", "back1.example"},
      {"/x", "host2", "back2.example"},         {"http://fwd.example/p", "fwd.example", "10.0.0.9"},
  };
  auto goRound = [&](const char* junctionBackend) {
    for (int round = 0; round < 3; ++round) {
      for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.host) + r.url);
        Start(r.url, "", r.host);
        ASSERT_EQ(Route(), 400) << Log();
        const char* want = r.backend == std::string("app.example") ? junctionBackend : r.backend;
        EXPECT_EQ(ParseWithCurl(th_.responseBody).host, want) << th_.responseBody;
      }
    }
  };
  goRound("app.example");
  std::string moved = SharedObjectSpace();
  const std::string from = "http://app.example:9000/";
  moved.replace(moved.find(from), from.size(), "http://app2.example:9001/");
  ReadObjectSpace(moved, &host_);
  goRound("app2.example");
  ReadObjectSpace(SharedObjectSpace(), &host_);
  goRound("app.example");
}

TEST_F(RoutingTest, LongRemainderIsRefusedNotCut) {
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

// The plug-in's cookies that routing expires are found wherever they stand in the header and
// only as whole names: after another of the plug-in's cookies, behind a name that merely
// begins like one, or not at all when only a value or a longer name spells them.
TEST_F(RoutingTest, OwnCookiesAreExpiredOnlyWhenSent) {
  struct Row {
    const char* cookies;
    bool post;
    bool preLogin;
    bool junction;
  } rows[] = {
      {"Wardex-Authorization=s; Wardex-Post=1", true, false, false},
      {"Wardex-Authorization=s; Wardex-PreLogin=2; Wardex-Junction=/jct", false, true, true},
      {"Wardex-Wardex-Post=1; Wardex-Post=2", true, false, false},
      {"a=Wardex-Post; b=Wardex-PreLogin; Wardex-Junction=/jct", false, false, true},
      {"xWardex-Post=1; Wardex-Postx=2; Wardex-PreLoginx=3; Wardex-Junctions=4", false, false,
       false},
      {"Wardex-Authorization=s", false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cookies);
    Start("/noroute/x", "/noroute/x");
    req_->setVariable("HTTP_Cookie", r.cookies);
    ASSERT_EQ(Route(), 400) << Log();
    const std::string set = SetCookies();
    EXPECT_EQ(set.find("Wardex-Post=DELETE") != std::string::npos, r.post) << set;
    EXPECT_EQ(set.find("Wardex-PreLogin=DELETE") != std::string::npos, r.preLogin) << set;
    EXPECT_EQ(set.find("Wardex-Junction=DELETE") != std::string::npos, r.junction) << set;
  }
}

// The back end gets the cookie header as it stands when routing runs: the client's, or the one an
// earlier step rewrote, and the plug-in's own cookies are taken out of whichever it is.
TEST_F(RoutingTest, OwnCookiesLeaveTheForwardedHeaderWhicheverStepWroteIt) {
  struct Row {
    const char* client;
    const char* forwardName;  // a cookie an earlier step adds, or null
    const char* forwardValue;
    const char* proxyCookie;  // what the back end is sent
  } rows[] = {
      {"a=1; Wardex-Junction=/jct; Wardex-Authorization=s", nullptr, nullptr, "a=1"},
      {"a=1", "Wardex-Post", "x", "a=1"},
      {"Wardex-Post=1; a=1", "b", "2", "a=1; b=2"},
      {"Wardex-Post=1", "b", "2", "b=2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.client);
    Start("/jct/docs/", "/docs/");
    req_->setVariable("HTTP_Cookie", r.client);
    if (r.forwardName != nullptr) {
      ASSERT_EQ(ForwardCookie(&th_, r.forwardName, r.forwardValue), CookieOk);
    }
    EXPECT_EQ(Route(), 400) << Log();
    EXPECT_EQ(req_->value("PROXY_Cookie"), r.proxyCookie);
  }
}

TEST_F(RoutingTest, RedirectsAndRequestsLeftToTheHost) {
  // A default document beginning with "/" is a redirect for "/".
  Start("/", "/", "host2");
  EXPECT_EQ(Route(), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "/index.html");
  EXPECT_NE(SetCookies().find("Wardex-Junction=DELETE"), std::string::npos);
  Start("/x", "/x", "host2");
  EXPECT_EQ(Route(), 400);
  EXPECT_EQ(ParseWithCurl(th_.responseBody).path, "/x") << th_.responseBody;

  // A form login without saved data goes back to the page, spelled as the client spelled it.
  Start("/jct/a\"b", "/a%22b");
  th_.formLogin = 1;
  EXPECT_EQ(Route(), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "/jct/a%22b");
  EXPECT_NE(th_.responseKind, ResponseForward);

  // No route at all: nothing is prepared.
  Start("/x", "/x", "nohost.example");
  EXPECT_EQ(Route(), 200);
  EXPECT_EQ(th_.responseKind, ResponseNone);
}

}  // namespace
