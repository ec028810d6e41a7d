#include "platform/tidewend/tidewend_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/hostplug/hostplug.h"
#include "platform/tidewend/tidewend_fiber.h"
#include "platform/tidewend/tidewend_head.h"
#include "platform/tidewend/tidewend_request.h"

using Clock = std::chrono::steady_clock;

// A connection belongs to the loop that accepted it. Whoever serves it holds it:
// the loop's thread; a request's stack parked on the loop (job), to which the loop
// passes the connection's events; or a thread that let go of the loop while serving
// it (offLoop), and the loop ignores it until it comes back through the loop's queue.
struct TwPlainServer::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    std::string buf;  // read from the connection, not yet taken by the HTTP library
    size_t off = 0;
    Clock::time_point deadline;
    bool idle = false;  // between two requests, nothing of the next one yet
    size_t served = 0;
    bool offLoop = false;    // served by a thread that let go of the loop
    Job* job = nullptr;      // the request stack serving it, parked while the loop sees it
    bool again = false;  // waits in the loop's list of connections to serve again
    int outcome = 0;     // what its holder decided, when it comes back
    size_t slot = 0;     // where it is in the loop's list
    bool readSocket = false;  // the library read from it since the last check
    std::string peerIp, localIp;  // looked up once for the connection's life
    int peerPort = -1, localPort = -1;
    TwLibraryHead carried;  // what the client sent, for the request being served
    bool answered = false;  // the handler made the answer (TwRequestAnswered)
    bool keptOld = false;   // an HTTP/1.0 request that asked for the connection to be kept
    bool awaitsContinue = false;        // see TwBodyAwaitsContinue
    httplib::Stream* stream = nullptr;  // the request being read, while it is
    // An answer not sent yet: held to the end of the loop's batch (held), or left over
    // when the client did not take all of it then.
    std::string unsent;
    bool held = false;
};

// A loop is worked by one thread at a time: the one the hub reported it to, until
// that thread arms it in the hub again.
struct TwPlainServer::Loop {
    static const int kEvents = 64;
    int ep = -1;
    int wake = -1;   // written when a connection comes back, or work is left over
    int timer = -1;  // fires at the earliest deadline
    // Set while a thread works the loop. The hub reports a loop only after LetGo cleared
    // it and armed the loop again, so the next thread never finds it set; the release and
    // acquire order what one thread did with the loop before the next takes it up, an
    // order the hub's report gives too but ThreadSanitizer cannot see.
    std::atomic<bool> inHand{false};
    std::atomic<uint64_t> served{0};  // connections served, for the watch on idleness
    std::atomic<bool> waiting{false};  // its thread waits in its set, not in the hub
    std::vector<Conn*> conns;
    std::vector<Conn*> again;
    Clock::time_point nextCheck, timerAt;
    epoll_event evs[kEvents];
    int n = 0, next = 0;  // the batch being worked through, handed on with the loop
    bool expireDue = false;
    std::mutex returnedMutex;
    std::vector<Conn*> returned;
    char listenTag = 0, wakeTag = 0, timerTag = 0, stopTag = 0;
    // Requests waiting on a back end on stacks of their own. The thread that parked them
    // keeps the loop until each is resumed, on that thread: what a request holds while it
    // waits may belong to the thread (a descriptor's cached address, a library's state).
    std::vector<Job*> parked;
};

namespace {

thread_local bool t_closeAfter = false;
// The trace lines of the requests this thread served in its loop's batch, and the
// connections whose answers wait for them: the lines reach the file in one write, then
// the answers go out (TwHeldTrace).
thread_local std::string t_heldTrace;
thread_local std::vector<TwPlainServer::Conn*> t_held;
// The loop this thread works (none while it serves a request it let go of the loop for).
thread_local TwPlainServer::Loop* t_leading = nullptr;
thread_local TwPlainServer* t_server = nullptr;
thread_local TwPlainServer::Conn* t_conn = nullptr;

// Whether an answer held to the end of the batch would share its trace write with
// another: one is held already, or the batch has more to serve. Else it goes out now.
bool HoldSavesAWrite() {
    const TwPlainServer::Loop* l = t_leading;
    return !t_held.empty() || (l && l->next < l->n);
}

// Writes the lines held for answers not sent yet: before any answer goes out.
void CommitTrace() {
    if (t_heldTrace.empty()) return;
    t_server->onTrace(t_heldTrace);
    t_heldTrace.clear();
    if (t_heldTrace.capacity() > (1u << 18)) std::string().swap(t_heldTrace);
}

// The answer's head as the connection writes it (TwAddAnswerHeader): the headers
// added outside the library's table, and, between the library's last look at its
// table and its write of the head, the rendered headers and the table set aside.
struct AnswerHead {
    bool serving = false;  // a TwPlainServer serves a request on this thread
    std::vector<std::pair<std::string, std::string>> added;
    bool rendered = false;        // `text` waits for the library's write of the head
    std::string text;             // "Name: value\r\n" for each header, in order
    httplib::Headers set;         // the library's table, empty while it writes the head
    httplib::Response* res = nullptr;
};
thread_local AnswerHead t_head;

// Where the request this thread serves gathers its trace lines.
thread_local std::string* t_traceSlot = nullptr;
// The request on a stack of its own this thread runs now.
thread_local TwPlainServer::Job* t_job = nullptr;
// Requests parked on a loop this thread let go of: it resumes them itself, holding no loop.
thread_local std::vector<TwPlainServer::Job*> t_orphans;

// What a request keeps on its thread while it is served: swapped in when its stack is
// resumed, out when it parks or ends.
struct RequestState {
    TwPlainServer::Conn* conn = nullptr;
    bool closeAfter = false;
    AnswerHead head;
    std::string* traceSlot = nullptr;
    uint32_t identity = 0;  // the thread id its plug-in steps see
    TwPlainServer::Job* job = nullptr;
    TwLibraryHead carried;  // what its client sent (TwCarriedHead)
};

void SwapRequestState(RequestState& s) {
    std::swap(s.conn, t_conn);
    std::swap(s.closeAfter, t_closeAfter);
    // Member by member: each container swaps its pointers, where swapping the whole
    // would move each of them three times.
    AnswerHead& h = t_head;
    std::swap(s.head.serving, h.serving);
    s.head.added.swap(h.added);
    std::swap(s.head.rendered, h.rendered);
    s.head.text.swap(h.text);
    s.head.set.swap(h.set);
    std::swap(s.head.res, h.res);
    std::swap(s.traceSlot, t_traceSlot);
    std::swap(s.job, t_job);
    std::swap(s.carried, TwCarriedHead());
    const uint32_t id = hostplug_thread_identity();
    hostplug_set_thread_identity(s.identity);
    s.identity = id;
}

}  // namespace

struct TwPlainServer::Job {
    TwFiber* fiber = nullptr;
    TwPlainServer* server = nullptr;
    Loop* loop = nullptr;  // whose connection it serves
    Conn* conn = nullptr;
    int outcome = 0;
    bool waited = false;  // parked at least once for this request
    RequestState state;   // the request's, while it does not run; the resumer's while it does
    // While parked: the descriptor in the loop's set (-1: its own connection's events, of
    // kinds `wants`, end the wait), the time limit and the place in the loop's list; then
    // whether the time ran out, and whether its client went away meanwhile.
    int fd = -1;
    uint32_t wants = 0;
    Clock::time_point until;
    size_t slot = 0;
    bool timedOut = false;
    bool gone = false;
    // The request's own buffers (see Serve and TwTraceBatchBuffer).
    std::string out;
    std::vector<TwHeader> lifted;
    std::string batch;
};

namespace {

// A parked request's mark in its loop's set: its address with the low bit set, which no
// connection's (nor the loop's own marks, compared first) has.
void* ParkMark(TwPlainServer::Job* j) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(j) | 1u); }
TwPlainServer::Job* Parked(void* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v & 1u ? reinterpret_cast<TwPlainServer::Job*>(v & ~static_cast<uintptr_t>(1)) : nullptr;
}

// The library's order of header names is byte by byte through tolower(), which in the
// C locale the process keeps lowers A-Z alone: TwNameLess.

void AppendHeaderLine(std::string* out, const std::string& name, const std::string& value) {
    // As the library's formatted "%s: %s": each ends at its first NUL.
    const size_t nl = std::strlen(name.c_str());
    const size_t vl = std::strlen(value.c_str());
    const size_t at = out->size();
    out->resize(at + nl + vl + 4);
    char* p = &(*out)[at];
    std::memcpy(p, name.data(), nl);
    p += nl;
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), vl);
    p += vl;
    *p++ = '\r';
    *p = '\n';
}

// Run by the library once it has set every header of the answer, before it writes the
// head: the headers of both kinds are rendered here, in the table's order, and the
// table is set aside so that the library writes the status line alone; the connection's
// stream puts the rendered headers behind it and gives the table back.
void RenderAnswerHead(httplib::Response& res) {
    AnswerHead& h = t_head;
    if (!h.serving) return;
    auto& added = h.added;
    // Stable insertion sort: a few headers, and no buffer to allocate.
    for (size_t i = 1; i < added.size(); ++i) {
        for (size_t j = i; j > 0 && TwNameLess(added[j].first, added[j - 1].first); --j)
            std::swap(added[j], added[j - 1]);
    }
    h.text.clear();
    // An answer after which the handler closes the connection says so, whatever the
    // library, which decided before the handler ran, would announce.
    if (t_closeAfter) {
        res.headers.erase("Keep-Alive");
        if (res.headers.find("Connection") == res.headers.end()) res.headers.emplace("Connection", "close");
    }
    auto it = res.headers.begin();
    for (const auto& a : added) {
        // An equal name of the table was added later (by the library), so goes after.
        for (; it != res.headers.end() && TwNameLess(it->first, a.first); ++it)
            AppendHeaderLine(&h.text, it->first, it->second);
        AppendHeaderLine(&h.text, a.first, a.second);
    }
    for (; it != res.headers.end(); ++it) AppendHeaderLine(&h.text, it->first, it->second);
    // An HTTP/1.0 client keeps the connection only when the answer says it is kept; the
    // library says so only of closing it.
    if (t_conn && t_conn->keptOld && !t_closeAfter && res.headers.find("Connection") == res.headers.end())
        AppendHeaderLine(&h.text, "Connection", "keep-alive");
    added.clear();
    h.set.clear();
    h.set.swap(res.headers);
    h.res = &res;
    h.rendered = true;
}

// Ends what RenderAnswerHead began, whether or not the head was written.
void RestoreAnswerTable() {
    AnswerHead& h = t_head;
    if (h.rendered && h.res) h.res->headers.swap(h.set);
    h.rendered = false;
    h.res = nullptr;
    h.set.clear();
}

const size_t kOutBuffer = 64 * 1024;
// A request's own stack: the plug-in's steps keep message-sized buffers on it. Pages
// never touched take no memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kJobStack = 4u << 20;
#else
const size_t kJobStack = 1u << 20;
#endif
// Pipelined requests served back to back before the connection lets the others go first.
const int kPipelineRun = 16;
// Answers held for one write of their trace lines (see TwHeldTrace) before they go out
// without waiting for the end of the batch: a bound on what holding adds to an answer.
const size_t kHoldMost = 16;
const ssize_t kWouldBlock = -2;

void CloseSocket(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_WR);
    char sink[4096];
    // What the client still had in flight would otherwise turn the close into a reset
    // that can destroy the answer before the client read it.
    for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

void Address(const sockaddr_storage& ss, std::string* ip, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        *port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        *port = ntohs(a->sin6_port);
    }
    *ip = text;
}

int WaitFor(int fd, short events, int ms) {
    TwMayBlock();
    pollfd p = {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Parks the request this thread runs on its stack until its loop reports fd (-1: the
// request's own connection) ready for `events`, or `until` passes. The caller checked
// TwCanPark(). Back with the descriptor out of the set.
void Park(int fd, uint32_t events, Clock::time_point until) {
    TwPlainServer::Job* j = t_job;
    TwPlainServer::Loop* l = t_leading;
#ifndef NDEBUG
    // Nothing of the thread may be half used when another request takes it: an answer's
    // head between its rendering and its write is the request's alone.
    assert(!t_head.rendered && !t_head.res);
#endif
    j->fd = fd;
    j->wants = events;
    j->until = until;
    j->timedOut = false;
    j->gone = false;
    j->waited = true;
    j->slot = l->parked.size();
    l->parked.push_back(j);
    TwFiberPark();
}

// As WaitFor, for the connection the request is served on: a request on a stack of its
// own parks until the client sends or takes more, so that no thread waits for a slow
// client; one that went away counts as ready (the next read or write finds out).
int WaitConn(TwPlainServer::Conn* c, short events, int ms) {
    if (!TwCanPark() || t_job->conn != c) return WaitFor(c->fd, events, ms);
    Park(-1, static_cast<uint32_t>(events), Clock::now() + std::chrono::milliseconds(ms));
    return t_job->timedOut ? 0 : 1;
}

// One read without waiting: bytes, 0 at the end, kWouldBlock, or -1.
ssize_t ReadSome(TwPlainServer::Conn* c, char* to, size_t size, short* wait) {
    *wait = POLLIN;
    if (!c->ssl) {
        for (;;) {
            const ssize_t n = recv(c->fd, to, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
        }
    }
    ERR_clear_error();
    const int n = SSL_read(c->ssl, to, static_cast<int>(std::min(size, static_cast<size_t>(1 << 30))));
    if (n > 0) return n;
    switch (SSL_get_error(c->ssl, n)) {
        case SSL_ERROR_WANT_READ: return kWouldBlock;
        case SSL_ERROR_WANT_WRITE: *wait = POLLOUT; return kWouldBlock;
        case SSL_ERROR_ZERO_RETURN: return 0;
        default: return -1;
    }
}

// One write without waiting: bytes written, kWouldBlock, or -1.
ssize_t WriteSome(TwPlainServer::Conn* c, const char* from, size_t size, short* wait) {
    *wait = POLLOUT;
    if (!c->ssl) {
        for (;;) {
            const ssize_t n = send(c->fd, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
        }
    }
    ERR_clear_error();
    const int n = SSL_write(c->ssl, from, static_cast<int>(std::min(size, static_cast<size_t>(1 << 30))));
    if (n > 0) return n;
    switch (SSL_get_error(c->ssl, n)) {
        case SSL_ERROR_WANT_WRITE: return kWouldBlock;
        case SSL_ERROR_WANT_READ: *wait = POLLIN; return kWouldBlock;
        default: return -1;
    }
}

// The HTTP library reads the head from what the loop collected, then the rest
// straight from the connection, waiting (after TwMayBlock) when nothing is there.
// What it writes is gathered and sent in as few calls as the size allows, and
// always before the next read, so an interim answer such as "100 Continue"
// reaches the client before its body is awaited.
class ConnStream : public httplib::Stream {
public:
    ConnStream(TwPlainServer::Conn* c, int ioMs, std::string* out) : c_(c), ioMs_(ioMs), out_(*out) { out_.clear(); }
    bool is_readable() const override {
        if (c_->off < c_->buf.size()) return true;
        if (c_->ssl && SSL_pending(c_->ssl) > 0) return true;
        if (!const_cast<ConnStream*>(this)->Flush()) return false;
        pollfd p = {c_->fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) return true;
        return WaitConn(c_, POLLIN, ioMs_) > 0;
    }
    bool is_writable() const override {
        return !broken && (out_.size() < kOutBuffer || WaitConn(c_, POLLOUT, ioMs_) > 0);
    }
    ssize_t read(char* ptr, size_t size) override {
        // The library reads the head one byte at a time: a byte already here is taken
        // without the frame the socket read below needs.
        if (size == 1 && c_->off < c_->buf.size()) {
            *ptr = c_->buf[c_->off++];
            return 1;
        }
        return ReadMore(ptr, size);
    }
    __attribute__((noinline)) ssize_t ReadMore(char* ptr, size_t size) {
        if (c_->off >= c_->buf.size()) {
            c_->buf.clear();
            c_->off = 0;
            if (!Flush()) return -1;
            c_->readSocket = true;
            char tmp[16384];
            ssize_t n;
            for (;;) {
                short wait = POLLIN;
                n = ReadSome(c_, tmp, sizeof tmp, &wait);
                if (n == kWouldBlock && WaitConn(c_, wait, ioMs_) > 0) continue;
                break;
            }
            if (n <= 0) {
                broken = true;
                return n == kWouldBlock ? -1 : n;
            }
            c_->buf.assign(tmp, static_cast<size_t>(n));
        }
        size_t n = std::min(size, c_->buf.size() - c_->off);
        std::memcpy(ptr, c_->buf.data() + c_->off, n);
        c_->off += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (t_head.rendered) {
            // The head the library wrote from an empty table: its status line and the
            // empty line that ends the head, with the rendered headers between them.
            AnswerHead& h = t_head;
            if (!broken && size >= 4 && std::memcmp(ptr + size - 4, "\r\n\r\n", 4) == 0) {
                out_.append(ptr, size - 2).append(h.text).append("\r\n", 2);
                RestoreAnswerTable();
                if (out_.size() >= kOutBuffer && !Flush()) return -1;
                return static_cast<ssize_t>(size);
            }
            RestoreAnswerTable();
        }
        if (broken) return -1;
        out_.append(ptr, size);
        if (out_.size() >= kOutBuffer && !Flush()) return -1;
        return static_cast<ssize_t>(size);
    }
    // Sends what was gathered; false when the connection broke.
    bool Flush() {
        if (!out_.empty()) CommitTrace();
        size_t done = 0;
        while (!broken && done < out_.size()) {
            short wait = POLLOUT;
            const ssize_t n = WriteSome(c_, out_.data() + done, out_.size() - done, &wait);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == kWouldBlock && WaitConn(c_, wait, ioMs_) > 0) continue;
            broken = true;
        }
        out_.clear();
        return !broken;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (c_->peerPort < 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            c_->peerPort = 0;
            if (getpeername(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
                Address(ss, &c_->peerIp, &c_->peerPort);
        }
        ip = c_->peerIp;
        port = c_->peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (c_->localPort < 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            c_->localPort = 0;
            if (getsockname(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
                Address(ss, &c_->localIp, &c_->localPort);
        }
        ip = c_->localIp;
        port = c_->localPort;
    }
    socket_t socket() const override { return c_->fd; }
    bool broken = false;

private:
    TwPlainServer::Conn* c_;
    int ioMs_;
    std::string& out_;
};

std::string Answer(int code, const std::string& reason) {
    std::string page = "<html><head><title>" + std::to_string(code) + " " + reason +
                       "</title></head><body><h1>" + std::to_string(code) + " " + reason + "</h1></body></html>\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

}  // namespace

void TwCloseAfterResponse() { t_closeAfter = true; }

void TwRequestAnswered() {
    if (t_conn) t_conn->answered = true;
}

bool TwRequestWasAnswered() { return t_conn && t_conn->answered; }

bool TwBodyAwaitsContinue() { return t_conn && t_conn->awaitsContinue; }

void TwSendContinue() {
    TwPlainServer::Conn* c = t_conn;
    if (!c || !c->awaitsContinue || !c->stream) return;
    c->awaitsContinue = false;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    c->stream->write(kContinue, sizeof kContinue - 1);
}

void TwMayBlock() {
    TwPlainServer::Loop* l = t_leading;
    if (!l) return;
    // Requests this thread parked on the loop stay this thread's: it resumes them once
    // it is done here, without the loop.
    if (!l->parked.empty()) t_server->Orphan(l);
    t_server->Release(l);
    t_leading = nullptr;
    if (t_conn) t_conn->offLoop = true;
    t_server->LetGo(l);
    // With no thread in the hub to take the loop up, one waiting in a loop's set of its
    // own goes back to it. (One that left the hub since comes back after its batch.)
    if (t_server->spares_.load() == 0) t_server->Poke();
}

bool TwHoldsLoop() { return t_leading != nullptr; }

std::string*& TwTraceBatchSlot() { return t_traceSlot; }

std::string* TwHeldTrace() { return t_leading && t_server->onTrace ? &t_heldTrace : nullptr; }

std::string& TwTraceBatchBuffer() {
    thread_local std::string batch;
    return t_job ? t_job->batch : batch;
}

bool TwCanPark() {
    const TwPlainServer::Job* j = t_job;
    return j && t_leading && j->loop == t_leading && TwFiberCurrent() == j->fiber;
}

bool TwParkUntilReady(int fd, Clock::time_point until, bool* timedOut, bool forWrite) {
    if (!TwCanPark()) return false;
    TwPlainServer::Job* j = t_job;
    epoll_event ev{};
    ev.events = (forWrite ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.ptr = ParkMark(j);
    if (epoll_ctl(t_leading->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // Meanwhile the connection's own events end the wait only when its client goes away.
    Park(fd, ev.events, until);
    *timedOut = j->timedOut;
    return true;
}

bool TwClientGone() {
    if (const TwPlainServer::Job* j = t_job) {
        if (j->gone) return true;
    }
    const TwPlainServer::Conn* c = t_conn;
    if (!c) return false;
    // A client that only ended its sending side still reads its answer.
    pollfd p = {c->fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

int TwBindListener(httplib::Server* s, const std::string& host, int port) {
    // The library listens with a queue of five; the socket it made is caught here and
    // listened on again, which on Linux only widens the queue.
    auto fd = std::make_shared<int>(-1);
    s->set_socket_options([fd](socket_t sock) {
        httplib::default_socket_options(sock);
        *fd = sock;
    });
    int bound = 0;
    if (port == 0) {
        bound = s->bind_to_any_port(host);
        if (bound < 0) bound = 0;
    } else {
        bound = s->bind_to_port(host, port) ? port : 0;
    }
    if (bound != 0 && *fd >= 0) listen(*fd, kTwListenBacklog);
    s->set_socket_options(httplib::default_socket_options);
    return bound;
}

int TwDefaultLoops(int workers) {
    int processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return std::max(1, std::min(processors, std::max(1, workers)));
}

TwPlainServer::TwPlainServer(const TwConnLimits& limits) : limits_(limits) {
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { RenderAnswerHead(res); });
}

bool TwAddAnswerHeader(std::string&& name, std::string&& value) {
    AnswerHead& h = t_head;
    if (!h.serving) return false;
    // What set_header(name.c_str(), value) keeps: the name to its first NUL, and
    // nothing with a line break before the first NUL of either.
    const char* n = name.c_str();
    const char* v = value.c_str();
    if (std::strpbrk(n, "\r\n") || std::strpbrk(v, "\r\n")) return true;
    name.resize(std::strlen(n));
    h.added.emplace_back(std::move(name), std::move(value));
    return true;
}

bool TwLibraryReadsHeader(const std::string& name) {
    // Asked for every header of every answer: the length rules out most at once.
    static const std::string_view kRead[] = {"Content-Type",     "Content-Length",    "Accept-Ranges",
                                             "Content-Range",    "Content-Encoding",  "Transfer-Encoding",
                                             "Connection",       "Keep-Alive",        "Vary",
                                             "Location"};
    const std::string_view held(name.c_str());  // as the library's table would hold it
    for (std::string_view k : kRead)
        if (TwNameEqual(held, k)) return true;
    return false;
}

TwPlainServer::~TwPlainServer() {
    StopConnections();
    for (Job* j : jobs_) {
        TwFiberFree(j->fiber);
        delete j;
    }
    for (Loop* l : loops_) {
        if (l->ep >= 0) close(l->ep);
        if (l->wake >= 0) close(l->wake);
        if (l->timer >= 0) close(l->timer);
        delete l;
    }
    if (hub_ >= 0) close(hub_);
    if (stopFd_ >= 0) close(stopFd_);
    if (tls_) SSL_CTX_free(tls_);
}

void TwPlainServer::UseTls(SSL_CTX* ctx) {
    if (tls_) SSL_CTX_free(tls_);
    tls_ = ctx;
}

bool TwPlainServer::StartConnections() {
    listenFd_ = svr_sock_;
    if (listenFd_ < 0 || started_) return false;
    const int flags = fcntl(listenFd_, F_GETFL);
    if (flags < 0 || fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    hub_ = epoll_create1(EPOLL_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hub_ < 0 || stopFd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written, every thread sees it
    ev.data.ptr = nullptr;
    if (epoll_ctl(hub_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return false;
    const int workers = std::max(1, limits_.workers);
    int loops = limits_.loops;
    if (loops <= 0) loops = TwDefaultLoops(workers);
    loops = std::max(1, std::min(loops, workers));
    for (int i = 0; i < loops; ++i) {
        Loop* l = new Loop;
        loops_.push_back(l);
        l->ep = epoll_create1(EPOLL_CLOEXEC);
        l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        l->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (l->ep < 0 || l->wake < 0 || l->timer < 0) return false;
        l->nextCheck = l->timerAt = Clock::time_point::max();
        // Each new client makes one loop ready, not all of them.
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = &l->listenTag;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, listenFd_, &ev) != 0) return false;
        ev.events = EPOLLIN;
        ev.data.ptr = &l->wakeTag;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &ev) != 0) return false;
        ev.data.ptr = &l->timerTag;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, l->timer, &ev) != 0) return false;
        ev.data.ptr = &l->stopTag;  // for a thread that waits in this loop's set itself
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return false;
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = l;
        if (epoll_ctl(hub_, EPOLL_CTL_ADD, l->ep, &ev) != 0) return false;
    }
    started_ = true;
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
    return true;
}

// Waits for stop(). Meanwhile, once a busy spell is followed by a quiet second, the
// memory the threads freed goes back to the system: each thread's allocator arena
// keeps what its requests freed, and resident memory would grow from load to load.
bool TwPlainServer::listen_after_bind() {
    std::unique_lock<std::mutex> lock(listenMutex_);
    uint64_t seen = 0;
    bool busy = false;
    while (!listenStopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stopRequested_; })) {
        uint64_t now = 0;
        for (Loop* l : loops_) now += l->served.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            busy = true;
        } else if (busy) {
            busy = false;
            malloc_trim(0);
        }
    }
    return true;
}

void TwPlainServer::stop() {
    {
        std::lock_guard<std::mutex> lock(listenMutex_);
        stopRequested_ = true;
    }
    listenStopped_.notify_all();
}

void TwPlainServer::StopConnections() {
    if (stopping_.exchange(true)) return;
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        ssize_t w = ::write(stopFd_, &one, sizeof one);
        (void)w;
    }
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    // No thread is left to touch a connection.
    for (Loop* l : loops_) {
        for (Conn* c : l->conns) {
            if (c->ssl) SSL_free(c->ssl);
            close(c->fd);
            delete c;
        }
        l->conns.clear();
    }
    const int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd >= 0) close(fd);
}

void TwPlainServer::Run() {
    t_server = this;
    for (;;) {
        epoll_event ev{};
        ++spares_;
        const int n = epoll_wait(hub_, &ev, 1, -1);
        --spares_;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || stopping_ || !ev.data.ptr) return;
        Work(static_cast<Loop*>(ev.data.ptr));
        RunOrphans();
    }
}

// Wakes one thread that waits in its own loop's set: finding no thread in the hub, it
// lets go of that loop and goes to the hub, where every loop let go of is waiting.
// Woken threads go there one after another, so waking all would only cost more.
void TwPlainServer::Poke() {
    const size_t n = loops_.size();
    const size_t from = pokeNext_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
        Loop* l = loops_[(from + i) % n];
        if (!l->waiting.load()) continue;
        uint64_t one = 1;
        ssize_t w = ::write(l->wake, &one, sizeof one);
        (void)w;
        return;
    }
}

// Arms the loop in the hub again: from here another thread may take it up.
void TwPlainServer::LetGo(Loop* l) {
    // Work left in hand must make the loop's set ready, or no thread would come for it.
    if (l->next < l->n || !l->again.empty()) {
        uint64_t one = 1;
        ssize_t w = ::write(l->wake, &one, sizeof one);
        (void)w;
    }
    Remind(l);
    l->inHand.store(false, std::memory_order_release);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = l;
    epoll_ctl(hub_, EPOLL_CTL_MOD, l->ep, &ev);
}

// Works through what the loop has ready, then lets go of it; returns early when a
// request let go of it meanwhile (this thread then served on alone).
void TwPlainServer::Work(Loop* l) {
    const bool taken = l->inHand.exchange(true, std::memory_order_acquire);
    assert(!taken && "a loop reported to two threads at once");
    (void)taken;
    t_leading = l;
    for (;;) {
        if (l->next >= l->n) {
            // Parked requests whose time is up (all of them when stopping) go on first.
            const int parkedMs = l->parked.empty() ? -1 : ParkedWait(l);
            if (t_leading != l) return;
            // The batch's answers, and those of requests just resumed, go out.
            Release(l);
            if (stopping_) break;
            if (l->expireDue) {
                l->expireDue = false;
                Expire(l);
            }
            // Those to serve again go behind what is ready now.
            const int room = Loop::kEvents - static_cast<int>(std::min<size_t>(l->again.size(), Loop::kEvents / 2));
            // While other threads wait in the hub for any loop let go of, this one may wait
            // in this loop's set: a ready connection then costs one call, not four.
            // (Marked waiting before spares_ is read: a thread that lets a loop go reads
            // spares_ before it looks for one waiting, so one of the two sees the other.)
            // With requests parked on it, it waits here in any case, as long as the first
            // of them may wait.
            l->waiting.store(true);
            const bool nothingInHand = l->again.empty() && !l->expireDue;
            int timeout = nothingInHand && spares_.load() > 0 ? -1 : 0;
            if (nothingInHand && parkedMs >= 0) timeout = parkedMs;
            if (timeout != 0) Remind(l);
            else l->waiting.store(false);
            int n = epoll_wait(l->ep, l->evs, room, timeout);
            l->waiting.store(false);
            if (n < 0) n = 0;
            size_t taken = 0;
            for (; taken < l->again.size() && n < Loop::kEvents; ++taken, ++n) {
                l->evs[n].events = 0;  // not from the set
                l->evs[n].data.ptr = l->again[taken];
            }
            l->again.erase(l->again.begin(), l->again.begin() + static_cast<long>(taken));
            l->n = n;
            l->next = 0;
            if (n == 0 && l->parked.empty()) break;
            continue;
        }
        const epoll_event ev = l->evs[l->next++];
        void* p = ev.data.ptr;
        if (p == &l->listenTag) {
            Accept(l);
        } else if (p == &l->wakeTag) {
            TakeReturned(l);
        } else if (p == &l->stopTag) {
            // Seen at the end of the batch.
        } else if (p == &l->timerTag) {
            uint64_t count = 0;
            ssize_t r = ::read(l->timer, &count, sizeof count);
            (void)r;
            l->timerAt = Clock::time_point::max();
            l->expireDue = true;  // after this batch, in which an expired one may have an event
        } else if (Job* j = Parked(p)) {
            Unpark(l, j, false);
        } else {
            Conn* c = static_cast<Conn*>(p);
            if (ev.events == 0) {
                c->again = false;
                const Outcome o = static_cast<Outcome>(c->outcome);
                c->outcome = kKeep;
                if (o == kClose || o == kCloseHard) Close(l, c, o == kClose);
                else Ready(l, c);
            } else if (c->offLoop || c->again) {
                // Dealt with once it is back, or after the batch.
            } else if (Job* j = c->job) {
                // Its request is parked on this loop: for these events, or for a back end
                // until its client goes away (one that only ended its sending side still
                // reads its answer).
                const uint32_t ended = EPOLLHUP | EPOLLERR | (j->fd < 0 ? j->wants : 0);
                if (ev.events & ended) {
                    j->gone = j->fd >= 0;
                    Unpark(l, j, false);
                }
            } else {
                Ready(l, c);
            }
        }
        if (t_leading != l) return;
        if (t_held.size() >= kHoldMost) Release(l);
    }
    t_leading = nullptr;
    LetGo(l);
}

// Sets the loop's timer when a deadline came before the one it is set for.
void TwPlainServer::Remind(Loop* l) {
    if (l->nextCheck >= l->timerAt) return;
    l->timerAt = l->nextCheck;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(l->nextCheck.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    timerfd_settime(l->timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TwPlainServer::Accept(Loop* l) {
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // none left, or another loop took it
        }
        // Headers and body may go out in separate writes; Nagle would hold the second.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn* c = new Conn;
        c->fd = fd;
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
        c->slot = l->conns.size();
        l->conns.push_back(c);
        if (tls_) {
            c->ssl = SSL_new(tls_);
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                Close(l, c, false);
                continue;
            }
            SSL_set_accept_state(c->ssl);
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = c;
        if (epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            Close(l, c, false);
            continue;
        }
        l->nextCheck = std::min(l->nextCheck, c->deadline);
    }
}

void TwPlainServer::Ready(Loop* l, Conn* c) {
    // What it has not sent yet goes first (its lines before it); what the client has not
    // taken yet holds up the rest until it can take more.
    if (c->held) Release(l);
    if (!c->unsent.empty()) {
        if (!SendUnsent(l, c)) return;
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.idleTimeoutMs);
        l->nextCheck = std::min(l->nextCheck, c->deadline);
    }
    if (c->again) return;  // it broke as its answer went out: closed after the batch
    bool none = false;
    if (Job* j = limits_.fibers > 0 ? TakeJob(l, &none) : nullptr) {
        j->conn = c;
        c->job = j;
        j->waited = false;
        j->state = RequestState();
        j->state.conn = c;
        j->state.identity = TwFiberId(j->fiber);
        j->state.job = j;
        TwFiberRestart(j->fiber, &JobMain, j);
        return RunJob(j);
    }
    if (none) {
        // Every stack serves a request: this connection is handed back to the loop when the
        // next one ends, and its events are passed over meanwhile.
        c->offLoop = true;
        std::lock_guard<std::mutex> lock(jobsMutex_);
        starved_.push_back(Starved{l, c});
        return;
    }
    t_conn = c;
    l->served.fetch_add(1, std::memory_order_relaxed);
    const Outcome o = Serve(c);
    t_conn = nullptr;
    Finished(l, c, o, false);
}

void TwPlainServer::JobMain(void* p) {
    Job* j = static_cast<Job*>(p);
    j->loop->served.fetch_add(1, std::memory_order_relaxed);
    j->outcome = j->server->Serve(j->conn);
}

// Runs the request's stack until it parks or ends; once it ends, settles its connection.
void TwPlainServer::RunJob(Job* j) {
    SwapRequestState(j->state);
    TwFiberResume(j->fiber);
    SwapRequestState(j->state);
    if (!TwFiberDone(j->fiber)) return;  // parked: the loop goes on meanwhile
    Loop* l = j->loop;
    Conn* c = j->conn;
    c->job = nullptr;
    const Outcome o = static_cast<Outcome>(j->outcome);
    const bool waited = j->waited;
    PutJob(j);
    Finished(l, c, o, waited);
}

void TwPlainServer::Finished(Loop* l, Conn* c, Outcome o, bool waited) {
    if (t_leading == l) {
        if (waited) {
            // Resumed for another descriptor's event, in a batch that may still report
            // this connection: what becomes of it is settled after the batch, as for one
            // that comes back through the queue (which also serves what came meanwhile).
            if (c->again) return;  // already to be closed: its last answer could not go out
            c->again = true;
            c->outcome = o;
            l->again.push_back(c);
            return;
        }
        return Settle(l, c, o);
    }
    // The loop went to another thread meanwhile: the connection goes back through its queue.
    Return(l, c, o);
}

// A free request stack, from those of the whole server: a loop whose requests wait for
// their back ends or slow clients takes others' share, so no loop's new connections wait
// while a stack is free anywhere. Made when first needed, up to TwConnLimits::fibers (the
// requests the host serves at once: the plug-in keeps that many threads' state). Null with
// *none when every one serves a request, null alone when none can be made (the request is
// then served on the thread's stack).
TwPlainServer::Job* TwPlainServer::TakeJob(Loop* l, bool* none) {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    Job* j = nullptr;
    if (!freeJobs_.empty()) {
        j = freeJobs_.back();
        freeJobs_.pop_back();
    } else if (jobs_.size() < static_cast<size_t>(limits_.fibers)) {
        lock.unlock();
        j = new Job;
        j->server = this;
        j->fiber = TwFiberNew(kJobStack, &JobMain, j);
        if (!j->fiber) {
            delete j;
            return nullptr;
        }
        lock.lock();
        jobs_.push_back(j);
    } else {
        *none = true;
        return nullptr;
    }
    j->loop = l;  // until it ends: it parks in this loop's set
    return j;
}

// Back among the free ones; the connection that has waited longest for one is served by
// its loop next.
void TwPlainServer::PutJob(Job* j) {
    // A rare long answer's buffer is not kept.
    if (j->out.capacity() > kOutBuffer * 2) std::string().swap(j->out);
    j->conn = nullptr;
    j->loop = nullptr;
    Starved next{};
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        freeJobs_.push_back(j);
        if (!starved_.empty()) {
            next = starved_.front();
            starved_.pop_front();
        }
    }
    if (next.conn) Return(next.loop, next.conn, kKeep);
}

// Hands a connection back to its loop, whoever holds it now: it is dealt with after the
// loop's batch (served again, or closed as o says).
void TwPlainServer::Return(Loop* l, Conn* c, Outcome o) {
    c->outcome = o;
    {
        std::lock_guard<std::mutex> lock(l->returnedMutex);
        l->returned.push_back(c);
    }
    uint64_t one = 1;
    ssize_t w = ::write(l->wake, &one, sizeof one);
    (void)w;
}

void TwPlainServer::Unpark(Loop* l, Job* j, bool timedOut) {
    if (j->fd >= 0) {
        epoll_ctl(l->ep, EPOLL_CTL_DEL, j->fd, nullptr);
        // Its descriptor's event may still be in the batch, where it would resume the
        // request at a later wait of its own: passed over.
        void* mark = ParkMark(j);
        for (int i = l->next; i < l->n; ++i)
            if (l->evs[i].data.ptr == mark) l->evs[i].data.ptr = &l->stopTag;
    }
    Job* last = l->parked.back();
    l->parked[j->slot] = last;
    last->slot = j->slot;
    l->parked.pop_back();
    j->fd = -1;
    j->timedOut = timedOut;
    RunJob(j);
}

int TwPlainServer::ParkedWait(Loop* l) {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < l->parked.size();) {
        Job* j = l->parked[i];
        if (j->until <= now || stopping_) {
            Unpark(l, j, true);  // moves the last one into this place
            if (t_leading != l) return 0;
            continue;
        }
        ++i;
    }
    if (l->parked.empty()) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (Job* j : l->parked) first = std::min(first, j->until);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
    return static_cast<int>(std::min<long long>(std::max<long long>(ms, 1), 1000));
}

void TwPlainServer::Orphan(Loop* l) {
    for (Job* j : l->parked) {
        if (j->fd >= 0) epoll_ctl(l->ep, EPOLL_CTL_DEL, j->fd, nullptr);
        j->fd = -1;
        j->conn->offLoop = true;  // back through the loop's queue once its request ends
        t_orphans.push_back(j);
    }
    l->parked.clear();
    // The batch in hand goes on with the loop: what it reported of them is passed over.
    for (int i = l->next; i < l->n; ++i)
        if (Parked(l->evs[i].data.ptr)) l->evs[i].data.ptr = &l->stopTag;
}

// Resumes the requests parked on loops this thread let go of: they go on waiting for
// their back ends holding no loop, and their connections go back through their queues.
void TwPlainServer::RunOrphans() {
    while (!t_orphans.empty()) {
        Job* j = t_orphans.back();
        t_orphans.pop_back();
        j->timedOut = false;
        RunJob(j);
    }
}

// Writes the lines the thread holds, then sends the answers held for them. Runs at the end
// of each batch and before the thread lets go of its loop, which it still holds.
void TwPlainServer::Release(Loop* l) {
    CommitTrace();
    for (Conn* c : t_held) {
        c->held = false;
        SendUnsent(l, c);
    }
    t_held.clear();
}

// True once the connection's answer is out (its lines were written before it was first
// sent: see Release). A client that does not take it all now gets
// the rest when the connection becomes writable, within the time a write may take; one
// that broke is closed after the batch, in which it may still have an event.
bool TwPlainServer::SendUnsent(Loop* l, Conn* c) {
    size_t done = 0;
    ssize_t n = 0;
    short wait = 0;
    while (done < c->unsent.size() && (n = WriteSome(c, c->unsent.data() + done, c->unsent.size() - done, &wait)) > 0)
        done += static_cast<size_t>(n);
    if (done == c->unsent.size()) {
        c->unsent.clear();
        if (c->unsent.capacity() > kOutBuffer / 4) std::string().swap(c->unsent);
        return true;
    }
    if (n == kWouldBlock) {
        c->unsent.erase(0, done);
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.ioTimeoutMs);
        l->nextCheck = std::min(l->nextCheck, c->deadline);
        return false;
    }
    c->unsent.clear();
    if (!c->again) {
        c->again = true;
        c->outcome = kCloseHard;
        l->again.push_back(c);
    }
    return false;
}

void TwPlainServer::Settle(Loop* l, Conn* c, Outcome o) {
    switch (o) {
        case kKeep:
            l->nextCheck = std::min(l->nextCheck, c->deadline);
            break;
        case kAgain:
            c->again = true;
            l->again.push_back(c);
            break;
        case kClose:
        case kCloseHard:
            Close(l, c, o == kClose);
            break;
    }
}

void TwPlainServer::TakeReturned(Loop* l) {
    uint64_t count = 0;
    ssize_t r = ::read(l->wake, &count, sizeof count);
    (void)r;
    std::vector<Conn*> back;
    {
        std::lock_guard<std::mutex> lock(l->returnedMutex);
        back.swap(l->returned);
    }
    // Dealt with after this batch, in which a connection may still have an event.
    for (Conn* c : back) {
        c->offLoop = false;
        c->again = true;
        l->again.push_back(c);
    }
}

void TwPlainServer::Expire(Loop* l) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::hours(1);
    for (size_t i = 0; i < l->conns.size();) {
        Conn* c = l->conns[i];
        if (c->offLoop || c->job || c->again || c->held || c->deadline > now) {
            if (!c->offLoop && !c->job && !c->again) next = std::min(next, c->deadline);
            ++i;
            continue;
        }
        // Close() moves the last connection into this slot.
        if (!c->idle && (!c->ssl || c->handshaken)) Refuse(c, 408, "request head not complete in time");
        Close(l, c, true);
    }
    l->nextCheck = next;
}

void TwPlainServer::Close(Loop* l, Conn* c, bool graceful) {
    Conn* last = l->conns.back();
    l->conns[c->slot] = last;
    last->slot = c->slot;
    l->conns.pop_back();
    // Explicitly out of the set: a descriptor that a child process still shares would
    // otherwise stay in it after close().
    epoll_ctl(l->ep, EPOLL_CTL_DEL, c->fd, nullptr);
    if (c->ssl) {
        if (graceful && c->handshaken) SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
    }
    if (graceful) CloseSocket(c->fd);
    else close(c->fd);
    delete c;
}

TwPlainServer::Outcome TwPlainServer::Refuse(Conn* c, int code, const std::string& why) {
    static const struct { int code; const char* reason; } kReasons[] = {
        {400, "Bad Request"}, {408, "Request Timeout"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"}, {505, "HTTP Version Not Supported"}};
    const char* reason = "Bad Request";
    for (const auto& r : kReasons)
        if (r.code == code) reason = r.reason;
    const std::string a = Answer(code, reason);
    short wait = 0;
    ssize_t w = WriteSome(c, a.data(), a.size(), &wait);
    (void)w;
    if (onRefused) onRefused("request refused with " + std::to_string(code) + ": " + why);
    if (onRefusedTrace) {
        // As an access line: the client, then as much of the request line as names the
        // request (without its version), then the status.
        std::string ip;
        int port = 0;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Address(ss, &ip, &port);
        std::string_view line(c->buf.data(), std::min(TwFindFirstOf(c->buf, "\r\n"), c->buf.size()));
        const size_t version = line.rfind(" HTTP/");
        if (version != std::string_view::npos) line = line.substr(0, version);
        if (line.size() > 512) line = line.substr(0, 512);
        onRefusedTrace((ip.empty() ? "-" : ip) + " - - \"" + std::string(line) + "\" " + std::to_string(code));
    }
    return kClose;
}

// Reads what the client sent, and serves each request whose head is whole; says what
// becomes of the connection. Reads until the connection has nothing more, as the set
// reports a connection only when something new arrives.
TwPlainServer::Outcome TwPlainServer::Serve(Conn* c) {
    if (c->ssl && !c->handshaken) {
        ERR_clear_error();
        const int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
            const int e = SSL_get_error(c->ssl, r);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? kKeep : kCloseHard;
        }
        c->handshaken = true;
    }
    const auto head = std::chrono::milliseconds(limits_.headTimeoutMs);
    const auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
    static thread_local std::string threadOut;
    // The header lines left out of the head the library reads, put into its table once
    // it has read the rest.
    static thread_local std::vector<TwHeader> threadLifted;
    // A request on a stack of its own has its own: another may run while it waits.
    std::string& out = t_job ? t_job->out : threadOut;
    std::vector<TwHeader>& lifted = t_job ? t_job->lifted : threadLifted;
    bool eof = false;
    int run = 0;  // requests served in a row
    for (;;) {
        bool drained = false;
        while (!eof && !drained && c->buf.size() <= limits_.maxHead) {
            char tmp[16384];
            short wait = 0;
            const ssize_t n = ReadSome(c, tmp, sizeof tmp, &wait);
            if (n > 0) {
                c->buf.append(tmp, static_cast<size_t>(n));
                // Less than asked for: the socket is empty (a TLS record may leave more).
                if (!c->ssl && static_cast<size_t>(n) < sizeof tmp) drained = true;
            } else if (n == kWouldBlock) {
                drained = true;
            } else {
                eof = true;  // what arrived before the end is still answered
            }
        }
        for (;;) {
            size_t skip = 0;
            while (c->buf.compare(skip, 2, "\r\n") == 0) skip += 2;  // empty lines before a request
            if (skip) c->buf.erase(0, skip);
            const size_t len = c->buf.empty() ? std::string::npos : TwHeadLength(c->buf);
            if (len == std::string::npos) {
                if (TwBareLf(c->buf) != std::string::npos) return Refuse(c, 400, "line not ended by CRLF");
                if (c->buf.size() > limits_.maxHead) return Refuse(c, 431, "request head too large");
                if (eof || stopping_) return kCloseHard;
                if (c->idle && !c->buf.empty()) {
                    // The next request has begun: from now on its head has a deadline.
                    c->idle = false;
                    c->deadline = Clock::now() + head;
                }
                if (drained) return kKeep;
                break;  // read on
            }
            if (len > limits_.maxHead) return Refuse(c, 431, "request head too large");
            TwHeadInfo info;
            std::string why;
            const std::string_view headText(c->buf.data(), len);
            if (!TwCheckRequestHead(headText, &info, &why)) return Refuse(c, info.refuseCode, why);
            if (info.hasLength && info.contentLength > limits_.maxBody)
                return Refuse(c, 413, "body of " + std::to_string(info.contentLength) + " bytes");
            // The library no longer reads the Connection line: whether the client asks for the
            // connection to be kept is decided here, "keep-alive" in any case for HTTP/1.0.
            const bool old = info.version != "HTTP/1.1";
            bool closeAsked = old;
            for (const TwHeader& h : info.headers)
                if (TwNameEqual(h.name, "Connection")) {
                    if (TwHasToken(h.value, "close")) closeAsked = true;
                    else if (old && TwHasToken(h.value, "keep-alive")) closeAsked = false;
                }
            c->keptOld = old && !closeAsked;
            // "100 Continue" is tidewend's to send (TwSendContinue), for a body still to come.
            bool expect = false;
            for (const TwHeader& h : info.headers)
                if (TwNameEqual(h.name, "Expect") && TwNameEqual(h.value, "100-continue")) expect = true;
            c->awaitsContinue = expect && !old && (info.chunked || info.contentLength > 0);
            TwHeadForLibrary(headText, &info, &c->carried, &lifted);
            const size_t libraryHead = c->carried.head.size();
            c->buf.replace(0, len, c->carried.head);
            c->carried.head.clear();

            ConnStream s(c, limits_.ioTimeoutMs, &out);
            t_closeAfter = false;
            c->readSocket = false;
            bool closed = false;
            const bool last = c->served + 1 >= limits_.keepAliveMax || closeAsked;
            c->answered = false;
            TwCarriedHead() = c->carried;
            TwChunkedStream chunked(&s, libraryHead, limits_.maxBody, limits_.maxHead);
            httplib::Stream& via = info.chunked ? static_cast<httplib::Stream&>(chunked) : s;
            bool ok;
            t_head.serving = true;
            t_head.added.clear();
            SSL* ssl = c->ssl;
            c->stream = &via;
            ok = process_request(via, last, closed, [ssl, &lifted, expect](httplib::Request& req) {
                if (ssl) req.ssl = ssl;
                TwLiftIntoTable(&lifted, &req.headers);
                if (expect) req.headers.erase("Expect");
            });
            c->stream = nullptr;
            c->awaitsContinue = false;
            lifted.clear();  // a head the library refused before its table was whole
            t_head.serving = false;
            t_head.added.clear();
            RestoreAnswerTable();
            TwCarriedHead() = TwLibraryHead();
            ++c->served;
            // The library takes every HTTP/1.0 request for one that closes its connection.
            const bool keep = ok && (!closed || c->keptOld) && !last && !t_closeAfter && !s.broken && !eof;
            c->keptOld = false;
            if (keep && c->off >= c->buf.size() && drained && !c->readSocket && !c->ssl && TwHeldTrace() &&
                HoldSavesAWrite()) {
                // Nothing more to serve now: the answer goes out after the loop's batch, once
                // the trace lines of the batch's requests are written, in one write. (Ready
                // served the connection only once what it had left to send was out.)
                c->unsent.swap(out);
                out.clear();
                c->held = true;
                t_held.push_back(c);
            } else {
                s.Flush();
                if (!keep || s.broken) return kClose;
            }
            c->buf.erase(0, c->off);
            c->off = 0;
            c->idle = c->buf.empty();
            if (c->readSocket || c->ssl) drained = false;
            if (c->idle) {
                c->deadline = Clock::now() + idle;
                if (drained) return kKeep;
                break;  // read on
            }
            // A pipelined head already waits behind this one: from now on it has a deadline.
            // Only a few are served in a row, then the others of the loop go first.
            c->deadline = Clock::now() + head;
            if (++run >= kPipelineRun) return kAgain;
        }
    }
}
