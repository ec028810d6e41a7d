// The response handler and the response filter under the real proxy host: tidewend loads a
// plug-in built from the same sources (response_harness.cpp), runs the filter in its
// Datamorph chain, and forwards routed requests to a loopback back end that echoes them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/LoopbackBackend.h"
#include "testkit/TidewendTestSupport.h"

namespace {

// Drives the login page filter and the request handler with real HTTP requests and checks what the
// client or the back end ends up with. The fixture tests share one generated page, one echo back
// end and one proxy process, set up once for the suite. Each request steers the plug-in through
// its headers: X-Harness-Kind selects page, forward or redirect, X-Harness-Body carries the
// matching file path, back end URL or target, and X-Harness-Arm carries the text the filter
// inserts. The last test needs no server and looks symbols up in the built library.
const std::string kFind = "INSERT.POST.DATA.HERE";

// Gives the expected page independently of the filter. Inserted text is not scanned again, because
// pos moves past each match in the input. The find string must not be empty, or pos would never
// advance.
std::string ReplaceAll(const std::string& in, const std::string& find, const std::string& with) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = in.find(find, pos)) != std::string::npos; pos = at + find.size())
    out += in.substr(pos, at - pos) + with;
  return out + in.substr(pos);
}

using tidewendtest::Curl;
using tidewendtest::Reply;
using tidewendtest::RunProgram;
using tidewendtest::Server;
using tidewendtest::WriteFile;

// Answers with the method, content type, body length and body it received.
tidewendtest::LoopbackBackend* NewEchoBackend() {
  // Each value ends with a newline so that a test can match a whole line: "body=\n" matches only
  // an empty body. The caller owns the returned object.
  return new tidewendtest::LoopbackBackend([](const httplib::Request& req, httplib::Response& res) {
    std::string text = "method=" + req.method + "\n";
    text += "content-type=" + req.get_header_value("Content-Type") + "\n";
    text += "content-length=" + req.get_header_value("Content-Length") + "\n";
    text += "body=" + req.body + "\n";
    res.set_content(text, "text/plain");
  });
}

class ResponseInTidewend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/wardex-response-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    const std::string& d = *dir_;
    mkdir((d + "/docs").c_str(), 0755);
    // Placeholders across the host's 8192-byte chunk boundaries and one inside a chunk; the
    // page ends with the start of the placeholder, which must still go out at the close.
    page_ = new std::string(8192 - 7, 'a');
    *page_ += kFind + std::string(4000, 'b') + kFind;
    *page_ += std::string(16384 - 9 - page_->size(), 'c');
    *page_ += kFind + "<end>INSERT.POST";
    WriteFile(d + "/docs/login.html", *page_);
    backend_ = NewEchoBackend();
    const std::string h = RESPONSE_HARNESS;
    // The back end's address is absent here; tests pass it with each request. The file must be
    // complete before Start is given its path.
    WriteFile(d + "/kestraneproxy.conf",
              "Port 0\n"
              "MaxActiveThreads 4\n"
              "ServerInit " + h + ":Harness_Init\n"
              "PreExit " + h + ":Harness_PreExit\n"
              "Datamorph " + h + ":Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:Wardex_TransError\n"
              "Pass /docs/* " + d + "/docs/*\n"
              "AddType .html text/html\n");
    server_ = new Server();
    ASSERT_TRUE(server_->Start(d + "/kestraneproxy.conf"));
  }
  static void TearDownTestSuite() {
    // The server goes first, while the back end and the directory it was set up with still exist.
    delete server_;
    delete backend_;
    RunProgram({"rm", "-rf", *dir_});
    delete dir_;
    delete page_;
  }
  // Built on demand because the port is known only once the back end exists.
  static std::string Backend() { return "http://127.0.0.1:" + std::to_string(backend_->port) + "/echo"; }

  static std::string* dir_;
  static std::string* page_;
  static tidewendtest::LoopbackBackend* backend_;
  static Server* server_;
};
std::string* ResponseInTidewend::dir_ = nullptr;
std::string* ResponseInTidewend::page_ = nullptr;
tidewendtest::LoopbackBackend* ResponseInTidewend::backend_ = nullptr;
Server* ResponseInTidewend::server_ = nullptr;

TEST_F(ResponseInTidewend, FilterRewritesTheLoginPageInTheDatamorphChain) {
  // 8172 is the lowest offset at which a 21-byte placeholder extends past byte 8191.
  ASSERT_NE(page_->find(kFind, 8192 - kFind.size() + 1), std::string::npos);
  const std::string saved = "YT0xJmI9Mg==";
  // Each replacement is 12 characters against 21, so the three together shorten the page by 27
  // bytes. The cut-off placeholder at the end stays as it is.
  const std::string want = ReplaceAll(*page_, kFind, saved);
  const std::string url = server_->url + "/docs/login.html";

  Reply served = Curl(url, {"-H", "X-Harness-Arm: " + saved});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, want);

  // The login page sent by the handler as a local file goes through the same chain.
  Reply page = Curl(server_->url + "/login", {"-H", "X-Harness-Arm: " + saved, "-H",
                                              "X-Harness-Kind: page", "-H",
                                              "X-Harness-Body: " + *dir_ + "/docs/login.html"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Pragma: no-cache"), std::string::npos);
  EXPECT_EQ(page.body, want);

  // Without the arming header the page passes through unchanged, even after earlier requests were
  // armed.
  EXPECT_EQ(Curl(url, {}).body, *page_);
  // Text that is not the plug-in's own base64 never reaches the page.
  EXPECT_EQ(Curl(url, {"-H", "X-Harness-Arm: \"><script>x</script>"}).body, *page_);
}

TEST_F(ResponseInTidewend, RoutedRequestsReachTheBackEnd) {
  const std::string body = "first=" + std::string(700, 'x') + "&last=1";  // longer than the prefix
  Reply post = Curl(server_->url + "/app/form",
                    {"-X", "POST", "-H", "X-Harness-Kind: forward", "-H", "X-Harness-Body: " + Backend(),
                     "-H", "Content-Type: application/x-www-form-urlencoded", "--data-binary", body});
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("method=POST\n"), std::string::npos);
  // Matching all 713 bytes shows that neither the start nor the tail of the body was lost on the
  // way.
  EXPECT_NE(post.body.find("body=" + body + "\n"), std::string::npos);

  Reply get = Curl(server_->url + "/app/page",
                   {"-H", "X-Harness-Kind: forward", "-H", "X-Harness-Body: " + Backend()});
  EXPECT_NE(get.body.find("method=GET\n"), std::string::npos);
  EXPECT_NE(get.body.find("body=\n"), std::string::npos);
}

TEST_F(ResponseInTidewend, LoginFormReplaysTheSavedRequest) {
  // Each case pairs a saved body in the form field with a cookie holding its method and content
  // type, then lists the request the back end should see. In the first, %3D decodes to "=", the
  // base64 yields a=1&b=2, and the "|" in the cookie comes back as ";", which a cookie value
  // cannot carry itself. In the second, DELETE is not replayed: the body goes out as POST with a
  // generic type, and the cookie's text/plain is dropped too. In the third, the field is not
  // base64, so a GET without a body is sent.
  struct {
    const char* name;
    std::string field;
    std::string cookie;
    std::string method;
    std::string contentType;
    std::string body;
  } cases[] = {
      // base64 of "a=1&b=2"
      {"restored", "YT0xJmI9Mg%3D%3D", "Wardex-Post=PUT application/x-www-form-urlencoded|charset=utf-8", "PUT",
       "application/x-www-form-urlencoded;charset=utf-8", "a=1&b=2"},
      {"other method", "YT0xJmI9Mg%3D%3D", "Wardex-Post=DELETE text/plain", "POST", "application/octet-stream",
       "a=1&b=2"},
      {"undecodable", "%3Cscript%3E", "Wardex-Post=POST text/plain", "GET", "", ""},
  };
  for (const auto& c : cases) {
    Reply r = Curl(server_->url + "/app/form",
                   {"-X", "POST", "-H", "X-Harness-Kind: forward", "-H", "X-Harness-Saved: 1", "-H",
                    "X-Harness-Body: " + Backend(), "-b", c.cookie, "-H",
                    "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                    "UserID=u&Password=p&PostCacheData=" + c.field});
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_NE(r.body.find("method=" + c.method + "\n"), std::string::npos) << c.name << r.body;
    // An empty expected type means the case makes no claim about that header.
    if (!c.contentType.empty()) {
      EXPECT_NE(r.body.find("content-type=" + c.contentType + "\n"), std::string::npos) << c.name << r.body;
    }
    // The whole line has to match, so the login form's own UserID and Password fields cannot stand
    // in for the replayed body.
    EXPECT_NE(r.body.find("body=" + c.body + "\n"), std::string::npos) << c.name << r.body;
  }
}

TEST_F(ResponseInTidewend, RedirectsReachTheClient) {
  Reply r = Curl(server_->url + "/old",
                 {"-H", "X-Harness-Kind: redirect", "-H", "X-Harness-Body: /next?a=1&b=\"2\""});
  EXPECT_EQ(r.status, 302);
  // Quotes are percent-encoded, while "&" stays literal in the header.
  EXPECT_NE(r.head.find("\r\nLocation: /next?a=1&b=%222%22"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos);
  // The same target inside HTML also needs "&" written as &amp;, and a raw quote would end the
  // attribute early.
  EXPECT_NE(r.body.find("URL=/next?a=1&amp;b=%222%22\">"), std::string::npos) << r.body;

  // A target starting with "//" names another host to a browser although it looks like a path, so
  // it must be refused with no Location header at all.
  Reply evil = Curl(server_->url + "/old",
                    {"-H", "X-Harness-Kind: redirect", "-H", "X-Harness-Body: //evil.test/x"});
  EXPECT_EQ(evil.status, 400);
  EXPECT_EQ(evil.head.find("Location:"), std::string::npos);
}

TEST(QevauthExports, OnlyTheStepEntryPointsLeaveTheLibrary) {
  // RTLD_NOW resolves undefined functions during the load, so a missing one fails here and dlerror
  // names it.
  void* lib = dlopen(QEVAUTH_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The host finds these by name from its Datamorph directive, so they must stay in the dynamic
  // symbol table.
  for (const char* name : {"Wardex_TransOpen", "Wardex_TransWrite", "Wardex_TransClose", "Wardex_TransError"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  for (const char* name : {"Wardex_Handler", "GetFormField", "PrepareRedirect", "ArmDatamorph"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  // Left loaded, as a host keeps it: unloading would orphan the library's load-time objects.
}

}  // namespace
