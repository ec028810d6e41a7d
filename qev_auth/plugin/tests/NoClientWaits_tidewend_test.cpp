// No client waits for another, under the real proxy host with the real plug-in: a junction's
// back end that accepts and never answers, and clients that ask for a large page and take
// none of it, are held by the test while other clients must be answered meanwhile.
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
#include "qev_auth/plugin/testkit/ProcessTestSupport.h"
#include "qev_auth/plugin/testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::ConnectLoopback;
using tidewendtest::PluginStepLines;
using tidewendtest::Server;
using tidewendtest::WriteFile;

// Only a bound for a failing test: each wait ends at the event it waits for.
const int kWaitMs = 20000;

const char kPolicy[] = R"(
objectspace /JXproxy
acl open any-other=Trx unauthenticated=Trx
attach /JXproxy open
)";

// Accepts connections and reads the requests on them, answering none; counts the requests
// that arrived and the connections the other side has closed.
class SilentBackend {
public:
    SilentBackend() {
        fd_ = tidewendtest::ListenLoopback(&port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SilentBackend() {
        stop_ = true;
        thread_.join();
        for (const Conn& c : conns_) close(c.fd);
        close(fd_);
    }
    // Waits until n requests have arrived, or n connections were closed by the host.
    bool WaitRequests(int n) { return WaitFor(&requests_, n); }
    bool WaitClosed(int n) { return WaitFor(&closed_, n); }
    int Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int Closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    int port = 0;

private:
    struct Conn {
        int fd;
        std::string in;
        bool open;
    };
    bool WaitFor(int* what, int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return *what >= n; });
    }
    void Serve() {
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            for (const Conn& c : conns_) p.push_back({c.open ? c.fd : -1, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) conns_.push_back({c, {}, true});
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
                    }
                }
                changed_.notify_all();
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<Conn> conns_;  // the serving thread's
    std::mutex mutex_;
    std::condition_variable changed_;
    int requests_ = 0, closed_ = 0;
    std::thread thread_;
};

class NoClientWaits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(policy_.ok()) << policy_.error();
        ASSERT_GT(backend_.port, 0);
        const std::string& d = policy_.dir();
        WriteFile(d + "/usermap.conf", "");
        tidewendtest::RunProgram({"mkdir", "-p", d + "/docs"});
        for (int i = 0; i < 10; ++i) WriteFile(d + "/docs/p" + std::to_string(i) + ".html", "public page\n");
        WriteFile(d + "/login.html", "login page\n");
        WriteFile(d + "/osdef.conf",
                  "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
                  "objectspace_branch_forward = forward/\nreverse_dns_lookup = no\nlogin_method = basic\nform_login_file = " + d +
                      "/login.html\nform_login_errorfile = " + d + "/login.html\n"
                      "[Local]\ndomains = proxy.local\n[Remote: /JXproxy/back]\ndomains = *\n"
                      "[Junction: /JXproxy/back:/silent = http://127.0.0.1:" +
                      std::to_string(backend_.port) + "/base]\n");
        WriteFile(d + "/kestraneqevas.conf",
                  "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
                  "Tessaly_SSL_File " + policy_.cfgFile() + "\nObjectSpace_File " + d +
                      "/osdef.conf\nUserMap_File " + d + "/usermap.conf\n");
    }
    bool Start(int workers) {
        const std::string& d = policy_.dir();
        WriteFile(d + "/kestraneproxy.conf",
                  "Port 0\nMaxActiveThreads " + std::to_string(workers) + "\nProxyTimeout 2\n" +
                      PluginStepLines(QEVAUTH_LIB, d) +
                      "Pass /docs/* " + d + "/docs/*\n"
                      "Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\nProtect * WARDEX\n");
        return server_.Start(d + "/kestraneproxy.conf");
    }
    // A connection that has sent a request for path.
    int Ask(const std::string& path) {
        const int fd = ConnectLoopback(server_.port);
        fds_.push_back(fd);
        if (fd < 0) return -1;
        const std::string head = "GET " + path + " HTTP/1.1\r\nHost: host1\r\n\r\n";
        if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return -1;
        return fd;
    }
    // Fresh clients for public pages, more than the host keeps open at once: each must be
    // answered.
    void OthersAreAnswered(int clients) {
        for (int i = 0; i < clients; ++i) {
            const int fd = Ask("/docs/p" + std::to_string(i % 10) + ".html");
            ASSERT_GE(fd, 0);
            const std::string r = tidewendtest::ReadResponse(fd, false, kWaitMs);
            EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << "client " << i << ": " << r;
            EXPECT_NE(r.find("public page"), std::string::npos) << "client " << i << ": " << r;
        }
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

    policy_testkit::TempPolicy policy_{kPolicy};
    SilentBackend backend_;
    Server server_;
    std::vector<int> fds_;
};

// More requests wait for a back end that never answers than there are workers: every one
// reaches the back end, other clients are answered meanwhile, a client that goes away
// ends its request's wait, whose back-end connection is closed, and one that stays is
// answered once the back end's time is up.
TEST_F(NoClientWaits, ASilentBackEndKeepsNoOtherClientWaiting) {
    ASSERT_TRUE(Start(2)) << "exit " << server_.exitCode;
    std::vector<int> waiting;
    for (int i = 0; i < 6; ++i) waiting.push_back(Ask("/silent/x" + std::to_string(i)));
    ASSERT_TRUE(backend_.WaitRequests(6)) << "the back end got " << backend_.Requests() << " of 6 requests";
    OthersAreAnswered(12);
    for (int fd : waiting) Reset(fd);
    EXPECT_TRUE(backend_.WaitClosed(6)) << "the host closed " << backend_.Closed()
                                        << " of the 6 back-end connections whose clients went away";
    OthersAreAnswered(2);
    const int patient = Ask("/silent/late");
    const std::string r = tidewendtest::ReadResponse(patient, false, kWaitMs);
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 502"), 0) << r;
}

// Clients that ask for a large file and read none of it hold no worker: with one, other
// clients are answered while they take nothing, and each gets the whole file once it reads.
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
