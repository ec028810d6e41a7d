// A running tidewend: methods and bodies over TLS as over plain HTTP, a CGI program
// that waits holding up no other client, and served files always as they are now.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testkit/TlsTestSupport.h"
#include "testkit/TidewendTestSupport.h"

namespace {

// Runs real tidewend servers on loopback and judges them by the raw response text. The fixture
// starts one TLS and one plain server on a shared temporary folder, and its tests send
// hand-written request bytes through the helpers, so framing and connection reuse are tested
// exactly as written. The helpers report trouble as an empty, partial or marker string, which then
// fails the caller's expectation. The back-end test stands apart: it runs its own TLS peer and
// starts a fresh server for each case.
const int kWaitMs = 20000;  // only a bound for a failing test

using tidewendtest::Count;

// Sends bytes on a new plain connection and reads up to the close.
std::string Exchange(int port, const std::string& bytes, bool untilClose = true) {
    int fd = tidewendtls::ConnectLoopback(port);
    if (fd < 0) return "";
    std::string out;
    // MSG_NOSIGNAL keeps a connection the server has already closed from killing the test process
    // with SIGPIPE. A short send counts as a failure and leaves the result empty.
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        char buf[4096];
        for (;;) {
            // For a response on a connection that stays open: waiting for the close would use up
            // the whole timeout. The result then surely holds the head, but perhaps not all of the
            // body.
            if (!untilClose && out.find("\r\n\r\n") != std::string::npos) break;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

// Sends req (if any) on fd, then reads one response (head and Content-Length body);
// with read false, only sends and says "<sent>".
std::string Ask(int fd, const std::string& req, bool read = true) {
    if (!req.empty() && send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return "<not sent>";
    if (!read) return "<sent>";
    std::string r;
    char buf[4096];
    for (;;) {
        const size_t end = r.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t cl = r.find("Content-Length: ");
            // A match beyond the head belongs to the body and is ignored, and a head without the
            // field counts as length 0. For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
            // end is 34, so the response is complete at 34 + 4 + 5 = 43 bytes. The 16 skips the
            // field name, colon and space.
            const size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(r.substr(cl + 16));
            if (r.size() >= end + 4 + len) return r;
        }
        pollfd p = {fd, POLLIN, 0};
        // The marker tells a server that stayed silent from one that closed the connection, which
        // returns the bare text.
        if (poll(&p, 1, kWaitMs) <= 0) return r + "<timeout>";
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return r;
        r.append(buf, static_cast<size_t>(n));
    }
}

class TidewendServing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(tidewendtest::ServedFolder("/tmp/tidewend-tls-XXXXXX"));
        const std::string& d = *dir_;
        // Waits until the test writes a line into the pipe.
        mkfifo((d + "/pipe").c_str(), 0600);
        // The shell blocks on opening the pipe until a writer appears, then reads one line and
        // echoes it. The doubled backslashes reach the script as escapes, which its printf turns
        // into CR and LF.
        tidewendtest::WriteFile(d + "/cgi/wait.sh", "#!/bin/sh\nread line < " + d +
                                                        "/pipe\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                                        "echo \"got $line\"\n");
        chmod((d + "/cgi/wait.sh").c_str(), 0755);
        tidewendtls::SelfSigned cert;
        ASSERT_TRUE(cert.Write(d + "/server.pem", d + "/server.key"));
        // Port 0 lets the system choose a free port, so requests go to the port each Server object
        // reports. The two configurations share these lines and thus serve the same content.
        const std::string common = "Port 0\nMaxActiveThreads 2\nExec /cgi-bin/* " + d + "/cgi/*\nPass /docs/* " + d +
                                   "/docs/*\n";
        // The logs are named here because the default trace log lies in the configuration file's
        // folder, which both servers share.
        tidewendtest::WriteFile(d + "/tls.conf", common + "TraceLog " + d + "/tls-trace.log\nErrorLog " + d +
                                                     "/tls-error.log\nSSLCertFile " + d + "/server.pem\nSSLKeyFile " +
                                                     d + "/server.key\n");
        tidewendtest::WriteFile(d + "/plain.conf", common);
        tls_ = new tidewendtest::Server();
        ASSERT_TRUE(tls_->Start(d + "/tls.conf"));
        ASSERT_EQ(tls_->url.compare(0, 8, "https://"), 0);
        plain_ = new tidewendtest::Server();
        ASSERT_TRUE(plain_->Start(d + "/plain.conf"));
    }
    // The servers go before the folder they serve from, and the path string goes last because the
    // removal still needs it.
    static void TearDownTestSuite() {
        delete tls_;
        delete plain_;
        tidewendtest::RunProgram({"rm", "-rf", *dir_});
        delete dir_;
    }
    static std::string TlsExchange(const std::string& bytes) {
        tidewendtls::Client c(tls_->port, kWaitMs);
        if (!c.ok() || !c.Send(bytes)) return "<no TLS session>";
        return c.Read();
    }
    static std::string* dir_;
    static tidewendtest::Server* tls_;
    static tidewendtest::Server* plain_;
};
std::string* TidewendServing::dir_ = nullptr;
tidewendtest::Server* TidewendServing::tls_ = nullptr;
tidewendtest::Server* TidewendServing::plain_ = nullptr;

TEST_F(TidewendServing, MethodsAndBodiesOverTlsAsOverPlainHttp) {
    // Each is followed on the same connection by a request that must not be taken for its body.
    const std::string next = "GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    // The expected text runs across the program's output lines, so it fixes the length and the
    // exact body together: "body=\n" means empty, and the chunked case must show the 3 decoded
    // bytes, not the framing. The HTTP/1.0 case asks for Keep-Alive because that version closes by
    // default, and the second request would go unanswered.
    struct Case {
        std::string head;
        const char* has;
    } cases[] = {
        {"PUT /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=PUT\nlength=0\nbody=\n"},
        {"POST /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=POST\nlength=0\nbody=\n"},
        {"POST /cgi-bin/env.sh HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "method=POST\nlength=0\nbody=\n"},
        {"PROPPATCH /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\n\r\n", "method=PROPPATCH\n"},
        {"PROPFIND /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab", "method=PROPFIND\nlength=2\nbody=ab\n"},
        {"REPORT /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "method=REPORT\nlength=3\nbody=abc\n"},
        {"GET /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz", "method=GET\nlength=3\nbody=xyz\n"},
        {"PROPFIND /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n", "Allow: GET, HEAD"},
    };
    for (const Case& c : cases) {
        for (const bool tls : {false, true}) {
            const std::string r = tls ? TlsExchange(c.head + next) : Exchange(plain_->port, c.head + next);
            EXPECT_NE(r.find(c.has), std::string::npos) << (tls ? "TLS " : "plain ") << c.head << "\n" << r;
            // Two status lines show that the first request ended where it should. Had the server
            // read on for a body, the following GET would have been swallowed and the count would
            // be 1.
            EXPECT_EQ(Count(r, "HTTP/1.1 "), 2u) << c.head << "\n" << r;
            EXPECT_NE(r.find("hello file"), std::string::npos) << c.head << "\n" << r;
        }
    }
    // Refused on both alike, the chunked framing as strictly as the head, and nothing behind it served.
    for (const std::string bad : {"GE(T /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n",
                                  "POST /cgi-bin/env.sh HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "0x3\r\nabc\r\n0\r\n\r\n"}) {
        for (const bool tls : {false, true}) {
            const std::string r = tls ? TlsExchange(bad + next) : Exchange(plain_->port, bad + next);
            EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 400"), 0) << (tls ? "TLS " : "plain ") << bad << "\n" << r;
            // After a framing error nobody can tell where the next request starts, so the valid
            // GET behind it must get no answer. A chunk size is bare hex digits; a lenient number
            // parser would take "0x3" as 3 and carry on.
            EXPECT_EQ(Count(r, "HTTP/1.1 "), 1u) << bad << "\n" << r;
        }
    }
}

TEST_F(TidewendServing, AWaitingCgiProgramHoldsUpNoOtherClient) {
    // Clients connected before, some of them held by the same loop as the program's.
    const std::string hello = "GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n";
    std::vector<int> others;
    for (int i = 0; i < 10; ++i) {
        others.push_back(tidewendtls::ConnectLoopback(plain_->port));
        // One full exchange on each connection makes sure the server has taken it up before the
        // program starts. The request doesn't ask for a close, so the connection stays usable for
        // the second round.
        ASSERT_NE(Ask(others.back(), hello).find("hello file"), std::string::npos);
    }
    const int waiting = tidewendtls::ConnectLoopback(plain_->port);
    ASSERT_EQ(Ask(waiting, "GET /cgi-bin/wait.sh HTTP/1.1\r\nHost: a\r\n\r\n", false), "<sent>");
    // The program opens the pipe to read once it runs; only then can the test open it to write.
    int pipe = -1;
    for (int i = 0; i < kWaitMs / 10 && pipe < 0; ++i) {
        // A non-blocking open for writing fails while the pipe has no reader, so success proves
        // that the program is running. A blocking open would hang the test if the program never
        // started; this loop gives up after 2000 tries, 10 ms apart.
        pipe = open((*dir_ + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
        if (pipe < 0) poll(nullptr, 0, 10);
    }
    ASSERT_GE(pipe, 0);
    // The program is now stuck reading the pipe, and stays so until the write below. All answers
    // up to there are therefore given while it waits.
    for (int fd : others) EXPECT_NE(Ask(fd, hello).find("hello file"), std::string::npos);
    EXPECT_NE(Exchange(plain_->port, hello, false).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(TlsExchange("GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").find("hello file"),
              std::string::npos);
    // The newline completes the script's read, which lets it answer "got on".
    ASSERT_EQ(write(pipe, "on\n", 3), 3);
    close(pipe);
    EXPECT_NE(Ask(waiting, "").find("got on"), std::string::npos);
    close(waiting);
    for (int fd : others) close(fd);
}

TEST_F(TidewendServing, AServedFileIsAlwaysServedAsItIsNow) {
    const std::string path = *dir_ + "/docs/f.txt";
    const std::string get = "GET /docs/f.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    // Gives the body for a 200 and otherwise just the first 12 characters, such as "HTTP/1.1 404",
    // so one string comparison covers both outcomes.
    auto body = [&] {
        const std::string r = Exchange(plain_->port, get);
        const size_t at = r.find("\r\n\r\n");
        return r.compare(0, 12, "HTTP/1.1 200") == 0 && at != std::string::npos ? r.substr(at + 4)
                                                                                 : r.substr(0, 12);
    };
    // Each state is asked for several times, so that every thread has served the one before.
    auto expectAll = [&](const std::string& want, const char* what) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(body(), want) << what;
    };
    tidewendtest::WriteFile(path, "one\n");
    expectAll("one\n", "first");
    tidewendtest::WriteFile(path, "two\n");  // in place, same size
    expectAll("two\n", "rewritten");
    tidewendtest::WriteFile(path + ".new", "three, longer\n");
    // The rename puts a different file under the same path. A server still holding the old one
    // open would go on sending "two".
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    expectAll("three, longer\n", "replaced");
    // Root may read a file whatever its mode, so the 403 can only be expected for other users. The
    // mode change touches neither size nor modification time, so a check of those two alone would
    // miss it.
    if (geteuid() != 0) {
        chmod(path.c_str(), 0);
        expectAll("HTTP/1.1 403", "unreadable");
        chmod(path.c_str(), 0644);
    }
    unlink(path.c_str());
    expectAll("HTTP/1.1 404", "removed");
}

// A back end over TLS, with the test's certificate: answers each request on a connection with
// the target it was asked for.
class TlsBackend {
public:
    explicit TlsBackend(const tidewendtls::SelfSigned& cert) : ctx_(cert.ServerContext()) {
        fd_ = tidewendtest::ListenLoopback(&port);
        // Started last, when the listening socket and the port are set, since Serve uses the
        // socket at once.
        thread_ = std::thread([this] { Serve(); });
    }
    ~TlsBackend() {
        stop_ = true;
        // Wakes a thread blocked in accept, which then returns an error and ends Serve. The flag
        // is set first so that a thread busy with a connection stops after it. The socket and the
        // context are released only after the join, because the thread uses both.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port = 0;

private:
    void Serve() {
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            timeval tv{kWaitMs / 1000, 0};
            // Bounds each wait for a silent client; without it, Serve and the destructor's join
            // could block forever.
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                std::string in;
                char buf[4096];
                for (;;) {
                    const size_t end = in.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        // Takes what lies between the first two spaces. In "GET /a?b=1 HTTP/1.1"
                        // they are at 3 and 10, so 10 - 3 - 1 = 6 characters from 4 on give
                        // "/a?b=1".
                        const std::string target = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
                        // Drops just the head, so requests must come without a body. Going round
                        // again before reading serves a request that is already buffered.
                        in.erase(0, end + 4);
                        const std::string body = "over tls " + target;
                        const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                        SSL_write(ssl, a.data(), static_cast<int>(a.size()));
                        continue;
                    }
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                }
            }
            SSL_free(ssl);
            close(c);
        }
    }
    SSL_CTX* ctx_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A back end over TLS is answered through tidewend's own client only with a certificate that
// an authority tidewend trusts signed (SSL_CERT_FILE names the test's) for the address or the
// name it was asked for.
TEST(TidewendTlsBackEnd, IsAnsweredOnlyWithATrustedCertificateForItsAddress) {
    char tmpl[] = "/tmp/tidewend-tlsback-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string d = tmpl;
    tidewendtls::SelfSigned cert;
    ASSERT_TRUE(cert.Write(d + "/back.pem", d + "/back.key"));
    TlsBackend back(cert);
    const std::string port = std::to_string(back.port);
    tidewendtest::WriteFile(d + "/k.conf", "Port 0\nMaxActiveThreads 2\nProxy /tls/* https://127.0.0.1:" + port +
                                               "/*\nProxy /name/* https://localhost:" + port + "/*\n");
    struct Case {
        bool trusted;
        // Both paths lead to the same back end, once by address and once by name. The second case
        // fails on the name alone, the third on trust alone, as its path is the one that works in
        // the first.
        const char* path;
        int status;
    } cases[] = {{true, "/tls/a?b=1", 200}, {true, "/name/a", 502}, {false, "/tls/a", 502}};
    for (const Case& c : cases) {
        if (c.trusted) setenv("SSL_CERT_FILE", (d + "/back.pem").c_str(), 1);
        tidewendtest::Server server;
        const bool started = server.Start(d + "/k.conf");
        // The variable is set only around the start, so it reaches this server and not the next.
        // It is cleared before the assertion, which would leave the test on failure.
        unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(started);
        const std::string r = Exchange(server.port, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << c.path << "\n" << r;
        if (c.status == 200) {
            // The proxy rule replaces the "/tls" prefix, and the query must arrive with the path:
            // "/tls/a?b=1" reaches the back end as "/a?b=1".
            EXPECT_NE(r.find("over tls /a?b=1"), std::string::npos) << r;
        }
    }
    tidewendtest::RunProgram({"rm", "-rf", d});
}

}  // namespace
