// The request pipeline under the real proxy host, the real plug-in and a real policy store,
// tried the way a client that spells things its own way would: every spelling of one host
// lands on one section and object, the back end (a python3 echo on loopback) receives the
// very path the decision saw, redirects keep the encoded form, and none of the plug-in's
// cookies or a forged identity header reaches the back end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/policy/policy_testkit.h"
#include "testkit/EchoBackend.h"
#include "testkit/RawPathSpellings.h"
#include "testkit/TidewendTestSupport.h"

namespace {

using namespace echobackend;
using namespace tidewendtest;

const char kPolicy[] = R"(
user alice pw1-Alice
user bob pw2-Bob
user dave unused-Pw9
objectspace /JXproxy
acl root any-other=Trx unauthenticated=Trx
attach /JXproxy root
acl closed any-other=T unauthenticated=T user:alice=Tr
attach /JXproxy/reverse/host1/docs/private closed
attach /JXproxy/reverse/host1/app/adm closed
attach /JXproxy/reverse/host1/docs/q%253Fx closed
attach /JXproxy/reverse/host2/docs/index.html closed
attach /JXproxy/reverse/host3/docs/index.html closed
acl write any-other=Trmx unauthenticated=Trmx
attach /JXproxy/reverse/host1/app/pub write
)";

const char kAlice[] = "Authorization: Basic YWxpY2U6cHcxLUFsaWNl";  // alice:pw1-Alice

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The request target the back end received, or "".
std::string Target(const std::string& body) {
  if (body.compare(0, 5, "line ") != 0) return "";
  size_t start = body.find(' ', 5);
  if (start == std::string::npos) return "";
  size_t end = body.find(' ', start + 1);
  return body.substr(start + 1, end - start - 1);
}

std::string Location(const Reply& r) {
  size_t at = r.head.find("\r\nLocation: ");
  if (at == std::string::npos) return "";
  at += 12;
  return r.head.substr(at, r.head.find('\r', at) - at);
}

// Sends bytes on a new connection from the loopback address `from` and reads everything
// up to the close; "<timeout>" at the end when the connection stayed open for 20 s.
std::string RawExchange(int port, const std::string& bytes, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return "<no connection>";
  }
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string r = tidewendtest::ReadResponse(fd, true, 20000);
  close(fd);
  return r;
}

// A connection to tidewend for one exchange at a time.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(tidewendtest::ConnectLoopback(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next answer, an interim one too; "<timeout>" at its end when it did not come in 20 s.
  std::string Next() { return tidewendtest::ReadResponse(fd_, false, 20000); }
  // What else comes before the close ("<timeout>" when the connection stays open for 20 s).
  std::string Rest() { return tidewendtest::ReadResponse(fd_, true, 20000); }

 private:
  int fd_;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    ASSERT_GT(backend_.port, 0);
    dir_ = policy_.dir();
    WriteFile(dir_ + "/usermap.conf", "");
    WriteFile(dir_ + "/login.html", "login page\n");
    WriteFile(dir_ + "/login_error.html", "login_error page\n");
    std::string docs = dir_ + "/docs";
    WriteFile(dir_ + "/xoda.users", "user dave dave-pw\nattr dave tagvalue_X-Dept sales\n");
    RunMkdir(docs + "/private");
    WriteFile(docs + "/private/index.html", "private page\n");
    WriteFile(docs + "/index.html", "public page\n");
  }
  static void RunMkdir(const std::string& path) {
    tidewendtest::RunProgram({"mkdir", "-p", path});
  }
  // Starts tidewend with the plug-in: login method, more Global lines, more junction lines,
  // the number of worker threads.
  bool Start(const std::string& method, const std::string& global = "",
             const std::string& base = "", int workers = 4) {
    const std::string route = "http://127.0.0.1:" + std::to_string(backend_.port);
    WriteFile(dir_ + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
              "objectspace_branch_forward = forward/\nreverse_dns_lookup = no\n"
              "login_method = " + method + "\nform_login_file = " + dir_ + "/login.html\n"
              "form_login_errorfile = " + dir_ + "/login_error.html\n"
              "xoda_loaded = yes\nxoda_init_parameter = \"-cfg " + dir_ + "/xoda.users\"\n" +
                  global +
                  "[Local: /JXproxy/reverse/host1]\ndomains = host1\n"
                  "[Junction: /app = " + route + "/base]\nfix_absolute_urls = use_cookie\n"
                  "[Junction: /sec = " + route + "/sbase]\nrequire_ssl = yes\n"
                  "require_ssl_errorfile = " + dir_ + "/login.html\n"
                  "[SSO: front]\ntype = header\nname = X-Front-User\nformat = <userid>\n"
                  "trust_basis = IP_address\ntrust_list = 127.0.0.9\n");
    WriteFile(dir_ + "/kestraneqevas.conf",
              "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
              "Tessaly_SSL_File " + policy_.cfgFile() + "\nObjectSpace_File " + dir_ +
                  "/osdef.conf\nUserMap_File " + dir_ + "/usermap.conf\n"
                  "Identity_Headers \"X-Wardex-User X-Dept\"\n" + base);
    const std::string lib = QEVAUTH_LIB;
    WriteFile(dir_ + "/kestraneproxy.conf",
              "Port 0\nMaxActiveThreads " + std::to_string(workers) + "\n" +
              PluginStepLines(lib, dir_) +
              "Pass /docs/* " + dir_ + "/docs/*\n"
              // Names the junctions' back end: the host keeps its connections open, and
              // every request is served on a stack of its own that gives the thread to
              // others while it waits for the back end (other suites run without it).
              "Proxy /pool/* " + route + "/*\n"
              "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\n"
              "Protect * WARDEX\n");
    return server_.Start(dir_ + "/kestraneproxy.conf");
  }
  // A request naming the host "host1" on the default port unless the caller names one.
  Reply Get(const std::string& path, std::vector<std::string> extra = {},
            const std::string& host = "host1:80") {
    extra.insert(extra.begin(), {"--path-as-is", "-H", "Host: " + host});
    return Curl(server_.url + path, extra);
  }

  policy_testkit::TempPolicy policy_{kPolicy};
  echobackend::EchoBackend backend_;
  Server server_;
  std::string dir_;
};

TEST_F(Pipeline, EverySpellingOfOneHostLandsOnOneSectionAndObject) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  const std::string page = "/docs/private/index.html";
  for (const char* host : {"host1:80", "host1:080", "host1:00080", "HOST1:80", "Host1.:80",
                           "host1.:0080"}) {
    SCOPED_TRACE(host);
    Reply r = Get(page, {}, host);
    EXPECT_EQ(r.status, 401) << r.head << r.body;
    EXPECT_FALSE(Has(r.body, "private page"));
    r = Get(page, {"-H", kAlice}, host);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_TRUE(Has(r.body, "private page"));
    r = Get(page, {"-H", "Authorization: Basic Ym9iOnB3Mi1Cb2I="}, host);  // bob
    EXPECT_EQ(r.status, 403) << r.head << r.body;
  }
  // Ports that name no port at all are refused before any lookup.
  for (const char* host : {"host1:000080", "host1:0", "host1:65536", "host1..:80"}) {
    Reply r = Get(page, {}, host);
    EXPECT_EQ(r.status, 400) << host << "\n" << r.head << r.body;
    EXPECT_FALSE(Has(r.body, "private page")) << host;
  }
}

// One worker serves every request, so whatever it keeps from a request meets the next one:
// another host, another section with a login method of its own, another path, another
// spelling of a host seen before; each request gets the answer of its own.
TEST_F(Pipeline, OneWorkerAnswersEachRequestForItsOwnHostSectionAndPath) {
  ASSERT_TRUE(Start("basic", "[Remote: /JXproxy/reverse/host2]\ndomains = host2\nlogin_method = forms\n",
                    "", 1))
      << "exit " << server_.exitCode;
  struct Case {
    const char* host;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"host1:80", "/docs/private/index.html", 401, nullptr},
      {"host2:80", "/docs/private/index.html", 200, "private page"},  // another object name
      {"host2:80", "/docs/index.html", 200, "login page"},            // forms, closed
      {"host1:80", "/docs/index.html", 200, "public page"},           // basic, open
      {"HOST2.:80", "/docs/index.html", 200, "login page"},
      {"host3:80", "/docs/index.html", 401, nullptr},  // Global, like the next one
      {"HOST3:80", "/docs/index.html", 401, nullptr},  // the host in the object name, lowered
      {"host4:80", "/docs/index.html", 200, "public page"},
      {"host1:80", "/docs/private/index.html", 401, nullptr},
      {"host1:80", "/docs/Private/index.html", 404, nullptr},  // as long, another object
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Reply r = Get(c.path, {}, c.host);
      EXPECT_EQ(r.status, c.status) << c.host << c.path << "\n" << r.head << r.body;
      if (c.body != nullptr) {
        EXPECT_TRUE(Has(r.body, c.body)) << c.host << c.path << "\n" << r.body;
      }
    }
  }
}

TEST_F(Pipeline, BackEndGetsTheCanonicalEncodedPathTheDecisionSaw) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  for (const rawpaths::Spelling& c : rawpaths::kSpellings) {
    Reply r = Get(c.sent);
    EXPECT_EQ(r.status, 200) << c.sent << "\n" << r.head << r.body;
    EXPECT_EQ(Target(r.body), c.received) << c.sent << "\n" << r.body;
  }
  // The closed part stays closed, however it is spelled.
  for (const char* sent : {"/app/adm/x", "/app/pub/../adm/x", "//app//adm/x", "/app/pub/%2e%2e/adm/x"}) {
    Reply r = Get(sent);
    EXPECT_EQ(r.status, 401) << sent << "\n" << r.head << r.body;
    EXPECT_EQ(Target(r.body), "") << sent;
  }
}

TEST_F(Pipeline, RedirectsKeepTheEncodedForm) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  const std::string cookie = "Cookie: Wardex-Junction=/app";
  Reply r = Get("/pub/a%2541/?q=x%26y%3Dz", {"-H", cookie});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_EQ(Location(r), "/app/pub/a%2541/?q=x%26y%3Dz") << r.head;

  r = Get("/pub/%22%3E%3Cscript%3Ex/", {"-H", cookie});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_EQ(Location(r), "/app/pub/%22%3E%3Cscript%3Ex/") << r.head;
  EXPECT_FALSE(Has(r.body, "<script>")) << r.body;

  // To TLS with the junction and the rest as encoded.
  r = Get("/sec//a%2541/./x?q=%26");
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_EQ(Location(r), "https://host1/sec/a%2541/x?q=%26") << r.head;
  // Raw quotes and angle brackets in the path are escaped there as in every other redirect.
  r = Get("/sec/a\"<b>`'x");
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_EQ(Location(r), "https://host1/sec/a%22%3Cb%3E%60%27x") << r.head;

  // The junction without its slash.
  r = Get("/app");
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_EQ(Location(r), "/app/") << r.head;
}

TEST_F(Pipeline, AnEscapedPercentNamesItsOwnObject) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  // "q%253Fx" is the file "q%3Fx", "q%3Fx" the file "q?x": two names, two ACLs.
  Reply r = Get("/docs/q%253Fx");
  EXPECT_EQ(r.status, 401) << r.head << r.body;
  r = Get("/docs/q%3Fx");
  EXPECT_NE(r.status, 401) << r.head << r.body;
}

TEST_F(Pipeline, NoCookieOfThePluginAndNoForgedIdentityReachesTheBackEnd) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  Reply r = Get("/app/pub/",
                {"-H",
                 "Cookie: Wardex-Authorization=stolen; keep=1; Wardex-PreLogin=ON; "
                 "Wardex-Post=POST x; Wardex-Junction=/app; other=2",
                 "-H", "X_Wardex_User: mallory", "-H", "x-wardex_user: mallory2",
                 "-H", "X-Wardex-User: mallory3", "-H", "X_Front_User: alice",
                 "-H", "X-Front-User: alice", "-H", "X-Other: kept"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(Target(r.body), "/base/pub/") << r.body;
  EXPECT_EQ(Echoed(r.body, "Cookie"), "keep=1; other=2") << r.body;
  EXPECT_FALSE(Has(r.body, "mallory")) << r.body;
  EXPECT_FALSE(Has(r.body, "Front")) << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Other"), "kept") << r.body;
  // The junction cookie the plug-in hands out is for the browser alone.
  EXPECT_TRUE(Has(r.head, "Set-Cookie: Wardex-Junction=/app; path=/; HttpOnly")) << r.head;
}

TEST_F(Pipeline, RoutedRequestsKeepTheirBodyWhateverTheMethod) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  // Any method other than GET, HEAD, PUT and POST is decided as execute, on a URL with a query.
  // A chunked body announces no length; it must reach the back end whole all the same.
  struct Case {
    const char* method;
    bool chunked;
  } cases[] = {{"PATCH", false}, {"DELETE", false}, {"PUT", false}, {"POST", false},
               {"PATCH", true},  {"DELETE", true},  {"POST", true}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X", c.method, "-H", "Content-Type: text/plain",
                                     "--data-binary", "payload-1"};
    if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    const std::string what = std::string(c.method) + (c.chunked ? " chunked" : "");
    Reply r = Get("/app/pub/item?v=1", args);
    EXPECT_EQ(r.status, 200) << what << "\n" << r.head << r.body;
    EXPECT_TRUE(Has(r.body, std::string("line ") + c.method + " /base/pub/item?v=1 ")) << r.body;
    EXPECT_TRUE(Has(r.body, "body 9\npayload-1")) << what << "\n" << r.body;
    EXPECT_FALSE(Has(r.body, "header Transfer-Encoding:")) << what << "\n" << r.body;
  }
}

TEST_F(Pipeline, ModuleAttributesReachTheBackEndInPlaceOfTheClients) {
  ASSERT_TRUE(Start("basic", "xoda_enabled = yes\n")) << "exit " << server_.exitCode;
  Reply r = Get("/app/pub/x", {"-u", "dave:dave-pw", "-H", "X-Dept: eng", "-H", "X-Dept: eng"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(Count(r.body, "header X-Dept:"), 1u) << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Dept"), "sales") << r.body;
  EXPECT_FALSE(Has(r.body, "eng")) << r.body;

  // A wrong password or an unknown user is a refused login (the challenge), not a failure
  // of the service.
  for (const char* who : {"dave:wrong", "nobody:x"}) {
    r = Get("/app/pub/x", {"-u", who});
    EXPECT_EQ(r.status, 401) << who << "\n" << r.head << r.body;
    EXPECT_EQ(Target(r.body), "") << who;
  }
}

TEST_F(Pipeline, LoginNamesWithControlCharactersAreRefusedNotCut) {
  ASSERT_TRUE(Start("forms")) << "exit " << server_.exitCode;
  const std::string page = "/docs/private/index.html";
  for (const char* body : {"UserID=alice%00x&Password=pw1-Alice", "UserID=alice%0D%0A&Password=pw1-Alice",
                           "UserID=alice&Password=pw1-Alice%00"}) {
    Reply r = Get(page, {"-H", "Cookie: Wardex-PreLogin=ON", "--data-binary", body});
    EXPECT_FALSE(Has(r.head, "Set-Cookie: Wardex-Authorization=")) << body << "\n" << r.head;
    EXPECT_FALSE(Has(r.body, "private page")) << body;
    EXPECT_NE(r.status, 302) << body << "\n" << r.head;
  }
  Reply r = Get(page, {"-H", "Cookie: Wardex-PreLogin=ON", "--data-binary",
                       "UserID=alice&Password=pw1-Alice"});
  EXPECT_EQ(r.status, 302) << r.head << r.body;
  EXPECT_TRUE(Has(r.head, "Set-Cookie: Wardex-Authorization=")) << r.head;
  EXPECT_TRUE(Has(r.head, "; HttpOnly; SameSite=Lax")) << r.head;
}

TEST_F(Pipeline, AnOverLongBackEndUrlHasItsOwnAnswer) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  Reply r = Get("/app/pub/" + std::string(1000, 'a'));
  EXPECT_EQ(r.status, 414) << r.head << r.body;
  EXPECT_FALSE(Has(r.body, "redirect target")) << r.body;
  EXPECT_EQ(Target(r.body), "");
}

TEST_F(Pipeline, AHeadTheLibraryWouldNotReadIsRefusedWholeAndNothingBehindItIsRead) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  // From the trusted front server, the body of each is a request that names alice.
  const std::string smuggled[] = {
      "GET /docs/private/index.html HTTP/1.1\r\nHost: host1\r\nX-Front-User: alice\r\n\r\n",
      "GET /app/pub/ HTTP/1.1\r\nHost: host1\r\nX-Front-User: alice\r\n\r\n"};
  const std::string longValue(8200, 'a');
  struct Case {
    std::string line;  // the line that makes the head one to refuse
    std::string target;
    const char* status;
  } cases[] = {
      {"X-Long: " + longValue, "/docs/index.html", "HTTP/1.1 431 "},
      {"Cookie: c=" + longValue, "/docs/index.html", "HTTP/1.1 431 "},
      {"X-Ok: 1", "/docs/index.html?" + longValue, "HTTP/1.1 414 "},
      // A target the library splits more than once: it refuses the line on its own.
      {"X-Ok: 1", "/docs/index.html?a?b", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases)
    for (const std::string& inner : smuggled) {
      const std::string head = "POST " + c.target + " HTTP/1.1\r\nHost: host1\r\n" + c.line +
                               "\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n";
      const std::string r = RawExchange(server_.port, head + inner, "127.0.0.9");
      const std::string what = c.line.substr(0, 12) + " " + c.target.substr(0, 24) + " then " + inner.substr(0, 20);
      EXPECT_EQ(r.compare(0, 13, c.status), 0) << what << "\n" << r;
      EXPECT_EQ(Count(r, "HTTP/1.1 "), 1u) << what << "\n" << r;
      EXPECT_TRUE(Has(r, "\r\nConnection: close\r\n")) << what << "\n" << r;
      EXPECT_FALSE(Has(r, "<timeout>")) << what << ": the connection was kept\n" << r;
      EXPECT_FALSE(Has(r, "private page") || Has(r, "X-Wardex-User")) << what << "\n" << r;
    }
  const std::string trace = tidewendtest::ReadFile(dir_ + "/tidewend-trace.log");
  for (const char* line : {"127.0.0.9 - - \"POST /docs/index.html\" 431", "127.0.0.9 - - \"POST /docs/index.html?aaaa",
                           "\" 414", "\"POST /docs/index.html?a?b\" 400"})
    EXPECT_TRUE(Has(trace, line)) << line << "\n" << trace;
}

TEST_F(Pipeline, HeaderValuesReachTheStepsAndTheBackEndAsTheClientSentThem) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  Reply r = Get("/app/pub/", {"-H", "X-Rate: 100%25", "-H", "X-Path: a%2Fb", "-H", "Cookie: x=%41%00b; y=1"});
  ASSERT_EQ(r.status, 200) << r.head << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Rate"), "100%25") << r.body;
  EXPECT_EQ(Echoed(r.body, "X-Path"), "a%2Fb") << r.body;
  EXPECT_EQ(Echoed(r.body, "Cookie"), "x=%41%00b; y=1") << r.body;
  // The steps decide on the credentials as sent: a %-escaped one is not alice's.
  r = Get("/docs/private/index.html", {"-H", "Authorization: Basic YWxpY2U6cHcxLUFsaWNl%3D"});
  EXPECT_EQ(r.status, 401) << r.head << r.body;
}

TEST_F(Pipeline, AnHttp10ConnectionIsKeptOnlyWhenTheAnswerSaysSo) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  const std::string second = "GET /docs/index.html HTTP/1.0\r\nHost: host1\r\n\r\n";
  struct Case {
    const char* connection;
    size_t answers;
  } cases[] = {{"keep-alive", 2}, {"Keep-Alive", 2}, {"close", 1}, {"", 1}};
  for (const Case& c : cases) {
    const std::string r = RawExchange(server_.port, "GET /docs/index.html HTTP/1.0\r\nHost: host1\r\nConnection: " +
                                                         std::string(c.connection) + "\r\n\r\n" + second);
    EXPECT_EQ(Count(r, "public page"), c.answers) << c.connection << "\n" << r;
    EXPECT_EQ(Count(r, "\r\nConnection: keep-alive\r\n"), c.answers - 1) << c.connection << "\n" << r;
    // The last answer says the connection closes, and it does.
    EXPECT_EQ(Count(r, "\r\nConnection: close\r\n"), 1u) << c.connection << "\n" << r;
    EXPECT_FALSE(Has(r, "<timeout>")) << c.connection << "\n" << r;
  }
}

std::string ExpectingHead(const std::string& target, const std::string& more, size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: host1:80\r\nExpect: 100-continue\r\n" + more +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(Pipeline, ContinueGoesOutOnlyOnceTheStepsAllowedTheRequest) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  {
    // Refused by the steps: no "100 Continue", and the body never sent is never read as a
    // request.
    RawConnection raw(server_.port);
    ASSERT_TRUE(raw.Send(ExpectingHead("/docs/private/index.html", "", 9)));
    const std::string r = raw.Next();
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 401"), 0) << r;
    EXPECT_EQ(raw.Rest(), "") << "the connection was kept";
  }
  {
    // Allowed: the interim answer, then the body, which reaches the back end whole.
    RawConnection raw(server_.port);
    ASSERT_TRUE(raw.Send(ExpectingHead("/app/pub/item?v=1", "Content-Type: text/plain\r\n", 9)));
    EXPECT_EQ(raw.Next(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(raw.Send("payload-1"));
    const std::string r = raw.Next();
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << r;
    EXPECT_TRUE(Has(r, "body 9\npayload-1")) << r;
  }
}

TEST_F(Pipeline, ContinueGoesOutWhenAStepAsksForTheBody) {
  ASSERT_TRUE(Start("forms")) << "exit " << server_.exitCode;
  const std::string form = "UserID=alice&Password=pw1-Alice";
  RawConnection raw(server_.port);
  ASSERT_TRUE(raw.Send(ExpectingHead("/docs/private/index.html", "Cookie: Wardex-PreLogin=ON\r\n", form.size())));
  EXPECT_EQ(raw.Next(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.Send(form));
  const std::string r = raw.Next();
  EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 302"), 0) << r;
  EXPECT_TRUE(Has(r, "Set-Cookie: Wardex-Authorization=")) << r;
}

// By each way an answer is made (a file, a page of the plug-in, a junction's back end and a
// Proxy rule's, both of which serve ranges), and whether or not the client takes compressed
// answers, as every browser does: a 206 holds exactly the bytes its Content-Range names,
// as they are, and a 200 the whole body.
TEST_F(Pipeline, ARangeIsAnsweredWithACorrect206OrTheWholeBody) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "text line " + std::to_string(i) + "\n";
  WriteFile(dir_ + "/docs/long.txt", text);
  WriteFile(dir_ + "/login.html", "login page\n" + text);
  ASSERT_TRUE(Start("forms")) << "exit " << server_.exitCode;
  struct Case {
    const char* path;
    size_t stable;  // how much of the whole is the same in every answer (the echo's request line)
  } cases[] = {{"/docs/long.txt", std::string::npos}, {"/docs/private/index.html", std::string::npos},
               {"/app/pub/", 15}, {"/pool/item", 15}};
  const size_t first = 5, last = 14;
  for (const Case& c : cases)
    for (const char* encodings : {"", "gzip, deflate"}) {
      const std::string what = std::string(c.path) + " [" + encodings + "]";
      std::vector<std::string> headers = {"-H", "Range: bytes=5-14"};
      if (*encodings) headers.insert(headers.end(), {"-H", std::string("Accept-Encoding: ") + encodings});
      const std::string whole = Get(c.path).body.substr(0, c.stable);
      ASSERT_GT(whole.size(), last) << what;
      Reply r = Get(c.path, headers);
      if (r.status == 206) {
        EXPECT_FALSE(Has(r.head, "\r\nContent-Encoding:")) << what << "\n" << r.head;
        EXPECT_TRUE(Has(r.head, "\r\nContent-Range: bytes 5-14/")) << what << "\n" << r.head;
        EXPECT_EQ(r.body, whole.substr(first, last - first + 1)) << what << "\n" << r.head;
      } else {
        EXPECT_EQ(r.status, 200) << what << "\n" << r.head;
        EXPECT_FALSE(Has(r.head, "Content-Range")) << what << "\n" << r.head;
        // A compressed whole is the whole once the client decodes it.
        if (Has(r.head, "\r\nContent-Encoding:")) headers.push_back("--compressed");
        EXPECT_EQ(Get(c.path, headers).body.substr(0, c.stable), whole) << what << "\n" << r.head;
      }
    }
}

// A back end's answer that is coded already reaches a client that takes compressed answers
// as the back end coded it, never compressed once more.
TEST_F(Pipeline, ABodyTheBackEndCodedIsPassedOnAsItIs) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  for (const char* path : {"/app/pub/", "/pool/item"}) {
    Reply r = Get(path, {"-H", "X-Echo-Coding: gzip", "-H", "Accept-Encoding: gzip, deflate", "--compressed"});
    EXPECT_EQ(r.status, 200) << path << "\n" << r.head;
    EXPECT_EQ(Count(r.head, "Content-Encoding: gzip"), 1u) << path << "\n" << r.head;
    EXPECT_EQ(r.body.compare(0, 9, "line GET "), 0) << path << "\n" << r.head << "\n" << r.body.substr(0, 40);
  }
}

TEST_F(Pipeline, ChunkedFramingThatBreaksTheRulesIsRefusedWholeAtOnce) {
  ASSERT_TRUE(Start("basic")) << "exit " << server_.exitCode;
  const std::string head = "POST /app/pub/x HTTP/1.1\r\nHost: host1:80\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /docs/private/index.html HTTP/1.1\r\nHost: host1:80\r\nX-Front-User: alice\r\n\r\n";
  struct Case {
    std::string body;
    const char* status;
  } cases[] = {
      // The chunk's data is not followed by CRLF.
      {"3\r\nabcXY0\r\n\r\n" + smuggled, "HTTP/1.1 400 "},
      // A size beyond the body limit with nothing after it: refused before any data is awaited.
      {"FFFFFFFFFF\r\n", "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    const std::string r = RawExchange(server_.port, head + c.body, "127.0.0.9");
    EXPECT_EQ(r.compare(0, 13, c.status), 0) << c.body << "\n" << r;
    EXPECT_EQ(Count(r, "HTTP/1.1 "), 1u) << c.body << "\n" << r;
    EXPECT_FALSE(Has(r, "<timeout>")) << c.body << ": the connection was kept\n" << r;
    EXPECT_FALSE(Has(r, "private page") || Has(r, "line POST")) << c.body << "\n" << r;
  }
}

}  // namespace
