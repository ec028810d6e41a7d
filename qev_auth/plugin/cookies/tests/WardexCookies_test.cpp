#include "qev_auth/plugin/cookies/WardexCookies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    req = host.newRequest();
    th.hostHandle = req->handle();
  }
  void TearDown() override {
    std::free(th.forwardedCookies);
    th.forwardedCookies = nullptr;
    KwinSetClock(nullptr);
  }
  // A new request on this context whose client sent the cookie header (null: none).
  void Arrive(const char* cookies) {
    req = host.newRequest();
    th.hostHandle = req->handle();
    if (cookies != nullptr) req->setVariable("HTTP_Cookie", cookies);
  }
  std::string Get(const char* name, size_t size = 256, int* rc = nullptr) {
    std::vector<char> buf(size + 1, 'x');
    int status = GetCookieValue(&th, name, buf.data(), size);
    if (rc) *rc = status;
    return status == 0 ? std::string(buf.data()) : "<" + std::to_string(status) + ">";
  }
  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

TEST_F(CookieTest, ReadsWholeNamesOnly) {
  struct {
    const char* header;
    const char* name;
    const char* expected;
  } cases[] = {
      {"a=1; c=3; b=2", "c", "3"},
      {"xc=1; c=2", "c", "2"},                // a name ending in the wanted one is another cookie
      {"a=c=1; c=2", "c", "2"},               // "c=" inside a value is no cookie
      {"c=1; c=2", "c", "1"},                 // the first of duplicates
      {"Cookie: c=5", "c", "5"},
      {"  a=1 ;c=7  ", "c", "7"},
      {"C=1", "c", "<120>"},                  // names are case-sensitive
      {"a=1", "c", "<120>"},
      {"c=", "c", ""},
      {"c=\"quoted value\"", "c", "\"quoted value\""},
      {"a=1;;c = x y ;", "c", "x y"},        // blanks around the "=" and the value dropped
      {"b; c", "c", ""},                      // a bare name is a cookie with no value
      {"c\t=9", "c", "9"},
      {"cc=1; c=2", "c", "2"},                // a longer name that begins with the wanted one
      {"c x=1; c=2", "c", "2"},               // so is one with more after a blank
      {"c=  ;d=1", "c", ""},                  // a value of blanks only
      {"a=1; c \t", "c", ""},                 // a bare name at the end, blanks after it
      {"=5; c=1", "", "5"},                   // the pair with an empty name
      {"c; =6", "", "6"},
      {"c=1", "", "<120>"},
      {"a=b=1", "a=b", "<120>"},              // no pair's name holds "=", ";" or outer blanks
      {"a;b=1", "a;b", "<120>"},
      {"c =1", "c ", "<120>"},
      {"c=1", " c", "<120>"},
  };
  for (const auto& c : cases) {
    Arrive(c.header);
    EXPECT_EQ(Get(c.name), c.expected) << c.header;
  }
  Arrive(nullptr);
  EXPECT_EQ(Get("c"), "<120>");
}

// The cookie header and the TLS flag are read once per request: the plug-in's own change of
// either, the next request on the context and another request's handle are all seen.
TEST_F(CookieTest, RememberedVariablesHoldForTheirRequestOnly) {
  Arrive("c=1");
  req->setVariable("HTTPS", "ON");
  EXPECT_EQ(Get("c"), "1");
  EXPECT_EQ(CameOverTls(&th), 1);
  ASSERT_EQ(SetVariable(&th, "HTTP_Cookie", "c=2", 1), 0);
  ASSERT_EQ(SetVariable(&th, "https", "OFF", 1), 0);  // names compare without regard to case
  EXPECT_EQ(Get("c"), "2");
  EXPECT_EQ(CameOverTls(&th), 0);

  // The next request may come with the same host handle.
  req->setVariable("HTTP_Cookie", "c=3");
  req->setVariable("HTTPS", "ON");
  void* handle = th.hostHandle;
  th.clear();
  th.hostHandle = handle;
  EXPECT_EQ(Get("c"), "3");
  EXPECT_EQ(CameOverTls(&th), 1);

  Arrive("c=4");  // no reset, but another handle
  EXPECT_EQ(Get("c"), "4");
  EXPECT_EQ(CameOverTls(&th), 0);
}

TEST_F(CookieTest, ValueMustFitTheBuffer) {
  req->setVariable("HTTP_Cookie", "c=abcd");
  EXPECT_EQ(Get("c", 4), "<121>");
  EXPECT_EQ(Get("c", 5), "abcd");
}

TEST_F(CookieTest, LongHeadersAreReadWhole) {
  std::string header;
  for (int i = 0; i < 400; ++i) header += "filler" + std::to_string(i) + "=" + std::string(20, 'v') + "; ";
  header += "session=abc";
  req->setVariable("HTTP_Cookie", header);
  EXPECT_EQ(Get("session"), "abc");
}

TEST_F(CookieTest, AgreesWithPythonOnWellFormedHeaders) {
  std::mt19937 rng(5);
  std::vector<std::string> headers;
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> names = {"a", "ab", "b", "ba", "sess", "xsess", "Z-1", "z_2"};
    std::shuffle(names.begin(), names.end(), rng);
    std::string h;
    int n = 1 + rng() % 6;
    for (int k = 0; k < n; ++k) h += (k ? "; " : "") + names[k] + "=" + std::to_string(rng() % 100000);
    headers.push_back(h);
  }
  char path[] = "/tmp/cookies_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  for (const auto& h : headers) std::fprintf(f, "%s\n", h.c_str());
  std::fclose(f);
  std::string cmd = "python3 -c \"import http.cookies,sys\n"
                    "for l in open(sys.argv[1]):\n"
                    "  c=http.cookies.SimpleCookie()\n"
                    "  c.load(l.strip())\n"
                    "  print(' '.join('%s=%s' % (k, c[k].value) for k in sorted(c)))\" ";
  FILE* p = popen((cmd + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  for (const auto& h : headers) {
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    Arrive(h.c_str());
    std::string expected(line), ours;
    expected.erase(expected.find_last_not_of('\n') + 1);
    std::vector<std::string> names;
    for (const char* n : {"Z-1", "a", "ab", "b", "ba", "sess", "xsess", "z_2"}) {
      std::string v = Get(n);
      if (v != "<120>") ours += (ours.empty() ? "" : " ") + std::string(n) + "=" + v;
    }
    EXPECT_EQ(ours, expected) << h;
  }
  EXPECT_EQ(pclose(p), 0);
  std::remove(path);
}

TEST_F(CookieTest, SetCookieBuildsTheAttributesInOrder) {
  static const KwinClock fixed = {nullptr, [] { return int64_t{1623233894}; }};  // Wed 09 Jun 2021 10:18:14
  KwinSetClock(&fixed);
  std::strcpy(th.requestHostAsGiven, "www.example.com:8443");
  ASSERT_EQ(SetCookie(&th, "ZQ-ID", "tok", 60, "/", kBaseDomainName, 1), 0);
  ASSERT_EQ(SetCookie(&th, "s", "v", 0, nullptr, nullptr, 0), 0);
  auto set = req->values("HTTP_Set-Cookie");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], "ZQ-ID=tok; expires=Wednesday, 09-Jun-21 11:18:14 GMT; path=/; domain=.example.com; secure; HttpOnly");
  EXPECT_EQ(set[1], "s=v; HttpOnly");

  // A host that yields no base domain gives no domain part.
  std::strcpy(th.requestHostAsGiven, "10.0.0.1");
  ASSERT_EQ(SetCookie(&th, "a", "b", 0, nullptr, kBaseDomainName, 0), 0);
  EXPECT_EQ(req->values("HTTP_Set-Cookie").back(), "a=b; HttpOnly");
}

TEST_F(CookieTest, SetCookieRefusesHeaderInjection) {
  const char* bad[][3] = {{"a", "x\r\nSet-Cookie: evil=1", nullptr},
                          {"a", "x; domain=evil.org", nullptr},
                          {"a b", "x", nullptr},
                          {"a=b", "x", nullptr},
                          {"", "x", nullptr},
                          {"a", "x", "/p\n"}};
  for (const auto& b : bad) {
    EXPECT_EQ(SetCookie(&th, b[0], b[1], 0, b[2], nullptr, 0), CookieRefused) << b[0] << " " << b[1];
  }
  EXPECT_EQ(SetCookie(&th, "a", "x", 0, nullptr, "evil.org\r\nX: y", 0), CookieRefused);
  EXPECT_EQ(req->values("HTTP_Set-Cookie").size(), 0u);
}

TEST_F(CookieTest, DeleteOverPlainHttpIsNeverSecure) {
  ASSERT_EQ(DeleteCookie(&th, "Wardex-Authorization", "/", nullptr), 0);
  std::string set = req->values("HTTP_Set-Cookie").at(0);
  EXPECT_EQ(set.compare(0, 36, "Wardex-Authorization=DELETE; expires"), 0) << set;
  EXPECT_EQ(set.find("secure"), std::string::npos);
  // A session id alone says nothing about the connection.
  req->setVariable("SSL_SESSIONID", "abc123");
  ASSERT_EQ(DeleteCookie(&th, "Wardex-Authorization", "/", nullptr), 0);
  set = req->values("HTTP_Set-Cookie").back();
  EXPECT_EQ(set.find("secure"), std::string::npos) << set;
}

// Over TLS every cookie of the plug-in is secure, whatever the section says; a session id
// without the host's HTTPS flag is no TLS.
TEST_F(CookieTest, DeleteOverTlsIsAlwaysSecure) {
  req->setVariable("SSL_SESSIONID", "abc123");
  req->setVariable("HTTPS", "ON");
  std::strcpy(th.requestUrl, "http://www.example.com/app");
  struct Case {
    const char* osdef;  // null: no file, Global with its defaults
    bool secure;
  } cases[] = {
      {nullptr, true},  // cookie_security_enabled defaults to yes
      {"[Global]\ncookie_security_enabled = no\n", true},
      {"[Global]\ncookie_security_enabled = yes\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osdef ? c.osdef : "(no file)");
    FILE* f = c.osdef ? fmemopen(const_cast<char*>(c.osdef), std::strlen(c.osdef), "r") : nullptr;
    ASSERT_EQ(GlobalOSConfig().readConfigStream(nullptr, f, "osdef.conf"), 0);
    if (f) std::fclose(f);
    std::free(th.ownedStrings[0]);  // the section cache points into the configuration read before
    th.ownedStrings[0] = nullptr;
    th.cachedSection = nullptr;
    const size_t before = req->values("HTTP_Set-Cookie").size();
    ASSERT_EQ(DeleteCookie(&th, "Wardex-Authorization", "/", nullptr), 0);
    const auto set = req->values("HTTP_Set-Cookie");
    ASSERT_EQ(set.size(), before + 1);
    EXPECT_EQ(set.back().find("Wardex-Authorization=DELETE; expires"), 0u) << set.back();
    EXPECT_EQ(set.back().find("; secure; HttpOnly; SameSite=Lax") != std::string::npos, c.secure)
        << set.back();
  }
  std::free(th.ownedStrings[0]);
  th.ownedStrings[0] = nullptr;
  GlobalOSConfig().readConfigFile(nullptr, "");
}

TEST_F(CookieTest, StripAndForwardKeepOtherCookiesAndAccumulate) {
  req->setVariable("HTTP_Cookie", "a=1; c=3; b=2");
  char rest[64];
  ASSERT_EQ(StripCookie(&th, "c", rest, sizeof rest), 0);
  EXPECT_STREQ(rest, "a=1; b=2");
  EXPECT_EQ(req->value("PROXY_Cookie"), "a=1; b=2");

  ASSERT_EQ(ForwardCookie(&th, "VexaToken", "v1"), 0);
  ASSERT_EQ(ForwardCookie(&th, "ZQ-ID", "z1"), 0);
  EXPECT_EQ(req->value("PROXY_Cookie"), "a=1; b=2; VexaToken=v1; ZQ-ID=z1");
  ASSERT_EQ(ForwardCookie(&th, "VexaToken", "v2"), 0);  // replaces, keeps the rest
  EXPECT_EQ(req->value("PROXY_Cookie"), "a=1; b=2; ZQ-ID=z1; VexaToken=v2");
  EXPECT_EQ(StripCookie(&th, "missing", nullptr, 0), CookieAbsent);
}

TEST_F(CookieTest, StripRemovesEveryClientCopy) {
  req->setVariable("HTTP_Cookie", "ZQ-ID=forged; xZQ-ID=keep; ZQ-ID=again; a=1");
  ASSERT_EQ(StripCookie(&th, "ZQ-ID", nullptr, 0), 0);
  EXPECT_EQ(req->value("PROXY_Cookie"), "xZQ-ID=keep; a=1");

  FakeRequest* r2 = host.newRequest();
  ThreadHandle other;
  other.hostHandle = r2->handle();
  r2->setVariable("HTTP_Cookie", "a=1; c=3");
  ASSERT_EQ(StripCookie(&other, "c", nullptr, 0), 0);
  EXPECT_EQ(r2->value("PROXY_Cookie"), "a=1");
  ASSERT_EQ(ForwardCookie(&other, "c", "9"), 0);
  EXPECT_EQ(r2->value("PROXY_Cookie"), "a=1; c=9");
  std::free(other.forwardedCookies);
  other.forwardedCookies = nullptr;
}

TEST_F(CookieTest, ForwardWithoutClientCookies) {
  ASSERT_EQ(ForwardCookie(&th, "s", "1"), 0);
  EXPECT_EQ(req->value("PROXY_Cookie"), "s=1");
  EXPECT_EQ(ForwardCookie(&th, "s", "1\r\n"), CookieRefused);
}

TEST_F(CookieTest, BasicCredentials) {
  struct {
    const char* variable;
    const char* header;
    int status;
    const char* user;
    const char* password;
  } cases[] = {
      {"HTTP_Authorization", "Basic YWxpY2U6czNjcmV0", 0, "alice", "s3cret"},
      {"HTTP_Authorization", "basic   YWxpY2U6czNjcmV0", 0, "alice", "s3cret"},
      {"HTTP_Proxy-Authorization", "Basic Ym9iOnA6cTpy", 0, "bob", "p:q:r"},  // bob:p:q:r
      {"AUTH_STRING", "Ym9iOnA6cTpy", 0, "bob", "p:q:r"},
      {"HTTP_Authorization", "Basic Ym9i", 1, "", ""},                       // "bob": no colon
      {"HTTP_Authorization", "Basic !!!!", 1, "", ""},
      {"HTTP_Authorization", "Basic YQBiOmM=", 1, "", ""},                   // "a\0b:c"
      {"HTTP_Authorization", "Bearer abc", 2, "", ""},
      {"HTTP_Authorization", "Digest x, Basic YWxpY2U6czNjcmV0", 2, "", ""}, // scheme comes first
      {"HTTP_Authorization", " bAsIc\tYWxpY2U6czNjcmV0 ", 0, "alice", "s3cret"},
      {"HTTP_Authorization", "Basbc YWxpY2U6czNjcmV0", 2, "", ""},
      {"HTTP_Authorization", "BasicYWxpY2U6czNjcmV0", 2, "", ""},           // no blank after it
      {"HTTP_Authorization", "Basi", 2, "", ""},
      {"HTTP_Authorization", "Basic", 2, "", ""},
  };
  for (const auto& c : cases) {
    req->setVariable(c.variable, c.header);
    char user[64], password[64];
    EXPECT_EQ(GetBasicCredentials(&th, c.variable, user, sizeof user, password, sizeof password), c.status)
        << c.header;
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
  }
  req->removeVariable("HTTP_Authorization");
  char u[8], pw[8];
  EXPECT_EQ(GetBasicCredentials(&th, "HTTP_Authorization", u, sizeof u, pw, sizeof pw), 2);
  // A user that does not fit is refused, never cut into another identity.
  EXPECT_EQ(DecodeBasicCredentials("YWxpY2U6czNjcmV0", u, 5, pw, sizeof pw), 1);
}

TEST_F(CookieTest, SetBasicCredentialsRoundTrips) {
  ASSERT_EQ(SetBasicCredentials(&th, "PROXY_Authorization", "alice", "pa:ss"), 0);
  EXPECT_EQ(req->value("PROXY_Authorization"), "Basic YWxpY2U6cGE6c3M=");
  EXPECT_EQ(SetBasicCredentials(&th, "PROXY_Authorization", "a:b", "x"), 1);
  EXPECT_EQ(SetBasicCredentials(&th, "PROXY_Authorization", "a", std::string(4000, 'p').c_str()), 1);
}

}  // namespace
