// The client for back ends, against a back end that answers with scripted bytes: what goes
// out, how each framing comes back, and when a connection is kept. Fetches run as the server
// runs them, in a handler on a request stack of its own on its loop, where connections are
// kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewend/tidewend_backend.h"
#include "platform/tidewend/tidewend_conn.h"
#include "platform/tidewend/tidewend_fetch.h"
#include "testkit/ProcessTestSupport.h"

namespace {

// A server of one worker and one loop whose one handler runs the fetch the test gives it.
class OnLoop {
public:
    // The order matters: the port is bound and the connection loops are started before the
    // listening thread runs, so a client that connects right after construction finds a listener,
    // and the handler only uses members that are already built.
    OnLoop() : server_(Limits()) {
        server_.Get("/go", [this](const httplib::Request&, httplib::Response& res) {
            // Held for the whole fetch, so the test thread can't read a half-filled result. The
            // handler and Fetch take turns on req_, res_ and ok_ through this one mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            ok_ = TwFetch(req_, &res_);
            // Set whatever TwFetch returned: "done" tells the caller that the handler ran, and ok_
            // tells how the fetch went.
            res.set_content("done", "text/plain");
        });
        port_ = TwBindListener(&server_, "127.0.0.1", 0);
        started_ = server_.StartConnections();
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~OnLoop() {
        // stop() ends listen_after_bind, without which the join would wait forever. The
        // connections are stopped only once the listening thread is gone.
        server_.stop();
        thread_.join();
        server_.StopConnections();
    }
    // What TwFetch made of req on the loop; false when the server did not answer.
    bool Fetch(const TwFetchRequest& req, TwFetchResult* res, bool* ok) {
        {
            // The lock must be released before the request goes out. The handler needs the same
            // mutex, so holding it here would leave the handler waiting while this thread waits
            // for its answer.
            std::lock_guard<std::mutex> lock(mutex_);
            req_ = req;
            res_ = TwFetchResult();
        }
        const int fd = tidewendtest::ConnectLoopback(port_);
        const std::string ask = "GET /go HTTP/1.1\r\nHost: a\r\n\r\n";
        // A failed connect skips the send, and a failed or short send skips the read, so either
        // one ends as an empty answer and a false return. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that would end the test process.
        const bool asked = fd >= 0 && send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size());
        const std::string answer = asked ? tidewendtest::ReadResponse(fd, false, 20000) : "";
        if (fd >= 0) close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        *res = res_;
        *ok = ok_;
        return started_ && answer.find("done") != std::string::npos;
    }

private:
    // Static because it runs in the initializer of server_, before the other members are
    // constructed.
    static TwConnLimits Limits() {
        TwConnLimits l;
        l.workers = 1;
        l.loops = 1;
        l.fibers = 4;
        return l;
    }
    TwPlainServer server_;
    int port_ = 0;
    bool started_ = false;
    std::thread thread_;
    std::mutex mutex_;
    TwFetchRequest req_;
    TwFetchResult res_;
    bool ok_ = false;
};

struct Scripted {
    std::string reply;
    bool closeAfter = false;
};

// Serves one connection at a time; each request it reads (head and a
// Content-Length body) gets the next scripted reply.
class RawBackend {
public:
    // Port and origin are written before the thread starts and never change afterwards, which is
    // why tests may read them without the lock.
    RawBackend() {
        fd_ = tidewendtest::ListenLoopback(&port);
        origin = "http://127.0.0.1:" + std::to_string(port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~RawBackend() {
        {
            // A connection the client keeps would hold the loop in its read.
            std::lock_guard<std::mutex> l(m_);
            // Covers a connection accepted but not yet stored in current_: Loop sees the flag
            // under the same lock, closes that connection and returns instead of blocking in a
            // read nobody would interrupt.
            stopping_ = true;
            if (current_ >= 0) shutdown(current_, SHUT_RDWR);
        }
        // Wakes a blocked accept4 with an error, which ends Loop. The descriptor is closed only
        // after the join, so its number can't be reused while the thread may still accept on it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    // Replies are used up in order of requests, not of connections: the second reply answers the
    // second request even when that one arrives on a new connection.
    void Script(std::string reply, bool closeAfter = false) {
        std::lock_guard<std::mutex> l(m_);
        replies_.push_back(Scripted{std::move(reply), closeAfter});
    }
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    int Connections() {
        std::lock_guard<std::mutex> l(m_);
        return connections_;
    }
    int port = 0;
    std::string origin;

private:
    void Loop() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::lock_guard<std::mutex> l(m_);
                if (stopping_) {
                    close(c);
                    return;
                }
                current_ = c;
                ++connections_;
            }
            // Lives as long as the connection, so bytes read past the end of one request become
            // the start of the next.
            std::string buf;
            for (bool open = true; open;) {
                size_t end;
                // Reads until the blank line that ends the head is in the buffer. If the client
                // closes first, end stays npos and the connection is given up without using a
                // reply.
                while ((end = buf.find("\r\n\r\n")) == std::string::npos && Read(c, &buf)) {
                }
                if (end == std::string::npos) break;
                size_t length = 0;
                const size_t cl = buf.find("Content-Length: ");
                // Only a match before the blank line counts, so a body containing the same text
                // can't change the length. The 16 skips "Content-Length: ", and stoul stops at the
                // line's CR. The match is exact in case and spacing.
                if (cl != std::string::npos && cl < end) length = std::stoul(buf.substr(cl + 16));
                while (buf.size() < end + 4 + length && Read(c, &buf)) {
                }
                Scripted s;
                {
                    std::lock_guard<std::mutex> l(m_);
                    // Recorded before the reply is sent, so a test that has its answer finds the
                    // request in Seen(). The 4 is the blank line's CRLFCRLF: a head with end at 50
                    // and a 3-byte body takes 57 bytes.
                    seen_.push_back(buf.substr(0, end + 4 + length));
                    if (!replies_.empty()) {
                        s = replies_.front();
                        replies_.pop_front();
                    } else {
                        // With nothing scripted the reply stays empty and the connection closes,
                        // so an unexpected request fails at the client instead of hanging.
                        s.closeAfter = true;
                    }
                }
                buf.erase(0, end + 4 + length);
                send(c, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
                open = !s.closeAfter;
            }
            std::lock_guard<std::mutex> l(m_);
            // Cleared under the same lock as the close, so the destructor can't shut down a
            // descriptor number that has since been given to something else.
            current_ = -1;
            close(c);
        }
    }
    static bool Read(int c, std::string* buf) {
        char tmp[4096];
        ssize_t n = recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf->append(tmp, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::deque<Scripted> replies_;
    std::vector<std::string> seen_;
    int connections_ = 0;
    int current_ = -1;
    bool stopping_ = false;
};

bool HasHeader(const TwFetchResult& r, const std::string& name) {
    for (const TwHeader& h : r.headers)
        if (TwNameEqual(h.name, name)) return true;
    return false;
}

// Each case makes two fetches. The first checks how the scripted answer is understood; the second
// shows, by the number of connections the back end accepted, whether the first connection was
// reused.
TEST(TidewendBackend, AnswersComeBackWhateverTheirFraming) {
    struct Case {
        const char* name;
        const char* method;
        std::string reply;
        bool ok;
        int status;
        std::string body;
        bool kept;  // the connection stays for the next request
    } cases[] = {
        {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", true, 200, "hello", true},
        {"chunked with extension and trailer", "GET",
         "HTTP/1.1 201 Made It\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n"
         "T: v\r\n\r\n",
         true, 201, "abc0123456789", true},
        {"to the close", "GET", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it", false},
        {"interim answer first", "GET",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200,
         "ok", true},
        {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, "", true},
        {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", true},
        {"connection close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", true, 200,
         "x", false},
        {"old protocol", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", true, 200, "x", false},
        {"old protocol kept alive", "GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
         true, 200, "x", true},
        {"body cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, 200, "short", false},
        {"two lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false, 0, "",
         false},
        {"bad chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200, "", false},
        {"not http", "GET", "SSH-2.0-x\r\n\r\n", false, 0, "", false},
    };
    // A new server and back end for each case keep connections of earlier cases out of the count.
    for (const Case& c : cases) {
        OnLoop loop;
        RawBackend back;
        TwFetchInit({back.origin});
        // A case that isn't kept also has the back end close after the reply. For "to the close"
        // that close marks the end of the body; for "body cut short" it comes after 5 of the 10
        // promised bytes, which makes the fetch fail.
        back.Script(c.reply, !c.kept);
        back.Script("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
        TwFetchRequest req;
        req.method = c.method;
        req.url = back.origin + "/x";
        TwFetchResult res;
        bool ok = false;
        ASSERT_TRUE(loop.Fetch(req, &res, &ok)) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name << ": " << res.error;
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
        // Partial means the fetch failed after a status had been accepted: "body cut short" has
        // status 200 and is partial, "two lengths" is refused with status 0 and is not.
        EXPECT_EQ(res.partial, !c.ok && c.status != 0) << c.name;
        for (const char* framing : {"Content-Length", "Transfer-Encoding", "Connection"})
            EXPECT_FALSE(HasHeader(res, framing)) << c.name << ": " << framing;
        // That header stands only in the 100 answer, so finding it would mean interim headers had
        // been mixed into the final ones.
        EXPECT_FALSE(HasHeader(res, "X-Interim")) << c.name;
        // The next request goes on the same connection only where the answer allowed it.
        req.method = "GET";
        ASSERT_TRUE(loop.Fetch(req, &res, &ok)) << c.name;
        EXPECT_TRUE(ok) << c.name << ": " << res.error;
        EXPECT_EQ(res.body, "next") << c.name;
        EXPECT_EQ(back.Connections(), c.kept ? 1 : 2) << c.name;
    }
}

TEST(TidewendBackend, RequestCarriesTheHeadersAndBodyAsGiven) {
    {
        OnLoop loop;
        RawBackend back;
        TwFetchInit({back.origin});
        back.Script("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        back.Script("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        TwFetchRequest req;
        req.method = "POST";
        req.url = back.origin + "/a%20b?q=1";
        req.body = "k=v";
        req.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"X-Bad", "a\r\nX-Injected: 1"}, {"Accept", "text/plain"}};
        TwFetchResult res;
        bool ok = false;
        ASSERT_TRUE(loop.Fetch(req, &res, &ok));
        ASSERT_TRUE(ok) << res.error;
        TwFetchRequest get;
        // A URL with a query but no path must still give a valid request line, so "?only=query" is
        // sent as "/?only=query".
        get.url = back.origin + "?only=query";
        // Without a body to send, the expected request has no Content-Length line, unlike the POST
        // with its 3 bytes.
        get.sendBody = false;
        ASSERT_TRUE(loop.Fetch(get, &res, &ok));
        ASSERT_TRUE(ok) << res.error;
        const std::vector<std::string> seen = back.Seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0],
                  "POST /a%20b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(back.port) +
                      "\r\nX-One: 1\r\nX-Empty:\r\nAccept: text/plain\r\nContent-Length: 3\r\n\r\nk=v");
        EXPECT_EQ(seen[1], "GET /?only=query HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(back.port) +
                               "\r\nAccept: */*\r\n\r\n");
        EXPECT_EQ(back.Connections(), 1) << "both requests share one connection";
    }
}

TEST(TidewendBackend, KeptConnectionTheBackEndClosedIsReplacedOnce) {
    {
        OnLoop loop;
        RawBackend back;
        TwFetchInit({back.origin});
        // Announced as kept, then closed by the back end while it sits idle.
        back.Script("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true);
        back.Script("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
        TwFetchRequest req;
        req.url = back.origin + "/x";
        TwFetchResult first, second;
        bool ok = false;
        ASSERT_TRUE(loop.Fetch(req, &first, &ok));
        ASSERT_TRUE(ok) << first.error;
        ASSERT_TRUE(loop.Fetch(req, &second, &ok));
        ASSERT_TRUE(ok) << second.error;
        // Two connections and two recorded requests together show that the second fetch
        // reconnected once and that its request reached the back end a single time.
        EXPECT_EQ(first.body + second.body, "ab");
        EXPECT_EQ(back.Connections(), 2);
        EXPECT_EQ(back.Seen().size(), 2u);
    }
}

TEST(TidewendBackend, UnreachableBackEndIsAnErrorBeforeAnyAnswer) {
    {
        int port = 0;
        {
            // Constructed and destroyed just to obtain a port number that was bound a moment ago
            // and has no listener any more.
            RawBackend gone;
            port = gone.port;
        }
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        TwFetchInit({origin});
        TwFetchRequest req;
        req.url = origin + "/x";
        TwFetchResult res;
        // Called straight from the test thread, not through OnLoop, so the failure is also covered
        // outside a handler.
        EXPECT_FALSE(TwFetch(req, &res));
        EXPECT_FALSE(res.partial);
        EXPECT_EQ(res.status, 0);
        EXPECT_FALSE(res.error.empty());
    }
}

// Dot segments are refused plain, percent-encoded in either case or mixed, but only as whole
// segments: "..b" and "%2e%2ex" pass, and so does "/../" after the "?". A space, a fragment or a
// proxy also rules a URL out.
TEST(TidewendBackend, OnlyPlainPathsOfPlainHttpGoThisWay) {
    // Nothing needs to listen here, since the test only asks for the decision and fetches nothing.
    const std::string o = "http://127.0.0.1:81";
    struct Case {
        std::string url;
        std::string proxy;
        bool handled;
    } cases[] = {
        {o + "/a/b?c=d", "", true},
        {o, "", true},
        {o + "/a/../b", "", false},
        {o + "/a/%2E%2e/b", "", false},
        {o + "/./b", "", false},
        {o + "/a/.%2E/b", "", false},
        {o + "/a/%2e.", "", false},
        {o + "/a/%2e", "", false},
        {o + "/a/..b/%2e%2ex", "", true},
        {o + "?q=/../x", "", true},
        {o + "/a?q=/../x", "", true},
        {o + "/a b", "", false},
        {o + "/a#f", "", false},
        {o + "/a", "http://127.0.0.1:3128", false},
    };
    for (const Case& c : cases) {
        TwFetchRequest req;
        req.url = c.url;
        req.proxy = c.proxy;
        EXPECT_EQ(TwBackendHandles(req, o), c.handled) << c.url;
    }
    TwFetchRequest tls;
    tls.url = "https://127.0.0.1:81/a";
    // An https URL is accepted as well when the origin it is compared with is the matching https
    // one.
    EXPECT_TRUE(TwBackendHandles(tls, "https://127.0.0.1:81"));
}

}  // namespace
