// Back ends that break the rules, behind junctions and Proxy rules of the real proxy host with
// the real plug-in: answers nobody asked for, interim answers without end, answers ended by a
// close on kept connections, heads a strict reader refuses, the plug-in's own cookies, and an
// answer sent before the request's body was taken. Whatever a back end sends reaches only the
// request it answers, and only as much as a strict reader accepts. The back end's time-out is
// far beyond every wait here, so that only the host's own reading ends them.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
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
const int kLongProxyTimeout = 600;

const char kPolicy[] =
    "objectspace /JXproxy\n"
    "acl open any-other=Trmx unauthenticated=Trmx\n"
    "attach /JXproxy open\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A back end that runs the test's script on each connection it accepts, on a thread of its
// own. It ends every connection when it goes.
class HostileBackend {
 public:
  class Conn {
   public:
    Conn(int fd, HostileBackend* owner) : fd_(fd), owner_(owner) {}
    // The next request's line and head, its Content-Length body read too unless withBody is
    // false; "" once the host closed the connection.
    std::string Request(bool withBody = true) {
      size_t end;
      while ((end = in_.find("\r\n\r\n")) == std::string::npos)
        if (!More()) return "";
      std::string head = in_.substr(0, end + 4);
      in_.erase(0, end + 4);
      size_t length = 0;
      for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2)
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0)
          length = std::stoul(head.substr(at + 17));
      if (withBody) {
        while (in_.size() < length)
          if (!More()) return "";
        in_.erase(0, length);
      }
      return head;
    }
    // False once the host stopped taking them.
    bool Send(const std::string& bytes) {
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      return true;
    }
    // Once all that was sent left this side: on loopback it is then in the host's socket.
    void Flush() {
      for (int unsent = 1; !owner_->stop_ && ioctl(fd_, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;) {
        pollfd p = {fd_, 0, 0};
        if (poll(&p, 1, 1) > 0) return;  // the connection broke
      }
    }
    // Reads nothing more, until the back end goes.
    void Idle() {
      while (!owner_->stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Until the host closes the connection (true) or the back end goes.
    bool UntilClosed() {
      while (More()) in_.clear();
      return !owner_->stop_;
    }
    void Close() { shutdown(fd_, SHUT_RDWR); }
    int index = 0;  // the connections accepted before this one

   private:
    bool More() {
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    int fd_;
    HostileBackend* owner_;
    std::string in_;
  };
  using Script = std::function<void(Conn&)>;

  explicit HostileBackend(Script script) : script_(std::move(script)) {
    fd_ = tidewendtest::ListenLoopback(&port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~HostileBackend() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(fd_);
  }
  int Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(fds_.size());
  }
  int port = 0;

 private:
  void Accept() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) close(c);
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      const int index = static_cast<int>(fds_.size());
      fds_.push_back(c);
      threads_.emplace_back([this, c, index] {
        const int one = 1;  // nothing held back for the acknowledgement of what went before
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn conn(c, this);
        conn.index = index;
        script_(conn);
        shutdown(c, SHUT_RDWR);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accepter_;
};

// Something a test waits for, set by a back end's script.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool was = changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return set_; });
    set_ = false;
    return was;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

std::string Answer200(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The four ways a request reaches a back end: a junction or a Proxy rule, to the back end
// by address or by the name "localhost".
struct Route {
  const char* name;
  const char* prefix;
};
const Route kRoutes[] = {{"junction by address", "/j"},
                         {"junction by name", "/jn"},
                         {"Proxy rule by address", "/pool"},
                         {"Proxy rule by name", "/pooln"}};

class HostileBackEnd : public ::testing::Test {
 protected:
  // The proxy host with the plug-in in front of back, every request served on one loop.
  bool Start(const HostileBackend& back) {
    if (!policy_.ok()) return false;
    const std::string& d = policy_.dir();
    const std::string port = std::to_string(back.port);
    WriteFile(d + "/usermap.conf", "");
    WriteFile(d + "/login.html", "login page\n");
    WriteFile(d + "/osdef.conf",
              "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
              "objectspace_branch_forward = forward/\nreverse_dns_lookup = no\nlogin_method = basic\nform_login_file = " +
                  d + "/login.html\nform_login_errorfile = " + d + "/login.html\n"
                  "[Local]\ndomains = proxy.local\n[Remote: /JXproxy/back]\ndomains = *\n"
                  "[Junction: /JXproxy/back:/j = http://127.0.0.1:" + port + "/base]\n"
                  "[Junction: /JXproxy/back:/jn = http://localhost:" + port + "/base]\n");
    WriteFile(d + "/kestraneqevas.conf",
              "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
              "Tessaly_SSL_File " + policy_.cfgFile() + "\nObjectSpace_File " + d +
                  "/osdef.conf\nUserMap_File " + d + "/usermap.conf\n");
    WriteFile(d + "/kestraneproxy.conf",
              "Port 0\nMaxActiveThreads 4\nProxyTimeout " + std::to_string(kLongProxyTimeout) + "\n" +
                  PluginStepLines(QEVAUTH_LIB, d) +
                  "Proxy /pool/* http://127.0.0.1:" + port + "/*\n"
                  "Proxy /pooln/* http://localhost:" + port + "/*\n"
                  "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\nProtect * WARDEX\n");
    return server_.Start(d + "/kestraneproxy.conf", 1);
  }
  // One request on a connection of its own, and its whole answer (or what came before the
  // host closed it).
  std::string Ask(const std::string& method, const std::string& path, const std::string& body = "") {
    const int fd = ConnectLoopback(server_.port);
    if (fd < 0) return "<no connection>";
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: host1\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    // A large body goes out beside the reading of the answer.
    std::thread sender([&] {
      const std::string all = req + body;
      for (size_t at = 0; at < all.size();) {
        const ssize_t n = send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    });
    const std::string r = tidewendtest::ReadResponse(fd, false, kWaitMs);
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    return r;
  }
  // The host's resident memory, in kB.
  long ResidentKb() {
    std::ifstream in("/proc/" + std::to_string(server_.pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
  }

  policy_testkit::TempPolicy policy_{kPolicy};
  Server server_;
};

// An answer nobody asked for, sent by the back end on the connection of alice's request, with
// her answer or once she has it, reaches no later request: mallory's requests on fresh client
// connections each get their own back end's answer, whatever route, method and name of the
// back end alice's request took.
TEST_F(HostileBackEnd, AnAnswerNobodyAskedForReachesNoOtherUser) {
  const std::string unasked = Answer200("EVIL-BODY", "Set-Cookie: session=EVIL; path=/\r\n");
  std::atomic<bool> after{false};
  Event aliceHasHers, unaskedSent;
  HostileBackend back([&](HostileBackend::Conn& c) {
    for (std::string head; !(head = c.Request()).empty();) {
      if (!Has(head, "alice")) {
        c.Send(Answer200("for-mallory"));
        continue;
      }
      if (!after) {
        c.Send(Answer200("ABCDEFG") + unasked);
        continue;
      }
      c.Send(Answer200("ABCDEFG"));
      if (aliceHasHers.Wait()) {
        c.Send(unasked);
        c.Flush();
      }
      unaskedSent.Set();
    }
  });
  ASSERT_TRUE(Start(back)) << "exit " << server_.exitCode;
  const std::string upload(100 * 1024, 'u');
  for (const Route& route : kRoutes)
    for (const char* method : {"GET", "POST"})
      for (bool later : {false, true}) {
        SCOPED_TRACE(std::string(route.name) + ", " + method + (later ? ", sent later" : ", sent with hers"));
        after = later;
        const std::string p = route.prefix;
        const std::string alice = Ask(method, p + "/alice", std::string(method) == "POST" ? upload : "");
        EXPECT_EQ(alice.compare(0, 12, "HTTP/1.1 200"), 0) << alice;
        EXPECT_TRUE(Has(alice, "ABCDEFG")) << alice;
        EXPECT_FALSE(Has(alice, "EVIL")) << alice;
        if (later) {
          aliceHasHers.Set();
          ASSERT_TRUE(unaskedSent.Wait());
        }
        for (int i = 0; i < 3; ++i) {
          const std::string mallory = Ask("GET", p + "/mallory");
          EXPECT_EQ(mallory.compare(0, 12, "HTTP/1.1 200"), 0) << mallory;
          EXPECT_TRUE(Has(mallory, "for-mallory")) << mallory;
          EXPECT_FALSE(Has(mallory, "EVIL")) << mallory;
        }
      }
}

// Interim answers: a few, then the answer, pass; an endless stream of them, or a switch of
// protocols, is a 502, and the host's memory does not grow with what the back end sends.
TEST_F(HostileBackEnd, InterimAnswersAreFewAndNeverASwitch) {
  std::atomic<int> kind{0};
  HostileBackend back([&](HostileBackend::Conn& c) {
    for (std::string head; !(head = c.Request()).empty();) {
      switch (kind.load()) {
        case 0:
          c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + Answer200("after-interim"));
          break;
        case 1: {
          const std::string line = "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
          std::string lots;
          for (int i = 0; i < 256; ++i) lots += line;
          for (int i = 0; i < 40000; ++i)
            if (!c.Send(lots)) break;  // the host stopped reading
          return;
        }
        case 2:
          c.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw bytes");
          break;
      }
    }
  });
  ASSERT_TRUE(Start(back)) << "exit " << server_.exitCode;
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    const std::string p = route.prefix;
    kind = 0;
    std::string r = Ask("GET", p + "/few");
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << r;
    EXPECT_TRUE(Has(r, "after-interim")) << r;
    kind = 1;
    r = Ask("GET", p + "/flood");
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 502"), 0) << r.substr(0, 300);
    EXPECT_LT(ResidentKb(), 200 * 1024);
    kind = 2;
    r = Ask("GET", p + "/switch");
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 502"), 0) << r;
    EXPECT_FALSE(Has(r, "raw bytes")) << r;
  }
}

// The second answer on a kept connection ends as the back end closes it: one without a
// length is passed on whole; one shorter than its length, or chunks without their end, is a
// 502 at once, never claimed whole.
TEST_F(HostileBackEnd, AnswersEndedByACloseOnKeptConnections) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
  };
  const std::string body(3000, 'c');
  const Case cases[] = {
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body + "END", 200},
      {"close-delimited 1.1", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + "END", 200},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n123456789", 502},
      {"chunks without an end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", 502},
  };
  std::atomic<const Case*> now{nullptr};
  HostileBackend back([&](HostileBackend::Conn& c) {
    if (c.Request().empty()) return;
    c.Send(Answer200("warm"));
    if (c.Request().empty()) return;
    c.Send(now.load()->answer);
    c.Close();
  });
  ASSERT_TRUE(Start(back)) << "exit " << server_.exitCode;
  for (const Route& route : kRoutes)
    for (const Case& k : cases)
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(route.name) + ", " + k.name + ", round " + std::to_string(round));
        now = &k;
        const std::string p = route.prefix;
        const int before = back.Accepted();
        const std::string warm = Ask("GET", p + "/warm");
        ASSERT_TRUE(Has(warm, "warm")) << warm;
        const std::string r = Ask("GET", p + "/then");
        EXPECT_EQ(back.Accepted(), before + 1) << "the second request did not take the kept connection";
        EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 " + std::to_string(k.status)), 0) << r.substr(0, 300);
        if (k.status == 200) EXPECT_TRUE(Has(r, body + "END")) << "not passed on whole";
        else EXPECT_FALSE(Has(r, "123456789") || Has(r, "abcde")) << r;
      }
}

// Heads a strict reader refuses are a 502, and the back end's connection is closed.
TEST_F(HostileBackEnd, AHeadAStrictReaderRefusesIsA502) {
  const std::string seven = "\r\n\r\nABCDEFG";
  const std::vector<std::pair<const char*, std::string>> heads = {
      {"white space before a line", "HTTP/1.1 200 OK\r\n Content-Length: 3\r\nContent-Length: 7" + seven},
      {"white space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\nContent-Length: 7" + seven},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 7" + seven},
      {"a length beside chunks", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: chunked" + seven},
      {"a bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nABCDEFG\r\n0\r\n\r\n"},
      {"a bare CR", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 7" + seven},
      {"a NUL", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 7", 41) + seven},
      {"a head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(80 * 1024, 'h') + "\r\nContent-Length: 7" + seven},
      {"no status line", "HTTP/1.1 2OO OK\r\nContent-Length: 7" + seven},
  };
  std::atomic<size_t> which{0};
  Event closed;
  HostileBackend back([&](HostileBackend::Conn& c) {
    if (c.Request().empty()) return;
    c.Send(heads[which].second);
    if (c.UntilClosed()) closed.Set();
  });
  ASSERT_TRUE(Start(back)) << "exit " << server_.exitCode;
  for (const Route& route : kRoutes)
    for (size_t i = 0; i < heads.size(); ++i) {
      SCOPED_TRACE(std::string(route.name) + ", " + heads[i].first);
      which = i;
      const std::string r = Ask("GET", std::string(route.prefix) + "/bad");
      EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 502"), 0) << r.substr(0, 300);
      EXPECT_FALSE(Has(r, "ABCDEFG")) << r.substr(0, 300);
      EXPECT_TRUE(closed.Wait()) << "the back end's connection stayed open";
    }
}

// A back end cannot set the cookies that carry a login, a saved form or a token: each is
// removed from its answer, whatever the case or the blanks around its name; other cookies,
// those whose names only begin alike included, pass.
TEST_F(HostileBackEnd, TheBackEndCannotSetThePlugInsCookies) {
  const char* own[] = {"Wardex-Authorization", "Wardex-PreLogin", "Wardex-Post",      "Wardex-Junction",
                       "ZQ-ID",                "VexaToken",       "Wardex-CredTimer1", "Wardex-CredTimer2"};
  std::string cookies;
  for (const char* name : own) cookies += std::string("Set-Cookie: ") + name + "=EVIL; path=/\r\n";
  cookies += "Set-Cookie:  wardex-authorization =EVIL; path=/\r\nset-cookie: zq-id=EVIL\r\n";
  cookies += "Set-Cookie: theme=dark; path=/\r\nSet-Cookie: Wardex-Authorizationx=fine\r\n"
             "Set-Cookie: keep=EVIL-looking-but-ours\r\n";
  HostileBackend back([&](HostileBackend::Conn& c) {
    for (std::string head; !(head = c.Request()).empty();) c.Send(Answer200("page", cookies));
  });
  ASSERT_TRUE(Start(back)) << "exit " << server_.exitCode;
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    std::string r = Ask("GET", std::string(route.prefix) + "/page");
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << r;
    r = r.substr(0, r.find("\r\n\r\n"));
    EXPECT_TRUE(Has(r, "theme=dark")) << r;
    EXPECT_TRUE(Has(r, "Wardex-Authorizationx=fine")) << r;
    EXPECT_TRUE(Has(r, "keep=EVIL-looking-but-ours")) << r;
    for (const char* name : own) EXPECT_FALSE(Has(r, std::string(name) + "=EVIL")) << r;
    EXPECT_FALSE(Has(r, "wardex-authorization")) << r;
    EXPECT_FALSE(Has(r, "zq-id")) << r;
  }
}

// An answer the back end sends before it took the request's body, and then reads no more, is
// the client's answer; the connection it came on is not used again.
TEST_F(HostileBackEnd, AnAnswerSentBeforeTheBodyWasTakenReachesTheClient) {
  HostileBackend back([&](HostileBackend::Conn& c) {
    const std::string head = c.Request(false);
    if (head.empty()) return;
    if (Has(head, "POST")) {
      c.Send(Answer200("early"));
      c.Idle();
      return;
    }
    c.Send(Answer200("next"));
    c.Request();
  });
  ASSERT_TRUE(Start(back)) << "exit " << server_.exitCode;
  const std::string upload(8u << 20, 'u');
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    const std::string p = route.prefix;
    const int before = back.Accepted();
    std::string r = Ask("POST", p + "/upload", upload);
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << r.substr(0, 300);
    EXPECT_TRUE(Has(r, "early")) << r.substr(0, 300);
    r = Ask("GET", p + "/next");
    EXPECT_TRUE(Has(r, "next")) << r.substr(0, 300);
    EXPECT_EQ(back.Accepted(), before + 2);
  }
}

}  // namespace
