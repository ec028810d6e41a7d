// The early SSL and junction-URL checks: the SSL redirect, the repair of junction URLs by
// referrer and cookie, and the junction prefix cut off the encoded path.
#include "qev_auth/plugin/routing/SslAndJunctionChecks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/routing/tests/RoutingFixture.h"
#include "urlcanon/UrlCanonical.h"

namespace {

using routing_test::RoutingTest;

TEST_F(RoutingTest, RequireSsl) {
  Start("/docs/a?b", "", "host2:8080");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/a?b"), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "https://host2/docs/a?b");
  EXPECT_STREQ(th_.responseStatus, "302 Found");
  EXPECT_STREQ(th_.responseBody, "/ssl.html");
  EXPECT_EQ(th_.responseKind, ResponsePage);

  // A trailing "/" stays; a line break never reaches the header.
  Start("/docs/", "", "host2");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/\r\nX: y"), 400);
  EXPECT_EQ(req_->value("HTTP_Location"), "https://host2/docs/%0D%0AX:%20y");

  Start("/docs/a", "", "host2:8080");
  req_->setVariable("SSL_SESSIONID", "abc");
  req_->setVariable("HTTPS", "ON");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/a"), 0);
  Start("/docs/a", "", "host1");
  EXPECT_EQ(CheckRequireSsl(&th_, "/docs/a"), 0);
}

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
      {"the logout address by cookie", "/logout", nullptr, "/jct", 0, "/logout"},
      {"the password change by referrer", "/password", "http://host1/ref/page.html", nullptr, 0,
       "/password"},
      {"the password change by cookie", "/password", nullptr, "/jct", 0, "/password"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Start(r.url);
    if (r.referer) req_->setVariable("REFERER_URL", r.referer);
    if (r.cookie) req_->setVariable("HTTP_Cookie", std::string("Wardex-Junction=") + r.cookie);
    char url[kUrlMax];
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
  EXPECT_EQ(FixJunctionUrls(&th_, url, sizeof url, "post"), 0);
}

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
  // Each row twice, the second time as the thread remembers its path, then all again in
  // another order: the answer for one path is never another's.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      const Row& r = rows[pass == 0 ? i : sizeof rows / sizeof rows[0] - 1 - i];
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(std::string(r.before) + " pass " + std::to_string(pass) + " round " +
                     std::to_string(round));
        Start(r.url, r.before);
        char url[kUrlMax];
        std::snprintf(url, sizeof url, "%s", r.url);
        EXPECT_EQ(FixJunctionUrls(&th_, url, sizeof url, "POST"), 0);
        EXPECT_STREQ(th_.encodedPath, r.after);
      }
    }
  }
}

}  // namespace
