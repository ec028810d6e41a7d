// The plug-in under the real proxy host with a real policy store: basic and form logins end to
// end, the refusal paths, a failed initialisation, and the list of exported entry points.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/policy/policy_testkit.h"
#include "testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::PluginStepLines;
using tidewendtest::Server;
using tidewendtest::WriteFile;

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

const char* kPolicy = R"(
user alice pw1-Alice
user bob pw2-Bob
objectspace /JXproxy
acl root any-other=Tr unauthenticated=Tr
attach /JXproxy root
acl closed any-other=T unauthenticated=T user:alice=Tr
attach /JXproxy/reverse/host1/docs/private closed
)";

class StepsTidewend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    dir_ = policy_.dir();
    std::filesystem::create_directories(dir_ + "/docs/private");
    WriteFile(dir_ + "/docs/index.html", "public page\n");
    WriteFile(dir_ + "/docs/private/index.html", "private page\n");
    WriteFile(dir_ + "/usermap.conf", "");
    WriteFile(dir_ + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
              "objectspace_branch_forward = forward/\nlogin_method = basic\n"
              "reverse_dns_lookup = no\n[Local]\ndomains = host1\n");
  }
  std::string Conf(const std::string& base) {
    WriteFile(dir_ + "/kestraneqevas.conf", base);
    std::string lib = QEVAUTH_LIB;
    std::string conf = dir_ + "/kestraneproxy.conf";
    WriteFile(conf, "Port 0\nMaxActiveThreads 4\n" +
                    PluginStepLines(lib, dir_) +
                    "Pass /docs/* " + dir_ + "/docs/*\n"
                    "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\n"
                    "Protect * WARDEX\n");
    return conf;
  }
  std::string Base() {
    return "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
           "Tessaly_SSL_File " + policy_.cfgFile() + "\nObjectSpace_File " + dir_ +
           "/osdef.conf\nUserMap_File " + dir_ + "/usermap.conf\n";
  }
  // The status line and body of one request to host1.
  std::string Get(int port, const std::string& path, const std::string& credentials = "") {
    std::string cmd = "curl -s -i --max-time 20 --noproxy '*' -H 'Host: host1:80' ";
    if (!credentials.empty()) cmd += "-u '" + credentials + "' ";
    return RunCommand(cmd + "http://127.0.0.1:" + std::to_string(port) + path);
  }
  static int Status(const std::string& response) {
    size_t sp = response.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(response.c_str() + sp + 1);
  }
  policy_testkit::TempPolicy policy_{kPolicy};
  std::string dir_;
};

TEST_F(StepsTidewend, BasicLoginProtectsThePrivateArea) {
  Server s;
  ASSERT_TRUE(s.Start(Conf(Base()))) << "exit " << s.exitCode;
  std::string r = Get(s.port, "/docs/index.html");
  EXPECT_EQ(Status(r), 200) << r;
  EXPECT_NE(r.find("public page"), std::string::npos);

  r = Get(s.port, "/docs/private/index.html");
  EXPECT_EQ(Status(r), 401) << r;
  EXPECT_NE(r.find("WWW-Authenticate: Basic"), std::string::npos) << r;
  EXPECT_EQ(r.find("private page"), std::string::npos);

  struct Case {
    const char* path;
    const char* credentials;
    int status;
  } cases[] = {
      {"/docs/private/index.html", "alice:pw1-Alice", 200},
      {"/docs/private/index.html", "alice:pw1-Alice", 200},  // from the user cache
      {"/docs/private/index.html", "alice:wrong", 401},
      {"/docs/private/index.html", "nobody:pw1-Alice", 401},
      {"/docs/private/index.html", "bob:pw2-Bob", 403},
      // The decision sees the resolved path, never the spelling.
      {"/docs/x/../private/index.html", "", 401},
      {"/docs/%70rivate/index.html", "bob:pw2-Bob", 403},
  };
  for (const Case& c : cases) {
    r = Get(s.port, c.path, c.credentials);
    EXPECT_EQ(Status(r), c.status) << c.path << " " << c.credentials << "\n" << r;
    EXPECT_EQ(r.find("private page") != std::string::npos, c.status == 200) << c.credentials;
  }
}

// The write calls the host process has made so far (all its threads).
long WriteCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// With the plug-in's default logging every request logs a dozen lines. They reach the trace
// file with the host's access line in one write, whole and in order, and a step that answers
// from what the plug-in holds hands the host's loop to no other thread (which would cost a
// wake-up write of its own).
TEST_F(StepsTidewend, WhatARequestLogsReachesTheTraceFileInOneWrite) {
  const std::string conf = Conf(Base());
  const std::string trace = dir_ + "/trace.log";
  {
    std::ofstream(conf, std::ios::app) << "TraceLog " << trace << "\nErrorLog " << dir_ << "/error.log\n";
  }
  Server s;
  ASSERT_TRUE(s.Start(conf)) << "exit " << s.exitCode;
  const int kRequests = 20;
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/docs/index.html";
  std::string cmd = "curl -s --max-time 20 --noproxy '*' -H 'Host: host1:80' " + url;
  ASSERT_NE(RunCommand(cmd).find("public page"), std::string::npos);  // the first, cold request
  for (int i = 1; i < kRequests; ++i) cmd += " " + url;
  const long before = WriteCalls(s.pid());
  ASSERT_GE(before, 0);
  const std::string pages = RunCommand(cmd);
  const long after = WriteCalls(s.pid());
  size_t served = 0;
  for (size_t at = 0; (at = pages.find("public page", at)) != std::string::npos; ++at) ++served;
  ASSERT_EQ(served, static_cast<size_t>(kRequests));
  // A write a request (its batch of lines); a loaded machine may now and then hand a loop to
  // another thread between requests, which costs a wake-up write: far fewer than one a request.
  EXPECT_LE(after - before, kRequests + kRequests / 4);

  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  size_t access = 0, entering = 0, submitted = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Entering Authorization Plugin") != std::string::npos) ++entering;
    // The request's own line names the client's address, read from the host for that line.
    if (lines[i].find("User from 127.0.0.1 submitted request: GET ") != std::string::npos) ++submitted;
    if (lines[i].find("\"GET /docs/index.html\" 200") == std::string::npos) continue;
    ++access;
    // The plug-in's lines of the request stand right before its access line.
    ASSERT_GE(i, 1u);
    EXPECT_NE(lines[i - 1].find("Exiting Authorization Plugin"), std::string::npos) << lines[i - 1];
  }
  EXPECT_EQ(access, static_cast<size_t>(kRequests) + 1);
  EXPECT_EQ(entering, static_cast<size_t>(kRequests) + 1);
  EXPECT_EQ(submitted, static_cast<size_t>(kRequests) + 1);
}

// The value of the first Set-Cookie header for name in a response, or "" when none.
std::string SetCookieValue(const std::string& response, const std::string& name) {
  std::string key = "Set-Cookie: " + name + "=";
  size_t at = response.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = response.find_first_of(";\r\n", at);
  return response.substr(at, end - at);
}

TEST_F(StepsTidewend, FormsLoginThenTheSessionCookieReachesThePage) {
  std::filesystem::create_directories(dir_ + "/pages");
  WriteFile(dir_ + "/pages/login.html", "login form page\n");
  WriteFile(dir_ + "/pages/login_error.html", "login error page\n");
  WriteFile(dir_ + "/osdef.conf",
            "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
            "objectspace_branch_forward = forward/\nlogin_method = forms\n"
            "form_login_file = " + dir_ + "/pages/login.html\n"
            "form_login_errorfile = " + dir_ + "/pages/login_error.html\n"
            "reverse_dns_lookup = no\n[Local]\ndomains = host1\n");
  Server s;
  ASSERT_TRUE(s.Start(Conf(Base()))) << "exit " << s.exitCode;
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/docs/private/index.html";
  const std::string curl = "curl -s -i --max-time 20 --noproxy '*' -H 'Host: host1:80' ";

  std::string r = RunCommand(curl + url);
  EXPECT_EQ(Status(r), 200) << r;
  EXPECT_NE(r.find("login form page"), std::string::npos) << r;
  EXPECT_EQ(r.find("private page"), std::string::npos) << r;
  EXPECT_EQ(SetCookieValue(r, "Wardex-PreLogin"), "ON") << r;

  // A wrong password gets the error page and no session.
  r = RunCommand(curl + "-H 'Cookie: Wardex-PreLogin=ON' --data 'UserID=alice&Password=no' " + url);
  EXPECT_NE(r.find("login error page"), std::string::npos) << r;
  EXPECT_EQ(r.find("private page"), std::string::npos) << r;
  EXPECT_EQ(SetCookieValue(r, "Wardex-Authorization"), "") << r;

  r = RunCommand(curl + "-H 'Cookie: Wardex-PreLogin=ON' --data 'UserID=alice&Password=pw1-Alice' " +
                 url);
  std::string session = SetCookieValue(r, "Wardex-Authorization");
  ASSERT_NE(session, "") << r;
  EXPECT_EQ(Status(r), 302) << r;
  EXPECT_NE(r.find("/docs/private/index.html"), std::string::npos) << r;

  r = RunCommand(curl + "-H 'Cookie: Wardex-Authorization=" + session + "' " + url);
  EXPECT_EQ(Status(r), 200) << r;
  EXPECT_NE(r.find("private page"), std::string::npos) << r;
  // Without the session the form comes back.
  r = RunCommand(curl + url);
  EXPECT_NE(r.find("login form page"), std::string::npos) << r;
}

TEST_F(StepsTidewend, AFailedInitKeepsTheHostFromServing) {
  std::string base = Base();
  std::string cases[] = {
      base + "NoSuchKey 1\n",
      "AuthMethod Tessaly\nObjectSpace_File " + dir_ + "/absent.conf\n",
      "AuthMethod Tessaly\nTessaly_DB_Mode local\nTessaly_SSL_File /nonexistent/pd.conf\n"
      "ObjectSpace_File " + dir_ + "/osdef.conf\nUserMap_File " + dir_ + "/usermap.conf\n",
  };
  for (const std::string& c : cases) {
    Server s;
    EXPECT_FALSE(s.Start(Conf(c))) << c;
    EXPECT_EQ(s.exitCode, 1) << c;
  }
}

// A settings file that cannot be opened is named with the system's reason, whichever step
// reads it, so that a missing file and one the service may not read are told apart.
TEST_F(StepsTidewend, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string absent = dir_ + "/absent";
  const std::string base = Base();
  struct Case {
    std::string kestraneqevas;  // "" for none: tidewend is pointed at the absent file
    const char* step;
  } cases[] = {
      {"", "base configuration"},
      {"AuthMethod Tessaly\nObjectSpace_File " + absent + "\n", "object space configuration"},
      {base + "Palisar_Cookie_Enabled yes\nPalisar_Cookie_Keylabel k\nPalisar_Cookie_Keyfile " + absent + "\n",
       "Palisar cookie module"},
      {"AuthMethod Tessaly\nTessaly_DB_Mode local\nTessaly_SSL_File " + absent + "\nObjectSpace_File " + dir_ +
           "/osdef.conf\nUserMap_File " + dir_ + "/usermap.conf\n",
       "authorization service"},
  };
  for (const Case& c : cases) {
    std::string conf = Conf(c.kestraneqevas);
    if (c.kestraneqevas.empty()) {
      std::string text = tidewendtest::ReadFile(conf);
      const std::string named = dir_ + "/kestraneqevas.conf";
      text.replace(text.find(named), named.size(), absent);
      WriteFile(conf, text);
    }
    tidewendtest::Outcome r = tidewendtest::Run({TIDEWEND_BIN, "-c", conf}, true);
    EXPECT_EQ(r.status, 1) << c.step << r.output;
    EXPECT_NE(r.output.find("Could not open " + absent + ": No such file or directory"), std::string::npos)
        << c.step << "\n" << r.output;
    EXPECT_NE(r.output.find(c.step), std::string::npos) << r.output;
  }
}

TEST(StepsExports, OnlyTheEntryPointsLeaveTheLibrary) {
  std::string out = RunCommand(std::string("nm -D --defined-only ") + QEVAUTH_LIB);
  std::set<std::string> exported;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, type, name;
    if (words >> address >> type >> name && type == "T") exported.insert(name);
  }
  EXPECT_EQ(exported, (std::set<std::string>{"Wardex_Init", "Wardex_Term", "Wardex_PreExit",
                                             "Wardex_Authorize", "Wardex_TransOpen",
                                             "Wardex_TransWrite", "Wardex_TransClose",
                                             "Wardex_TransError", "vexa_read_key_file",
                                             "vexa_token_encode", "vexa_token_decode",
                                             "vexa_get_message", "vexa_delete_keys",
                                             "vexa_free"}))
      << out;
}

}  // namespace
