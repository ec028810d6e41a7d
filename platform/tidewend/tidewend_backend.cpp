#include "platform/tidewend/tidewend_backend.h"

#include "platform/tidewend/tidewend_conn.h"
#include "platform/tidewend/tidewend_head.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Connections kept per thread: as many as the requests a loop's thread may have
// waiting on back ends at once (each on its own connection), so that they are not
// closed and opened again from one round to the next; none reused after sitting idle
// longer than the libcurl path would reuse one.
const size_t kMaxKept = 32;
const auto kMaxIdle = std::chrono::seconds(118);
// Idle connections a loop keeps (TwKeptLink): as many as its requests may wait on at once
// under a heavy load, so that they are not closed and opened again from round to round.
const size_t kMaxKeptPerLoop = 64;
// How long a serving thread waits for a back end's answer while still holding its
// loop: a loopback back end mostly answers well within it, and letting go of the
// loop costs another thread's wake-up. A wait any longer lets go, so a slow back
// end holds up the other connections of the loop for no more than this. (With a
// loop for each processor, a loop holds many connections.) The wait is a poll with
// a high-resolution timeout, not the socket's receive timeout, which the kernel
// rounds up to a clock tick of up to 4 ms.
const long kHoldLoopMicros = 200;
// Bodies above this may not fit the socket's buffer at once: the loop is let go first.
const size_t kHoldLoopBody = 64 * 1024;
const long kConnectTimeoutSeconds = 15;
const size_t kMaxHead = 256 * 1024;

struct Conn {
    std::string origin;
    int fd = -1;
    long timeout = 0;  // the seconds SO_RCVTIMEO and SO_SNDTIMEO are set to
    Clock::time_point idleSince;
    // Kept with the loop the request is served on (then fd and timeout are the link's), or
    // null: the thread's own.
    TwKeptLink* link = nullptr;
};

// The calling thread's idle connections, oldest first; closed when the thread ends.
struct Pool {
    std::vector<Conn> idle;
    ~Pool() {
        for (Conn& c : idle) close(c.fd);
    }
    Conn Take(const std::string& origin) {
        const Clock::time_point now = Clock::now();
        Conn found;
        for (size_t i = idle.size(); i-- > 0;) {
            if (now - idle[i].idleSince > kMaxIdle) {
                close(idle[i].fd);
                idle.erase(idle.begin() + static_cast<long>(i));
                continue;
            }
            if (found.fd < 0 && idle[i].origin == origin) {
                found = idle[i];
                idle.erase(idle.begin() + static_cast<long>(i));
            }
        }
        return found;
    }
    void Give(Conn c) {
        if (idle.size() >= kMaxKept) {
            close(idle.front().fd);
            idle.erase(idle.begin());
        }
        c.idleSince = Clock::now();
        idle.push_back(std::move(c));
    }
};
thread_local Pool t_pool;

// A kept connection to origin: the loop's where the request is served on a stack of its own
// on its loop, the thread's own otherwise. One of the thread's own joins the loop's set.
Conn TakeKept(const std::string& origin) {
    Conn c;
    if (TwKeptLink* k = TwTakeLink(origin, kMaxIdle)) {
        c.origin = origin;
        c.fd = k->fd;
        c.timeout = k->timeout;
        c.link = k;
        return c;
    }
    c = t_pool.Take(origin);
    if (c.fd >= 0 && (c.link = TwKeepLink(c.fd, origin, c.timeout)) != nullptr)
        c.link->drained = false;  // what it may hold was never looked for
    return c;
}

// Back where it was kept, for the next request to origin; a link whose request went on
// without its loop becomes the thread's own.
void GiveKept(Conn c) {
    if (TwKeptLink* k = c.link) {
        c.link = nullptr;
        if (TwGiveLink(k, kMaxKeptPerLoop)) return;
        c.fd = TwLeaveLink(k);
    }
    t_pool.Give(std::move(c));
}

void DropConn(Conn* c) {
    if (c->link) TwDropLink(c->link);
    else if (c->fd >= 0) close(c->fd);
    c->link = nullptr;
    c->fd = -1;
}

struct Fail {
    CURLcode code = CURLE_OK;
    const char* text = nullptr;  // in place of libcurl's words for the code
};

bool SetTimeouts(int fd, long seconds) {
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A blocking, connected socket with TCP_NODELAY, or -1 and why.
int Connect(const std::string& host, const std::string& port, long timeout, CURLcode* why) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), port.c_str(), &hints, &list) != 0 || !list) {
        *why = CURLE_COULDNT_RESOLVE_HOST;
        return -1;
    }
    *why = CURLE_COULDNT_CONNECT;
    const long wait = timeout > 0 ? std::min(timeout, kConnectTimeoutSeconds) : kConnectTimeoutSeconds;
    int fd = -1;
    for (struct addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            // Parked where that can be; the poll then finds the socket ready at once, or
            // waits when the request went on without its loop before the answer.
            bool timedOut = false;
            if (TwParkUntilReady(fd, Clock::now() + std::chrono::seconds(wait), &timedOut, true) &&
                (timedOut || TwClientGone())) {
                rc = 0;
            } else {
                do rc = poll(&p, 1, static_cast<int>(wait * 1000));
                while (rc < 0 && errno == EINTR);
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 0) *why = timedOut || !TwClientGone() ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
            rc = rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
        const int one = 1;
        if (rc != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || !SetTimeouts(fd, timeout)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

// Whether host (of "http://host:port") is an address, which takes no name lookup.
bool NumericHost(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

bool SendAll(int fd, const std::string& head, const std::string& body) {
    size_t sent = 0;
    const size_t total = head.size() + body.size();
    while (sent < total) {
        struct iovec iov[2];
        int n = 0;
        if (sent < head.size()) iov[n++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
        const size_t inBody = sent > head.size() ? sent - head.size() : 0;
        if (inBody < body.size()) iov[n++] = {const_cast<char*>(body.data()) + inBody, body.size() - inBody};
        struct msghdr msg;
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

// Reads the answer off one connection. Bytes come in through buf_; what the
// message framing has not used yet stays there.
class Reader {
public:
    Reader(Conn* conn, Clock::time_point deadline) : conn_(conn), fd_(conn->fd), deadline_(deadline) {
        buf_.reserve(16384);
    }

    // A request on a stack of its own waits for the answer parked, its thread serving
    // the loop's other connections meanwhile; false when it cannot (the loop is held
    // then, as before) and when it waited: then the answer is there to read, or the
    // connection's time ran out (timedOut_).
    // As long as the socket's receive timeout would let a read wait.
    Clock::time_point Until() const {
        Clock::time_point until = deadline_;
        if (conn_->timeout > 0) until = std::min(until, Clock::now() + std::chrono::seconds(conn_->timeout));
        return until;
    }
    bool Park() {
        bool timedOut = false;
        if (!TwParkUntilReady(fd_, Until(), &timedOut)) return false;
        timedOut_ = timedOut;
        gone_ = TwClientGone();
        return true;
    }
    // On a link of the loop that serves the request: what the socket has is read at once,
    // else the request waits parked for more, the set left as it is. 1: read (*n as recv
    // says), 0: not so (the caller waits and reads as for any socket), -1: the wait ended
    // with nothing to read (fail_ says why).
    int ReadOnLink(char* to, size_t size, ssize_t* n) {
        TwKeptLink* k = conn_->link;
        if (!k || !k->loop || !TwHoldsLoop()) return 0;
        for (;;) {
            // The set reports only what arrives after the socket was read empty.
            if (!k->drained) {
                do *n = recv(fd_, to, size, MSG_DONTWAIT);
                while (*n < 0 && errno == EINTR);
                if (*n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
                k->drained = true;
            }
            bool timedOut = false;
            if (!TwParkOnLink(k, Until(), &timedOut)) return 0;
            if (timedOut) {
                fail_.code = CURLE_OPERATION_TIMEDOUT;
                return -1;
            }
            if (TwClientGoneWhileParked()) {
                fail_ = Fail{CURLE_ABORTED_BY_CALLBACK, "the client went away"};
                return -1;
            }
            k->drained = false;  // reported: more came, or that was a report of what was read already
        }
        // A read that took less than it could left the socket empty.
        k->drained = *n > 0 && static_cast<size_t>(*n) < size;
        return 1;
    }
    // More bytes into buf_; false at the end of the stream or on an error (fail_ says which).
    // A thread that holds its loop waits kHoldLoopMicros for them, then lets the loop go
    // and waits the connection's own time (the socket's receive timeout).
    bool More() {
        char tmp[65536];
        ssize_t n = 0;
        const int onLink = ReadOnLink(tmp, sizeof tmp, &n);
        if (onLink < 0) return false;
        if (onLink == 0) {
            if (TwHoldsLoop() && !Park()) {
                pollfd p{fd_, POLLIN, 0};
                const timespec hold{0, kHoldLoopMicros * 1000};
                int r;
                do r = ppoll(&p, 1, &hold, nullptr);
                while (r < 0 && errno == EINTR);
                if (r == 0) TwMayBlock();
            }
            if (timedOut_) {
                timedOut_ = false;
                fail_.code = CURLE_OPERATION_TIMEDOUT;
                return false;
            }
            if (gone_) {
                fail_ = Fail{CURLE_ABORTED_BY_CALLBACK, "the client went away"};
                return false;
            }
            do n = recv(fd_, tmp, sizeof tmp, 0);
            while (n < 0 && errno == EINTR);
        }
        if (n < 0) {
            fail_.code = errno == EAGAIN || errno == EWOULDBLOCK ? CURLE_OPERATION_TIMEDOUT : CURLE_RECV_ERROR;
            reset_ = errno == ECONNRESET || errno == EPIPE;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            fail_.code = received_ ? CURLE_PARTIAL_FILE : CURLE_GOT_NOTHING;
            return false;
        }
        received_ = true;
        buf_.append(tmp, static_cast<size_t>(n));
        if (deadline_ != Clock::time_point::max() && Clock::now() > deadline_) {
            fail_.code = CURLE_OPERATION_TIMEDOUT;
            return false;
        }
        return true;
    }
    // The next line (without CRLF) from pos_, reading as needed, seen in place: valid
    // until the next read of the answer. The byte behind it is the CR or LF that ended it.
    bool LineView(std::string_view* line, size_t limit) {
        for (;;) {
            size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                size_t end = nl > pos_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
                *line = std::string_view(buf_).substr(pos_, end - pos_);
                pos_ = nl + 1;
                return true;
            }
            if (buf_.size() - pos_ > limit) return Weird();
            if (!More()) return false;
        }
    }
    bool Line(std::string* line, size_t limit) {
        std::string_view v;
        if (!LineView(&v, limit)) return false;
        line->assign(v.data(), v.size());
        return true;
    }
    // n bytes from pos_ appended to out, reading as needed.
    bool Take(size_t n, std::string* out, size_t max) {
        while (n > 0) {
            if (pos_ == buf_.size()) {
                buf_.clear();
                pos_ = 0;
                if (!More()) return false;
            }
            const size_t have = std::min(n, buf_.size() - pos_);
            if (out->size() + have > max) return TooBig();
            out->append(buf_, pos_, have);
            pos_ += have;
            n -= have;
        }
        return true;
    }
    // Everything up to the end of the stream.
    bool Rest(std::string* out, size_t max) {
        for (;;) {
            if (pos_ < buf_.size()) {
                if (out->size() + buf_.size() - pos_ > max) return TooBig();
                out->append(buf_, pos_, std::string::npos);
            }
            buf_.clear();
            pos_ = 0;
            if (!More()) return eof_;
        }
    }
    bool Weird() {
        fail_.code = CURLE_WEIRD_SERVER_REPLY;
        return false;
    }
    bool TooBig() {
        fail_.code = CURLE_WRITE_ERROR;
        fail_.text = "response too large";
        return false;
    }
    bool Drained() const { return pos_ == buf_.size(); }
    bool Received() const { return received_; }
    bool Reset() const { return reset_; }
    const Fail& fail() const { return fail_; }

private:
    Conn* conn_;
    int fd_;
    Clock::time_point deadline_;
    std::string buf_;
    size_t pos_ = 0;
    bool received_ = false;
    bool eof_ = false;
    bool reset_ = false;
    bool timedOut_ = false;  // a parked wait ran out of time
    bool gone_ = false;      // the client went away while it waited parked
    Fail fail_;
};

struct Framing {
    bool chunked = false;
    bool hasLength = false;
    unsigned long long length = 0;
    bool keepAlive = false;
};

// One answer: interim 1xx answers skipped, the head parsed into res, the body read.
// *reuse tells whether the connection may carry another request.
// A header name against a known one, ASCII case ignored, without building a string for the
// known name: every header of every answer is matched against several.
template <size_t N>
bool NameIs(const std::string& name, const char (&known)[N]) {
    if (name.size() != N - 1) return false;
    for (size_t i = 0; i + 1 < N; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        unsigned char k = static_cast<unsigned char>(known[i]);
        if (k >= 'A' && k <= 'Z') k = static_cast<unsigned char>(k - 'A' + 'a');
        if (c != k) return false;
    }
    return true;
}

bool ReadAnswer(Reader* in, bool head, size_t maxBody, TwFetchResult* res, bool* reuse) {
    *reuse = false;
    std::string line;
    // The head's lines are looked at where they were read; only names and values are copied.
    std::string_view at;
    Framing f;
    for (;;) {
        if (!in->LineView(&at, kMaxHead)) return false;
        if (at.compare(0, 7, "HTTP/1.") != 0 || at.size() < 12 || at[8] != ' ') return in->Weird();
        const bool http11 = at[7] == '1';
        res->headers.clear();
        // The digits end at the latest at the line's CR or LF.
        res->status = std::atoi(at.data() + 9);
        const size_t sp2 = at.find(' ', 9);
        if (sp2 == std::string_view::npos) res->reason.clear();
        else res->reason.assign(at.data() + sp2 + 1, at.size() - sp2 - 1);
        if (res->status < 100 || res->status > 999) return in->Weird();
        std::string connection;
        f = Framing();
        size_t headBytes = 0;
        res->headers.reserve(16);
        for (;;) {
            if (!in->LineView(&at, kMaxHead)) return false;
            if (at.empty()) break;
            headBytes += at.size();
            if (headBytes > kMaxHead) return in->Weird();
            const size_t colon = at.find(':');
            if (colon == std::string_view::npos || colon == 0) continue;
            std::string name(at.data(), colon);
            const size_t b = at.find_first_not_of(" \t", colon + 1);
            std::string value = b == std::string_view::npos ? std::string() : std::string(at.substr(b));
            // The framing headers are hop-by-hop ones, never passed on.
            bool dropped = true;
            if (NameIs(name, "Content-Length")) {
                char* end = nullptr;
                errno = 0;
                const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
                while (end && (*end == ' ' || *end == '\t')) ++end;
                if (value.empty() || value[0] < '0' || value[0] > '9' || errno || !end || *end ||
                    (f.hasLength && f.length != n))
                    return in->Weird();
                f.hasLength = true;
                f.length = n;
            } else if (NameIs(name, "Transfer-Encoding")) {
                // Only a final "chunked" frames the body; any other coding runs to the close.
                std::string v = value;
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
                const size_t comma = v.rfind(',');
                std::string last = comma == std::string::npos ? v : v.substr(comma + 1);
                last.erase(0, last.find_first_not_of(" \t"));
                f.chunked = strcasecmp(last.c_str(), "chunked") == 0;
                f.hasLength = false;
                if (!f.chunked) f.length = ~0ull;  // marks "to the close"
            } else if (NameIs(name, "Connection")) {
                connection += connection.empty() ? value : "," + value;
            } else {
                dropped = TwFetchDroppedHeader(name);
            }
            if (!dropped) res->headers.push_back(TwHeader{std::move(name), std::move(value)});
        }
        f.keepAlive = http11 ? !TwHasToken(connection, "close") : TwHasToken(connection, "keep-alive");
        if (res->status >= 200 || res->status == 101) break;
        // An interim answer; the real one follows.
    }
    const bool toClose = !f.chunked && f.length == ~0ull;
    if (head || res->status == 101 || res->status == 204 || res->status == 304) {
        *reuse = f.keepAlive && res->status != 101 && in->Drained();
        return true;
    }
    if (f.chunked) {
        for (;;) {
            if (!in->Line(&line, 4096)) return false;
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(line.c_str(), &end, 16);
            if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || errno ||
                (*end && *end != ';' && *end != ' ' && *end != '\t'))
                return in->Weird();
            if (n == 0) break;
            if (n > maxBody || res->body.size() + n > maxBody) {
                in->Take(std::min<unsigned long long>(n, maxBody - res->body.size()), &res->body, maxBody);
                return in->TooBig();
            }
            if (!in->Take(static_cast<size_t>(n), &res->body, maxBody)) return false;
            if (!in->Line(&line, 16)) return false;
            if (!line.empty()) return in->Weird();
        }
        // Trailers are read and dropped.
        do {
            if (!in->Line(&line, kMaxHead)) return false;
        } while (!line.empty());
    } else if (f.hasLength && !toClose) {
        if (f.length > maxBody) {
            in->Take(maxBody, &res->body, maxBody);
            return in->TooBig();
        }
        res->body.reserve(static_cast<size_t>(f.length));
        if (!in->Take(static_cast<size_t>(f.length), &res->body, maxBody)) return false;
    } else {
        return in->Rest(&res->body, maxBody);
    }
    *reuse = f.keepAlive && in->Drained();
    return true;
}

bool FailWith(const Fail& f, TwFetchResult* res) {
    res->partial = res->status != 0;
    res->timedOut = f.code == CURLE_OPERATION_TIMEDOUT;
    res->error = f.text ? f.text : curl_easy_strerror(f.code);
    return false;
}

// The authority, and the path with query of an http URL (a "/" goes in front of a bare
// query, and stands for an empty path), seen in place.
void SplitUrl(const std::string& url, std::string_view* authority, std::string_view* target, bool* slashFirst) {
    const std::string_view u(url);
    const size_t start = u.find("://") + 3;
    const size_t end = TwFindFirstOf(u, "/?", start);
    *authority = u.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    *target = end == std::string_view::npos ? std::string_view() : u.substr(end);
    *slashFirst = target->empty() || (*target)[0] == '?';
}

}  // namespace

bool TwBackendHandles(const TwFetchRequest& req, const std::string& origin) {
    if (!req.proxy.empty() || origin.compare(0, 7, "http://") != 0) return false;
    // The path with query as SplitUrl finds it, looked at in place: a "/" SplitUrl would add in
    // front of a bare query or for an empty path changes neither test below.
    const std::string& url = req.url;
    const size_t start = url.find("://") + 3;
    const size_t end = TwFindFirstOf(url, "/?", start);
    const std::string_view target =
        end == std::string::npos ? std::string_view() : std::string_view(url).substr(end);
    for (unsigned char c : target)
        if (c <= 32 || c >= 127 || c == '#') return false;
    // Dot segments are left to the general path, which resolves them as before.
    const std::string_view path = target.substr(0, target.find('?'));
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        const size_t next = path.find('/', i + 1);
        const std::string_view seg = path.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
        const size_t n = seg.size();
        if (seg == "." || seg == ".." || (n == 3 && strncasecmp(seg.data(), "%2e", 3) == 0) ||
            (n == 6 && strncasecmp(seg.data(), "%2e%2e", 6) == 0) ||
            (n == 4 && (strncasecmp(seg.data(), ".%2e", 4) == 0 || strncasecmp(seg.data(), "%2e.", 4) == 0)))
            return false;
    }
    return true;
}

bool TwBackendFetch(const TwFetchRequest& req, const std::string& origin, TwFetchResult* res, bool keep) {
    std::string_view authority, target;
    bool slashFirst = false;
    SplitUrl(req.url, &authority, &target, &slashFirst);

    const bool isHead = req.method == "HEAD";
    const bool withBody = !isHead && (req.sendBody || !req.body.empty());
    std::string head;
    head.reserve(256 + req.url.size() + req.headers.size() * 64);
    head += req.method;
    head += ' ';
    if (slashFirst) head += '/';
    head += target;
    head += " HTTP/1.1\r\n";
    bool hasHost = false, hasAccept = false;
    for (const TwHeader& h : req.headers) {
        if (NameIs(h.name, "Host")) hasHost = true;
        if (NameIs(h.name, "Accept")) hasAccept = true;
    }
    if (!hasHost) {
        // The authority as written, the port left out where it is the default.
        size_t shown = authority.size();
        const size_t c = authority.rfind(':');
        const size_t bracket = authority.find(']');
        if (c != std::string_view::npos && (bracket == std::string_view::npos || c > bracket) &&
            authority.substr(c + 1) == "80")
            shown = c;
        head += "Host: ";
        head += authority.substr(0, shown);
        head += "\r\n";
    }
    if (!hasAccept) head += "Accept: */*\r\n";
    for (const TwHeader& h : req.headers) {
        if (TwHoldsAnyOf(h.value, "\r\n") || h.name.empty() || TwHoldsAnyOf(h.name, "\r\n:")) continue;
        head += h.name;
        head += h.value.empty() ? ":" : ": ";
        head += h.value;
        head += "\r\n";
    }
    if (withBody) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "\r\n";
    static const std::string kNone;
    const std::string& body = withBody ? req.body : kNone;

    // No limit at all for a timeout of 0, as with libcurl.
    const Clock::time_point deadline = req.timeoutSeconds > 0 ? Clock::now() + std::chrono::seconds(req.timeoutSeconds)
                                                               : Clock::time_point::max();
    Conn conn = keep ? TakeKept(origin) : Conn();
    for (int attempt = 0;; ++attempt) {
        const bool reused = conn.fd >= 0;
        if (!reused) {
            // origin is "http://host:port".
            const size_t colon = origin.rfind(':');
            const std::string host = origin.substr(7, colon - 7);
            const std::string port = origin.substr(colon + 1);
            // A new connection may wait on the network: a name to look up first lets go of
            // the loop, an address is connected to parked where that can be.
            if (!TwCanPark() || !NumericHost(host)) TwMayBlock();
            CURLcode why = CURLE_OK;
            conn.fd = Connect(host, port, req.timeoutSeconds, &why);
            if (conn.fd < 0) return FailWith(Fail{why, nullptr}, res);
            conn.origin = origin;
            conn.timeout = req.timeoutSeconds;
            if (keep) conn.link = TwKeepLink(conn.fd, origin, conn.timeout);
        } else if (conn.timeout != req.timeoutSeconds) {
            SetTimeouts(conn.fd, req.timeoutSeconds);
            conn.timeout = req.timeoutSeconds;
            if (conn.link) conn.link->timeout = conn.timeout;
        }
        if (body.size() > kHoldLoopBody) TwMayBlock();
        const bool sent = SendAll(conn.fd, head, body);
        Reader in(&conn, deadline);
        bool reuse = false;
        const bool ok = sent && ReadAnswer(&in, isHead, req.maxBody, res, &reuse);
        if (ok && reuse && keep) {
            GiveKept(std::move(conn));
        } else {
            DropConn(&conn);
        }
        if (ok) return true;
        // A kept connection the back end closed while it sat idle: once more on a new one.
        if (reused && attempt == 0 && !in.Received() && (!sent || in.Reset() || in.fail().code == CURLE_GOT_NOTHING)) {
            res->status = 0;
            res->headers.clear();
            res->body.clear();
            continue;
        }
        return FailWith(sent ? in.fail() : Fail{CURLE_SEND_ERROR, nullptr}, res);
    }
}

size_t TwBackendKept() { return t_pool.idle.size(); }
