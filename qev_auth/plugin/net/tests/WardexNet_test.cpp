// Network and URL-host helpers, with name resolution through a scripted resolver.
#include "qev_auth/plugin/net/WardexNet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// The scripted resolver's data: g_forward gives a short name its canonical name, g_reverse gives
// an address its name, and g_addresses gives a name the addresses that confirm a reverse answer.
// They are globals because the resolver seams are plain function pointers, which carry no state of
// their own.
std::map<std::string, std::string> g_forward;
std::map<std::string, std::string> g_reverse;
std::map<std::string, std::vector<std::string>> g_addresses;
std::string g_localName;
// Counts table queries made through Answer and Addresses, misses included; LocalName adds nothing.
// Tests set it to 0 just before the calls whose lookups they measure.
int g_lookups = 0;

// Shared body of Forward and Reverse. A miss or a name that does not fit returns 1 before out is
// written. The size test keeps room for the terminator: "web.example.com" has 15 characters, so a
// size of 15 is refused and 16 is enough.
int Answer(const std::map<std::string, std::string>& table, const char* key, char* out,
           size_t size) {
  ++g_lookups;
  auto it = table.find(key);
  if (it == table.end() || it->second.size() >= size) return 1;
  std::strcpy(out, it->second.c_str());
  return 0;
}
int Forward(const char* name, char* out, size_t size) { return Answer(g_forward, name, out, size); }
int Reverse(const char* ip, char* out, size_t size) { return Answer(g_reverse, ip, out, size); }
int LocalName(char* out, size_t size) {
  // An empty g_localName plays a machine without a host name.
  if (g_localName.empty() || g_localName.size() >= size) return 1;
  std::strcpy(out, g_localName.c_str());
  return 0;
}
const WardexResolver kScripted = {&Forward, &Reverse, &LocalName};
int Addresses(const char* name, std::vector<std::string>* out) {
  ++g_lookups;
  auto it = g_addresses.find(name);
  // A name listed with no addresses answers like an unknown one, because the seam returns 0 only
  // when it found an address; "gone.example.com" below takes this path.
  if (it == g_addresses.end() || it->second.empty()) return 1;
  *out = it->second;
  return 0;
}

// Installs both scripted seams before each test and puts the system ones back afterwards, so that
// tests outside the fixture, such as NetSystemResolver, do not depend on the order in which tests
// run.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWardexResolver(&kScripted);
    SetWardexAddressLookup(&Addresses);
    g_forward = {{"web", "web.example.com"}};
    g_reverse = {{"10.1.2.3", "host3.example.com"}};
    g_addresses = {{"host3.example.com", {"10.1.2.3"}}};
    g_localName = "gateway";
    g_lookups = 0;
    req = host.newRequest();
    th.hostHandle = req->handle();
  }
  void TearDown() override {
    SetWardexResolver(nullptr);
    SetWardexAddressLookup(nullptr);
  }
  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

TEST_F(NetTest, ResolveHostNameThroughTheSeam) {
  char out[64];
  EXPECT_EQ(ResolveHostName("web", out, sizeof out), kNetOk);
  EXPECT_STREQ(out, "web.example.com");
  EXPECT_EQ(ResolveHostName("10.1.2.3", out, sizeof out), kNetOk);
  EXPECT_STREQ(out, "host3.example.com");
  EXPECT_EQ(ResolveHostName("nowhere", out, sizeof out), kNetLookupFailed);
  EXPECT_EQ(ResolveHostName("10.9.9.9", out, sizeof out), kNetLookupFailed);
  // The marker tells "not looked up" from "lookup failed": 132 leaves the buffer as it was, while
  // 301 empties it, which the reverse-name test checks with its "stale" text.
  std::strcpy(out, "untouched");
  g_lookups = 0;
  // Texts that fit neither lookup: a dotted name, a dotted number whose 300 is no octet, and two
  // IPv6 literals. "::1" holds no dot either, so the absence of a dot alone must not send a text
  // to the forward lookup.
  for (const char* name : {"web.example.com", "10.1.2.300", "[::1]", "::1"}) {
    EXPECT_EQ(ResolveHostName(name, out, sizeof out), kNetNotLookedUp) << name;
  }
  EXPECT_EQ(g_lookups, 0);
  EXPECT_STREQ(out, "untouched");
  char tiny[8];
  EXPECT_EQ(ResolveHostName("web", tiny, sizeof tiny), kNetLookupFailed);  // never cut
}

TEST_F(NetTest, LocalHostName) {
  char out[64];
  // "gateway" has no dot, so the full name has to come from a forward lookup of it.
  g_forward["gateway"] = "gateway.example.com";
  EXPECT_EQ(GetLocalHostName(out, sizeof out), kNetOk);
  EXPECT_STREQ(out, "gateway.example.com");
  g_localName = "proxy.example.org";  // already the full name: taken as it is
  g_lookups = 0;
  EXPECT_EQ(GetLocalHostName(out, sizeof out), kNetOk);
  EXPECT_STREQ(out, "proxy.example.org");
  EXPECT_EQ(g_lookups, 0);
  g_localName = "";
  EXPECT_EQ(GetLocalHostName(out, sizeof out), kNetNoLocalName);
}

// A reverse name is believed only when its forward lookup gives the address back.
TEST_F(NetTest, ReverseNameNeedsTheForwardLookupToAgree) {
  struct Case {
    const char* address;
    const char* ptr;                     // what the reverse zone says; null: nothing
    std::vector<std::string> forward;    // the addresses of that name
    int rc;
  };
  const Case cases[] = {
      {"10.2.0.1", "a.example.com", {"10.2.0.1"}, kNetOk},
      {"10.2.0.2", "b.example.com", {"10.9.0.1", "10.2.0.2"}, kNetOk},  // one of several
      {"10.2.0.3", "bank.example.com", {"192.0.2.10"}, kNetLookupFailed},  // a borrowed name
      {"10.2.0.4", "gone.example.com", {}, kNetLookupFailed},            // no forward answer
      {"10.2.0.5", "c.example.com", {"10.2.0.50", "junk", "10.2.0.5.1"}, kNetLookupFailed},
      {"10.2.0.6", "10.2.0.7", {"10.2.0.7"}, kNetLookupFailed},         // a PTR of another address
      {"10.2.0.8", nullptr, {}, kNetLookupFailed},
  };
  for (const Case& c : cases) {
    // A null name leaves g_reverse without an entry, so this case fails at the reverse step and no
    // confirmation is reached.
    if (c.ptr != nullptr) {
      g_reverse[c.address] = c.ptr;
      g_addresses[c.ptr] = c.forward;
    }
    char out[64] = "stale";
    EXPECT_EQ(ResolveHostName(c.address, out, sizeof out), c.rc) << c.address;
    EXPECT_STREQ(out, c.rc == kNetOk ? c.ptr : "") << c.address;

    // The request keeps the host as given when the name is not confirmed.
    FakeRequest* r = host.newRequest();
    // A fresh handle and request for each case keep the host variable and any split of an earlier
    // case out of this one.
    ThreadHandle t;
    t.hostHandle = r->handle();
    r->setVariable("HTTP_Host", (std::string(c.address) + ":8080").c_str());
    char h[256], given[256];
    EXPECT_EQ(GetRequestHost(&t, "/", h, sizeof h, given, sizeof given, 1), c.rc) << c.address;
    EXPECT_EQ(std::string(h), c.rc == kNetOk ? std::string(c.ptr) + ":8080"
                                             : std::string(c.address) + ":8080");
  }
  // A name looked up forward needs no confirmation.
  g_lookups = 0;
  char out[64];
  EXPECT_EQ(ResolveHostName("web", out, sizeof out), kNetOk);
  // One count is the forward query alone; a confirmation would go through Addresses and make it
  // two.
  EXPECT_EQ(g_lookups, 1);
}

TEST(NetSystemResolver, LoopbackLooksUpThroughEtcHosts) {
  char out[256];
  EXPECT_EQ(ResolveHostName("localhost", out, sizeof out), kNetOk);
  EXPECT_NE(out[0], '\0');
  EXPECT_EQ(ResolveHostName("127.0.0.1", out, sizeof out), kNetOk);
  EXPECT_NE(out[0], '\0');

  // The request host of a loopback address becomes its name, one that leads back to it.
  FakeHost host;
  FakeRequest* r = host.newRequest();
  ThreadHandle t;
  t.hostHandle = r->handle();
  r->setVariable("HTTP_Host", "127.0.0.1:8080");
  char h[256], given[256];
  ASSERT_EQ(GetRequestHost(&t, "/", h, sizeof h, given, sizeof given, 1), kNetOk);
  std::string name(h);
  // ":8080" is five characters. This has to hold before the erase below, which would otherwise cut
  // off the end of the name.
  ASSERT_EQ(name.substr(name.size() - 5), ":8080");
  name.erase(name.size() - 5);
  EXPECT_NE(name, "127.0.0.1");
  addrinfo hints{};
  // Restricts the answers to IPv4, which the cast to sockaddr_in in the loop relies on.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo(name.c_str(), nullptr, &hints, &found), 0) << name;
  bool back = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // One matching address among several is enough. s_addr is in network byte order and
    // INADDR_LOOPBACK in host order, hence the htonl.
    back = back || reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  freeaddrinfo(found);
  EXPECT_TRUE(back) << name;
}

TEST(NetBaseDomain, Table) {
  struct Case {
    const char* host;
    const char* domain;  // null: 131
  };
  // The last label decides how many labels the domain needs: two under .com or .net, three under
  // .de or .uk. So host.example.com gives .example.com, host.example.de is kept whole, and
  // example.de is one label short. The ending is compared without regard to case, yet the result
  // keeps the host's own spelling.
  const Case cases[] = {
      {"host.example.com:8080", ".example.com"},
      {"example.com", ".example.com"},
      {"WWW.Example.NET", ".Example.NET"},
      {"a.b.example.co.uk", ".example.co.uk"},
      {"host.example.de", ".host.example.de"},
      {"x.host.example.de:81", ".host.example.de"},
      {"shop.community", ".shop.community"},  // ".com" is a four-character prefix test
      {"example.de", nullptr},
      {"localhost", nullptr},
      {"localhost:8080", nullptr},
      {"10.1.2.3", nullptr},
      {"10.1.2.3:8080", nullptr},
      {"[::1]:8080", nullptr},
      {".com", nullptr},  // never a bare top-level label
      {".COM:80", nullptr},
      {"..com", nullptr},
      {"a..example.com", ".example.com"},  // the labels taken are whole
      {"example..com", nullptr},
  };
  for (const Case& c : cases) {
    char out[256] = "";
    int rc = GetBaseDomain(c.host, out, sizeof out);
    if (c.domain) {
      EXPECT_EQ(rc, kNetOk) << c.host;
      EXPECT_STREQ(out, c.domain) << c.host;
    } else {
      EXPECT_EQ(rc, kNetNoCookieDomain) << c.host;
    }
  }
  // ".example.com" needs 13 bytes with its terminator; in 6 it is refused with the same 131 as a
  // host that has no domain.
  char small[6];
  EXPECT_EQ(GetBaseDomain("www.example.com", small, sizeof small), kNetNoCookieDomain);
}

TEST(NetAddressList, MasksAndStrictParsing) {
  const char* entries[] = {"10.1.2.4", "10.1.0.0/255.255.0.0", "10.1.2.300", "192.168.1.0/255.255.255.0",
                           "0.0.0.0/0.0.0.0"};
  PtrList list;
  // The list holds char* items, but these point at string literals, so the entries may only be
  // read.
  for (const char* e : entries) list.append(const_cast<char*>(e));
  struct Case {
    const char* address;
    int index;
  };
  const Case cases[] = {
      {"10.1.2.4", 0},   {"10.1.2.3", 1},     {"10.1.255.255", 1}, {"192.168.1.77", 3},
      {"10.2.0.1", 4},   {"10.1.2.44", 1},
      {"10.1.2", -1},    {"10.1.2.3 ", -1},   {"+10.1.2.3", -1},   {"010.1.2.3", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchAddressList(c.address, &list), c.index) << c.address;

  // 300 & 255 is 44, but 300 is no octet: such entries match nothing.
  PtrList onlyBad;
  // An octet out of range, a mask of three octets, an empty mask and a space before the slash:
  // each spoils its whole entry, even where the address part is sound.
  for (const char* e : {"10.1.2.300", "10.1.2.3/255.255.0", "10.1.2.3/", "10.1.2.3 /255.0.0.0"}) {
    onlyBad.append(const_cast<char*>(e));
  }
  EXPECT_EQ(MatchAddressList("10.1.2.44", &onlyBad), -1);
  EXPECT_EQ(MatchAddressList("10.1.2.3", &onlyBad), -1);
  // An entry without a mask is compared in full, so a neighbour differing only in the last octet
  // does not match.
  PtrList exact;
  exact.append(const_cast<char*>("10.1.2.4"));
  EXPECT_EQ(MatchAddressList("10.1.2.3", &exact), -1);
}

TEST_F(NetTest, SplitUrlTable) {
  std::strcpy(th.requestHost, "req.example.com:8080");  // as GetRequestHost leaves it
  struct Case {
    const char* url;
    int rc;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://Host.Example.COM:80/a/b", 0, "host.example.com", "/a/b"},
      {"https://host:8080/a", 0, "host:8080", "/a"},
      {"http://host:8080", 0, "host:8080", "/"},
      {"http://host", 0, "host", "/"},
      {"http://host?x=/y", 0, "host", "/?x=/y"},
      {"http://host#frag", 0, "host", "/#frag"},
      {"http://user:pw@host/p", 130, "", "/p"},  // no host text at all
      // One spelling per host and port.
      {"http://HOST1.:080/a", 0, "host1", "/a"},
      {"https://h:0443/a", 0, "h", "/a"},
      {"https://h:80/a", 0, "h:80", "/a"},
      {"http://h:000080/a", 130, "", "/a"},
      {"http://h:0/a", 130, "", "/a"},
      {"/x", 0, "req.example.com:8080", "/x"},
      {"x/y", 130, "", ""},
      {"http:///p", 130, "", "/p"},
  };
  for (const Case& c : cases) {
    // The "junk" filling shows that a part which fails is emptied, not left as it was.
    char host[256] = "junk", path[256] = "junk";
    EXPECT_EQ(SplitUrl(&th, c.url, host, sizeof host, path, sizeof path), c.rc) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
  }
  char path[256];
  // A null output means the part is not asked for, so it cannot cause a 130.
  EXPECT_EQ(SplitUrl(&th, "http://h/p", nullptr, 0, path, sizeof path), kNetOk);
  EXPECT_STREQ(path, "/p");
  // "/long" needs 6 bytes; the result is an empty text and 130, not a shortened path that would
  // name something else.
  char small[4];
  EXPECT_EQ(SplitUrl(&th, "http://h/long", nullptr, 0, small, sizeof small), kNetUrlPart);
  EXPECT_STREQ(small, "");
}

TEST_F(NetTest, IsSameUrlTable) {
  std::strcpy(th.requestHost, "h");
  struct Case {
    const char* a;
    const char* b;
    int same;
  };
  const Case cases[] = {
      {"http://h/a/", "http://H/a", 1}, {"http://h/a", "http://h/A", 0},
      {"http://h:80/a", "http://h/a", 1}, {"/a", "http://h/a/", 1},
      {"http://h/a", "http://g/a", 0},  {"x", "y", 0},  // unsplittable urls are not the same
      {"", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSameUrl(&th, c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST_F(NetTest, RequestHostFromHeadersAndPort) {
  struct Case {
    const char* hostHeader;  // null: absent
    const char* serverAddr;
    const char* serverPort;
    const char* result;  // null: refused with 130
  };
  // A port in the Host header beats SERVER_PORT, even one that is then dropped:
  // "Example.COM.:00080" with server port 8080 gives "example.com", not "example.com:8080". An
  // IPv6 SERVER_ADDR gets brackets so that its colons stay apart from the port's. With neither
  // host source the result is empty with status 0, and no port is added.
  const Case cases[] = {
      {"h:443", nullptr, "8080", "h:443"},
      {"h", nullptr, "8080", "h:8080"},
      {"h", nullptr, "80", "h"},
      {nullptr, "10.0.0.1", "8080", "10.0.0.1:8080"},
      {nullptr, "::1", "8443", "[::1]:8443"},
      {"[::1]", nullptr, "8443", "[::1]:8443"},
      {nullptr, nullptr, "8080", ""},
      {"evil.example.com/x", nullptr, "80", nullptr},
      {"user@h", nullptr, "80", nullptr},
      {"h\\x", nullptr, "80", nullptr},
      {"h x", nullptr, "80", nullptr},
      {"h:99999", nullptr, "80", nullptr},
      {"h?", nullptr, "80", nullptr},
      {"...", nullptr, "80", nullptr},
      {"a..b", nullptr, "80", nullptr},
      {".example.com", nullptr, "80", nullptr},
      {"example.com.", nullptr, "80", "example.com"},
      {"Example.COM.:00080", nullptr, "8080", "example.com"},
      {"h:08080", nullptr, "80", "h:8080"},
      {"h:000080", nullptr, "80", nullptr},
      {"h:0", nullptr, "80", nullptr},
      {"h:65536", nullptr, "80", nullptr},
      {"h..", nullptr, "80", nullptr},
      {"10.1.2.300", nullptr, "80", nullptr},
      {"10.1.2", nullptr, "80", nullptr},
      {"10.1.2.3:81", nullptr, "80", "10.1.2.3:81"},
      {"1a.example.com", nullptr, "80", "1a.example.com"},
  };
  for (const Case& c : cases) {
    FakeRequest* r = host.newRequest();
    ThreadHandle t;
    t.hostHandle = r->handle();
    // Null texts are not set at all, so that the fallbacks see an absent variable and not an empty
    // one.
    if (c.hostHeader) r->setVariable("HTTP_Host", c.hostHeader);
    if (c.serverAddr) r->setVariable("SERVER_ADDR", c.serverAddr);
    if (c.serverPort) r->setVariable("SERVER_PORT", c.serverPort);
    char h[256] = "junk", given[256] = "junk";
    int rc = GetRequestHost(&t, "/index.html", h, sizeof h, given, sizeof given, 0);
    const char* label = c.hostHeader ? c.hostHeader : c.serverAddr ? c.serverAddr : "(none)";
    if (c.result) {
      EXPECT_EQ(rc, kNetOk) << label;
      EXPECT_STREQ(h, c.result) << label;
      EXPECT_STREQ(given, c.result) << label;
    } else {
      EXPECT_EQ(rc, kNetUrlPart) << label;
      EXPECT_STREQ(h, "") << label;
      EXPECT_STREQ(given, "") << label;
    }
  }
}

// A thread keeps the host it spelled last: the next text, even one just as long or the same
// text under another default port, gets its own answer, and two threads never see each
// other's.
TEST(NetHostSpelling, EachTextPortAndThreadGetsItsOwnAnswer) {
  struct Case {
    const char* text;
    unsigned long defaultPort;
    const char* result;  // null: refused
  };
  // Neighbours are chosen to expose a stale answer: "h:443" under two default ports, "Ha:81" and
  // "hb:81" of equal length, a refused "hb:0" right before a valid "hb:1", and "hb:1" twice in a
  // row. The table is static so that the lambda below can read it without a capture.
  static const Case kCases[] = {
      {"h:443", 443, "h"},       {"h:443", 80, "h:443"},   {"Ha:81", 80, "ha:81"},
      {"hb:81", 80, "hb:81"},    {"hb:0", 80, nullptr},    {"hb:1", 80, "hb:1"},
      {"hb:1", 80, "hb:1"},      {"a..b", 80, nullptr},    {"a.b.", 80, "a.b"},
  };
  // Counts wrong answers into the caller's own counter, so the two threads share no written test
  // state.
  auto run = [](size_t shift, int* wrong) {
    for (int round = 0; round < 50; ++round) {
      for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        // The shift starts each thread at a different row, wrapping at the table's end, so that
        // they tend to ask for different texts at the same moment.
        const Case& c = kCases[(i + shift) % (sizeof kCases / sizeof kCases[0])];
        char out[64] = "junk";
        bool ok = CanonicalHostText(c.text, c.defaultPort, out, sizeof out);
        // A refusal must also replace "junk" with an empty text; a false result alone counts as
        // wrong.
        if (ok != (c.result != nullptr) || std::strcmp(out, c.result ? c.result : "") != 0) ++*wrong;
      }
    }
  };
  int wrongHere = 0, wrongThere = 0;
  // Runs alone first, so that an error in one thread's own sequence shows before the other thread
  // starts.
  run(0, &wrongHere);
  EXPECT_EQ(wrongHere, 0);
  std::thread other(run, 4, &wrongThere);
  run(1, &wrongHere);
  // wrongThere may be read only after the join, as the other thread writes it until then.
  other.join();
  EXPECT_EQ(wrongHere, 0);
  EXPECT_EQ(wrongThere, 0);
  // An answer that does not fit the caller's room is refused, not cut.
  char small[3] = "x";
  EXPECT_FALSE(CanonicalHostText("hb:1", 80, small, sizeof small));
}

TEST_F(NetTest, RequestHostOfAnAbsoluteUrl) {
  char h[256], given[256];
  EXPECT_EQ(GetRequestHost(&th, "http://Web.Example.com:8080/p", h, sizeof h, given, sizeof given, 0),
            kNetOk);
  EXPECT_STREQ(given, "web.example.com:8080");
  // Neither a leading "/" nor "://": the status of SplitUrl is passed on.
  EXPECT_EQ(GetRequestHost(&th, "nothing", h, sizeof h, given, sizeof given, 0), kNetUrlPart);
}

TEST_F(NetTest, RequestHostReverseLookup) {
  req->setVariable("HTTP_Host", "10.1.2.3:8443");
  char h[256], given[256];
  EXPECT_EQ(GetRequestHost(&th, "/", h, sizeof h, given, sizeof given, 1), kNetOk);
  EXPECT_STREQ(given, "10.1.2.3:8443");
  EXPECT_STREQ(h, "host3.example.com:8443");
  // Must stop the test on failure, because the next check reads entry 0. The successful lookup
  // writes exactly one trace line.
  ASSERT_EQ(req->traceLog().size(), 1u);
  EXPECT_NE(req->traceLog()[0].find("Looking up domain name: 10.1.2.3:8443 -> host3.example.com:8443"),
            std::string::npos)
      << req->traceLog()[0];

  // A second request with its own log keeps the line written above out of the empty-log check at
  // the end.
  FakeRequest* r = host.newRequest();
  ThreadHandle t;
  t.hostHandle = r->handle();
  r->setVariable("HTTP_Host", "10.9.9.9");
  EXPECT_EQ(GetRequestHost(&t, "/", h, sizeof h, given, sizeof given, 1), kNetLookupFailed);
  EXPECT_STREQ(h, "10.9.9.9");  // a failed lookup keeps the host as given
  g_reverse["10.6.6.6"] = "evil.example.com/path";
  r->setVariable("HTTP_Host", "10.6.6.6");
  EXPECT_EQ(GetRequestHost(&t, "/", h, sizeof h, given, sizeof given, 1), kNetLookupFailed);
  EXPECT_STREQ(h, "10.6.6.6");  // a looked-up name is held to the same syntax
  r->setVariable("HTTP_Host", "www.example.com");
  EXPECT_EQ(GetRequestHost(&t, "/", h, sizeof h, given, sizeof given, 1), kNetOk);
  EXPECT_STREQ(h, "www.example.com");  // a dotted name is not looked up
  // Covers all three calls on this request: two failed lookups and one that was not needed leave
  // no trace line.
  EXPECT_TRUE(r->traceLog().empty());
}

}  // namespace
