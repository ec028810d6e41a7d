// Methods and bodies as HTTP/1.1 frames them: any method token reaches the steps
// and a routed back end, and a request without framing has an empty body.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::ConnectLoopback;
using tidewendtest::Count;

// Sends bytes, ends the sending side, and reads everything the server answers.
std::string Exchange(int port, const std::string& bytes) {
    int fd = ConnectLoopback(port);
    // An empty answer fails the caller's checks on its text.
    if (fd < 0) return "";
    std::string out;
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        // Only the sending side ends: the server learns that no further request follows, while its
        // answers can still arrive. The loop below then reads until the server closes.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            // The 20 seconds bound each wait, not the whole exchange. On a timeout what has come
            // so far is returned, so a test fails on its text instead of hanging.
            if (poll(&p, 1, 20000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

// A back end that takes any method: it answers each request (one per connection)
// with its request line, its Content-Length and its body.
class AnyMethodBackend {
public:
    AnyMethodBackend() {
        fd_ = tidewendtest::ListenLoopback(&port);
        // Started last, since Serve uses the listening socket set just above.
        thread_ = std::thread([this] { Serve(); });
    }
    ~AnyMethodBackend() {
        stop_ = true;
        // The listener is closed only after the join, so Serve never polls a closed descriptor.
        thread_.join();
        close(fd_);
    }
    int port = 0;

private:
    void Serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // The short wait lets an idle thread see stop_ soon after it is set.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string in;
            char buf[4096];
            // `end` is where the blank line after the head begins, npos until it has arrived;
            // `want` is the number of body bytes to wait for.
            size_t end = std::string::npos, want = 0;
            std::string length = "none";
            for (;;) {
                if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                    // The name is matched in this spelling only, and a match past `end` is body
                    // text and does not count.
                    size_t at = in.find("\r\nContent-Length: ");
                    if (at != std::string::npos && at < end) {
                        // 18 is the size of the text searched for, its leading line break
                        // included. For "Content-Length: 24" the value starts at at + 18; the
                        // search for its end starts at at + 2, past that leading break, and gives
                        // "24".
                        length = in.substr(at + 18, in.find("\r\n", at + 2) - at - 18);
                        want = std::strtoul(length.c_str(), nullptr, 10);
                    }
                }
                // With the blank line at 60 and 24 body bytes, 88 bytes are needed. Without a
                // length the head alone is enough, and the reply says "none", which tells a
                // missing length from a length of 0.
                if (end != std::string::npos && in.size() >= end + 4 + want) break;
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 20000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            // Takes all that follows the head, so bytes received beyond the announced length show
            // up in the reply too.
            std::string text = "line=" + in.substr(0, in.find("\r\n")) + "\nlength=" + length + "\nbody=" +
                               (end == std::string::npos ? "" : in.substr(end + 4)) + "\n";
            std::string reply = "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
            ssize_t w = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)w;
            close(c);
        }
    }
    int fd_ = -1;
    // Set by the destructor's thread while Serve reads it on its own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One folder, back end and server serve all tests of the suite, so the trace log also holds lines
// of tests that ran earlier.
class TidewendMethods : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(tidewendtest::ServedFolder("/tmp/tidewend-methods-XXXXXX"));
        const std::string& d = *dir_;
        // Must run before the configuration is written, which names the port it listens on.
        backend_ = new AnyMethodBackend();
        const std::string p = TIDEWEND_SAMPLE_PLUGIN;
        tidewendtest::WriteFile(d + "/kestraneproxy.conf",
                                "Port 0\nMaxActiveThreads 2\n"
                                "PreExit " + p + ":Sample_PreExit\n"
                                "Exec /cgi-bin/* " + d + "/cgi/*\n"
                                "Pass /docs/* " + d + "/docs/*\n"
                                "Proxy /app/* http://127.0.0.1:" + std::to_string(backend_->port) + "/*\n");
        server_ = new tidewendtest::Server();
        ASSERT_TRUE(server_->Start(d + "/kestraneproxy.conf"));
    }
    static void TearDownTestSuite() {
        // The server goes before the back end it forwards to, and the folder after both; dir_ is
        // still needed to name the folder to remove.
        delete server_;
        delete backend_;
        tidewendtest::RunProgram({"rm", "-rf", *dir_});
        delete dir_;
    }
    // Reads the whole log afresh at each call; a log that cannot be opened gives an empty string.
    static std::string TraceLog() {
        std::ifstream f(*dir_ + "/tidewend-trace.log");
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::string* dir_;
    static AnyMethodBackend* backend_;
    static tidewendtest::Server* server_;
};
std::string* TidewendMethods::dir_ = nullptr;
AnyMethodBackend* TidewendMethods::backend_ = nullptr;
tidewendtest::Server* TidewendMethods::server_ = nullptr;

TEST_F(TidewendMethods, RequestWithoutFramingHasAnEmptyBody) {
    // Each is followed on the same connection by a request that must not be taken for its body.
    const std::string next = "GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    // `has` is text the answers must contain. The HTTP/1.0 row asks for Keep-Alive because that
    // version closes by default, and the following request would then go unanswered.
    struct Case {
        std::string head;
        const char* has;
    } cases[] = {
        {"PUT /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=PUT\nlength=0\nbody=\n"},
        {"POST /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=POST\nlength=0\nbody=\n"},
        {"POST /cgi-bin/env.sh HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "method=POST\nlength=0\nbody=\n"},
        {"DELETE /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=DELETE\n"},
        {"PROPPATCH /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=PROPPATCH\n"},
        // Routed: the back end is told the body is empty, not left waiting for one.
        {"PUT /app/put HTTP/1.1\r\nHost: a\r\n\r\n", "line=PUT /put HTTP/1.1\nlength=0\nbody=\n"},
    };
    for (const Case& c : cases) {
        const std::string r = Exchange(server_->port, c.head + next);
        EXPECT_NE(r.find(c.has), std::string::npos) << c.head << "\n" << r;
        // The blank in the pattern matters: the back end echoes "PUT /put HTTP/1.1" with a line
        // end behind it, so that echo is not counted as a status line.
        EXPECT_EQ(Count(r, "HTTP/1.1 "), 2u) << c.head << "\n" << r;
        EXPECT_NE(r.find("hello file"), std::string::npos) << c.head << "\n" << r;
    }
}

TEST_F(TidewendMethods, AnyMethodTokenReachesTheStepsAndTheBackEnd) {
    // 24 bytes, the length that the first row expects written out.
    const std::string xml = "<propfind xmlns=\"DAV:\"/>";
    // The chunked rows expect length=3: the back end gets the decoded body with a Content-Length.
    // MKCOL without a body expects "none", where the PUT of the test above expects 0.
    struct Case {
        std::string request;
        const char* has;
    } cases[] = {
        {"PROPFIND /app/dav/ HTTP/1.1\r\nHost: a\r\nDepth: 1\r\nContent-Length: " + std::to_string(xml.size()) +
             "\r\n\r\n" + xml,
         "line=PROPFIND /dav/ HTTP/1.1\nlength=24\nbody=<propfind xmlns=\"DAV:\"/>\n"},
        {"MKCOL /app/dav/new HTTP/1.1\r\nHost: a\r\n\r\n", "line=MKCOL /dav/new HTTP/1.1\nlength=none\nbody=\n"},
        {"REPORT /app/cal HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "line=REPORT /cal HTTP/1.1\nlength=3\nbody=abc\n"},
        // The library reads a DELETE's body by Content-Length only; a chunked one is read all the same.
        {"DELETE /app/d HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "line=DELETE /d HTTP/1.1\nlength=3\nbody=abc\n"},
        {"X-CUSTOM.1 /app/x HTTP/1.1\r\nHost: a\r\n\r\n", "line=X-CUSTOM.1 /x HTTP/1.1\n"},
        {"TRACE /app/t HTTP/1.1\r\nHost: a\r\n\r\n", "line=TRACE /t HTTP/1.1\n"},
        // A GET that frames a body has it read, not taken for the next request.
        {"GET /app/g HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz", "line=GET /g HTTP/1.1\nlength=3\nbody=xyz\n"},
        // The CGI program is told the method as sent.
        {"PROPFIND /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab",
         "method=PROPFIND\nlength=2\nbody=ab\n"},
    };
    for (const Case& c : cases) {
        const std::string r = Exchange(server_->port, c.request);
        EXPECT_NE(r.find(c.has), std::string::npos) << c.request << "\n" << r;
    }
    const std::string trace = TraceLog();
    // The steps see the path as requested, /app/dav/, while the back end sees /dav/. The 207 is
    // the back end's own status, carried into the trace.
    for (const char* want : {"sample preexit PROPFIND /app/dav/", "sample preexit MKCOL /app/dav/new",
                             "sample preexit REPORT /app/cal", "sample preexit X-CUSTOM.1 /app/x",
                             "\"PROPFIND /app/dav/\" 207"})
        EXPECT_NE(trace.find(want), std::string::npos) << want;

    // What tidewend serves itself answers 405 with the methods it takes; a method that is no
    // token is still a bad request.
    std::string r = Exchange(server_->port, "PROPFIND /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 405"), 0) << r;
    EXPECT_NE(r.find("Allow: GET, HEAD"), std::string::npos) << r;
    // The step ran although the request was then refused with 405.
    EXPECT_NE(TraceLog().find("sample preexit PROPFIND /docs/hello.txt"), std::string::npos);
    r = Exchange(server_->port, "GE(T /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    // "(" is a delimiter in HTTP and cannot be part of a method token.
    EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 400"), 0) << r;
    // Keep-alive carries on behind an unusual method.
    r = Exchange(server_->port, "MKCOL /app/k HTTP/1.1\r\nHost: a\r\n\r\n"
                                "GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(r.find("line=MKCOL /k HTTP/1.1"), std::string::npos) << r;
    // The back end closes its connection after each reply; the client's connection must outlast
    // that for this second answer to come.
    EXPECT_NE(r.find("hello file"), std::string::npos) << r;
}

}  // namespace
