// The connection model with requests that wait: a TwPlainServer on loopback whose
// "/slow" handler waits at a gate the test opens. Every wait is bounded by a poll
// or a condition with a limit, and every check is on what the clients receive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewend/tests/tidewend_tls_support.h"
#include "platform/tidewend/tidewend_backend.h"
#include "platform/tidewend/tidewend_conn.h"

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
    LoopServer(int workers, int loops, SSL_CTX* tls = nullptr) : server(Limits(workers, loops)) {
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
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
            res.set_content(out.body, "text/plain");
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
    static TwConnLimits Limits(int workers, int loops) {
        TwConnLimits l;
        l.workers = workers;
        l.loops = loops;
        return l;
    }
    Gate gate;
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

TEST(TidewendLoops, ASlowRequestHoldsUpNoOtherConnection) {
    // One loop, which holds every connection, and two threads.
    LoopServer s(2, 1);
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

// A back end that answers a first request at once and a second, on the same connection,
// only once the gate opens.
class GatedBackend {
public:
    explicit GatedBackend(Gate* gate) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        thread_ = std::thread([this, gate] {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) return;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // The first request is answered at once, so the second comes on a kept connection.
            for (int i = 0; i < 2; ++i) {
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<size_t>(n));
                }
                if (i == 1) gate->Pass();
                Send(c, std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") + (i == 0 ? "early" : "late!"));
            }
            close(c);
        });
    }
    ~GatedBackend() {
        thread_.join();
        close(fd_);
    }
    int port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

TEST(TidewendLoops, ABackEndThatKeepsARequestWaitingHoldsUpNoOtherConnection) {
    LoopServer s(2, 1);
    ASSERT_TRUE(s.started);
    GatedBackend backend(&s.gate);
    ASSERT_GT(backend.port, 0);
    s.backendPort = backend.port;
    Fds c;
    const int other = c.Open(s.port);
    ASSERT_TRUE(Send(other, kHello));
    ASSERT_NE(Read(other).find("\r\n\r\nhello"), std::string::npos);
    const int proxied = c.Open(s.port);
    ASSERT_TRUE(Send(proxied, "GET /fetch HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_NE(Read(proxied).find("\r\n\r\nearly"), std::string::npos);
    ASSERT_TRUE(Send(proxied, "GET /fetch HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(s.gate.WaitInside(1));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Send(other, kHello));
        EXPECT_NE(Read(other).find("\r\n\r\nhello"), std::string::npos);
    }
    s.gate.Open();
    EXPECT_NE(Read(proxied).find("\r\n\r\nlate!"), std::string::npos);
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
