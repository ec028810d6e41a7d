// Routing under the real proxy host: tidewend loads a plug-in built from the routing sources
// (routing_harness.cpp) and forwards routed requests to a loopback back end that echoes the
// request line and headers it received.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/LoopbackBackend.h"
#include "testkit/RawPathSpellings.h"
#include "testkit/TidewendTestSupport.h"

#include "platform/policy/policy_testkit.h"

namespace {

using tidewendtest::Curl;
using tidewendtest::Reply;
using tidewendtest::RunProgram;
using tidewendtest::Server;
using tidewendtest::WriteFile;

// Answers with the request target as received and every header, one per line.
tidewendtest::LoopbackBackend* NewEchoBackend() {
  return new tidewendtest::LoopbackBackend([](const httplib::Request& req, httplib::Response& res) {
    std::string text = "target=" + req.target + "\n";
    for (const auto& h : req.headers) text += "header " + h.first + ": " + h.second + "\n";
    res.set_content(text, "text/plain");
  });
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class RoutingInTidewend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    policy_ = new policy_testkit::TempPolicy("user alice pw1\nattr alice tagvalue_Dept Sales\n");
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    const std::string& d = policy_->dir();
    backend_ = NewEchoBackend();
    WriteFile(d + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nreverse_dns_lookup = no\n"
              "[Local]\ndomains = proxy.local\n"
              "[Remote: /JXproxy/h]\ndomains = *\n"
              "[Junction: /JXproxy/h:/app = http://127.0.0.1:" + std::to_string(backend_->port) +
                  "/base]\nfix_absolute_urls = use_cookie\n");
    const std::string h = ROUTING_HARNESS;
    WriteFile(d + "/kestraneproxy.conf",
              "Port 0\n"
              "MaxActiveThreads 4\n"
              "ServerInit " + h + ":Routing_Init\n"
              "PreExit " + h + ":Routing_PreExit\n");
    setenv("ROUTING_OSDEF", (d + "/osdef.conf").c_str(), 1);
    setenv("ROUTING_AZN_CFG", policy_->cfgFile().c_str(), 1);
    server_ = new Server();
    ASSERT_TRUE(server_->Start(d + "/kestraneproxy.conf"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete backend_;
    delete policy_;
  }
  static policy_testkit::TempPolicy* policy_;
  static tidewendtest::LoopbackBackend* backend_;
  static Server* server_;
};
policy_testkit::TempPolicy* RoutingInTidewend::policy_ = nullptr;
tidewendtest::LoopbackBackend* RoutingInTidewend::backend_ = nullptr;
Server* RoutingInTidewend::server_ = nullptr;

TEST_F(RoutingInTidewend, BackEndGetsTheDecidedPathAndCredentialHeaders) {
  Reply r = Curl(server_->url + "/app/a/../b/c?q=%41&r=a%26b",
                 {"--path-as-is", "-H", "X-Harness-User: alice", "-H", "Dept: Forged"});
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.body.find("target=/base/b/c?q=%41&r=a%26b\n"), std::string::npos) << r.body;
  EXPECT_EQ(Count(r.body, "header Dept: "), 1u) << r.body;
  EXPECT_NE(r.body.find("header Dept: Sales\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Forged"), std::string::npos) << r.body;
}

// The request line goes to the host as the client wrote it; the back end gets the resolved,
// still-encoded path under the route, never the received text less the junction.
TEST_F(RoutingInTidewend, RawSpellingsReachTheBackEndAsTheDecidedPath) {
  for (const rawpaths::Spelling& c : rawpaths::kSpellings) {
    Reply r = Curl(server_->url + c.sent, {"--path-as-is"});
    EXPECT_EQ(r.status, 200) << c.sent << "\n" << r.head;
    EXPECT_NE(r.body.find(std::string("target=") + c.received + "\n"), std::string::npos)
        << c.sent << "\n" << r.body;
  }
}

TEST_F(RoutingInTidewend, JunctionRepairAndTrailingSlash) {
  Reply slash = Curl(server_->url + "/app", {});
  EXPECT_EQ(slash.status, 302) << slash.head;
  EXPECT_NE(slash.head.find("Location: /app/\r"), std::string::npos) << slash.head;

  // A picture linked absolutely from a junction page: fetched from the junction's server.
  Reply gif = Curl(server_->url + "/images/logo.gif", {"-H", "Cookie: Wardex-Junction=/app"});
  EXPECT_EQ(gif.status, 200) << gif.head;
  EXPECT_NE(gif.body.find("target=/base/images/logo.gif\n"), std::string::npos) << gif.body;

  // A page: the browser is sent to the repaired URL.
  Reply page = Curl(server_->url + "/docs/", {"-H", "Cookie: Wardex-Junction=/app"});
  EXPECT_EQ(page.status, 302) << page.head;
  EXPECT_NE(page.head.find("Location: /app/docs/\r"), std::string::npos) << page.head;

  // A cookie naming no routed junction repairs nothing: the host answers itself.
  Reply other = Curl(server_->url + "/images/logo.gif", {"-H", "Cookie: Wardex-Junction=/zzz"});
  EXPECT_EQ(other.body.find("target="), std::string::npos) << other.body;
}

}  // namespace
