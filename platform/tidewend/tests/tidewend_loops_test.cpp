// The connection model with requests that wait: a TwPlainServer on loopback whose
// "/slow" handler waits at a gate the test opens. Every wait is bounded by a poll
// or a condition with a limit, and every check is on what the clients receive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/TlsTestSupport.h"
#include "platform/tidewend/tidewend_backend.h"
#include "platform/tidewend/tidewend_conn.h"
#include "platform/tidewend/tidewend_head.h"

namespace {

const int kWaitMs = 10000;  // only a bound for a failing test

bool Send(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// One response (head and Content-Length body).
std::string Read(int fd) { return tidewendtest::ReadResponse(fd, false, kWaitMs); }

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kSlow = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";

// Where the slow requests wait, counting how many are inside at once.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        most_ = std::max(most_, ++inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --inside_;
    }
    bool WaitInside(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return inside_ >= n; });
    }
    int Inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int Most() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int inside_ = 0, most_ = 0;
};

class LoopServer {
public:
    // traced: the server writes trace lines through onTrace, which records them and then
    // waits at the gate.
    LoopServer(int workers, int loops, SSL_CTX* tls = nullptr, int fibers = 0, bool traced = false)
        : server(Limits(workers, loops, fibers)) {
        if (traced) {
            server.onTrace = [this](const std::string& lines) {
                {
                    std::lock_guard<std::mutex> lock(traceMutex);
                    trace += lines;
                }
                gate.Pass();
            };
        }
        // A request that leaves a line for the trace, as the host's handler does.
        server.Get("/traced", [](const httplib::Request& req, httplib::Response& res) {
            if (std::string* held = TwHeldTrace()) held->append("line of " + req.target + "\n");
            res.set_content("traced", "text/plain");
        });
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        // Ends its connection, with a header of its own.
        server.Get("/bye", [](const httplib::Request&, httplib::Response& res) {
            TwCloseAfterResponse();
            TwAddAnswerHeader("X-Bye", "1");
            res.set_content("bye", "text/plain");
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            TwMayBlock();
            gate.Pass();
            res.set_content("slow", "text/plain");
        });
        // A proxied request whose back end keeps it waiting: the client lets go of the loop itself.
        server.Get("/fetch", [this](const httplib::Request&, httplib::Response& res) {
            TwFetchRequest req;
            req.url = "http://127.0.0.1:" + std::to_string(backendPort) + "/x";
            TwFetchResult out;
            TwBackendFetch(req, "http://127.0.0.1:" + std::to_string(backendPort), &out);
            // What its client sent is still its own after the wait.
            res.set_content(out.body + " method=" + TwCarriedHead().method, "text/plain");
        });
        if (tls) server.UseTls(tls);
        port = TwBindListener(&server, "127.0.0.1", 0);
        started = server.StartConnections();
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~LoopServer() {
        gate.Open();
        server.stop();
        thread.join();
        server.StopConnections();
    }
    static TwConnLimits Limits(int workers, int loops, int fibers) {
        TwConnLimits l;
        l.workers = workers;
        l.loops = loops;
        l.fibers = fibers;
        return l;
    }
    std::string Trace() {
        std::lock_guard<std::mutex> lock(traceMutex);
        return trace;
    }
    Gate gate;
    std::mutex traceMutex;
    std::string trace;
    TwPlainServer server;
    int port = 0;
    int backendPort = 0;
    bool started = false;
    std::thread thread;
};

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) close(fd);
    }
    int Open(int port) {
        fds.push_back(tidewendtls::ConnectLoopback(port));
        return fds.back();
    }
};

void SlowRequestHoldsUpNoOtherConnection(int workers, int loops) {
    LoopServer s(workers, loops);
    ASSERT_TRUE(s.started);
    Fds c;
    std::vector<int> others;
    for (int i = 0; i < 10; ++i) {
        others.push_back(c.Open(s.port));
        ASSERT_TRUE(Send(others.back(), kHello));
        ASSERT_NE(Read(others.back()).find("\r\n\r\nhello"), std::string::npos);
    }
    const int slow = c.Open(s.port);
    ASSERT_TRUE(Send(slow, kSlow));
    ASSERT_TRUE(s.gate.WaitInside(1));
    for (int round = 0; round < 2; ++round) {
        for (int fd : others) {
            ASSERT_TRUE(Send(fd, kHello));
            EXPECT_NE(Read(fd).find("\r\n\r\nhello"), std::string::npos);
        }
        const int fresh = c.Open(s.port);
        ASSERT_TRUE(Send(fresh, kHello));
        EXPECT_NE(Read(fresh).find("\r\n\r\nhello"), std::string::npos);
    }
    s.gate.Open();
    EXPECT_NE(Read(slow).find("\r\n\r\nslow"), std::string::npos);
    // Its connection serves on.
    ASSERT_TRUE(Send(slow, kHello));
    EXPECT_NE(Read(slow).find("\r\n\r\nhello"), std::string::npos);
}

TEST(TidewendLoops, ASlowRequestHoldsUpNoOtherConnection) {
    // One loop, which holds every connection, and two threads; then as many loops as
    // threads, where the thread left must leave its own loop to take up the other.
    for (const auto& wl : {std::pair<int, int>{2, 1}, {2, 2}, {3, 3}}) {
        SCOPED_TRACE(std::to_string(wl.first) + " workers, " + std::to_string(wl.second) + " loops");
        SlowRequestHoldsUpNoOtherConnection(wl.first, wl.second);
    }
}

// A back end that answers the first request on each connection at once ("early") and
// holds any later request on a connection, one sent on a kept connection, at the gate.
// The client's kept connections are per thread, so which connection a fetch takes is
// not known; the test fetches until one lands on a kept connection.
class GatedBackend {
public:
    // every: each request waits at the gate, the first on a connection too.
    GatedBackend(Gate* gate, bool every) : gate_(gate), every_(every) {
        fd_ = tidewendtest::ListenLoopback(&port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~GatedBackend() {
        stop_ = true;
        gate_->Open();
        thread_.join();
        close(fd_);
    }
    int Early() {
        std::lock_guard<std::mutex> lock(mutex_);
        return early_;
    }
    int port = 0;

private:
    struct Conn {
        int fd;
        std::string in;
        int served = 0;
    };
    void Serve() {
        std::vector<Conn> conns;
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            for (const Conn& c : conns) p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) conns.push_back({c, {}, 0});
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                Conn& c = conns[i - 1];
                char buf[4096];
                const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                c.in.append(buf, static_cast<size_t>(n));
                const size_t end = c.in.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                c.in.erase(0, end + 4);
                const bool kept = c.served++ > 0 || every_;
                if (kept) gate_->Pass();
                Send(c.fd, std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") + (kept ? "late!" : "early"));
                if (!kept) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++early_;
                }
            }
        }
        for (const Conn& c : conns) close(c.fd);
    }
    Gate* gate_;
    const bool every_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int early_ = 0;
    std::thread thread_;
};

// Sends /fetch on `proxied` until one goes out on a kept back-end connection and waits at
// the gate; false when none did.
bool HoldAFetch(LoopServer& s, GatedBackend& backend, int proxied) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int early = backend.Early();
        if (!Send(proxied, "GET /fetch HTTP/1.1\r\nHost: a\r\n\r\n")) return false;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (backend.Early() == early && std::chrono::steady_clock::now() < limit) {
            if (s.gate.Inside() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (Read(proxied).find("\r\n\r\nearly") == std::string::npos) return false;
    }
    return false;
}

// Three requests on fd, each answered while a fetch is held at the gate.
void ServedWhileHeld(int fd) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Send(fd, kHello));
        EXPECT_NE(Read(fd).find("\r\n\r\nhello"), std::string::npos);
    }
}

// One loop, its server's /fetch going to a back end that holds a request sent on a kept
// connection at the server's gate; without request stacks, where no connection is kept,
// every request.
struct GatedLoop {
    GatedLoop(int workers, int fibers) : s(workers, 1, nullptr, fibers), backend(&s.gate, fibers == 0) {
        s.backendPort = backend.port;
    }
    bool Ready() const { return s.started && backend.port > 0; }
    LoopServer s;
    GatedBackend backend;
};

TEST(TidewendLoops, ABackEndThatKeepsARequestWaitingHoldsUpNoOtherConnection) {
    GatedLoop g(2, 0);
    ASSERT_TRUE(g.Ready());
    Fds c;
    const int other = c.Open(g.s.port);
    ASSERT_TRUE(Send(other, kHello));
    ASSERT_NE(Read(other).find("\r\n\r\nhello"), std::string::npos);
    const int proxied = c.Open(g.s.port);
    ASSERT_TRUE(HoldAFetch(g.s, g.backend, proxied));
    ServedWhileHeld(other);
    g.s.gate.Open();
    EXPECT_NE(Read(proxied).find("\r\n\r\nlate!"), std::string::npos);
}

// With request stacks, a request waiting for its back end gives its thread to the other
// connections: one thread serves them all meanwhile, and what each request set on the
// thread stays its own (one that closes its connection, with a header of its own and
// another method, is served while the waiting one is away).
TEST(TidewendLoops, ARequestWaitingForItsBackEndGivesItsThreadToTheOthers) {
    GatedLoop g(1, 2);
    LoopServer& s = g.s;
    ASSERT_TRUE(g.Ready());
    Fds c;
    const int other = c.Open(s.port);
    const int proxied = c.Open(s.port);
    ASSERT_TRUE(HoldAFetch(s, g.backend, proxied));
    ServedWhileHeld(other);
    const int leaving = c.Open(s.port);
    ASSERT_TRUE(Send(leaving, "HEAD /bye HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string bye = tidewendtest::ReadResponse(leaving, true, kWaitMs);
    EXPECT_NE(bye.find("X-Bye: 1\r\n"), std::string::npos) << bye;
    s.gate.Open();
    const std::string late = Read(proxied);
    EXPECT_NE(late.find("\r\n\r\nlate! method=GET"), std::string::npos) << late;
    EXPECT_EQ(late.find("X-Bye"), std::string::npos) << late;
    // The waiting request's connection serves on; the other one's ended.
    ASSERT_TRUE(Send(proxied, kHello));
    EXPECT_NE(Read(proxied).find("\r\n\r\nhello"), std::string::npos);
}

// No more requests are served at once than there are stacks: with the only one waiting
// for its back end, a request of another connection waits for it, then is served.
TEST(TidewendLoops, ARequestWaitsForAFreeStack) {
    GatedLoop g(2, 1);
    ASSERT_TRUE(g.Ready());
    Fds c;
    const int proxied = c.Open(g.s.port);
    ASSERT_TRUE(HoldAFetch(g.s, g.backend, proxied));
    const int other = c.Open(g.s.port);
    ASSERT_TRUE(Send(other, kHello));
    g.s.gate.Open();
    EXPECT_NE(Read(proxied).find("\r\n\r\nlate!"), std::string::npos);
    EXPECT_NE(Read(other).find("\r\n\r\nhello"), std::string::npos);
    EXPECT_EQ(g.s.gate.Most(), 1);
}

// The trace lines of the requests a loop served are written before any of their answers
// goes out, and the connections serve on once they are.
TEST(TidewendLoops, AnAnswerGoesOutOnlyOnceItsTraceLinesAreWritten) {
    LoopServer s(1, 1, nullptr, 0, true);
    ASSERT_TRUE(s.started);
    Fds c;
    const int fd = c.Open(s.port);
    ASSERT_TRUE(Send(fd, "GET /traced?first HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(s.gate.WaitInside(1));
    EXPECT_NE(s.Trace().find("line of /traced?first\n"), std::string::npos);
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "the answer came before its line was written";
    s.gate.Open();
    EXPECT_NE(Read(fd).find("\r\n\r\ntraced"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Send(fd, "GET /traced?" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_NE(Read(fd).find("\r\n\r\ntraced"), std::string::npos);
        EXPECT_NE(s.Trace().find("line of /traced?" + std::to_string(i) + "\n"), std::string::npos);
    }
}

TEST(TidewendLoops, NoMoreRequestsAtOnceThanWorkers) {
    LoopServer s(2, 2);
    Fds c;
    std::vector<int> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(c.Open(s.port));
        ASSERT_TRUE(Send(slow.back(), kSlow));
    }
    ASSERT_TRUE(s.gate.WaitInside(2));
    s.gate.Open();
    for (int fd : slow) EXPECT_NE(Read(fd).find("\r\n\r\nslow"), std::string::npos);
    EXPECT_EQ(s.gate.Most(), 2);
}

TEST(TidewendLoops, TlsHandshakesUnderWayHoldUpNoThread) {
    tidewendtls::SelfSigned cert;
    // One thread: a handshake that waited on it would hold up everything.
    LoopServer s(1, 1, cert.ServerContext());
    ASSERT_TRUE(s.started);
    Fds stalled;
    for (int i = 0; i < 5; ++i) {
        const int fd = stalled.Open(s.port);
        ASSERT_TRUE(Send(fd, i % 2 ? std::string("\x16\x03\x01", 3) : std::string()));
    }
    tidewendtls::Client client(s.port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(kHello));
    EXPECT_NE(client.Read("hello").find("\r\n\r\nhello"), std::string::npos);
    // Pipelined requests over the one TLS session are answered in order, the last closing.
    ASSERT_TRUE(client.Send(kHello + "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    const std::string r = client.Read();
    EXPECT_EQ(r.find("HTTP/1.1 200"), 0u) << r;
    EXPECT_NE(r.find("HTTP/1.1 200", 1), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 5), "hello") << r;
}

}  // namespace

// By default a server runs a loop for each processor it may run on: more loops than
// processors would have a thread preempted while it holds a loop's connections.
TEST(TidewendLoops, ByDefaultOneLoopForEachProcessorNeverMoreThanWorkers) {
    std::vector<int> got;
    std::thread pinned([&got] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        got = {TwDefaultLoops(64), TwDefaultLoops(1), TwDefaultLoops(0)};
    });
    pinned.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got, (std::vector<int>{1, 1, 1}));

    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    const int processors = CPU_COUNT(&mine);
    EXPECT_EQ(TwDefaultLoops(1000), processors);
    EXPECT_EQ(TwDefaultLoops(1), 1);
}
