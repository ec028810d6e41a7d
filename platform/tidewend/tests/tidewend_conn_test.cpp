// The plain-HTTP connection model on its own: a TwPlainServer with two workers
// on loopback, driven with raw sockets. Every wait is bounded by a poll and
// every check is on what the client receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewend/tidewend_conn.h"
#include "testkit/ProcessTestSupport.h"

namespace {

const int kWaitMs = 10000;  // only a bound for a failing test

int Connect(int port, bool blocking = true) {
    int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Send(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// One response (head and Content-Length body), or everything up to the close.
std::string Read(int fd, bool toClose = false) { return tidewendtest::ReadResponse(fd, toClose, kWaitMs); }

const std::string kGet = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";

class ConnServer {
public:
    explicit ConnServer(const TwConnLimits& limits) : server(limits) {
        server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        port = TwBindListener(&server, "127.0.0.1", 0);
    }
    void Listen() {
        ASSERT_TRUE(server.StartConnections());
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~ConnServer() {
        server.stop();
        if (thread.joinable()) thread.join();
        server.StopConnections();
    }
    TwPlainServer server;
    int port = 0;
    std::thread thread;
};

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) close(fd);
    }
};

TwConnLimits TwoWorkers() {
    TwConnLimits l;
    l.workers = 2;
    return l;
}

TEST(TidewendConnections, ABurstOfNewClientsIsQueuedBeforeAnyIsAccepted) {
    ConnServer s(TwoWorkers());
    ASSERT_GT(s.port, 0);
    // Nothing accepts yet: only the listen queue can complete these handshakes.
    Fds c;
    for (int i = 0; i < 100; ++i) c.fds.push_back(Connect(s.port, false));
    for (int fd : c.fds) {
        ASSERT_GE(fd, 0);
        pollfd p = {fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
        int err = -1;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        EXPECT_EQ(err, 0);
    }
    s.Listen();
    for (int fd : c.fds) {
        fcntl(fd, F_SETFL, 0);
        ASSERT_TRUE(Send(fd, kGet));
    }
    for (int fd : c.fds) EXPECT_NE(Read(fd).find("\r\n\r\nhello"), std::string::npos);
}

TEST(TidewendConnections, ManyIdleAndSlowClientsLeaveTheWorkersFree) {
    // Two descriptors a connection (client and server side) in this one process.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    const int idle = rl.rlim_cur >= 2200 ? 1000 : static_cast<int>(rl.rlim_cur / 2) - 100;
    ASSERT_GT(idle, 100);

    ConnServer s(TwoWorkers());
    s.Listen();
    Fds held, slow;
    for (int i = 0; i < idle; ++i) {
        held.fds.push_back(Connect(s.port));
        ASSERT_GE(held.fds.back(), 0);
        ASSERT_TRUE(Send(held.fds.back(), kGet));
    }
    for (int fd : held.fds) ASSERT_NE(Read(fd).find("\r\n\r\nhello"), std::string::npos);
    for (int i = 0; i < 20; ++i) {
        slow.fds.push_back(Connect(s.port));
        ASSERT_TRUE(Send(slow.fds.back(), "GET /hello HTTP/1.1\r\nHo"));
    }
    // Every connection waits, none holds one of the two workers.
    for (int i = 0; i < 5; ++i) {
        Fds fresh;
        fresh.fds.push_back(Connect(s.port));
        ASSERT_TRUE(Send(fresh.fds[0], kGet));
        EXPECT_NE(Read(fresh.fds[0]).find("\r\n\r\nhello"), std::string::npos);
    }
    // The idle ones still carry their next request, the slow ones their rest.
    for (size_t i = 0; i < held.fds.size(); i += 100) {
        ASSERT_TRUE(Send(held.fds[i], kGet));
        EXPECT_NE(Read(held.fds[i]).find("\r\n\r\nhello"), std::string::npos);
    }
    for (int fd : slow.fds) {
        ASSERT_TRUE(Send(fd, "st: a\r\nConnection: close\r\n\r\n"));
        const std::string r = Read(fd, true);
        EXPECT_EQ(r.compare(0, 12, "HTTP/1.1 200"), 0) << r;
        EXPECT_NE(r.find("\r\n\r\nhello"), std::string::npos);
    }
}

TEST(TidewendConnections, DeadlinesCloseIdleAndRefuseIncompleteHeads) {
    TwConnLimits l = TwoWorkers();
    l.idleTimeoutMs = 100;
    l.headTimeoutMs = 300;
    ConnServer s(l);
    s.Listen();
    Fds c;
    for (int i = 0; i < 4; ++i) c.fds.push_back(Connect(s.port));
    ASSERT_TRUE(Send(c.fds[0], kGet));
    ASSERT_NE(Read(c.fds[0]).find("hello"), std::string::npos);
    ASSERT_TRUE(Send(c.fds[1], "GET /hello HTTP/1.1\r\n"));
    // An idle connection after a request is closed quietly; a head left unfinished,
    // also one begun after a first request, is answered 408; one that never sent a byte (a
    // browser's connection opened ahead of need) is closed quietly too.
    ASSERT_TRUE(Send(c.fds[2], kGet));
    ASSERT_NE(Read(c.fds[2]).find("hello"), std::string::npos);
    ASSERT_TRUE(Send(c.fds[2], "GET /hel"));
    EXPECT_EQ(Read(c.fds[0], true), "");
    EXPECT_EQ(Read(c.fds[1], true).compare(0, 12, "HTTP/1.1 408"), 0);
    EXPECT_EQ(Read(c.fds[2], true).compare(0, 12, "HTTP/1.1 408"), 0);
    EXPECT_EQ(Read(c.fds[3], true), "");
    // The server goes on serving.
    c.fds.push_back(Connect(s.port));
    ASSERT_TRUE(Send(c.fds.back(), kGet));
    EXPECT_NE(Read(c.fds.back()).find("hello"), std::string::npos);
}

TEST(TidewendConnections, PipelinedRequestsAreAnsweredInOrder) {
    ConnServer s(TwoWorkers());
    s.Listen();
    Fds c;
    c.fds.push_back(Connect(s.port));
    ASSERT_TRUE(Send(c.fds[0], kGet + kGet + "\r\n" + "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    const std::string r = Read(c.fds[0], true);
    size_t n = 0;
    for (size_t at = r.find("HTTP/1.1 200"); at != std::string::npos; at = r.find("HTTP/1.1 200", at + 1)) ++n;
    EXPECT_EQ(n, 3u) << r;
    EXPECT_EQ(r.substr(r.size() - 5), "hello");
}

// The head a connection writes itself is byte for byte the one the HTTP library writes
// on its own: headers given to TwAddAnswerHeader and those set on the response, in the
// library's order (names without case, equal names as added), each cut or dropped as the
// library would, among the headers the library adds.
TEST(TidewendConnections, TheAnswerHeadIsTheLibrarysOwn) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Headers> cases = {
        {{"X-b", "1"}, {"set-cookie", "a=1"}, {"Accept-Ranges", "bytes"}, {"Set-Cookie", "b=2"}, {"x-B", "3"},
         {"Age", "0"}, {"ETag", "\"e\""}, {"Zz", "z"}, {"_u", "u"}, {"Server", "s"}, {"Content-Typf", "t"}},
        {{std::string("X-N\0ul", 6), "v"}, {"X-V", std::string("a\0b", 3)}, {"X-Cr", "a\rb"},
         {"X-Late", std::string("a\0\rb", 4)}, {"X-Long", std::string(5000, 'v')}, {"x-long", "w"},
         {"EXCEPTION_WHAT", "x"}},
        {},
    };
    // "table": through TwAddAnswerHeader where it takes them, as the host's answers go.
    auto handler = [&cases](const httplib::Request& req, httplib::Response& res) {
        const Headers& hs = cases[std::stoul(req.matches[1])];
        const bool table = req.matches[2] == "table";
        for (const auto& h : hs) {
            std::string name = h.first, value = h.second;
            if (!table || TwLibraryReadsHeader(name) || !TwAddAnswerHeader(std::move(name), std::move(value)))
                res.set_header(h.first.c_str(), h.second);
        }
        if (!hs.empty()) res.set_content("body", "text/plain");
    };
    const char* kPattern = R"(/h/(\d+)/(table|library))";
    ConnServer s(TwoWorkers());
    s.server.Get(kPattern, handler);
    s.Listen();
    // The library serving alone: the reference.
    httplib::Server library;
    library.Get(kPattern, handler);
    const int libraryPort = library.bind_to_any_port("127.0.0.1");
    std::thread libraryThread([&library] { library.listen_after_bind(); });

    // The answers to what is sent, up to the server's close.
    auto exchange = [](int port, const std::string& requests) {
        const int fd = Connect(port);
        EXPECT_TRUE(Send(fd, requests));
        std::string r = Read(fd, true);
        close(fd);
        return r;
    };
    for (const char* method : {"GET", "HEAD"}) {
        for (size_t n = 0; n < cases.size(); ++n) {
            auto head = [&](size_t c, const char* way, const char* more) {
                return std::string(method) + " /h/" + std::to_string(c) + "/" + way + " HTTP/1.1\r\nHost: a\r\n" + more +
                       "\r\n";
            };
            const std::string reference = exchange(libraryPort, head(n, "library", "Connection: close\r\n"));
            ASSERT_EQ(reference.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << reference;
            for (const char* way : {"library", "table"}) {
                EXPECT_EQ(exchange(s.port, head(n, way, "Connection: close\r\n")), reference)
                    << method << " case " << n << " " << way;
                // Behind another answer on the same connection: nothing of its head is left.
                const std::string two = exchange(s.port, head((n + 1) % cases.size(), way, "") +
                                                             head(n, way, "Connection: close\r\n"));
                ASSERT_GT(two.size(), reference.size());
                EXPECT_EQ(two.substr(two.size() - reference.size()), reference) << method << " case " << n << " " << way;
            }
        }
    }
    library.stop();
    libraryThread.join();
    // A thread that serves no connection sets its headers on the response itself.
    std::string name = "X-a", value = "1";
    EXPECT_FALSE(TwAddAnswerHeader(std::move(name), std::move(value)));
    EXPECT_EQ(name, "X-a");
}

}  // namespace
