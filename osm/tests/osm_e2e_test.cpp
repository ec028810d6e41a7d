// qevosm against a real CGI web server (lighttpd running dirquery over a document root the
// test builds) and a real policy store; the daemon as a process; the schedule on a fake clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/MissingTool.h"
#include "osm/Osm.h"
#include "testkit/ProcessTestSupport.h"
#include "platform/policy/policy_store.h"
#include "platform/policy/policy_testkit.h"
#include "platform/policy/qzadmin_testhook.h"
#include "platform/policy/qzadminapi.h"
#include "platform/win/kwin_event.h"
#include "platform/win/kwin_status.h"

namespace {

using tidewendtest::Accepts;
using tidewendtest::FreePort;
using tidewendtest::ListenLoopback;
using tidewendtest::ReadFile;
using tidewendtest::WriteFile;

const char kLighttpd[] = "/usr/sbin/lighttpd";

std::string Capture(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class OsmEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osm_e2e_XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/www";
    windir_ = base_ + "/windir";
    for (const char* d : {"", "/docs", "/docs/images", "/with space", "/caf\xc3\xa9", "/deep", "/deep/1",
                          "/deep/1/2", "/deep/1/2/3", "/Docs", "/Docs/guide", "/x", "/x/y"}) {
      mkdir((root_ + d).c_str(), 0755);
    }
    mkdir(windir_.c_str(), 0755);
    for (const char* f : {"/index.html", "/docs/50%off.txt", "/with space/a b.txt",
                          "/deep/1/2/3/leaf", "/caf\xc3\xa9/men\xc3\xbc.txt", "/Docs/guide/p.html"}) {
      WriteFile(root_ + f, "x");
    }
    symlink("/etc", (root_ + "/docs/outside").c_str());
    WriteFile(windir_ + "/dirquery.cfg", "[server]\ndocroot=" + root_ + "\n");
    // Nothing from the machine's own registry or catalogs.
    setenv("KESTRANE_REGISTRY", (base_ + "/registry.reg").c_str(), 1);
    setenv("KESTRANE_WINDIR", windir_.c_str(), 1);
    policy_.reset(new policy_testkit::TempPolicy("admin sec_master secret\n"));
    ASSERT_TRUE(policy_->ok()) << policy_->error();
    unsetenv("QZADMIN_FAULTS");
    setenv("QZADMIN_JOURNAL", (base_ + "/journal").c_str(), 1);
  }
  void TearDown() override {
    // A daemon the test started never outlives it, also when the test failed: it would hold
    // the machine's stop event, and every later daemon would find one "already running".
    for (pid_t d : daemons_) {
      if (waitpid(d, nullptr, WNOHANG) == 0) {
        kill(d, SIGKILL);
        waitpid(d, nullptr, 0);
      }
    }
    StopLighttpd();
    unsetenv("QZADMIN_JOURNAL");
    unsetenv("QZADMIN_FAULTS");
    unsetenv("KESTRANE_WINDIR");
    policy_.reset();
    std::system(("rm -rf '" + base_ + "'").c_str());
  }

  // lighttpd with dirquery as a CGI; extra lines go into its configuration.
  void StartLighttpd(const std::string& extra = "") {
    StopLighttpd();
    std::string cgi = base_ + "/cgi-bin";
    mkdir(cgi.c_str(), 0755);
    ASSERT_EQ(std::system(("cp '" DIRQUERY_PATH "' '" + cgi + "/dirquery'").c_str()), 0);
    if (port_ == 0) port_ = FreePort();
    WriteFile(base_ + "/lighttpd.conf",
              "server.document-root = \"" + root_ + "\"\n"
              "server.bind = \"127.0.0.1\"\n"
              "server.port = " + std::to_string(port_) + "\n"
              "server.errorlog = \"" + base_ + "/error.log\"\n"
              "server.modules = (\"mod_access\", \"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
              "alias.url = (\"/cgi-bin/\" => \"" + cgi + "/\")\n"
              "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n"
              "setenv.add-environment = (\"KESTRANE_WINDIR\" => \"" + windir_ + "\")\n" + extra);
    pid_ = fork();
    if (pid_ == 0) {
      execl(kLighttpd, kLighttpd, "-D", "-f", (base_ + "/lighttpd.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return Accepts(port_); })) << "lighttpd did not start";
  }
  void StopLighttpd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string Command(const std::string& dir = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/dirquery?dirlist=" + dir;
  }
  void WriteDefinitions(const std::string& localExtra = "", bool junction = true) {
    std::string text = "[Global]\nupdate_admin_userid = sec_master\nupdate_admin_password = secret\n"
                       "query_interval = 10\n"
                       "[Local: /JXproxy/myhost]\nquery_command = " + Command() + "\n" + localExtra;
    if (junction) text += "[Junction: /Docs]\nquery_command = " + Command("/Docs") + "\n";
    WriteFile(base_ + "/osdef.conf", text);
  }
  // Runs qevosm in the test folder; its exit status and what it printed.
  int Run(const std::string& args, std::string* out = nullptr) {
    int status = -1;
    std::string o = Capture("cd '" + base_ + "' && '" QEVOSM_PATH "' " + args + " 2>&1", &status);
    if (out) *out = o;
    return status;
  }

  std::map<std::string, int> Objects() {
    std::unique_ptr<policy::Store> store;
    std::map<std::string, int> out;
    if (!policy::Store::Open(policy_->storePath(), &store).ok()) return out;
    std::vector<policy::ObjectRecord> all;
    store->ListObjects(&all);
    for (const auto& o : all) out[o.path] = o.type;
    return out;
  }
  // The tree as find sees it, as object paths below the server with their types.
  std::map<std::string, int> FindTree(bool files) {
    std::map<std::string, int> out;
    std::istringstream in(Capture("cd '" + root_ + "' && find . -mindepth 1 -printf '%P\\t%y\\n'"));
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.rfind('\t');
      std::string rel = line.substr(0, tab);
      bool dir = line.substr(tab + 1) == "d";
      if (dir || files) out["/JXproxy/myhost/" + rel] = dir ? 4 : 2;
    }
    return out;
  }
  // The ACL attached to the path, or "".
  std::string Acl(const std::string& path) {
    std::unique_ptr<policy::Store> store;
    std::string acl;
    if (!policy::Store::Open(policy_->storePath(), &store).ok()) return "(no store)";
    if (!store->AttachedAcl(path, &acl).ok()) return "";
    return acl;
  }
  std::vector<std::string> Journal(const std::string& op) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(base_ + "/journal"));
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, op.size() + 1, op + " ") == 0) lines.push_back(line);
    return lines;
  }
  void ClearJournal() { unlink((base_ + "/journal").c_str()); }
  // Another pass over an unchanged tree changes nothing: the only calls that could are the
  // branch containers' creates that every run makes, which fail on the existing containers.
  void ExpectPassWritesNothing(const std::map<std::string, int>& objects) {
    ClearJournal();
    std::string out;
    ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
    EXPECT_EQ(Journal("create"), (std::vector<std::string>{"create /JXproxy/reverse 11 0",
                                                            "create /JXproxy/forward 11 0"}));
    EXPECT_TRUE(Journal("settype").empty());
    EXPECT_TRUE(Journal("delete").empty());
    EXPECT_EQ(Objects(), objects);
  }
  static std::map<std::string, int> Below(const std::map<std::string, int>& all, const std::string& top) {
    std::map<std::string, int> out;
    for (const auto& [p, t] : all)
      if (p.compare(0, top.size() + 1, top + "/") == 0) out[p] = t;
    return out;
  }

  // The test's daemon: ended at the test's end unless the test reaped it.
  pid_t Daemon(pid_t pid) {
    if (pid > 0) daemons_.push_back(pid);
    return pid;
  }

  std::string base_, root_, windir_;
  std::vector<pid_t> daemons_;
  std::unique_ptr<policy_testkit::TempPolicy> policy_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST_F(OsmEndToEnd, FirstPassCreatesTheTreeAndASecondChangesNothing) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions("query_files = yes\n");
  std::string out;
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  auto objects = Objects();
  EXPECT_EQ(objects["/JXproxy"], 11);
  EXPECT_EQ(objects["/JXproxy/reverse"], 11);
  EXPECT_EQ(objects["/JXproxy/forward"], 11);
  EXPECT_EQ(objects["/JXproxy/myhost"], 9);
  auto expected = FindTree(true);
  expected["/JXproxy/myhost/Docs"] = 5;  // the junction's own object
  EXPECT_EQ(Below(objects, "/JXproxy/myhost"), expected);

  ExpectPassWritesNothing(objects);
}

// A junction two levels down (/deep/1) belongs to its own definition, as one at the first
// level does: the Local walk neither retypes it nor touches what lies below it.
TEST_F(OsmEndToEnd, NestedJunctionIsLeftToItsOwnDefinitionAndAnUnchangedPassWritesNothing) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions("", false);
  WriteFile(base_ + "/osdef.conf",
            ReadFile(base_ + "/osdef.conf") + "[Junction: /deep/1]\nquery_command = " + Command("/x") +
                "\n[Junction: /virtual/j]\nquery_command = " + Command("/x") + "\n");
  std::string out;
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  auto objects = Objects();
  EXPECT_EQ(objects["/JXproxy/myhost/deep"], 4);
  EXPECT_EQ(objects["/JXproxy/myhost/deep/1"], 5);
  EXPECT_EQ(Below(objects, "/JXproxy/myhost/deep/1"), (std::map<std::string, int>{{"/JXproxy/myhost/deep/1/y", 4}}));
  // A junction under a directory the web server does not have: that directory holds it.
  EXPECT_EQ(objects["/JXproxy/myhost/virtual/j"], 5);
  ASSERT_EQ(policy_->Build("acl keep any-other=T\nattach /JXproxy/myhost/deep/1/y keep\n"), "");
  ExpectPassWritesNothing(objects);
  EXPECT_EQ(Acl("/JXproxy/myhost/deep/1/y"), "keep");
}

TEST_F(OsmEndToEnd, RemovedDirectoryIsDeletedChildrenFirstAndRetypedObjectsAreSetBack) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions();
  std::string out;
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  ASSERT_EQ(Objects()["/JXproxy/myhost/deep/1/2/3"], 4);
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/deep/1/2'").c_str()), 0);
  // Someone changed two types on the policy server.
  qzadmin_context* ctx = nullptr;
  qzadmin_response* r = nullptr;
  ASSERT_EQ(qzadmin_context_createdefault("sec_master", "secret", &ctx, &r), 1);
  qzadmin_free(r);
  for (auto [path, type] : {std::pair<const char*, int>{"/JXproxy/myhost/docs", 2}, {"/JXproxy/myhost/docs/images", 7}}) {
    EXPECT_EQ(qzadmin_protobj_settype(ctx, path, type, &r), 1);
    qzadmin_free(r);
  }
  qzadmin_context_delete(ctx, &r);
  qzadmin_free(r);
  qzadmin_free(ctx);
  ClearJournal();
  ASSERT_EQ(Run("-run -fast -infile osdef.conf", &out), 0) << out;
  EXPECT_EQ(Journal("delete"), (std::vector<std::string>{"delete /JXproxy/myhost/deep/1/2/3 0 1",
                                                          "delete /JXproxy/myhost/deep/1/2 0 1"}));
  auto objects = Objects();
  EXPECT_EQ(objects.count("/JXproxy/myhost/deep/1/2"), 0u);
  EXPECT_EQ(objects["/JXproxy/myhost/deep/1"], 4);
  // -fast trusts the types of known directories; without it they are set back.
  EXPECT_EQ(objects["/JXproxy/myhost/docs"], 2);
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  objects = Objects();
  EXPECT_EQ(objects["/JXproxy/myhost/docs"], 4);
  EXPECT_EQ(objects["/JXproxy/myhost/docs/images"], 4);
}

TEST_F(OsmEndToEnd, FailingListingsDeleteNothingUnlessSeenGone) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions("", false);
  std::string out;
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  const auto before = Objects();
  ASSERT_EQ(before.at("/JXproxy/myhost/x/y"), 4);
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/deep'").c_str()), 0);

  // The web server is down: nothing is listed, nothing is deleted.
  StopLighttpd();
  EXPECT_NE(Run("-run -infile osdef.conf", &out), 0);
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  EXPECT_EQ(Objects(), before);

  // One directory cannot be listed: it fails alone. The pass says so and fails, the rest is
  // mirrored (what was seen gone goes), and what lies below x stays...
  StartLighttpd("$HTTP[\"querystring\"] =~ \"^dirlist=/x$\" { url.access-deny = (\"\") }\n");
  EXPECT_NE(Run("-run -infile osdef.conf", &out), 0);
  EXPECT_NE(out.find("failed with the following response"), std::string::npos) << out;
  EXPECT_NE(out.find("1 directories failed"), std::string::npos) << out;
  auto after = Objects();
  EXPECT_EQ(after.count("/JXproxy/myhost/deep"), 0u);
  EXPECT_EQ(after.count("/JXproxy/myhost/deep/1/2/3"), 0u);
  EXPECT_EQ(after["/JXproxy/myhost/x"], 4);
  EXPECT_EQ(after["/JXproxy/myhost/x/y"], 4);

  // ...and -skiperrors only makes the pass end with 0.
  ASSERT_EQ(Run("-run -skiperrors -infile osdef.conf", &out), 0) << out;
  EXPECT_EQ(Objects(), after);
}

// Folders with names dirquery once refused are mirrored like any other, and their siblings too.
TEST_F(OsmEndToEnd, EveryFolderNameIsMirrored) {
  if (access(kLighttpd, X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed";
  for (const char* d : {"/...", "/.../in", "/a:b", "/zz"}) mkdir((root_ + d).c_str(), 0755);
  StartLighttpd();
  WriteDefinitions("", false);
  std::string out;
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  EXPECT_EQ(Below(Objects(), "/JXproxy/myhost"), FindTree(false));
}

// A listing CGI that misbehaves for one directory (/x) and is dirquery for the others: it prints
// only its header line, or nothing at all, or announces more than it sends.
TEST_F(OsmEndToEnd, EmptyOrCutShortListingFailsTheDirectoryAndKeepsWhatLiesBelow) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteFile(base_ + "/cgi-bin/flaky",
            "#!/bin/sh\n"
            "if [ \"$QUERY_STRING\" = dirlist=/x ]; then\n"
            "  case \"$(cat '" + base_ + "/flaky.mode' 2>/dev/null)\" in\n"
            "    header) printf 'Content-Type: text/plain\\r\\n\\r\\n'; exit 0;;\n"
            "    nothing) exit 0;;\n"
            "    short) printf 'Content-Type: text/plain\\r\\nContent-Length: 40\\r\\n\\r\\n100\\r\\n'; exit 0;;\n"
            "  esac\n"
            "fi\n"
            "exec \"$(dirname \"$0\")/dirquery\"\n");
  ASSERT_EQ(chmod((base_ + "/cgi-bin/flaky").c_str(), 0755), 0);
  WriteFile(base_ + "/osdef.conf",
            "[Global]\nupdate_admin_userid = sec_master\nupdate_admin_password = secret\nquery_interval = 10\n"
            "[Local: /JXproxy/myhost]\nquery_command = http://127.0.0.1:" + std::to_string(port_) +
                "/cgi-bin/flaky?dirlist=/\n");
  std::string out;
  ASSERT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  ASSERT_EQ(policy_->Build("acl keep any-other=T\nattach /JXproxy/myhost/x/y keep\n"), "");
  const auto before = Objects();
  ASSERT_EQ(before.at("/JXproxy/myhost/x/y"), 4);
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/deep'").c_str()), 0);  // seen gone
  // The rest of the tree is reconciled, with or without -skiperrors; what lies below /x is kept.
  auto expected = before;
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->first.rfind("/JXproxy/myhost/deep", 0) == 0 ? expected.erase(it) : std::next(it);
  }
  for (const char* mode : {"header", "nothing", "short"}) {
    WriteFile(base_ + "/flaky.mode", mode);
    EXPECT_NE(Run("-run -infile osdef.conf", &out), 0) << mode << ": " << out;
    EXPECT_NE(out.find("dirlist=/x' for '/JXproxy/myhost' failed"), std::string::npos) << mode << ": " << out;
    EXPECT_NE(out.find("1 directories failed"), std::string::npos) << mode << ": " << out;
    EXPECT_EQ(Objects(), expected) << mode;
    EXPECT_EQ(Acl("/JXproxy/myhost/x/y"), "keep") << mode;
  }
  WriteFile(base_ + "/flaky.mode", "header");
  ASSERT_EQ(Run("-run -skiperrors -infile osdef.conf", &out), 0) << out;
  EXPECT_NE(out.find("1 directories failed"), std::string::npos) << out;
  EXPECT_EQ(Objects(), expected);
  EXPECT_EQ(Acl("/JXproxy/myhost/x/y"), "keep");
}

// Shapes lighttpd does not send to an HTTP/1.0 client, from a loopback listing server: a close
// without a byte, and a chunked listing without its last chunk.
TEST_F(OsmEndToEnd, ListingServerThatClosesOrDropsTheLastChunkDeletesNothing) {
  ASSERT_EQ(policy_->Build("objectspace /JXproxy 11\nobject /JXproxy/myhost 9\nobject /JXproxy/myhost/x 4\n"
                           "object /JXproxy/myhost/x/y 4\nobject /JXproxy/reverse 11\nobject /JXproxy/forward 11\nacl keep any-other=T\nattach /JXproxy/myhost/x/y keep\n"),
            "");
  int port = 0;
  const int listener = ListenLoopback(&port);
  ASSERT_GT(port, 0);
  std::mutex lock;
  std::string shape;  // what /x gets
  auto setShape = [&](const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock);
    shape = reply;
  };
  std::thread server([&] {
    for (;;) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      if (request.compare(0, 36, "GET /cgi-bin/dirquery?dirlist=/x HTT") == 0) {
        std::lock_guard<std::mutex> hold(lock);
        reply = shape;
      } else if (request.compare(0, 35, "GET /cgi-bin/dirquery?dirlist=/ HTT") == 0) {
        reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n100\r\n\r\n5\r\nx//\r\n\r\n0\r\n\r\n";
      } else {
        reply = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n100\r\n";
      }
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
  WriteFile(base_ + "/osdef.conf",
            "[Global]\nupdate_admin_userid = sec_master\nupdate_admin_password = secret\nquery_interval = 10\n"
            "[Local: /JXproxy/myhost]\nquery_command = http://127.0.0.1:" + std::to_string(port) +
                "/cgi-bin/dirquery?dirlist=/\n");
  const auto before = Objects();
  std::string out;
  for (const std::string& reply :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n100\r\n\r\n")}) {
    setShape(reply);
    EXPECT_NE(Run("-run -infile osdef.conf", &out), 0) << out;
    EXPECT_NE(out.find("dirlist=/x' for '/JXproxy/myhost' failed"), std::string::npos) << out;
    EXPECT_EQ(Objects(), before);
    EXPECT_EQ(Acl("/JXproxy/myhost/x/y"), "keep");
  }
  // Whole, the same chunked listing of /x is taken, and y is seen gone.
  setShape("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n100\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(Run("-run -infile osdef.conf", &out), 0) << out;
  EXPECT_EQ(Objects().count("/JXproxy/myhost/x/y"), 0u);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
}

// A listing server that sends its head and then one byte every 200 ms, for as long as the
// client stays; *connections counts the requests it took.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        char buf[2048];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        ++connections;
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n1";
        bool open = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (open && !done_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          open = send(c, "0", 1, MSG_NOSIGNAL) > 0;
        }
        close(c);
      }
    });
  }
  ~TricklingServer() {
    done_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  std::atomic<int> connections{0};

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The program started in the test folder, its output to the file.
pid_t Spawn(const std::string& dir, const std::string& outFile, const std::vector<const char*>& args) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execv(QEVOSM_PATH, argv.data());
    _exit(127);
  }
  return child;
}

// The exit status once the process ended, -1 when it still runs after a generous minute.
int AwaitExit(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(OsmEndToEnd, ATricklingListingEndsAtItsDeadlineAndTheDaemonStopsWhileItWaits) {
  TricklingServer server;
  ASSERT_GT(server.port(), 0);
  WriteFile(base_ + "/osdef.conf",
            "[Global]\nupdate_admin_userid = sec_master\nupdate_admin_password = secret\nquery_interval = 10\n"
            "[Local: /JXproxy/myhost]\nquery_command = http://127.0.0.1:" + std::to_string(server.port()) +
                "/cgi-bin/dirquery?dirlist=/\n");
  // The whole reply has its deadline, however often a byte comes, and the failure says so.
  setenv("QEVOSM_REPLY_SECONDS", "2", 1);
  int status = AwaitExit(Spawn(base_, base_ + "/run.out", {QEVOSM_PATH, "-run", "-infile", "osdef.conf"}));
  const std::string out = ReadFile(base_ + "/run.out");
  ASSERT_NE(status, -1) << "qevosm -run still awaited the trickling listing after a minute:\n" << out;
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("dirlist=/' for '/JXproxy/myhost' got no whole answer within 2 seconds"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("General failure"), std::string::npos) << out;

  // The daemon takes -stop while it awaits the reply.
  unsetenv("QEVOSM_REPLY_SECONDS");
  const int before = server.connections;
  pid_t daemon = Daemon(Spawn(base_, base_ + "/d.out",
                              {QEVOSM_PATH, "-start", "-force", "-infile", "osdef.conf", "-logging", "d.log"}));
  ASSERT_TRUE(WaitFor([&] { return server.connections > before; })) << ReadFile(base_ + "/d.log");
  std::string said;
  EXPECT_EQ(Run("-stop", &said), 0) << said;
  EXPECT_NE(said.find("daemon has been stopped"), std::string::npos) << said;
  EXPECT_EQ(AwaitExit(daemon), 0) << ReadFile(base_ + "/d.log");

  // Through a pipe, the lines written before the reply is awaited are there while it is.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int awaited = server.connections;
  pid_t run = fork();
  if (run == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (chdir(base_.c_str()) != 0) _exit(126);
    execl(QEVOSM_PATH, QEVOSM_PATH, "-run", "-infile", "osdef.conf", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Daemon(run);
  ASSERT_TRUE(WaitFor([&] { return server.connections > awaited; }));
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string piped;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) piped.append(buf, static_cast<size_t>(n));
  EXPECT_NE(piped.find("  - Updating the (/JXproxy/myhost) object space\n"), std::string::npos) << piped;
  kill(run, SIGKILL);
  waitpid(run, nullptr, 0);
  close(fds[0]);
}

TEST_F(OsmEndToEnd, AdministrationFailuresAreFailuresWithOrWithoutMessage) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions("", false);
  std::string out;
  // A folder whose create fails without saying why still fails the pass, but alone: its
  // siblings are mirrored and what was seen gone goes.
  ASSERT_EQ(policy_->Build("objectspace /JXproxy 11\nobject /JXproxy/myhost/gone 4\n"), "");
  setenv("QZADMIN_FAULTS", "create /JXproxy/myhost/docs silent", 1);
  EXPECT_EQ(Run("-run -infile osdef.conf", &out) , OSM_E_CREATE % 256);
  EXPECT_NE(out.find("Error: Object space create operation failed for /JXproxy/myhost/docs"),
            std::string::npos) << out;
  EXPECT_NE(out.find("(no message)"), std::string::npos) << out;
  EXPECT_NE(out.find("1 directories failed"), std::string::npos) << out;
  const auto objects = Objects();
  EXPECT_EQ(objects.count("/JXproxy/myhost/gone"), 0u);
  EXPECT_EQ(objects.count("/JXproxy/myhost/docs"), 0u);
  EXPECT_EQ(objects.count("/JXproxy/myhost/x/y"), 1u);

  // A server whose objects cannot be listed: nothing is removed.
  ASSERT_EQ(policy_->Build("object /JXproxy/myhost/gone 4\n"), "");
  setenv("QZADMIN_FAULTS", "list /JXproxy/myhost", 1);
  EXPECT_EQ(Run("-run -infile osdef.conf", &out), OSM_E_LIST % 256);
  EXPECT_EQ(Objects().count("/JXproxy/myhost/gone"), 1u);

  setenv("QZADMIN_FAULTS", "login sec_master", 1);
  EXPECT_EQ(Run("-run -infile osdef.conf", &out), OSM_E_LOGIN % 256);
  EXPECT_NE(out.find("Error: Failed to log administrator into Gravholt"), std::string::npos) << out;
  EXPECT_NE(out.find("injected failure of login"), std::string::npos) << out;
  unsetenv("QZADMIN_FAULTS");

  WriteFile(base_ + "/osdef.conf", "[Local: /JXproxy/myhost]\nquery_command = " + Command() + "\n");
  EXPECT_EQ(Run("-run -infile osdef.conf", &out), OSM_E_NO_CREDENTIALS % 256);
  EXPECT_NE(out.find("No administrator userid and password"), std::string::npos) << out;
}

TEST_F(OsmEndToEnd, CleanRemovesStaleServerBranchesButNeverTheBranches) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions();
  // A live server two levels below the root, in a group with a stale one.
  WriteFile(base_ + "/osdef.conf", ReadFile(base_ + "/osdef.conf") + "[Remote: /JXproxy/group/host1]\n"
                                                                       "query_command = " + Command("/x") + "\n");
  ASSERT_EQ(policy_->Build("objectspace /JXproxy 11\nobject /JXproxy/oldhost 9\nobject /JXproxy/oldhost/a 4\n"
                           "object /JXproxy/oldhost/a/b 4\nobject /JXproxy/reverse 11\n"
                           "object /JXproxy/reverse/oldrev 9\nobject /JXproxy/group 11\n"
                           "object /JXproxy/group/host1 9\nobject /JXproxy/group/host1/y 4\n"
                           "object /JXproxy/group/oldhost 9\nacl keep any-other=T\n"
                           "attach /JXproxy/group/host1 keep\nattach /JXproxy/group/host1/y keep\n"),
            "");
  std::string out;
  ASSERT_EQ(Run("-run -clean -infile osdef.conf", &out), 0) << out;
  auto objects = Objects();
  EXPECT_EQ(objects.count("/JXproxy/oldhost"), 0u);
  EXPECT_EQ(objects.count("/JXproxy/oldhost/a/b"), 0u);
  EXPECT_EQ(objects.count("/JXproxy/reverse/oldrev"), 0u);
  EXPECT_EQ(objects.count("/JXproxy/group/oldhost"), 0u);
  for (const char* kept : {"/JXproxy", "/JXproxy/reverse", "/JXproxy/forward", "/JXproxy/myhost",
                           "/JXproxy/myhost/Docs", "/JXproxy/myhost/docs", "/JXproxy/group",
                           "/JXproxy/group/host1", "/JXproxy/group/host1/y"}) {
    EXPECT_EQ(objects.count(kept), 1u) << kept;
  }
  EXPECT_EQ(Acl("/JXproxy/group/host1"), "keep");
  EXPECT_EQ(Acl("/JXproxy/group/host1/y"), "keep");
  std::vector<std::string> deletes = Journal("delete");
  ASSERT_GE(deletes.size(), 3u);
  EXPECT_EQ(deletes[0], "delete /JXproxy/oldhost/a/b 0 1");
}

// Every phase of a pass shows its progress (here every 3 of each), and the pass ends with its
// summary.
TEST_F(OsmEndToEnd, PassLogsProgressOfEveryPhaseAndASummary) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions("", false);
  auto pass = [&]() {
    OsmSettings s;
    s.mode = OSM_MODE_RUN;
    s.runOnce = 1;
    s.force = 1;
    s.progressEvery = 3;
    s.inputFile = base_ + "/osdef.conf";
    s.logFile = base_ + "/pass.log";
    s.logging = 1;
    unlink(s.logFile.c_str());
    testing::internal::CaptureStdout();
    int32_t rc = ReadConfiguration(&s);
    if (rc == 0) rc = LoginAndPrepare(&s);
    if (rc == 0) rc = RunUpdateLoop(&s);
    Cleanup(&s);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    return ReadFile(s.logFile);
  };
  std::string log = pass();
  for (const char* line : {"    - 3 directories listed for (/JXproxy/myhost)", "    - 12 directories listed for (/JXproxy/myhost)",
                           "    - 12 objects created for (/JXproxy/myhost)",
                           "    - Summary of (/JXproxy/myhost): 13 directories listed, 13 objects created, 0 retyped, "
                           "0 removed, 0 directories failed, "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/deep'").c_str()), 0);
  log = pass();
  for (const char* line : {"    - 12 existing objects listed for (/JXproxy/myhost)", "    - 3 objects removed for (/JXproxy/myhost)",
                           "    - Summary of (/JXproxy/myhost): 9 directories listed, 0 objects created, 0 retyped, "
                           "4 removed, 0 directories failed, "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("objects created for"), std::string::npos) << log;
}

TEST_F(OsmEndToEnd, FileModeWritesTheListedTreeAndChangesNothing) {
  if (access(kLighttpd, X_OK) != 0) QEV_MISSING_TOOL("lighttpd is not installed");
  StartLighttpd();
  WriteDefinitions("", false);
  std::string out;
  ASSERT_EQ(Run("-file tree.txt -infile osdef.conf", &out), 0) << out;
  std::set<std::string> lines;
  std::istringstream in(ReadFile(base_ + "/tree.txt"));
  std::string line;
  while (std::getline(in, line)) lines.insert(line);
  std::set<std::string> expected{"/myhost"};
  for (const auto& [path, type] : FindTree(false)) expected.insert(path.substr(std::string("/JXproxy").size()));
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(Objects().empty());
}

// A clock on which every look is 100 seconds after the last one.
int64_t g_jumpingNow = 0;
int64_t JumpingNow() { return g_jumpingNow += 100; }
int32_t NoWait(KwinEvent*, int64_t) { return KWIN_ERR_TIMEOUT; }

// -stop as a user the daemon takes no request from, in a child process; its exit status and
// what it printed.
int StopAsNobody(const std::string& outFile) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    const OsmClock clock{JumpingNow, NoWait};
    OsmSetClock(&clock);
    const int32_t rc = StopDaemon();
    std::fflush(stdout);
    _exit(rc == 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OsmEndToEnd, DaemonStartsRefusesASecondAndStopsOnRequestOrSigterm) {
  WriteDefinitions("", false);  // no web server is needed: the first pass only schedules
  for (bool bySignal : {false, true}) {
    pid_t daemon = fork();
    if (daemon == 0) {
      if (chdir(base_.c_str()) != 0) _exit(126);
      execl(QEVOSM_PATH, QEVOSM_PATH, "-start", "-infile", "osdef.conf", "-logging", "d.log",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(Daemon(daemon), 0);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(base_ + "/d.log").find("daemon has been started") != std::string::npos; }))
        << ReadFile(base_ + "/d.log");
    std::string out;
    EXPECT_EQ(Run("-start -infile osdef.conf -logging second.log", &out), 1);
    EXPECT_NE(out.find("daemon is already running"), std::string::npos) << out;
    if (bySignal) {
      kill(daemon, SIGTERM);
    } else {
      // Another user's request is dropped by the daemon, and -stop says so.
      if (geteuid() == 0) {
        EXPECT_EQ(StopAsNobody(base_ + "/nobody.out"), 1);
        const std::string said = ReadFile(base_ + "/nobody.out");
        EXPECT_NE(said.find("was asked to stop but still runs"), std::string::npos) << said;
        EXPECT_EQ(said.find("has been stopped"), std::string::npos) << said;
        EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0);
      }
      EXPECT_EQ(Run("-stop", &out), 0) << out;
      EXPECT_NE(out.find("daemon has been stopped"), std::string::npos) << out;
    }
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(ReadFile(base_ + "/d.log").find("daemon has been stopped"), std::string::npos);
    unlink((base_ + "/d.log").c_str());
  }
  std::string out;
  EXPECT_EQ(Run("-stop", &out), 1);
  EXPECT_NE(out.find("daemon is not running"), std::string::npos) << out;
}

// A daemon asked to stop in the middle of a walk stops before its next directory.
TEST_F(OsmEndToEnd, WalkStopsBeforeTheNextDirectoryWhenAskedTo) {
  OsmSettings s;
  ASSERT_EQ(KwinCreateEvent(("osm walk stop test " + std::to_string(getpid())).c_str(), &s.event), KWIN_OK);
  ASSERT_EQ(KwinSetEvent(s.event), KWIN_OK);
  QueryDefinition d;
  d.server_path = "/JXproxy/myhost";
  d.query_command = "http://127.0.0.1:" + std::to_string(FreePort()) + "/cgi-bin/dirquery?dirlist=/";
  OsmObjectList list;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QueryAndReconcile(&s, &d, "/", 2, &list), OSM_STOPPED);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Connection refused"), std::string::npos) << out;  // nothing was requested
  KwinCloseEvent(s.event);
  s.event = nullptr;
}

// The schedule, the stop event and the ticket renewal on a fake clock.
int64_t g_fakeNow = 0;
std::vector<int64_t> g_waits;
size_t g_stopAfter = 0;
int64_t FakeNow() { return g_fakeNow; }
long long FakeNowLL() { return g_fakeNow; }
int32_t FakeWait(KwinEvent*, int64_t seconds) {
  if (seconds > 0) g_waits.push_back(seconds);
  if (seconds > 0 && g_waits.size() >= g_stopAfter) return KWIN_OK;
  g_fakeNow += seconds;
  return KWIN_ERR_TIMEOUT;
}

TEST_F(OsmEndToEnd, DaemonScheduleRenewsItsTicketAndSkipsDisabledDefinitions) {
  WriteFile(base_ + "/osdef.conf",
            "[Global]\nupdate_admin_userid = sec_master\nupdate_admin_password = secret\n"
            "[Local: /JXproxy/a]\nquery_interval = 10\n"
            "[Remote: /JXproxy/b]\nquery_interval = 60\n"
            "[Remote: /JXproxy/c]\nquery_interval = 10\nupdate_objectspace = no\n");
  setenv("QZADMIN_TICKET_SECONDS", "5400", 1);
  g_fakeNow = 1000000050;  // 30 s past a whole minute
  g_waits.clear();
  g_stopAfter = 40;
  qzadmin_testhook_set_clock(FakeNowLL);
  const OsmClock clock{FakeNow, FakeWait};
  OsmSetClock(&clock);
  OsmSettings s;
  s.inputFile = base_ + "/osdef.conf";
  s.logFile = base_ + "/sched.log";
  s.logging = 1;
  ASSERT_EQ(KwinCreateEvent(("osm schedule test " + std::to_string(getpid())).c_str(), &s.event), KWIN_OK);
  ASSERT_EQ(ReadConfiguration(&s), 0);
  ASSERT_EQ(LoginAndPrepare(&s), 0);
  const int32_t rc = RunUpdateLoop(&s);
  Cleanup(&s);
  OsmSetClock(nullptr);
  qzadmin_testhook_set_clock(nullptr);
  unsetenv("QZADMIN_TICKET_SECONDS");
  EXPECT_EQ(rc, 0) << ReadFile(s.logFile);

  // Due times are whole minutes; the first pass only schedules; the wait is the nearest one.
  ASSERT_GE(g_waits.size(), 3u);
  EXPECT_EQ(g_waits[0], 570);  // a: (t0 + 600) / 60 * 60 - t0; b would wait 3570
  EXPECT_EQ(g_waits[1], 600);
  // The 5400-second ticket never lapses under the daemon: it is renewed in time.
  const std::string log = ReadFile(s.logFile);
  EXPECT_EQ(log.find("Error:"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Updating session ticket"), std::string::npos);
  // c is due every minute but never queried; a and b are.
  EXPECT_EQ(log.find("(/JXproxy/c) object space"), std::string::npos);
  EXPECT_NE(log.find("(/JXproxy/a) object space"), std::string::npos);
  EXPECT_NE(log.find("(/JXproxy/b) object space"), std::string::npos);
  EXPECT_NE(log.find("daemon has been stopped"), std::string::npos);
  EXPECT_GE(Journal("login").size(), 4u);
}

}  // namespace
