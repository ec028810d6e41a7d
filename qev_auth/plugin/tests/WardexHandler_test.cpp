#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/response/WardexRedirect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

const std::string kHead = "<html> <head> <meta http-equiv=\"REFRESH\" content=\"0; URL=";
const std::string kTail = "\"> </head> <body> </body> </html>";

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    req = host.newRequest();
    ASSERT_EQ(CreateThreadTable(req->handle(), 4), 0);
    th = ResetThreadHandle(req->handle());
    ASSERT_NE(th, nullptr);
    std::snprintf(th->requestHost, sizeof th->requestHost, "shop.example.com");
  }
  void TearDown() override {
    SetMaxPostDataSize(kDefaultMaxPostData);
    FreeThreadTable();
  }
  int32_t Handle() {
    int32_t status = -1;
    Wardex_Handler(req->handle(), &status);
    return status;
  }
  void Forward(const char* method, const std::string& body, const std::string& prefix = "") {
    th->responseKind = ResponseForward;
    std::snprintf(th->responseBody, sizeof th->responseBody, "http://backend.test/app");
    std::snprintf(th->requestMethod, sizeof th->requestMethod, "%s", method);
    std::memcpy(th->bodyPrefix, prefix.data(), prefix.size());
    th->bodyPrefixLength = static_cast<int32_t>(prefix.size());
    req->setVariable("REQUEST_METHOD", method);
    if (!body.empty() || !prefix.empty())
      req->setVariable("HTTP_Content-Length", std::to_string(prefix.size() + body.size()));
    req->setBody(body, 3);
  }
  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle* th = nullptr;
};

TEST_F(HandlerTest, RedirectTargets) {
  const std::string longPath = "/" + std::string(3000, 'p') + "?q=1";
  struct {
    std::string url;
    std::string location;  // empty: refused
    std::string page;      // the escaped target in the page
  } cases[] = {
      {"/a/b?x=1&y=2", "/a/b?x=1&y=2", "/a/b?x=1&amp;y=2"},
      {"http://shop.example.com/x", "http://shop.example.com/x", "http://shop.example.com/x"},
      {"HTTP://Shop.Example.COM:80/x", "HTTP://Shop.Example.COM:80/x", "HTTP://Shop.Example.COM:80/x"},
      {"https://shop.example.com:443/x", "https://shop.example.com:443/x", "https://shop.example.com:443/x"},
      {"http://shop.example.com", "http://shop.example.com", "http://shop.example.com"},
      // Every spelling of the own host is the own host.
      {"http://shop.example.com.:080/x", "http://shop.example.com.:080/x",
       "http://shop.example.com.:080/x"},
      {"http://shop.example.com:00080/x", "http://shop.example.com:00080/x",
       "http://shop.example.com:00080/x"},
      {"/a\\b", "/a%5Cb", "/a%5Cb"},
      {"/a\tb c", "/a%09b%20c", "/a%09b%20c"},
      {"/a\r\nSet-Cookie: x=1", "/a%0D%0ASet-Cookie:%20x=1", "/a%0D%0ASet-Cookie:%20x=1"},
      // Quotes and angle brackets are percent-encoded in the Location itself.
      {"/a\"><script>alert(1)</script>", "/a%22%3E%3Cscript%3Ealert(1)%3C/script%3E",
       "/a%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/it's", "/it%27s", "/it%27s"},
      {"/a`b", "/a%60b", "/a%60b"},
      {"/caf\xc3\xa9", "/caf%C3%A9", "/caf%C3%A9"},
      {longPath, longPath, longPath},
      {"http://evil.example.com/x", "", ""},
      {"http://shop.example.com.evil.com/x", "", ""},
      {"http://shop.example.com@evil.com/x", "", ""},
      {"http://shop.example.com:8080/x", "", ""},
      {"https://shop.example.com:80/x", "", ""},
      {"//evil.com/x", "", ""},
      {"/\\evil.com/x", "", ""},
      {"javascript:alert(1)", "", ""},
      {"ftp://shop.example.com/x", "", ""},
      {"relative/path", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    req = host.newRequest();
    th = ResetThreadHandle(req->handle());
    std::snprintf(th->requestHost, sizeof th->requestHost, "shop.example.com");
    EXPECT_EQ(PrepareRedirect(th, c.url.c_str()), StatusResponseReady);
    EXPECT_EQ(Handle(), StatusOk);
    std::string what = c.url.substr(0, 50);
    if (c.location.empty()) {
      EXPECT_EQ(req->value("STATUS"), "400 Bad Request") << what;
      EXPECT_FALSE(req->has("HTTP_Location")) << what;
      EXPECT_EQ(req->written().find(c.url.empty() ? "\x01" : c.url), std::string::npos) << what;
      continue;
    }
    EXPECT_EQ(req->value("STATUS"), "302 Found") << what;
    EXPECT_EQ(req->values("HTTP_Location"), std::vector<std::string>{c.location}) << what;
    EXPECT_EQ(req->value("Content-Type"), "text/html") << what;
    EXPECT_EQ(req->value("CONTENT_TYPE"), "text/html") << what;
    EXPECT_EQ(req->value("HTTP_Pragma"), "no-cache") << what;
    EXPECT_EQ(req->value("HTTP_Cache-Control"), "no-cache") << what;
    EXPECT_EQ(req->written(), kHead + c.page + kTail) << what;
  }
}

TEST_F(HandlerTest, RedirectToTheHostTheClientNamedWhenNoneWasFound) {
  th->requestHost[0] = '\0';
  req->setVariable("HTTP_Host", "shop.example.com:8080");
  PrepareRedirect(th, "http://shop.example.com:8080/next");
  Handle();
  EXPECT_EQ(req->value("HTTP_Location"), "http://shop.example.com:8080/next");
}

TEST_F(HandlerTest, PagesAsFilesOrUrls) {
  struct {
    const char* body;
    const char* sentFile;   // null: fetched
  } cases[] = {
      {"/opt/pages/login.html", "/opt/pages/login.html"},
      {"", ""},  // an empty page option still reaches the host as an empty path
      {"http://pages.test/login.html", nullptr},
  };
  for (const auto& c : cases) {
    req = host.newRequest();
    th = ResetThreadHandle(req->handle());
    th->responseKind = ResponsePage;
    std::snprintf(th->responseBody, sizeof th->responseBody, "%s", c.body);
    std::snprintf(th->responseContentType, sizeof th->responseContentType, "text/html");
    std::snprintf(th->responseStatus, sizeof th->responseStatus, "200 OK");
    EXPECT_EQ(Handle(), StatusOk);
    EXPECT_EQ(req->value("STATUS"), "200 OK");
    EXPECT_EQ(req->value("Content-Type"), "text/html");
    EXPECT_EQ(req->value("HTTP_Pragma"), "no-cache");
    if (c.sentFile) {
      EXPECT_EQ(req->sentFiles(), std::vector<std::string>{c.sentFile});
      EXPECT_TRUE(req->fetches().empty());
    } else {
      ASSERT_EQ(req->fetches().size(), 1u);
      EXPECT_EQ(req->fetches()[0].url, c.body);
      EXPECT_EQ(req->fetches()[0].method, "GET");
      EXPECT_EQ(req->fetches()[0].body, "");
    }
  }
}

TEST_F(HandlerTest, RoutedPostSendsTheWholeBody) {
  Forward("post", "rest of the body", "start, ");
  EXPECT_EQ(Handle(), StatusOk);
  EXPECT_EQ(req->value("STATUS"), "200 OK");
  EXPECT_FALSE(req->has("Content-Type"));
  ASSERT_EQ(req->fetches().size(), 1u);
  EXPECT_EQ(req->fetches()[0].url, "http://backend.test/app");
  EXPECT_EQ(req->fetches()[0].method, "post");
  EXPECT_EQ(req->fetches()[0].body, "start, rest of the body");
  EXPECT_EQ(th->bodyPrefixLength, 0);
}

TEST_F(HandlerTest, RoutedGetWithoutABodySendsNoBodyAndNoMethod) {
  Forward("GET", "");
  req->setBody("ignored");
  Handle();
  ASSERT_EQ(req->fetches().size(), 1u);
  EXPECT_EQ(req->fetches()[0].body, "");
  EXPECT_FALSE(req->has("PROXY_METHOD"));
  EXPECT_EQ(req->bodyCursor(), 0u);
}

TEST_F(HandlerTest, BodyOverTheCapIsRefused) {
  SetMaxPostDataSize(10);
  Forward("PUT", "twenty bytes of body");
  Handle();
  EXPECT_TRUE(req->fetches().empty());
  EXPECT_EQ(req->value("STATUS"), "413 Request Entity Too Large");
}

TEST_F(HandlerTest, SavedRequestIsRestoredFromTheLoginForm) {
  // base64 of "a=1&b=2" and of a body with a NUL and a high byte.
  const std::string field = "PostCacheData=YT0xJmI9Mg%3D%3D";
  struct {
    const char* name;
    std::string body;
    const char* cookie;  // null: none
    const char* method;
    const char* contentType;  // null: not set
    std::string sent;
  } cases[] = {
      {"cookie", "UserID=u&Password=p&" + field, "Wardex-Post=POST application/x-www-form-urlencoded| charset=utf-8",
       "POST", "application/x-www-form-urlencoded; charset=utf-8", "a=1&b=2"},
      {"put", field + "&UserID=u", "Wardex-Post=PUT text/plain", "PUT", "text/plain", "a=1&b=2"},
      {"no cookie", field, nullptr, "POST", "application/octet-stream", "a=1&b=2"},
      {"no blank", field, "Wardex-Post=PUT", "POST", "application/octet-stream", "a=1&b=2"},
      {"other method", field, "Wardex-Post=DELETE text/plain", "POST", "application/octet-stream", "a=1&b=2"},
      {"binary", "PostCacheData=AP8A", nullptr, "POST", "application/octet-stream", std::string("\0\xff\0", 3)},
      {"not base64", "PostCacheData=%3Cscript%3E", "Wardex-Post=POST text/plain", "GET", nullptr, ""},
      {"no field", "UserID=u&Password=p", "Wardex-Post=POST text/plain", "GET", nullptr, ""},
  };
  for (const auto& c : cases) {
    req = host.newRequest();
    th = ResetThreadHandle(req->handle());
    Forward("POST", c.body);
    th->postDataInForm = 1;
    if (c.cookie) req->setVariable("HTTP_Cookie", c.cookie);
    Handle();
    ASSERT_EQ(req->fetches().size(), 1u) << c.name;
    EXPECT_EQ(req->fetches()[0].method, c.method) << c.name;
    EXPECT_EQ(req->values("PROXY_METHOD").size(), 1u) << c.name;
    EXPECT_EQ(req->fetches()[0].body, c.sent) << c.name;
    if (c.contentType) {
      EXPECT_EQ(req->value("PROXY_Content-Type"), c.contentType) << c.name;
      EXPECT_EQ(req->value("PROXY_Content-Length"), std::to_string(c.sent.size())) << c.name;
    } else {
      EXPECT_FALSE(req->has("PROXY_Content-Type")) << c.name;
      EXPECT_FALSE(req->has("PROXY_Content-Length")) << c.name;
    }
  }
}

TEST_F(HandlerTest, DataAndUnknownKinds) {
  th->responseKind = ResponseData;
  std::snprintf(th->responseBody, sizeof th->responseBody, "<p>denied</p>");
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "403 Forbidden");
  Handle();
  EXPECT_EQ(req->written(), "<p>denied</p>");
  EXPECT_EQ(req->value("STATUS"), "403 Forbidden");

  req = host.newRequest();
  th = ResetThreadHandle(req->handle());
  th->responseKind = 7;
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "200 OK");
  EXPECT_EQ(Handle(), StatusOk);
  EXPECT_EQ(req->value("STATUS"), "200 OK");
  EXPECT_EQ(req->written(), "");
  EXPECT_TRUE(req->sentFiles().empty());
  EXPECT_TRUE(req->fetches().empty());
}

}  // namespace
