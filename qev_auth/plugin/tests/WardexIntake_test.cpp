// Request intake with the reverse lookup on: the request's host and an absolute URL take the
// name of an address only when that name leads back to the address. The resolver is scripted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/url/UrlLocalCodeset.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/WardexSteps.h"

namespace {

std::map<std::string, std::string> g_reverse;
std::map<std::string, std::vector<std::string>> g_addresses;

int NoName(const char*, char*, size_t) { return 1; }
int Reverse(const char* ip, char* out, size_t size) {
  auto it = g_reverse.find(ip);
  if (it == g_reverse.end() || it->second.size() >= size) return 1;
  std::strcpy(out, it->second.c_str());
  return 0;
}
int LocalName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
int Addresses(const char* name, std::vector<std::string>* out) {
  auto it = g_addresses.find(name);
  if (it == g_addresses.end()) return 1;
  *out = it->second;
  return 0;
}
const WardexResolver kResolver = {&NoName, &Reverse, &LocalName};

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWardexResolver(&kResolver);
    SetWardexAddressLookup(&Addresses);
    g_reverse = {{"10.1.2.3", "web.example.com"}, {"10.6.6.6", "bank.example.com"}};
    g_addresses = {{"web.example.com", {"10.1.2.3"}}, {"bank.example.com", {"192.0.2.10"}}};
    InitLocalCodeset();
    char tmpl[] = "/tmp/wardex-intake-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/osdef.conf") << "[Global]\nreverse_dns_lookup = yes\n"
                                        << "[Local]\ndomains = www.example.org\n";
    ThreadHandle th;
    th.hostHandle = host_.newRequest()->handle();
    ASSERT_EQ(GlobalOSConfig().readConfigFile(&th, (dir_ + "/osdef.conf").c_str()), 0);
  }
  void TearDown() override {
    SetWardexResolver(nullptr);
    SetWardexAddressLookup(nullptr);
    std::remove((dir_ + "/osdef.conf").c_str());
    rmdir(dir_.c_str());
  }
  FakeHost host_;
  std::string dir_;
};

TEST_F(IntakeTest, ReverseNamesAreTakenOnlyWhenTheyLeadBack) {
  struct Case {
    const char* url;
    const char* hostHeader;
    const char* wantUrl;
    const char* wantHost;
    const char* wantGiven;  // the host as the client gave it: the source of cookie domains
  };
  const Case cases[] = {
      {"http://10.1.2.3/docs/x", nullptr, "http://web.example.com/docs/x", "web.example.com",
       "10.1.2.3"},
      {"http://10.1.2.3:8080/docs/x", nullptr, "http://web.example.com:8080/docs/x",
       "web.example.com:8080", "10.1.2.3:8080"},
      // The reverse zone of 10.6.6.6 claims a name that lives elsewhere.
      {"http://10.6.6.6/docs/x", nullptr, "http://10.6.6.6/docs/x", "10.6.6.6", "10.6.6.6"},
      {"http://10.7.7.7/docs/x", nullptr, "http://10.7.7.7/docs/x", "10.7.7.7", "10.7.7.7"},
      {"/docs/x", "10.1.2.3", "/docs/x", "web.example.com", "10.1.2.3"},
      {"/docs/x", "10.6.6.6:8443", "/docs/x", "10.6.6.6:8443", "10.6.6.6:8443"},
  };
  for (const Case& c : cases) {
    FakeRequest* r = host_.newRequest();
    r->setVariable("URL", c.url);
    r->setVariable("REQUEST_METHOD", "GET");
    r->setVariable("CLIENT_ADDR", "127.0.0.1");
    r->setVariable("SERVER_PORT", "80");
    if (c.hostHeader != nullptr) r->setVariable("HTTP_Host", c.hostHeader);
    ThreadHandle th;
    th.hostHandle = r->handle();
    char url[1024], method[64];
    EXPECT_EQ(AcceptRequest(&th, url, sizeof url, method, sizeof method), 0) << c.url;
    EXPECT_STREQ(url, c.wantUrl) << c.url;
    EXPECT_STREQ(th.requestHost, c.wantHost) << c.url;
    EXPECT_STREQ(th.requestHostAsGiven, c.wantGiven) << c.url;
    CloseUtf8Converter(&th.urlConverter);
    for (char*& owned : th.ownedStrings) {  // the section lookup's cache key
      std::free(owned);
      owned = nullptr;
    }
  }
}

}  // namespace
