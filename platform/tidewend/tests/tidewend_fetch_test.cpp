// Back-end connections: kept open and reused for the back ends the Proxy rules
// name, opened and closed per request for anywhere else.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/tidewend/tidewend_fetch.h"
#include "testkit/LoopbackBackend.h"
#include "testkit/ProcessTestSupport.h"
#include "testkit/TidewendTestSupport.h"

namespace {

TEST(TidewendFetch, OriginNamesSchemeHostAndPort) {
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080"},
        {"HTTP://Back.Example/a?b", "http://back.example:80"},
        {"https://h", "https://h:443"},
        {"http://[::1]:81/x", "http://[::1]:81"},
        {"http://[::1]/x", "http://[::1]:80"},
        {"http://user:pw@h/x", ""},
        {"http://*/x", ""},
        {"http://h:8a/", ""},
        {"ftp://h/", ""},
        {"HTTPS://H:8443#f", "https://h:8443"},
        {"http://h:/x", "http://h:80"},
        {"http://:80/", ""},
        {"httpx://h/", ""},
        {"/relative", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TwFetchOrigin(c.url), c.origin) << c.url;
}

// A keep-alive back end's answer: the client port it sees, which names the connection.
void AnswerWithPort(const httplib::Request& req, httplib::Response& res) {
    res.set_content("port=" + std::to_string(req.remote_port) + "\n", "text/plain");
}

TEST(TidewendFetch, ReusesConnectionsToConfiguredBackEndsOnly) {
    tidewendtest::LoopbackBackend configured(AnswerWithPort), other(AnswerWithPort);
    char tmpl[] = "/tmp/tidewend-fetch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // One worker, so every fetch goes through the same handle.
    tidewendtest::WriteFile(dir + "/kestraneproxy.conf",
                            "Port 0\nMaxActiveThreads 1\nProxy /app/* http://127.0.0.1:" +
                                std::to_string(configured.port) + "/*\nProxy http:*\n");
    {
        tidewendtest::Server server;
        ASSERT_TRUE(server.Start(dir + "/kestraneproxy.conf"));
        std::set<std::string> kept, fresh;
        for (int i = 0; i < 4; ++i) {
            tidewendtest::Reply r = tidewendtest::Curl(server.url + "/app/x" + std::to_string(i), {});
            EXPECT_EQ(r.status, 200) << r.head;
            kept.insert(r.body);
            r = tidewendtest::Curl("http://127.0.0.1:" + std::to_string(other.port) + "/y",
                                   {"-x", server.url});
            EXPECT_EQ(r.status, 200) << r.head;
            fresh.insert(r.body);
        }
        EXPECT_EQ(kept.size(), 1u) << "a configured back end gets one connection for all requests";
        EXPECT_EQ(fresh.size(), 4u) << "any other back end gets a connection per request";
    }
    tidewendtest::RunProgram({"rm", "-rf", dir});
}

// A kept connection the back end ends while it sits idle is closed by the host at once, with no
// request to find it out; the next request goes on a new one.
TEST(TidewendFetch, AKeptConnectionTheBackEndEndsIsClosedWhileIdle) {
    int port = 0;
    const int listener = tidewendtest::ListenLoopback(&port);
    ASSERT_GE(listener, 0);
    // Answers one request on each connection and, once the client has that answer (the host
    // then gave the connection back), ends its sending side and reports whether the host
    // closed the connection within the bound (it waits for that, not for a time).
    std::atomic<int> closedByHost{0};
    std::mutex mu;
    std::condition_variable done;
    int answered = 0, clientGot = 0;
    auto got = [&] {
        {
            std::lock_guard<std::mutex> lock(mu);
            ++clientGot;
        }
        done.notify_all();
    };
    std::thread back([&] {
        for (int i = 0; i < 2; ++i) {
            const int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            const std::string body = "connection " + std::to_string(i) + "\n";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nContent-Type: text/plain\r\n\r\n" + body;
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            {
                std::unique_lock<std::mutex> lock(mu);
                done.wait_for(lock, std::chrono::seconds(30 * QEV_TIME_SCALE), [&] { return clientGot > i; });
            }
            shutdown(c, SHUT_WR);
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 20000 * QEV_TIME_SCALE) == 1 && recv(c, buf, sizeof buf, 0) == 0) ++closedByHost;
            close(c);
            {
                std::lock_guard<std::mutex> lock(mu);
                ++answered;
            }
            done.notify_all();
        }
    });
    char tmpl[] = "/tmp/tidewend-fetch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    tidewendtest::WriteFile(dir + "/kestraneproxy.conf",
                            "Port 0\nMaxActiveThreads 1\nProxy /app/* http://127.0.0.1:" + std::to_string(port) + "/*\n");
    {
        tidewendtest::Server server;
        ASSERT_TRUE(server.Start(dir + "/kestraneproxy.conf"));
        tidewendtest::Reply r = tidewendtest::Curl(server.url + "/app/a", {});
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, "connection 0\n");
        got();
        // The host closes the first connection with no further request; then the second.
        {
            std::unique_lock<std::mutex> lock(mu);
            EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30 * QEV_TIME_SCALE), [&] { return answered > 0; }))
                << "the back end never finished its first connection";
        }
        EXPECT_EQ(closedByHost.load(), 1) << "the idle connection the back end ended stayed open";
        r = tidewendtest::Curl(server.url + "/app/b", {});
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_EQ(r.body, "connection 1\n");
        got();
        back.join();
    }
    close(listener);
    tidewendtest::RunProgram({"rm", "-rf", dir});
}

}  // namespace
