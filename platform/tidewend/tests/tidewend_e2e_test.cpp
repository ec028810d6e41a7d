// tidewend as a whole process, driven with curl on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewend/tidewend_fiber.h"
#include "platform/tidewend/tidewend_head.h"
#include "testkit/LoopbackBackend.h"
#include "testkit/ProcessTestSupport.h"
#include "testkit/TidewendTestSupport.h"

namespace {

using tidewendtest::Count;
using tidewendtest::CurlOutput;
using tidewendtest::LoopbackBackend;
using tidewendtest::ReadFile;
using tidewendtest::RunProgram;
using tidewendtest::StatusOf;
using tidewendtest::WriteFile;
using Tidewend = tidewendtest::Server;

// A limit a test must keep, in seconds, stretched under the sanitizers or by QEV_TIME_SCALE.
int Scaled(int seconds) {
    const char* env = std::getenv("QEV_TIME_SCALE");
    const double scale = env != nullptr && std::atof(env) >= 1 ? std::atof(env) : QEV_TIME_SCALE;
    return static_cast<int>(seconds * scale);
}

std::string MakeTempDir() {
    char tmpl[] = "/tmp/tidewend-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// Processor time the process used so far, in clock ticks.
long Ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) user = std::atol(f.c_str());
        if (i == 15) system = std::atol(f.c_str());
    }
    return user + system;
}

// A loopback connection to the server for bytes curl will not send.
class Raw {
public:
    // receiveBuffer: a small one makes the server's sends to it stall early.
    explicit Raw(int port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    bool Send(const std::string& bytes) {
        return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes (or 20 s of silence).
    std::string ReadToClose() {
        std::string out;
        out.swap(pending_);
        char buf[4096];
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // One response with a Content-Length body; the connection stays open. Pipelined answers
    // may arrive in one read: what follows the first is kept for the next call.
    std::string ReadResponse() {
        std::string out;
        out.swap(pending_);
        char buf[4096];
        for (;;) {
            size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = out.find("Content-Length: ");
                if (cl > end) cl = std::string::npos;
                size_t len = cl == std::string::npos ? 0 : std::strtoul(out.c_str() + cl + 16, nullptr, 10);
                if (out.size() >= end + 4 + len) {
                    pending_ = out.substr(end + 4 + len);
                    out.resize(end + 4 + len);
                    return out;
                }
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return out;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    bool connected() const { return fd_ >= 0; }
    // Goes away at once, with what it was sent unread: the server's next send fails.
    void Reset() {
        linger l = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd_);
        fd_ = -1;
    }
    // Whether nothing arrives within ms (nothing is ever expected: this only bounds the look).
    bool Silent(int ms) {
        pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

private:
    int fd_ = -1;
    std::string pending_;
};

// A back end that answers with what it received.
LoopbackBackend* NewEchoBackend() {
    return new LoopbackBackend([](const httplib::Request& req, httplib::Response& res) {
        std::string text = "method=" + req.method + "\ntarget=" + req.target + "\n";
        for (const auto& h : req.headers)
            if (h.first.compare(0, 2, "X-") == 0 || h.first == "Cookie" || h.first == "Authorization")
                text += "header " + h.first + "=" + h.second + "\n";
        text += "body=" + req.body + "\n";
        res.set_header("X-Backend", "echo");
        res.status = req.path == "/missing" ? 404 : 200;
        res.set_content(text, "text/plain");
    });
}

std::string BaseConfig(const std::string& dir, const std::string& extra = "") {
    const std::string p = TIDEWEND_SAMPLE_PLUGIN;
    return "Port 0\n"
           "MaxActiveThreads 4\n"
           "MaxBodySize 100000\n"
           "ServerInit " + p + ":Sample_Init init text here\n"
           "PreExit " + p + ":Sample_PreExit\n"
           "Authorization * " + p + ":Sample_Authorize\n"
           "ServerTerm " + p + ":Sample_Term\n"
           "Datamorph " + p + ":Sample_TransOpen:Sample_TransWrite:Sample_TransClose:Sample_TransError\n"
           "Datamorph " + p + ":Chain_TransOpen:Chain_TransWrite:Chain_TransClose:Chain_TransError\n"
           "DatamorphedWarning NO\n"
           "Service /svc/* " + p + ":Sample_Service*\n"
           "Exec /cgi-bin/* " + dir + "/cgi/*\n"
           "Fail /docs/private/*\n"
           "Map /old/* /docs/*\n"
           "Pass /docs/* " + dir + "/docs/*\n"
           "Proxy /app/* http://127.0.0.1:" + extra + "/*\n"
           "Proxy http:*\n"
           "AddType .txt text/plain\n"
           "Protection PROXY-PROT {\n"
           "ServerId JXproxy\n"
           "Mask All@(*)\n"
           "AuthType Basic\n"
           "}\n"
           "Protect /docs/* PROXY-PROT\n";
}

class TidewendServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(MakeTempDir());
        const std::string& d = *dir_;
        mkdir((d + "/docs").c_str(), 0755);
        mkdir((d + "/docs/private").c_str(), 0755);
        mkdir((d + "/docs/sub").c_str(), 0755);
        mkdir((d + "/cgi").c_str(), 0755);
        WriteFile(d + "/docs/hello.txt", "hello PLACEHOLDER world\n");
        WriteFile(d + "/docs/page.html", "<p>page</p>\n");
        WriteFile(d + "/docs/empty.txt", "");
        WriteFile(d + "/docs/big.txt", std::string(300000, 'b'));
        WriteFile(d + "/docs/sub/index.html", "index of sub\n");
        WriteFile(d + "/docs/private/secret.txt", "secret\n");
        WriteFile(d + "/docs/large.txt", LargeText());
        WriteFile(d + "/secret-outside.txt", "outside\n");
        WriteFile(d + "/cgi/env.sh",
                  "#!/bin/sh\nprintf 'Status: 201 Made\\r\\nContent-Type: text/plain\\r\\nX-Cgi: yes\\r\\n\\r\\n'\n"
                  "echo \"query=$QUERY_STRING\"\necho \"method=$REQUEST_METHOD\"\necho \"pathinfo=$PATH_INFO\"\n"
                  "echo \"script=$SCRIPT_NAME\"\necho \"agent=$HTTP_USER_AGENT\"\necho \"length=$CONTENT_LENGTH\"\n"
                  "echo \"auth=$HTTP_AUTHORIZATION\"\necho \"body=$(cat)\"\n",
                  0755);
        WriteFile(d + "/cgi/kenv.sh",
                  "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                  "echo \"store=$KESTRANE_TEST_FOLDER\"\necho \"fwd=$HTTP_X_FORWARDED\"\n",
                  0755);
        setenv("KESTRANE_TEST_FOLDER", "/some/folder", 1);
        WriteFile(d + "/cgi/broken.sh", "#!/bin/sh\necho no headers here\n", 0755);
        backend_ = NewEchoBackend();
        // Heads that never end are held far longer than any test waits for an answer, so that
        // a client held up behind them fails its test rather than wait out the deadline.
        WriteFile(d + "/kestraneproxy.conf",
                  BaseConfig(d, std::to_string(backend_->port)) + "RequestHeadTimeout 600\n");
        server_ = new Tidewend();
        ASSERT_TRUE(server_->Start(d + "/kestraneproxy.conf"));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete backend_;
        RunProgram({"rm", "-rf", *dir_});
        delete dir_;
    }
    static std::string U(const std::string& path) { return server_->url + path; }
    // A page that fills the socket buffers on its way, yet is answered in one piece.
    static std::string LargeText() {
        std::string text;
        for (int i = 0; text.size() < 60000; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }
    static std::string TraceLog() { return ReadFile(*dir_ + "/tidewend-trace.log"); }
    static std::string ErrorLog() { return ReadFile(*dir_ + "/tidewend-error.log"); }

    static std::string* dir_;
    static LoopbackBackend* backend_;
    static Tidewend* server_;
};
std::string* TidewendServer::dir_ = nullptr;
LoopbackBackend* TidewendServer::backend_ = nullptr;
Tidewend* TidewendServer::server_ = nullptr;

TEST_F(TidewendServer, ServesFilesByTheRuleLines) {
    struct Case {
        std::string path;
        int status;
        std::string has;
    } cases[] = {
        {"/docs/hello.txt", 200, "Content-Type: text/plain"},
        {"/docs/page.html", 200, "<p>page</p>"},
        {"/old/page.html", 200, "<p>page</p>"},          // Map, then Pass
        {"/docs/sub/", 200, "index of sub"},
        {"/docs/sub", 301, "Location: /docs/sub/"},
        {"/docs/nothing.txt", 404, ""},
        {"/docs/private/secret.txt", 403, ""},           // Fail
        {"/docs/%70rivate/secret.txt", 403, ""},         // same object, other spelling
        {"/docs/../secret-outside.txt", 404, ""},        // no rule above the docs
        {"/docs/%2e%2e/secret-outside.txt", 404, ""},
        // One decoded, normalised path for the rules and the file: an encoded "/" or NUL,
        // or a climb above the root, has no such path and is refused.
        {"/docs/..%2fsecret-outside.txt", 400, ""},
        {"/docs/private%2Fsecret.txt", 400, ""},
        {"/docs/private%2fsecret.txt", 400, ""},
        {"/docs/private/secret%00.txt", 400, ""},
        {"/docs//private/secret.txt", 403, ""},
        {"//docs/private/secret.txt", 403, ""},
        {"/docs/./private//./secret.txt", 403, ""},
        {"/docs/sub/../private/secret.txt", 403, ""},
        {"/../docs/hello.txt", 400, ""},
        {"/docs/../../secret-outside.txt", 400, ""},
        {"/docs/hel%6co.txt", 200, "hello"},
        {"/nowhere", 404, ""},
    };
    for (const Case& c : cases) {
        std::string r = CurlOutput({"--path-as-is", U(c.path)});
        EXPECT_EQ(StatusOf(r), c.status) << c.path << "\n" << r;
        EXPECT_NE(r.find(c.has), std::string::npos) << c.path << "\n" << r;
        EXPECT_EQ(r.find("outside"), std::string::npos) << c.path;
        EXPECT_EQ(r.find("secret\n"), std::string::npos) << c.path;
    }
    std::string post = CurlOutput({"-d", "x", U("/docs/hello.txt")});
    EXPECT_EQ(StatusOf(post), 405);
}

TEST_F(TidewendServer, RunsCgiProgramsWithTheirEnvironment) {
    std::string r = CurlOutput({"-A", "agent/1", "-u", "user:pw", "-d", "posted=1",
                          U("/cgi-bin/env.sh/extra/path?a=%41+b&c")});
    EXPECT_EQ(StatusOf(r), 201) << r;
    for (const char* want : {"X-Cgi: yes", "query=a=%41+b&c", "method=POST", "pathinfo=/extra/path",
                             "script=/cgi-bin/env.sh", "agent=agent/1", "length=8", "body=posted=1",
                             "auth=\n"})
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
    // The platform's settings pass; a header spelt with "_" cannot pose as one with "-".
    r = CurlOutput({"-H", "X_Forwarded: forged", U("/cgi-bin/kenv.sh")});
    EXPECT_NE(r.find("store=/some/folder\n"), std::string::npos) << r;
    EXPECT_NE(r.find("fwd=\n"), std::string::npos) << r;
    r = CurlOutput({"-H", "X-Forwarded: real", U("/cgi-bin/kenv.sh")});
    EXPECT_NE(r.find("fwd=real\n"), std::string::npos) << r;
    EXPECT_EQ(StatusOf(CurlOutput({U("/cgi-bin/broken.sh")})), 500);
    EXPECT_EQ(StatusOf(CurlOutput({U("/cgi-bin/absent.sh")})), 404);
    EXPECT_EQ(StatusOf(CurlOutput({U("/cgi-bin/../docs/hello.txt")})), 200);  // resolved to /docs/ first
}

TEST_F(TidewendServer, ProxiesToTheBackEnd) {
    const std::string backend = "http://127.0.0.1:" + std::to_string(backend_->port);
    // A reverse Proxy rule keeps the path as received, with method, body and headers.
    std::string r = CurlOutput({"-X", "PUT", "-d", "data=1", "-H", "X-Client: c", "-H", "Cookie: k=v",
                          U("/app/a%20b?q=%41")});
    EXPECT_EQ(StatusOf(r), 200) << r;
    for (const char* want : {"X-Backend: echo", "method=PUT", "target=/a%20b?q=%41", "header X-Client=c",
                             "header Cookie=k=v", "body=data=1"})
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
    EXPECT_EQ(StatusOf(CurlOutput({U("/app/missing")})), 404);

    // Forward proxy with an absolute URL.
    r = RunProgram({"curl", "-s", "-i", "--max-time", "20", "-x", server_->url, backend + "/fwd?x=1"});
    EXPECT_NE(r.find("target=/fwd?x=1"), std::string::npos) << r;

    // The plug-in's fetch: PROXY_METHOD, PROXY_ headers added and removed, its own body.
    r = CurlOutput({"-H", "X-Drop: gone", "-H", "X-Keep: kept", U("/sample/proxy?" + backend + "/through")});
    for (const char* want : {"method=PUT", "target=/through", "header X-Sample=one", "header X-Sample=two",
                             "header X-Keep=kept", "body=sample-body"})
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
    EXPECT_EQ(r.find("X-Drop"), std::string::npos) << r;

    // A back end that is not there.
    r = CurlOutput({U("/sample/proxy?http://127.0.0.1:1/none")});
    EXPECT_EQ(StatusOf(r), 502);
    EXPECT_NE(TraceLog().find("sample proxy status 5"), std::string::npos);
}

TEST_F(TidewendServer, SamplePluginSeesEveryHostOperation) {
    std::string r = CurlOutput({"-A", "agent007", "-H", "X-Multi: 1", "-H", "X-Multi: 2", "-H", "X-Remove-Me: z",
                          "-H", "Cookie: a=1; b=2", "-e", "http://ref/", U("/sample/vars?z=%41")});
    EXPECT_EQ(StatusOf(r), 200);
    const std::string port = std::to_string(server_->port);
    // Four workers, each with eight request stacks where the build has them: the thread ids
    // the plug-in steps may see at once.
    const std::string threads = "MAXACTIVETHREADS=" + std::string(TwFibersAvailable() ? "32" : "4");
    for (const std::string& want : std::vector<std::string>{"URL=/sample/vars?z=%41", "QUERY_STRING=z=%41", "CLIENT_ADDR=127.0.0.1",
                             "SERVER_PORT=" + port, "SSL_SESSIONID=(none)", "HTTPS=OFF",
                             "RULE_FILE_PATH=" + *dir_ + "/kestraneproxy.conf", "INIT_STRING=init text here",
                             threads, "HTTP_User-Agent=agent007", "HTTP_X-Multi=1, 2",
                             "HTTP_X-Remove-Me=(none)", "SAMPLE_MODE0=second", "HTTP_Cookie=a=1; b=2",
                             "REFERER_URL=http://ref/", "extract-small status=2 need=8 buf=''",
                             "extract status=0 value=GET"})
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;

    // host_send_file, with the type from the extension.
    r = CurlOutput({U("/sample/file?" + *dir_ + "/docs/page.html")});
    EXPECT_NE(r.find("Content-Type: text/html"), std::string::npos) << r;
    EXPECT_NE(r.find("<p>page</p>"), std::string::npos);

    // Authorization step results, and the cookies the step set on a served file.
    struct Case {
        const char* path;
        int status;
        const char* has;
    } cases[] = {
        {"/docs/hello.txt", 200, "Set-Cookie: b=2; Path=/"},
        {"/docs/challenge", 401, "WWW-Authenticate: Basic realm=\"JXproxy\""},
        {"/docs/proxyauth", 407, "Proxy-Authenticate: Basic realm=\"JXproxy\""},
        {"/docs/deny", 403, ""},
        {"//docs/deny", 403, ""},         // the same path for Protect as for the rules
        {"/docs//deny", 403, ""},
        {"/docs%2Fdeny", 400, ""},
        {"/docs/answer", 200, "answered by the authorization step"},
    };
    for (const Case& c : cases) {
        r = CurlOutput({"--path-as-is", U(c.path)});
        EXPECT_EQ(StatusOf(r), c.status) << c.path << "\n" << r;
        EXPECT_NE(r.find(c.has), std::string::npos) << c.path << "\n" << r;
    }
    EXPECT_NE(CurlOutput({U("/docs/hello.txt")}).find("Set-Cookie: a=1; Path=/"), std::string::npos);
    EXPECT_NE(CurlOutput({U("/svc/x")}).find("service answer for /svc/x"), std::string::npos);

    // Datamorph: one filter, then both chained in directive order.
    EXPECT_NE(CurlOutput({"-H", "X-Sample-Morph: 1", U("/docs/hello.txt")}).find("hello REPLACED world"),
              std::string::npos);
    EXPECT_NE(CurlOutput({"-H", "X-Sample-Morph: 1", "-H", "X-Sample-Chain: 1", U("/docs/hello.txt")})
                  .find("hello CHAINED world"),
              std::string::npos);
    EXPECT_NE(CurlOutput({U("/docs/hello.txt")}).find("hello PLACEHOLDER world"), std::string::npos);

    EXPECT_EQ(StatusOf(CurlOutput({U("/sample/error")})), 500);
    const std::string trace = TraceLog();
    for (const std::string& want : std::vector<std::string>{"sample init: INIT_STRING=init text here " + threads, "version=1.0",
                             "sample preexit GET /sample/vars", "sample authorize /docs/hello.txt",
                             "sample transclose", "127.0.0.1 - - \"GET /docs/deny\" 403"})
        EXPECT_NE(trace.find(want), std::string::npos) << want;
    const std::string errors = ErrorLog();
    EXPECT_NE(errors.find("sample init error-log line"), std::string::npos);
    EXPECT_NE(errors.find("sample error line for /sample/error"), std::string::npos);
}

TEST_F(TidewendServer, ChunkedBodyReachesThePluginWhole) {
    std::string body(20000, 'x');
    body += "END";
    std::string r = CurlOutput({"-H", "Transfer-Encoding: chunked", "--data-binary", body, U("/sample/body")});
    EXPECT_NE(r.find("content-length=20003\nread=20003\nbody=" + body + "\n"), std::string::npos);
    // Beyond MaxBodySize the request is refused, never handed on cut short.
    const std::string huge(100001, 'y');
    for (const char* te : {"Transfer-Encoding: chunked", "X-Plain: 1"}) {
        r = CurlOutput({"-H", te, "--data-binary", huge, U("/sample/body")});
        EXPECT_NE(r.find("413 Payload Too Large"), std::string::npos) << te;
        EXPECT_EQ(r.find("read="), std::string::npos) << te;
    }
}

TEST_F(TidewendServer, ConnectIsRefusedBeforeAnyStep) {
    std::string r = CurlOutput({"-X", "CONNECT", U("/tunnel-here")});
    EXPECT_EQ(StatusOf(r), 405);
    r = RunProgram({"curl", "-s", "-i", "--max-time", "20", "-p", "-x", server_->url, "http://example.invalid:81/"});
    EXPECT_EQ(r.find("200"), std::string::npos);
    EXPECT_EQ(TraceLog().find("sample preexit CONNECT"), std::string::npos);
}

TEST_F(TidewendServer, LogsKeepNoUserinfo) {
    Raw raw(server_->port);
    ASSERT_TRUE(raw.Send("GET http://alice:s3cret@127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                         "Connection: close\r\n\r\n"));
    EXPECT_EQ(raw.ReadToClose().compare(0, 12, "HTTP/1.1 502"), 0);
    for (const std::string& log : {TraceLog(), ErrorLog()}) {
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_EQ(log.find("alice"), std::string::npos);
    }
    EXPECT_NE(TraceLog().find("\"GET http://127.0.0.1:1/x\""), std::string::npos);
}

TEST_F(TidewendServer, InvalidHeadsAreRefusedWhole) {
    const std::string host = "Host: a\r\n";
    const std::string smuggled = "GET /docs/private/secret.txt HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string cases[] = {
        "GET /docs/hello.txt HTTP/1.1\r\n\r\n",
        "GET /docs/hello.txt HTTP/1.1\r\nHost : a\r\n\r\n",
        "GET /docs/hello.txt HTTP/1.1\r\n" + host + "X-A: 1\r\n folded\r\n\r\n",
        "POST /sample/body HTTP/1.1\r\n" + host + "Content-Length: 4\r\nContent-Length: 60\r\n\r\nabcd" + smuggled,
        "POST /sample/body HTTP/1.1\r\n" + host + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
        "POST /sample/body HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5c\r\n" + smuggled,
        "POST /sample/body HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
        "POST /sample/body HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551616\r\n\r\n",
        "POST /sample/body HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n" + smuggled,
        "POST /sample/body HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n0\r\n\r\n",
        // The body of a HEAD, which the HTTP library never reads.
        "HEAD /docs/hello.txt HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(smuggled.size()) +
            "\r\n\r\n" + smuggled,
        "HEAD /docs/hello.txt HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
    };
    // Chunked framing that a reader taking sizes loosely, and one taking them strictly,
    // would end in different places; and a size line refused before it is even whole.
    const std::string chunkedHead = "POST /sample/body HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunkedBodies[] = {
        "0x1c\r\n" + smuggled + "\r\n0\r\n\r\n",
        "+1c\r\n" + smuggled + "\r\n0\r\n\r\n",
        " 1c\r\n" + smuggled + "\r\n0\r\n\r\n",
        "\t1c\r\n" + smuggled + "\r\n0\r\n\r\n",
        "1c \r\n" + smuggled + "\r\n0\r\n\r\n",
        "-1c\r\n" + smuggled,
        "-1c",
        "1c\n" + smuggled + "\r\n0\r\n\r\n",
        "1c\r" + smuggled + "\r\n0\r\n\r\n",
        "1c;\r\n" + smuggled + "\r\n0\r\n\r\n",
        "1c;a=\"x\r\n" + smuggled + "\r\n0\r\n\r\n",
        "10000000000000001\r\nabc\r\n0\r\n\r\n",
        "3\r\nabcdef\r\n0\r\n\r\n" + smuggled,
        "3\r\nabc\n0\r\n\r\n" + smuggled,
        "3\r\nabc\r\n0\n\n" + smuggled,
        "3\r\nabc\r\n0\r\n folded: x\r\n\r\n" + smuggled,
        "3\r\nabc\r\n0\r\nno colon\r\n\r\n" + smuggled,
    };
    std::vector<std::string> all(std::begin(cases), std::end(cases));
    for (const std::string& b : chunkedBodies) all.push_back(chunkedHead + b);
    for (const std::string& c : all) {
        Raw raw(server_->port);
        ASSERT_TRUE(raw.Send(c));
        const std::string r = raw.ReadToClose();
        EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 400"), 0) << c << "\n" << r;
        EXPECT_EQ(Count(r, "HTTP/1.1 "), 1u) << c << "\n" << r;  // nothing smuggled behind it
        EXPECT_EQ(r.find("read="), std::string::npos) << c;
    }
    // Extensions, a quoted one too, leading zeros and a trailer section are sound framing.
    {
        Raw raw(server_->port);
        ASSERT_TRUE(raw.Send(chunkedHead + "3;a=b ; c=\"q\\\"x\"\r\nabc\r\n002\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n" +
                             "GET /docs/page.html HTTP/1.1\r\nHost: a\r\n\r\n"));
        { std::string x = raw.ReadResponse(); EXPECT_NE(x.find("read=5\nbody=abcde\n"), std::string::npos) << x; }
        EXPECT_NE(raw.ReadResponse().find("<p>page</p>"), std::string::npos);
    }
    // A sound head on the same wire form is served, and keep-alive carries the next one.
    Raw raw(server_->port);
    ASSERT_TRUE(raw.Send("GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /docs/page.html HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_NE(raw.ReadResponse().find("hello PLACEHOLDER"), std::string::npos);
    EXPECT_NE(raw.ReadResponse().find("<p>page</p>"), std::string::npos);
}

// Heads tidewend answers itself, each at once and with its own status; a path that
// decodes to CR LF reaches the request handler, which refuses it and logs it.
TEST_F(TidewendServer, OddHeadsAreAnsweredAtOnceWithTheirOwnStatus) {
    struct Case {
        const char* head;
        const char* status;
        const char* has;
    } cases[] = {
        {"GET /docs/hello.txt HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400", ""},
        {"GET /docs/hello.txt HTTP/1.1\r\nHost: a\n\r\n", "HTTP/1.1 400", ""},
        {"GET /docs/hello.txt HTTP/9.9\r\nHost: a\r\n\r\n", "HTTP/1.1 505", ""},
        {"GET /docs/hello.txt HTTP/1.x\r\nHost: a\r\n\r\n", "HTTP/1.1 400", ""},
        {"GET /docs/hello.txt#top HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400", ""},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200", "Allow: GET, HEAD, POST"},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400", ""},
        {"GET /x%0d%0aSet-Cookie:a=b HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400", ""},
    };
    for (const Case& c : cases) {
        Raw raw(server_->port);
        ASSERT_TRUE(raw.Send(c.head));
        const std::string r = raw.ReadResponse();
        EXPECT_EQ(r.compare(0, 12, c.status), 0) << c.head << "\n" << r;
        EXPECT_NE(r.find(c.has), std::string::npos) << c.head << "\n" << r;
    }
    const std::string trace = TraceLog();
    EXPECT_NE(trace.find("\"GET /x%0d%0aSet-Cookie:a=b\" 400"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"OPTIONS *\" 200"), std::string::npos) << trace;
    EXPECT_NE(ErrorLog().find("refused with 505: unsupported version HTTP/9.9"), std::string::npos);
}

// The longest line tidewend hands on must be one the HTTP library reads, by each way a
// request goes: answered by the loop, read by the library (Accept-Encoding), and with its
// method grown to the library's "POST" (a method it does not know); one byte more is
// refused by tidewend itself.
TEST_F(TidewendServer, HeadLinesAtTheirLimitAreServedAndOneByteLongerRefused) {
    struct Way {
        const char* method;
        const char* extra;
        const char* served;
    } ways[] = {{"GET", "", "HTTP/1.1 200"}, {"GET", "Accept-Encoding: gzip, deflate\r\n", "HTTP/1.1 200"},
                {"M", "", "HTTP/1.1 405"}};
    for (const Way& w : ways)
        for (const bool requestLine : {true, false})
            for (const size_t length : {kTwMaxHeadLine - 1, kTwMaxHeadLine, kTwMaxHeadLine + 1}) {
                const std::string start = std::string(w.method) + " /docs/hello.txt";
                const std::string version = " HTTP/1.1";
                std::string line = start + version, field;
                if (requestLine) line = start + "?" + std::string(length - line.size() - 1, 'q') + version;
                else field = "X-Long: " + std::string(length - 8, 'x') + "\r\n";
                ASSERT_EQ((requestLine ? line : field).size(), length + (requestLine ? 0 : 2));
                Raw raw(server_->port);
                ASSERT_TRUE(raw.Send(line + "\r\nHost: a\r\n" + w.extra + field + "Connection: close\r\n\r\n"));
                const std::string r = raw.ReadToClose();
                const std::string what = std::string(w.method) + (*w.extra ? " (library)" : "") +
                                         (requestLine ? " request line of " : " field line of ") +
                                         std::to_string(length);
                const char* want = length <= kTwMaxHeadLine ? w.served : requestLine ? "HTTP/1.1 414" : "HTTP/1.1 431";
                EXPECT_EQ(r.compare(0, 12, want), 0) << what << "\n" << r.substr(0, 300);
            }
}

TEST_F(TidewendServer, SlowAndIdleClientsHoldNoWorker) {
    // More half-sent heads and idle keep-alive connections than the four workers.
    std::vector<std::unique_ptr<Raw>> slow, idle;
    for (int i = 0; i < 6; ++i) {
        slow.emplace_back(new Raw(server_->port));
        ASSERT_TRUE(slow.back()->Send("GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\n"));
        idle.emplace_back(new Raw(server_->port));
        ASSERT_TRUE(idle.back()->Send("GET /docs/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_NE(idle.back()->ReadResponse().find("hello"), std::string::npos);
    }
    // Each answer is awaited at most so long, far below the heads' deadline.
    const std::string limit = std::to_string(std::min(Scaled(15), 300));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(StatusOf(CurlOutput({"--max-time", limit, U("/docs/hello.txt")})), 200)
            << "awaited an answer within " << limit << " s beside 6 unfinished heads and 6 idle clients";
    // The slow ones finish their heads and are served as well.
    for (auto& s : slow) {
        ASSERT_TRUE(s->Send("Connection: close\r\n\r\n"));
        EXPECT_NE(s->ReadToClose().find("hello PLACEHOLDER"), std::string::npos);
    }
}

// The server writes the trace lines of the requests it served together, then sends their
// answers: a line is in the file before its request's answer reaches the client.
TEST_F(TidewendServer, EachAnswerComesOnlyOnceItsLinesAreInTheTraceFile) {
    std::vector<std::unique_ptr<Raw>> conns;
    for (int i = 0; i < 6; ++i) conns.emplace_back(new Raw(server_->port));
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < conns.size(); ++i)
            ASSERT_TRUE(conns[i]->Send("GET /docs/page.html?line=" + std::to_string(round) + "-" + std::to_string(i) +
                                       " HTTP/1.1\r\nHost: a\r\n\r\n"));
        for (size_t i = 0; i < conns.size(); ++i) {
            const std::string r = conns[i]->ReadResponse();
            ASSERT_NE(r.find("<p>page</p>"), std::string::npos) << r;
            const std::string line = "\"GET /docs/page.html?line=" + std::to_string(round) + "-" + std::to_string(i) + "\" 200";
            ASSERT_NE(TraceLog().find(line), std::string::npos) << line;
        }
    }
}

// Clients served at once on several loops: each request's line is whole and in the file by
// the time its answer arrives, also when another thread wrote it for its request's thread.
TEST_F(TidewendServer, LinesOfRequestsServedAtOnceAreWholeAndWrittenBeforeTheirAnswers) {
    const std::string pad(1500, 'p');
    auto lineOf = [&pad](int client, int round) {
        return "\"GET /docs/page.html?together=" + std::to_string(client) + "-" + std::to_string(round) + "&" + pad +
               "\" 200";
    };
    const int kClients = 8, kRounds = 25;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Raw raw(server_->port);
            for (int round = 0; round < kRounds && failures[c].empty(); ++round) {
                const std::string line = lineOf(c, round);
                const std::string target = line.substr(5, line.size() - 10);
                if (!raw.Send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n")) failures[c] = "send";
                else if (raw.ReadResponse().find("<p>page</p>") == std::string::npos) failures[c] = "answer";
                else if (TraceLog().find(line) == std::string::npos) failures[c] = "not yet in the file: " + target;
            }
        });
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << c;
    // No line was cut or joined to another one.
    std::istringstream in(TraceLog());
    int whole = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("together=");
        if (at == std::string::npos) continue;
        const size_t dash = line.find('-', at);
        const int c = std::atoi(line.c_str() + at + 9), round = std::atoi(line.c_str() + dash + 1);
        ASSERT_GE(line.size(), lineOf(c, round).size()) << line.substr(0, 200);
        EXPECT_EQ(line.substr(line.size() - lineOf(c, round).size()), lineOf(c, round)) << line.substr(0, 200);
        ++whole;
    }
    EXPECT_EQ(whole, kClients * kRounds);
}

// Answers the client does not take at once go out as it takes them, whole and in order,
// while the server serves the others; those of a client that went away are dropped.
TEST_F(TidewendServer, AnswersTheClientTakesLateReachItWhole) {
    const std::string large = LargeText();
    // Asks one request at a time without reading, each once the one before is served
    // (its line is in the trace), until the server holds back a request: it has answers
    // the connection could not take yet.
    auto askUntilHeldBack = [](Raw* r, const std::string& name) {
        int asked = 0;
        for (bool served = true; served && asked < 200; ++asked) {
            const std::string target = "/docs/large.txt?" + name + "=" + std::to_string(asked);
            if (!r->Send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n")) break;
            served = false;
            for (int i = 0; i < 200 && !served; ++i) {
                served = TraceLog().find("\"GET " + target + "\" 200") != std::string::npos;
                if (!served) usleep(5000);
            }
        }
        return asked;
    };
    Raw late(server_->port, 4096), gone(server_->port, 4096);
    const int asked = askUntilHeldBack(&late, "late");
    askUntilHeldBack(&gone, "gone");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusOf(CurlOutput({"--max-time", "5", U("/docs/page.html")})), 200);
    gone.Reset();
    EXPECT_EQ(StatusOf(CurlOutput({"--max-time", "5", U("/docs/page.html")})), 200);
    for (int i = 0; i < asked; ++i) {
        const std::string r = late.ReadResponse();
        ASSERT_EQ(StatusOf(r), 200) << i << ": " << r.substr(0, 200);
        ASSERT_GE(r.size(), large.size());
        ASSERT_EQ(r.substr(r.size() - large.size()), large) << i;
    }
    ASSERT_TRUE(late.Send("GET /docs/page.html HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_NE(late.ReadResponse().find("<p>page</p>"), std::string::npos);
}

// A plain GET is routed and answered by the loop itself, any other through the HTTP library
// (here the same GET, with an Accept-Encoding that asks for no compression): both answers,
// and what follows them on the connection, are the same bytes.
TEST_F(TidewendServer, GetsTheLoopAnswersItselfAreAnsweredAsTheLibraryAnswersThem) {
    const std::string backend = "http://127.0.0.1:" + std::to_string(backend_->port);
    struct Case {
        std::string line, extra;
    } cases[] = {
        {"/docs/hello.txt", ""},
        {"/docs/hello.txt", "X-Sample-Morph: 1\r\n"},
        {"/docs/hello.txt", "X-Sample-Morph: 1\r\nX-Sample-Chain: 1\r\n"},
        {"/docs/hello.txt?x=1", "Range: bytes=0-3\r\nX-Empty:\r\nX-B: 2\r\nx-b: 3\r\n"},
        {"/docs/hello.txt", "Connection: close\r\n"},
        {"/docs/large.txt", ""},
        {"/docs/empty.txt", ""},
        {"/docs/big.txt", ""},
        {"/docs/page.html", ""},
        {"/docs/sub/", ""},
        {"/docs/sub", ""},
        {"/docs/nothing.txt", ""},
        {"/docs/private/secret.txt", ""},
        {"/old/page.html", ""},
        {"/docs/deny/x", ""},
        {"/docs/challenge/x", ""},
        {"/docs/proxyauth/x", ""},
        {"/docs/answer/x", ""},
        {"/docs/%2e%2e/secret-outside.txt", ""},
        {"/docs/a%00b", ""},
        {"*", ""},
        {"/cgi-bin/env.sh/extra?q=1", "User-Agent: a\r\nAuthorization: Basic eDp5\r\n"},
        {"/cgi-bin/broken.sh", ""},
        {"/cgi-bin/missing.sh", ""},
        {"/app/a%20b?q=%41", "X-Client: c\r\nCookie: k=v\r\n"},
        {"/app/missing", ""},
        {backend + "/fwd?x=1", ""},
        {"/svc/thing", ""},
        {"/sample/vars?z=%41", "X-Multi: 1\r\nX-Multi: 2\r\nX-Remove-Me: z\r\nCookie: a=1\r\n"},
        {"/sample/error", ""},
        {"/sample/file?" + *dir_ + "/docs/page.html", ""},
        {"/sample/proxy?" + backend + "/through", "X-Keep: kept\r\n"},
    };
    const std::string next = "GET /docs/page.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    for (const Case& c : cases) {
        for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
            for (const char* keep : {"", "Connection: keep-alive\r\n"}) {
                auto exchange = [&](const char* more) {
                    Raw r(server_->port);
                    EXPECT_TRUE(r.Send("GET " + c.line + " " + version + "\r\nHost: a\r\n" + c.extra + keep + more +
                                       "\r\n" + next));
                    return r.ReadToClose();
                };
                const std::string direct = exchange("");
                EXPECT_EQ(direct, exchange("Accept-Encoding: identity\r\n")) << c.line << " " << version << " " << keep;
                EXPECT_EQ(direct.compare(0, 9, "HTTP/1.1 "), 0) << direct;
            }
        }
    }
    // An empty file is framed: the next request on the connection is answered.
    Raw r(server_->port);
    ASSERT_TRUE(r.Send("GET /docs/empty.txt HTTP/1.1\r\nHost: a\r\n\r\n" + next));
    const std::string both = r.ReadToClose();
    EXPECT_NE(both.find("Content-Length: 0\r\n"), std::string::npos) << both;
    EXPECT_NE(both.find("<p>page</p>"), std::string::npos) << both;
}

// A head begun and not ended in time is answered 408 and said in the error log; a connection
// that sent nothing at all (a browser opens some ahead of need) is closed without a word.
TEST(TidewendLifecycle, AHeadMustArriveWithinItsDeadline) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9") + "RequestHeadTimeout 1\n");
    Tidewend t;
    ASSERT_TRUE(t.Start(dir + "/kestraneproxy.conf"));
    Raw ahead(t.port);
    EXPECT_EQ(ahead.ReadToClose(), "");
    Raw raw(t.port);
    ASSERT_TRUE(raw.Send("GET /nowhere HTTP/1.1\r\nHost: a\r\n"));
    EXPECT_EQ(raw.ReadToClose().compare(0, 12, "HTTP/1.1 408"), 0);
    EXPECT_EQ(t.Stop(), 0);
    const std::string errors = ReadFile(dir + "/tidewend-error.log");
    EXPECT_EQ(Count(errors, "refused with 408"), 1u) << errors;
    RunProgram({"rm", "-rf", dir});
}

// Out of descriptors, the server serves the connections it has and spins on none; it takes the
// waiting ones as descriptors free, in the order they came; a file it cannot open for want of
// a descriptor is a 503, which may be asked again later.
TEST(TidewendLifecycle, OutOfDescriptorsItServesWhatItHasAndTakesNewOnesAsTheyFree) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory with): without one
    // to spare, they report faults that are not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    std::string dir = MakeTempDir();
    mkdir((dir + "/docs").c_str(), 0755);
    WriteFile(dir + "/docs/page.html", "<p>page</p>\n");
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9"));
    Tidewend t;
    ASSERT_TRUE(t.Start(dir + "/kestraneproxy.conf", 0, 100));
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 150; ++i) clients.push_back(std::make_unique<Raw>(t.port));
    // Its error log says so once it has no descriptor left for the next.
    const std::string said = "new connections wait: Too many open files";
    for (int i = 0; i < 200 && ReadFile(dir + "/tidewend-error.log").find(said) == std::string::npos; ++i)
        usleep(100 * 1000);
    ASSERT_NE(ReadFile(dir + "/tidewend-error.log").find(said), std::string::npos) << ReadFile(dir + "/tidewend-error.log");
    const long before = Ticks(t.pid());
    sleep(1);
    EXPECT_LT(Ticks(t.pid()) - before, sysconf(_SC_CLK_TCK) / 2) << "it spins while it waits for a descriptor";
    ASSERT_TRUE(clients[0]->Send("GET /docs/page.html HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(clients[0]->ReadResponse().compare(0, 12, "HTTP/1.1 503"), 0);
    // Each answered client goes, which lets the next one in.
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->Send("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_EQ(clients[i]->ReadResponse().compare(0, 12, "HTTP/1.1 404"), 0) << "client " << i;
        clients[i].reset();
    }
    Raw late(t.port);
    ASSERT_TRUE(late.Send("GET /docs/page.html HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_NE(late.ReadResponse().find("<p>page</p>"), std::string::npos);
    EXPECT_EQ(t.Stop(), 0);
    RunProgram({"rm", "-rf", dir});
}

// Runs tidewend with a readiness pipe as its starter gives it; true when it said it serves.
bool StartsReady(const std::string& conf, pid_t* pidOut) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 4);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setenv("KWIN_READY_FD", "4", 1);
        execl(TIDEWEND_BIN, TIDEWEND_BIN, "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    char b = 0;
    const bool ready = read(p[0], &b, 1) == 1;
    close(p[0]);
    *pidOut = pid;
    return ready;
}

TEST(TidewendLifecycle, TellsItsStarterWhenItServes) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9"));
    pid_t pid = 0;
    EXPECT_TRUE(StartsReady(dir + "/kestraneproxy.conf", &pid));
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Without its configuration it never says so and ends with an error.
    EXPECT_FALSE(StartsReady(dir + "/missing.conf", &pid));
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    RunProgram({"rm", "-rf", dir});
}

TEST(TidewendLifecycle, FailedServerInitRefusesToServe) {
    std::string dir = MakeTempDir();
    std::string conf = BaseConfig(dir, "9");
    conf.replace(conf.find("init text here"), 14, "fail");
    WriteFile(dir + "/kestraneproxy.conf", conf);
    conf += "ErrorLog " + dir + "/error.log\n";
    WriteFile(dir + "/kestraneproxy.conf", conf);
    Tidewend t;
    int code = 0;
    EXPECT_FALSE(t.Start(dir + "/kestraneproxy.conf"));
    code = t.exitCode;
    EXPECT_EQ(code, 1);
    // The message gives the plug-in's own reason and where the rest of its messages are.
    std::string said = RunProgram({"sh", "-c", "exec \"$0\" -c \"$1\" 2>&1", TIDEWEND_BIN,
                                   dir + "/kestraneproxy.conf"}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(said.find("tidewend: ServerInit Sample_Init failed with status 500: sample init error-log line; "
                        "sample init: told to fail; the plug-in's messages are in the error log " + dir +
                        "/error.log\n"), std::string::npos) << said;

    WriteFile(dir + "/bad.conf", "Port 0\nNoSuchDirective 1\n");
    int rc = 0;
    RunProgram({TIDEWEND_BIN, "-c", dir + "/bad.conf"}, &rc);
    EXPECT_EQ(rc, 1);
    RunProgram({"rm", "-rf", dir});
}

TEST(TidewendLifecycle, AcceptsNothingBeforeEveryServerInitReturned) {
    std::string dir = MakeTempDir();
    const int port = tidewendtest::FreePort();
    std::string conf = BaseConfig(dir, "9");
    conf.replace(conf.find("Port 0"), 6, "Port " + std::to_string(port));
    conf.replace(conf.find("init text here"), 14, "wait " + dir + "/go");
    WriteFile(dir + "/kestraneproxy.conf", conf);
    Tidewend t;
    bool started = false;
    std::thread starter([&] { started = t.Start(dir + "/kestraneproxy.conf"); });
    // The port is bound while ServerInit waits: the client connects, and is not answered.
    std::unique_ptr<Raw> raw;
    for (int i = 0; i < 2000; ++i) {
        raw.reset(new Raw(port));
        if (raw->connected()) break;
        usleep(10000);
    }
    ASSERT_TRUE(raw->Send("GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(raw->Silent(500));
    WriteFile(dir + "/go", "");
    starter.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(raw->ReadToClose().compare(0, 12, "HTTP/1.1 404"), 0);
    const std::string trace = ReadFile(dir + "/tidewend-trace.log");
    const size_t ready = trace.find("Sample_Init returned 200");
    ASSERT_NE(ready, std::string::npos) << trace;
    EXPECT_GT(trace.find("\"GET /nowhere\" 404"), ready) << trace;
    EXPECT_EQ(t.Stop(), 0);
    RunProgram({"rm", "-rf", dir});
}

// A folder, an empty file or one of comments only is no configuration to serve by.
TEST(TidewendLifecycle, RefusesAConfigurationWithoutSettings) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/empty.conf", "");
    WriteFile(dir + "/comments.conf", "# nothing set\n\n   \n");
    for (const std::string& conf : {dir, dir + "/empty.conf", dir + "/comments.conf"}) {
        int rc = 0;
        // Bounded: a server that does start is stopped.
        const std::string out = RunProgram(
            {"sh", "-c", "exec timeout 20 \"$0\" -c \"$1\" -p 0 2>&1", TIDEWEND_BIN, conf}, &rc);
        EXPECT_EQ(rc, 1) << conf << "\n" << out;
        EXPECT_NE(out.find("tidewend: " + conf + ": "), std::string::npos) << out;
        EXPECT_EQ(out.find("serving"), std::string::npos) << out;
    }
    RunProgram({"rm", "-rf", dir});
}

TEST(TidewendLifecycle, SigtermRunsServerTermAndExitsCleanly) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9"));
    Tidewend t;
    ASSERT_TRUE(t.Start(dir + "/kestraneproxy.conf"));
    EXPECT_EQ(StatusOf(CurlOutput({t.url + "/nowhere"})), 404);
    EXPECT_EQ(t.Stop(), 0);
    std::string trace = ReadFile(dir + "/tidewend-trace.log");
    EXPECT_NE(trace.find("sample term called"), std::string::npos) << trace;
    EXPECT_NE(trace.find("ServerTerm Sample_Term returned 200"), std::string::npos);
    RunProgram({"rm", "-rf", dir});
}

// What logrotate does: move the files away, send SIGHUP, and the next lines go to new files at
// the configured paths while the server goes on serving.
TEST(TidewendLifecycle, SighupOpensTheLogFilesAnew) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9"));
    Tidewend t;
    ASSERT_TRUE(t.Start(dir + "/kestraneproxy.conf"));
    EXPECT_EQ(StatusOf(CurlOutput({t.url + "/before-rotation"})), 404);
    for (const char* log : {"/tidewend-trace.log", "/tidewend-error.log"})
        ASSERT_EQ(rename((dir + log).c_str(), (dir + log + ".1").c_str()), 0);
    ASSERT_EQ(kill(t.pid(), SIGHUP), 0);
    // The signal is taken in its own time; requests until then still go to the old file.
    std::string trace;
    for (int i = 0; i < 200 && trace.find("after-rotation") == std::string::npos; ++i) {
        EXPECT_EQ(StatusOf(CurlOutput({t.url + "/after-rotation"})), 404);
        trace = ReadFile(dir + "/tidewend-trace.log");
        if (trace.empty()) usleep(20000);
    }
    EXPECT_NE(trace.find("\"GET /after-rotation\" 404"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("before-rotation"), std::string::npos) << trace;
    EXPECT_NE(ReadFile(dir + "/tidewend-trace.log.1").find("\"GET /before-rotation\" 404"),
              std::string::npos);
    struct stat st;
    EXPECT_EQ(stat((dir + "/tidewend-error.log").c_str(), &st), 0) << "no new error log";
    EXPECT_EQ(t.Stop(), 0);  // SIGHUP is no stop: the server ends only at SIGTERM, cleanly
    RunProgram({"rm", "-rf", dir});
}

TEST(TidewendLifecycle, ATraceLogThatTakesNoMoreIsSaidOnceInTheErrorLog) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9"));
    // The server inherits a file size limit that its trace log soon reaches: the batch that
    // crosses it is written in part, and the rest of it fails.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 3000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Tidewend t;
    const bool started = t.Start(dir + "/kestraneproxy.conf");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(started);
    const std::string said = "cannot write the log " + dir + "/tidewend-trace.log: File too large";
    std::string errors;
    for (int i = 0; i < 200 && errors.find(said) == std::string::npos; ++i) {
        Raw raw(t.port);
        ASSERT_TRUE(raw.Send("GET /" + std::string(100, 'n') + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        EXPECT_EQ(StatusOf(raw.ReadResponse()), 404);
        errors = ReadFile(dir + "/tidewend-error.log");
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(StatusOf(CurlOutput({t.url + "/more"})), 404);
    errors = ReadFile(dir + "/tidewend-error.log");
    EXPECT_EQ(Count(errors, said), 1u) << errors;
    EXPECT_EQ(t.Stop(), 0);
    RunProgram({"rm", "-rf", dir});
}

// A trace batch that a full file takes only in part leaves a cut line: once the file takes
// lines again, the next ones begin on lines of their own. (A file size limit stands in for
// the full disk: the batch that crosses it is written in part, and the rest of it fails.)
TEST(TidewendLifecycle, ALineCutByAFullTraceLogIsNotJoinedToTheNextLines) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/kestraneproxy.conf", BaseConfig(dir, "9"));
    Tidewend t;
    ASSERT_TRUE(t.Start(dir + "/kestraneproxy.conf"));
    const std::string trace = dir + "/tidewend-trace.log";
    struct stat st;
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    rlimit open;
    ASSERT_EQ(prlimit(t.pid(), RLIMIT_FSIZE, nullptr, &open), 0);
    // The limit falls inside the line of the next request, which is far longer.
    rlimit small = open;
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 1000;
    ASSERT_EQ(prlimit(t.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    EXPECT_EQ(StatusOf(CurlOutput({t.url + "/cut?" + std::string(3000, 'n')})), 404);
    ASSERT_EQ(prlimit(t.pid(), RLIMIT_FSIZE, &open, nullptr), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusOf(CurlOutput({t.url + "/after-" + std::to_string(i)})), 404);
    EXPECT_EQ(t.Stop(), 0);
    const std::string log = ReadFile(trace);
    ASSERT_EQ(Count(log, "/cut?nnnn"), 1u) << log;
    EXPECT_EQ(Count(log, std::string(3000, 'n')), 0u) << "the line was not cut";
    // Every line starts with its stamp, and no stamp stands inside a line.
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] ");
    std::istringstream lines(log);
    std::string line;
    int after = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, stamp)) continue;  // the cut line's end, if its stamp was cut
        EXPECT_EQ(m.position(0), 0) << "a line joined to another: " << line.substr(0, 200);
        EXPECT_FALSE(std::regex_search(line.substr(1), stamp)) << "a line joined to another: " << line.substr(0, 200);
        if (line.find("\"GET /after-") != std::string::npos) ++after;
    }
    EXPECT_EQ(after, 3) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    RunProgram({"rm", "-rf", dir});
}

TEST(TidewendLifecycle, StartUpErrorsNameTheFileOrAddressAndTheSystemsReason) {
    std::string dir = MakeTempDir();
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    std::string conf = BaseConfig(dir, "9");
    WriteFile(dir + "/kestraneproxy.conf", conf);
    int rc = 0;
    const std::string out = RunProgram(
        {"sh", "-c", std::string(TIDEWEND_BIN) + " -c " + dir + "/kestraneproxy.conf -p " + port +
                         " -b 127.0.0.1 2>&1"},
        &rc);
    close(held);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("tidewend: cannot listen on 127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << out;
    const std::string missing = RunProgram(
        {"sh", "-c", std::string(TIDEWEND_BIN) + " -c " + dir + "/missing.conf 2>&1"}, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(missing.find(dir + "/missing.conf: cannot be opened: No such file or directory"),
              std::string::npos)
        << missing;

    // A certificate or key it cannot use names the file and why.
    for (const std::string who : {"a", "b"}) {
        RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", dir + "/" + who + ".key", "-out", dir + "/" + who + ".pem"},
                   &rc);
        ASSERT_EQ(rc, 0);
    }
    WriteFile(dir + "/junk.pem", "not a certificate\n");
    const struct {
        std::string cert, key, said;
    } tls[] = {
        {dir + "/none.pem", dir + "/a.key", "cannot use the server certificate " + dir + "/none.pem: No such file or directory"},
        {dir + "/junk.pem", dir + "/a.key", "cannot use the server certificate " + dir + "/junk.pem: "},
        {dir + "/a.pem", dir + "/none.key", "cannot use the server key " + dir + "/none.key: No such file or directory"},
        {dir + "/a.pem", dir + "/b.key", "the server key " + dir + "/b.key does not belong to the certificate " + dir + "/a.pem"},
    };
    for (const auto& t : tls) {
        WriteFile(dir + "/tls.conf", conf + "SSLCertFile " + t.cert + "\nSSLKeyFile " + t.key + "\n");
        const std::string said =
            RunProgram({"sh", "-c", std::string(TIDEWEND_BIN) + " -c " + dir + "/tls.conf -p 0 2>&1"}, &rc);
        EXPECT_EQ(rc, 1) << said;
        EXPECT_NE(said.find(t.said), std::string::npos) << said;
    }
    RunProgram({"rm", "-rf", dir});
}

TEST(TidewendTls, ClientCertificateGivesItsDn) {
    std::string d = MakeTempDir();
    auto ossl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        int rc = 0;
        RunProgram(args, &rc);
        return rc;
    };
    WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(ossl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
                    "-keyout", d + "/ca.key", "-out", d + "/ca.pem"}), 0);
    for (const std::string who : {"server", "client", "stranger"}) {
        const std::string subj = who == "server" ? "/CN=127.0.0.1" : "/C=DE/O=Test Org/CN=" + who;
        ASSERT_EQ(ossl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", subj, "-keyout", d + "/" + who + ".key",
                        "-out", d + "/" + who + ".csr"}), 0);
    }
    ASSERT_EQ(ossl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/server.pem"}), 0);
    ASSERT_EQ(ossl({"x509", "-req", "-in", d + "/client.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-days", "2", "-out", d + "/client.pem"}), 0);
    // Signed by nobody the server trusts.
    ASSERT_EQ(ossl({"x509", "-req", "-in", d + "/stranger.csr", "-signkey", d + "/stranger.key", "-days", "2",
                    "-out", d + "/stranger.pem"}), 0);

    WriteFile(d + "/kestraneproxy.conf", BaseConfig(d, "9") + "SSLCertFile " + d + "/server.pem\nSSLKeyFile " + d +
                                             "/server.key\nSSLClientCAFile " + d + "/ca.pem\n");
    Tidewend t;
    ASSERT_TRUE(t.Start(d + "/kestraneproxy.conf"));
    ASSERT_EQ(t.url.compare(0, 8, "https://"), 0);
    std::string r = CurlOutput({"--cacert", d + "/ca.pem", "--cert", d + "/client.pem", "--key", d + "/client.key",
                          t.url + "/sample/vars"});
    EXPECT_NE(r.find("CLIENT_CERT_DN=CN=client,O=Test Org,C=DE"), std::string::npos) << r;
    EXPECT_NE(r.find("HTTPS=ON"), std::string::npos);
    size_t at = r.find("SSL_SESSIONID=");
    ASSERT_NE(at, std::string::npos);
    std::string sid = r.substr(at + 14, r.find('\n', at) - at - 14);
    EXPECT_GE(sid.size(), 16u) << sid;
    EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sid;

    // No certificate: still served, without a DN.
    r = CurlOutput({"--cacert", d + "/ca.pem", t.url + "/sample/vars"});
    EXPECT_NE(r.find("CLIENT_CERT_DN=(none)"), std::string::npos) << r;
    // A certificate that does not verify ends the handshake.
    r = CurlOutput({"--cacert", d + "/ca.pem", "--cert", d + "/stranger.pem", "--key", d + "/stranger.key",
              t.url + "/sample/vars"});
    EXPECT_EQ(r.find("CLIENT_CERT_DN"), std::string::npos) << r;
    EXPECT_EQ(t.Stop(), 0);
    RunProgram({"rm", "-rf", d});
}

// What the command line or the configuration file got wrong is named, and what the file holds
// reaches the terminal escaped: a file of binary bytes cannot drive the terminal.
TEST(TidewendCommandLine, AMissingValueIsNamedAndABinaryFileIsShownEscaped) {
    for (const char* sw : {"-c", "-p", "-b"}) {
        tidewendtest::Outcome r = tidewendtest::Run({TIDEWEND_BIN, sw}, true);
        EXPECT_EQ(r.status, 2) << sw;
        EXPECT_NE(r.output.find(std::string("tidewend: ") + sw + " needs a value"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("unknown argument"), std::string::npos) << r.output;
    }
    char dir[] = "/tmp/tidewend-binary-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/kestraneproxy.conf";
    { std::ofstream(conf, std::ios::binary) << std::string("\x1b]0;owned\x07\x1b[2J\xff\xfe yes\n"); }
    tidewendtest::Outcome r = tidewendtest::Run({TIDEWEND_BIN, "-c", conf}, true);
    RunProgram({"rm", "-rf", dir});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("unknown directive '\\x1b]0;owned\\x07\\x1b[2J\\xff\\xfe'"), std::string::npos)
        << r.output;
    for (char c : r.output) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
}

}  // namespace
