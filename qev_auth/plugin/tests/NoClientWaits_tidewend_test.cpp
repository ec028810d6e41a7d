// No client waits for another, under the real proxy host with the real plug-in: a junction's
// back end that accepts and never answers, one that answers only when the test says, clients
// that ask for a large page and take none of it, and password checks beside them, are held by
// the test while other clients must be answered meanwhile. The back end's time-out is far
// beyond every wait of these tests, so that only the host's own handling ends them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/policy/policy_testkit.h"
#include "testkit/ProcessTestSupport.h"
#include "testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::ConnectLoopback;
using tidewendtest::PluginStepLines;
using tidewendtest::Server;
using tidewendtest::WriteFile;

// Only a bound for a failing test: each wait ends at the event it waits for.
const int kWaitMs = 20000;
// The back end's time-out of every test but the one about it: no wait of a test reaches it.
const int kLongProxyTimeout = 600;

// Users for wrong passwords, one each, so that no lockout ends the checks.
const int kCheckers = 12;

std::string Policy() {
  std::string p =
      "objectspace /JXproxy\n"
      "user alice Alice-pw-1\n"
      "acl open any-other=Trx unauthenticated=Trx\n"
      "attach /JXproxy open\n"
      "acl closed any-other=T unauthenticated=T user:alice=Tr\n"
      "attach /JXproxy/reverse/host1/private closed\n";
  for (int i = 0; i < kCheckers; ++i) p += "user checker" + std::to_string(i) + " Checker-pw-" + std::to_string(i) + "\n";
  return p;
}

// Accepts connections and reads the requests on them; answers none until Release(), then
// every one, those to come included. Counts the requests that arrived and the connections
// the other side has closed.
class HeldBackend {
 public:
  HeldBackend() {
    fd_ = tidewendtest::ListenLoopback(&port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldBackend() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) close(c.fd);
    close(fd_);
  }
  // Waits until n requests have arrived, n connections were made, or n were closed by the host.
  bool WaitRequests(int n) { return WaitFor(&requests_, n); }
  bool WaitAccepted(int n) { return WaitFor(&accepted_, n); }
  bool WaitClosed(int n) { return WaitFor(&closed_, n); }
  int Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  void Release() { released_ = true; }
  int port = 0;

 private:
  struct Conn {
    int fd;
    std::string in;
    bool open;
    int owed;  // requests not answered yet
  };
  bool WaitFor(int* what, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return *what >= n; });
  }
  void Serve() {
    static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld";
    while (!stop_) {
      if (released_) {
        for (Conn& c : conns_)
          for (; c.open && c.owed > 0; --c.owed) send(c.fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (const Conn& c : conns_) p.push_back({c.open ? c.fd : -1, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          conns_.push_back({c, {}, true, 0});
          std::lock_guard<std::mutex> lock(mutex_);
          ++accepted_;
          changed_.notify_all();
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        Conn& c = conns_[i - 1];
        char buf[4096];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
          c.open = false;
          ++closed_;
        } else {
          c.in.append(buf, static_cast<size_t>(n));
          for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
            c.in.erase(0, end + 4);
            ++requests_;
            ++c.owed;
          }
        }
        changed_.notify_all();
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::vector<Conn> conns_;  // the serving thread's
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0, accepted_ = 0, closed_ = 0;
  std::thread thread_;
};

class NoClientWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    ASSERT_GT(silent_.port, 0);
    ASSERT_GT(held_.port, 0);
    const std::string& d = policy_.dir();
    WriteFile(d + "/usermap.conf", "");
    tidewendtest::RunProgram({"mkdir", "-p", d + "/docs", d + "/private"});
    for (int i = 0; i < 10; ++i) WriteFile(d + "/docs/p" + std::to_string(i) + ".html", "public page\n");
    WriteFile(d + "/private/a.html", "private page\n");
    WriteFile(d + "/login.html", "login page\n");
    WriteFile(d + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
              "objectspace_branch_forward = forward/\nreverse_dns_lookup = no\nlogin_method = basic\nform_login_file = " + d +
                  "/login.html\nform_login_errorfile = " + d + "/login.html\n"
                  "[Local]\ndomains = proxy.local\n[Remote: /JXproxy/back]\ndomains = *\n"
                  "[Junction: /JXproxy/back:/silent = http://127.0.0.1:" + std::to_string(silent_.port) + "/base]\n"
                  "[Junction: /JXproxy/back:/held = http://127.0.0.1:" + std::to_string(held_.port) + "/base]\n"
                  "[Junction: /JXproxy/back:/byname = http://localhost:" + std::to_string(byName_.port) + "/base]\n"
                  "[Junction: /JXproxy/back:/tls = https://127.0.0.1:" + std::to_string(tls_.port) + "/base]\n");
    WriteFile(d + "/kestraneqevas.conf",
              "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
              "Tessaly_SSL_File " + policy_.cfgFile() + "\nObjectSpace_File " + d +
                  "/osdef.conf\nUserMap_File " + d + "/usermap.conf\n");
  }
  // Every request on one loop, the loop every parked request and every password check share.
  bool Start(int workers, int proxyTimeout = kLongProxyTimeout) {
    const std::string& d = policy_.dir();
    WriteFile(d + "/kestraneproxy.conf",
              "Port 0\nMaxActiveThreads " + std::to_string(workers) + "\nProxyTimeout " +
                  std::to_string(proxyTimeout) + "\n" + PluginStepLines(QEVAUTH_LIB, d) +
                  "Pass /docs/* " + d + "/docs/*\nPass /private/* " + d + "/private/*\n"
                  "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\nProtect * WARDEX\n");
    return server_.Start(d + "/kestraneproxy.conf", 1);
  }
  // A connection that has sent a request for path.
  int Ask(const std::string& path, const std::string& extra = "") {
    const int fd = ConnectLoopback(server_.port);
    fds_.push_back(fd);
    if (fd < 0) return -1;
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: host1\r\n" + extra + "\r\n";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return -1;
    return fd;
  }
  std::string Answer(int fd) { return tidewendtest::ReadResponse(fd, false, kWaitMs); }
  // Fresh clients for public pages, more than the host keeps open at once: each must be
  // answered.
  void OthersAreAnswered(int clients) {
    for (int i = 0; i < clients; ++i) {
      const int fd = Ask("/docs/p" + std::to_string(i % 10) + ".html");
      ASSERT_GE(fd, 0);
      const std::string r = Answer(fd);
      EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << "client " << i << ": " << r;
      EXPECT_NE(r.find("public page"), std::string::npos) << "client " << i << ": " << r;
    }
  }
  // A wrong password for a user of its own: a password check, answered with the challenge.
  void WrongPassword() {
    static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    ASSERT_LT(checks_, kCheckers);
    const std::string pair = "checker" + std::to_string(checks_++) + ":Wrong-pw-99";
    std::string b64;
    for (size_t i = 0; i < pair.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(pair[i]) << 16;
      if (i + 1 < pair.size()) v |= static_cast<unsigned char>(pair[i + 1]) << 8;
      if (i + 2 < pair.size()) v |= static_cast<unsigned char>(pair[i + 2]);
      b64 += kB64[(v >> 18) & 63];
      b64 += kB64[(v >> 12) & 63];
      b64 += i + 1 < pair.size() ? kB64[(v >> 6) & 63] : '=';
      b64 += i + 2 < pair.size() ? kB64[v & 63] : '=';
    }
    const int fd = Ask("/private/a.html", "Authorization: Basic " + b64 + "\r\n");
    ASSERT_GE(fd, 0);
    const std::string r = Answer(fd);
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 401"), 0) << "password check " << checks_ << ": " << r;
  }
  // n requests parked on a back end: each has reached it.
  std::vector<int> Park(HeldBackend* b, const std::string& junction, int n) {
    std::vector<int> fds;
    const int before = b->Requests();
    for (int i = 0; i < n; ++i) fds.push_back(Ask(junction + "/x" + std::to_string(before + i)));
    EXPECT_TRUE(b->WaitRequests(before + n)) << "the back end got " << b->Requests() - before << " of " << n;
    return fds;
  }
  // Goes away at once, its connection reset.
  void Reset(int fd) {
    linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
    for (int& f : fds_)
      if (f == fd) f = -1;
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  policy_testkit::TempPolicy policy_{Policy()};
  HeldBackend silent_;  // never released
  HeldBackend held_;
  HeldBackend byName_;  // never released, reached by the name "localhost"
  HeldBackend tls_;     // never released: a TLS handshake begun there never ends
  Server server_;
  std::vector<int> fds_;
  int checks_ = 0;
};

// More requests wait for a back end that never answers than there are workers: every one
// reaches the back end, other clients are answered meanwhile, and a client that goes away
// ends its request's wait, whose back-end connection is closed.
TEST_F(NoClientWaits, ASilentBackEndKeepsNoOtherClientWaiting) {
  ASSERT_TRUE(Start(2)) << "exit " << server_.exitCode;
  const std::vector<int> waiting = Park(&silent_, "/silent", 6);
  OthersAreAnswered(12);
  for (int fd : waiting) Reset(fd);
  EXPECT_TRUE(silent_.WaitClosed(6)) << "the host closed " << silent_.Closed()
                                     << " of the 6 back-end connections whose clients went away";
  OthersAreAnswered(2);
}

// A back end that does not answer within the time-out: the client gets 504, the back end's
// connection is closed.
TEST_F(NoClientWaits, ABackEndThatDoesNotAnswerInTimeIsA504) {
  ASSERT_TRUE(Start(2, 1)) << "exit " << server_.exitCode;
  const int patient = Ask("/silent/late");
  const std::string r = Answer(patient);
  EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 504"), 0) << r;
  EXPECT_TRUE(silent_.WaitClosed(1));
}

// Back ends named by host name and reached over TLS wait as one by address does: as many
// requests as there are workers wait on each, silent, and the host still answers static
// pages, and every client that goes away ends its request's wait.
TEST_F(NoClientWaits, BackEndsByNameAndOverTlsTakeNoWorker) {
  const int workers = 8;
  ASSERT_TRUE(Start(workers)) << "exit " << server_.exitCode;
  std::vector<int> waiting = Park(&byName_, "/byname", workers);
  for (int i = 0; i < workers; ++i) waiting.push_back(Ask("/tls/x" + std::to_string(i)));
  EXPECT_TRUE(tls_.WaitAccepted(workers)) << "not every request reached the TLS back end";
  OthersAreAnswered(10);
  for (int fd : waiting) Reset(fd);
  EXPECT_TRUE(byName_.WaitClosed(workers)) << "the host closed " << byName_.Closed() << " of " << workers;
  EXPECT_TRUE(tls_.WaitClosed(workers)) << "the host closed " << tls_.Closed() << " of " << workers;
  OthersAreAnswered(2);
}

// Password checks beside requests parked on their back ends, on the one loop they all share:
// each check takes no parked request with it. Requests wait on a silent back end before each
// check, more checks than workers: the host still answers static pages. Requests wait on a
// back end that answers once told, before and after some on the silent one, then a check:
// each is answered as soon as its back end answers, and every client that goes away ends its
// request's wait.
TEST_F(NoClientWaits, PasswordChecksTakeNoParkedRequestWithThem) {
  const int workers = 4;
  ASSERT_TRUE(Start(workers)) << "exit " << server_.exitCode;
  std::vector<int> silent;
  for (int round = 0; round < workers + 1; ++round) {
    for (int fd : Park(&silent_, "/silent", 2)) silent.push_back(fd);
    WrongPassword();
  }
  OthersAreAnswered(5);

  std::vector<int> held = Park(&held_, "/held", 2);
  for (int fd : Park(&silent_, "/silent", 2)) silent.push_back(fd);
  for (int fd : Park(&held_, "/held", 2)) held.push_back(fd);
  WrongPassword();
  held_.Release();
  for (int fd : held) {
    const std::string r = Answer(fd);
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << r;
    EXPECT_NE(r.find("held"), std::string::npos) << r;
  }
  OthersAreAnswered(2);
  for (int fd : silent) Reset(fd);
  EXPECT_TRUE(silent_.WaitClosed(static_cast<int>(silent.size())))
      << "the host closed " << silent_.Closed() << " of the " << silent.size()
      << " back-end connections whose clients went away";
}

// A stop ends every wait: requests parked on a silent back end beside password checks, and
// slow readers, hold up no stop, and each client is answered or its connection closed.
TEST_F(NoClientWaits, AStopEndsEveryWaitAtOnce) {
  WriteFile(policy_.dir() + "/docs/big.bin", std::string(32u << 20, 'b'));
  ASSERT_TRUE(Start(2)) << "exit " << server_.exitCode;
  std::vector<int> waiting = Park(&silent_, "/silent", 3);
  WrongPassword();
  for (int fd : Park(&silent_, "/silent", 3)) waiting.push_back(fd);
  const int slow = Ask("/docs/big.bin");
  pollfd p = {slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1) << "no answer began";
  EXPECT_EQ(server_.Stop(kWaitMs), 0) << "it did not end, or not cleanly";
  for (int fd : waiting) {
    const std::string r = tidewendtest::ReadResponse(fd, true, kWaitMs);
    EXPECT_EQ(r.find("<timeout>"), std::string::npos) << r;
  }
}

// Clients that ask for a large file and read none of it hold no worker: with one, other
// clients are answered while they take nothing, and each gets the whole file once it reads,
// read in the order they asked; password checks beside them change none of that.
TEST_F(NoClientWaits, SlowReadersOfALargeAnswerKeepNoOtherClientWaiting) {
  // Far larger than what the sockets between a client and the host can hold.
  const size_t size = 32u << 20;
  WriteFile(policy_.dir() + "/docs/big.bin", std::string(size, 'b'));
  ASSERT_TRUE(Start(1)) << "exit " << server_.exitCode;
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(Ask("/docs/big.bin"));
  // Each has its head by now: its answer has begun and waits for the client.
  for (int fd : slow) {
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1) << "no answer began";
  }
  OthersAreAnswered(10);
  for (int i = 0; i < 2; ++i) WrongPassword();
  OthersAreAnswered(2);
  for (int fd : slow) {
    std::string head;
    size_t body = 0;
    char buf[65536];
    while (body < size) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) != 1) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      size_t at = 0;
      if (head.find("\r\n\r\n") == std::string::npos) {
        const size_t before = head.size();
        head.append(buf, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        at = end + 4 - before;
        head.resize(end + 4);
      }
      body += static_cast<size_t>(n) - at;
    }
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    EXPECT_EQ(body, size) << "the whole file did not arrive";
  }
}

}  // namespace
