/*
 * Checks the directory listing at two levels: DirqueryAnswer called in this process, and the built
 * program run from a shell and behind a real lighttpd. Each test gets a fresh temporary tree with
 * a document root and a configuration folder, found through KESTRANE_WINDIR, which child processes
 * inherit. Answers are split into a status and a set of entries, and the entries are compared with
 * what the find command reports for the same folder.
 */
#include "dirquery/dirquery.h"
#include "testkit/MissingTool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/ProcessTestSupport.h"

namespace {

using tidewendtest::Accepts;
using tidewendtest::FreePort;
using tidewendtest::WriteFile;

// Collects standard output only, and drops the exit status; a command whose status matters must
// echo it, as the rc=$? callers do. A failed popen looks like empty output.
std::string Capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A document root with awkward names, and the configuration file that points at it.
class DirqueryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dirquery_XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/www";
    windir_ = base_ + "/windir";
    // mkdir makes one level at a time, so parents come before children, and the empty string first
    // creates the root itself.
    for (const char* d : {"", "/docs", "/docs/images", "/with space", "/a=b", "/deep", "/deep/1",
                          "/deep/1/2", "/deep/1/2/3", "/empty", "/caf\xc3\xa9", "/.hidden", "/...",
                          "/.../a:b"}) {
      mkdir((root_ + d).c_str(), 0755);
    }
    mkdir(windir_.c_str(), 0755);
    // In "a%dfile.txt" the "%df" would pass for an escape; entries go out as raw names, so it must
    // come back unchanged.
    for (const char* f : {"/index.html", "/docs/a%dfile.txt", "/docs/.profile", "/with space/x y.txt",
                          "/deep/1/2/3/leaf", "/caf\xc3\xa9/men\xc3\xbc.txt", "/a=b/in"}) {
      WriteFile(root_ + f, "x");
    }
    // The link leads out of the root: listing /docs must show it, while asking for it as a folder
    // must fail.
    symlink("/etc", (root_ + "/docs/outside").c_str());
    WriteConfig(root_);
    setenv("KESTRANE_WINDIR", windir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KESTRANE_WINDIR");
    // rm removes the symbolic link itself and does not descend into /etc.
    std::system(("rm -rf '" + base_ + "'").c_str());
  }
  // Replaces the whole file, so a test can change the root halfway through. An empty docroot
  // leaves the key present without a value, which is answered like a missing configuration.
  void WriteConfig(const std::string& docroot) {
    WriteFile(windir_ + "/dirquery.cfg",
              ";\n;\tdirquery.cfg\n;\n;\tConfiguration file for dirquery.exe.  Uncomment exactly one of "
              "the docroot\n;\tlines below, or modify/add one for a different document root.  Shown "
              "below are\n;\tdefaults for some popular web servers that run on Win32.\n;\n[server]\n"
              "docroot=" + docroot + "\n");
  }
  // The entries of a folder as find sees them, in the protocol's form.
  std::set<std::string> FindListing(const std::string& dir) {
    std::set<std::string> names;
    // find prints the type of the link itself, "l" and not "d", so a symbolic link gets no "//",
    // as in the program's answer. -mindepth 1 keeps the folder itself out.
    std::istringstream in(Capture("find '" + dir + "' -mindepth 1 -maxdepth 1 -printf '%f\\t%y\\n'"));
    std::string line;
    while (std::getline(in, line)) {
      // Searching from the right finds the separator even if the name itself contains a tab.
      size_t tab = line.rfind('\t');
      names.insert(line.substr(0, tab) + (line.substr(tab + 1) == "d" ? "//" : ""));
    }
    return names;
  }
  // Returns a set because neither readdir nor find promises an order. An answer that ends after
  // the header leaves *status as it was.
  static std::set<std::string> Entries(const std::string& answer, std::string* status) {
    const std::string header = "content-type: text/plain\r\n\r\n";
    EXPECT_EQ(answer.compare(0, header.size(), header), 0);
    std::set<std::string> names;
    size_t pos = header.size();
    bool first = true;
    while (pos < answer.size()) {
      size_t end = answer.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "line without CR LF";
      // EXPECT_NE does not stop the function, and npos + 2 would wrap round to 1 and scan the same
      // text forever.
      if (end == std::string::npos) break;
      std::string line = answer.substr(pos, end - pos);
      if (first) *status = line;
      else names.insert(line);
      first = false;
      pos = end + 2;
    }
    return names;
  }
  std::string base_, root_, windir_;
};

// The rows also fix the order of the checks. "dirlist" has no "=" and fails before its name is
// looked at, while "/a=b" shows that only the first "=" splits the query. "/...%2fa%3ab" decodes
// to "/.../a:b" before it is split into components.
TEST_F(DirqueryFixture, StatusTable) {
  struct {
    const char* query;
    const char* status;
  } cases[] = {
      {nullptr, "103"},
      {"", "103"},
      {"dirlist", "103"},
      {"dirlist=", "100"},
      {"dirlist=/", "100"},
      {"dirlist=/docs", "100"},
      {"dirlist=/a=b", "100"},
      {"Dirlist=/docs", "101"},
      {"other=/docs", "101"},
      {"dirlist=/../x", "103"},
      {"dirlist=/docs/..", "103"},
      {"dirlist=/docs/...", "103"},  // missing
      {"dirlist=/...", "100"},
      {"dirlist=/.../a:b", "100"},
      {"dirlist=/...%2fa%3ab", "100"},
      {"dirlist=/%2e%2e/etc", "103"},
      {"dirlist=/docs/%2E%2E", "103"},
      {"dirlist=/c:/", "103"},  // missing
      {"dirlist=/docs%00", "103"},
      {"dirlist=/missing", "103"},
      {"dirlist=/index.html", "103"},
      {"dirlist=/docs/outside", "103"},  // symbolic links are never followed
      {"dirlist=/with%20space", "100"},
  };
  for (const auto& c : cases) {
    std::string status;
    Entries(DirqueryAnswer(c.query), &status);
    EXPECT_EQ(status, c.status) << (c.query ? c.query : "(none)");
  }
}

TEST_F(DirqueryFixture, ListsEntriesLikeFind) {
  for (const char* dir : {"/", "/docs", "/with space", "/deep/1/2/3", "/caf\xc3\xa9", "/empty", "/..."}) {
    std::string status;
    // The path goes in unescaped; the decoder passes blanks and UTF-8 bytes through unchanged.
    auto names = Entries(DirqueryAnswer((std::string("dirlist=") + dir).c_str()), &status);
    EXPECT_EQ(status, "100");
    EXPECT_EQ(names, FindListing(root_ + dir)) << dir;
  }
  std::string status;
  auto docs = Entries(DirqueryAnswer("dirlist=/docs"), &status);
  EXPECT_TRUE(docs.count("images//"));
  EXPECT_TRUE(docs.count("a%dfile.txt"));
  EXPECT_TRUE(docs.count(".profile"));
  EXPECT_TRUE(docs.count("outside"));  // a link is a plain entry, never a folder to descend
}

TEST_F(DirqueryFixture, RootWithOrWithoutTrailingSlashListsTheSame) {
  // Whole answers are compared, entry order included, which relies on two reads of an unchanged
  // folder giving the same order.
  std::string a = DirqueryAnswer("dirlist=/docs");
  WriteConfig(root_ + "/");
  EXPECT_EQ(DirqueryAnswer("dirlist=/docs"), a);
}

TEST_F(DirqueryFixture, MissingConfigurationRefusesOnlyDirlistRequests) {
  unlink((windir_ + "/dirquery.cfg").c_str());
  std::string status;
  Entries(DirqueryAnswer("dirlist=/docs"), &status);
  EXPECT_EQ(status, "101");
  // A query without "=" fails before the configuration is read, so it stays 103 even with the file
  // gone.
  Entries(DirqueryAnswer("dirlist"), &status);
  EXPECT_EQ(status, "103");
  WriteConfig("");
  Entries(DirqueryAnswer("dirlist=/docs"), &status);
  EXPECT_EQ(status, "101");
}

TEST_F(DirqueryFixture, OverlongValueFails) {
  std::string status;
  // With the slash the value is 5001 bytes, over Linux's PATH_MAX of 4096, so it is turned down
  // before any directory is opened.
  Entries(DirqueryAnswer(("dirlist=/" + std::string(5000, 'a')).c_str()), &status);
  EXPECT_EQ(status, "103");
}

TEST_F(DirqueryFixture, ProgramTakesEmptyQueryStringOverItsArgument) {
  // An empty QUERY_STRING is still set, so the argument is ignored and the empty query gets 103.
  // The exit status is 0 because an error answer is still an answer.
  std::string out = Capture("env QUERY_STRING= " DIRQUERY_PATH " dirlist=/docs; echo rc=$?");
  EXPECT_EQ(out, "content-type: text/plain\r\n\r\n103\r\nrc=0\n");
  out = Capture("env -u QUERY_STRING " DIRQUERY_PATH " dirlist=/empty");
  EXPECT_EQ(out, "content-type: text/plain\r\n\r\n100\r\n");
  // From a console without a query: the answer, what is wrong on standard error, and a failure.
  out = Capture("env -u QUERY_STRING " DIRQUERY_PATH " 2>&1; echo rc=$?");
  EXPECT_NE(out.find("103\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dirquery: no query: run it as a CGI (QUERY_STRING) or give the query as its argument"),
            std::string::npos) << out;
  EXPECT_NE(out.find("rc=2\n"), std::string::npos) << out;
}

std::string Escape(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be outside isalnum's domain and would give a
  // negative index into hex. The byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// dirquery as the web server runs it: a real CGI server on loopback, queried with curl.
TEST_F(DirqueryFixture, AnswersThroughACgiWebServer) {
  const char* lighttpd = "/usr/sbin/lighttpd";
  if (access(lighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  std::string cgi = base_ + "/cgi-bin";
  mkdir(cgi.c_str(), 0755);
  ASSERT_EQ(std::system(("cp '" DIRQUERY_PATH "' '" + cgi + "/dirquery'").c_str()), 0);
  int port = FreePort();
  WriteFile(base_ + "/lighttpd.conf",
            "server.document-root = \"" + root_ + "\"\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + std::to_string(port) + "\n"
            "server.errorlog = \"" + base_ + "/error.log\"\n"
            "server.modules = (\"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
            "alias.url = (\"/cgi-bin/\" => \"" + cgi + "/\")\n"
            "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n"
            "setenv.add-environment = (\"KESTRANE_WINDIR\" => \"" + windir_ + "\")\n");
  // -D keeps lighttpd in the foreground, so pid is the server itself and the signal at the end
  // reaches it.
  pid_t pid = fork();
  if (pid == 0) {
    execl(lighttpd, lighttpd, "-D", "-f", (base_ + "/lighttpd.conf").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit ends the child without running the test program's exit
    // handlers or the rest of the test.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Polls up to 100 times, 50 ms apart, so the server has about five seconds to start listening.
  for (int i = 0; i < 100 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Accepts(port)) << "lighttpd did not start";

  auto get = [&](const std::string& dir) {
    return Capture("curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
                   "/cgi-bin/dirquery?dirlist=" + Escape(dir) + "'");
  };
  for (const char* dir : {"/", "/docs", "/with space", "/deep/1/2", "/caf\xc3\xa9", "/a=b"}) {
    std::string body = get(dir);
    std::string status;
    // curl prints only the body here, so the header that Entries insists on is put back in front.
    auto names = Entries("content-type: text/plain\r\n\r\n" + body, &status);
    EXPECT_EQ(status, "100") << dir << ": " << body;
    EXPECT_EQ(names, FindListing(root_ + dir)) << dir;
  }
  EXPECT_EQ(get("/docs/.."), "103\r\n");
  // Escape leaves dots alone, so the escaped form is written by hand; it has to be decoded and
  // refused by dirquery itself.
  EXPECT_EQ(Capture("curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
                    "/cgi-bin/dirquery?dirlist=/%2e%2e/'"),
            "103\r\n");
  std::string head = Capture("curl -s -i --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
                             "/cgi-bin/dirquery?dirlist=/empty'");
  EXPECT_NE(head.find("text/plain"), std::string::npos) << head;

  kill(pid, SIGTERM);
  // Waits for the server to exit before TearDown deletes the folder holding its log and
  // configuration.
  waitpid(pid, nullptr, 0);
}

}  // namespace
