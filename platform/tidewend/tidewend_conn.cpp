#include "platform/tidewend/tidewend_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/tidewend/tidewend_head.h"

using Clock = std::chrono::steady_clock;

namespace {

// Who may touch a connection. One thread holds it while it is busy; while it waits in
// the set, the watcher may mark it expired, and the worker that then takes it up closes it.
// A connection is marked waiting only after it is armed in the set, so whoever takes it
// up sees everything its former holder did (the set itself is no ordering the sanitizer
// knows of), and may briefly see it still busy.
enum ConnState { kWaiting, kBusy, kExpired };

}  // namespace

struct TwPlainServer::Conn {
    int fd = -1;
    std::string buf;  // read from the socket, not yet taken by the HTTP library
    size_t off = 0;
    Clock::time_point deadline;  // written and read under the server's mutex
    bool idle = false;           // between two requests, nothing of the next one yet
    size_t served = 0;
    std::atomic<int> state{kBusy};
    std::string peerIp, localIp;  // looked up once for the connection's life
    int peerPort = -1, localPort = -1;
    TwLibraryHead carried;  // what the client sent, for the request being served
};

namespace {

thread_local bool t_closeAfter = false;

const size_t kOutBuffer = 64 * 1024;
// Pipelined requests served back to back before the connection yields its worker.
const int kPipelineRun = 16;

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
    pollfd p = {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// The HTTP library reads the head from what the worker collected, then the rest
// straight from the (non-blocking) socket. What it writes is gathered and sent in
// as few calls as the size allows, and always before the next read, so an interim
// answer such as "100 Continue" reaches the client before its body is awaited.
class ConnStream : public httplib::Stream {
public:
    ConnStream(TwPlainServer::Conn* c, int ioMs) : c_(c), ioMs_(ioMs) {}
    bool is_readable() const override {
        if (c_->off < c_->buf.size()) return true;
        if (!const_cast<ConnStream*>(this)->Flush()) return false;
        return WaitFor(c_->fd, POLLIN, ioMs_) > 0;
    }
    bool is_writable() const override {
        return !broken && (out_.size() < kOutBuffer || WaitFor(c_->fd, POLLOUT, ioMs_) > 0);
    }
    ssize_t read(char* ptr, size_t size) override {
        if (c_->off >= c_->buf.size()) {
            c_->buf.clear();
            c_->off = 0;
            if (!Flush()) return -1;
            char tmp[16384];
            ssize_t n;
            for (;;) {
                n = recv(c_->fd, tmp, sizeof tmp, 0);
                if (n >= 0) break;
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(c_->fd, POLLIN, ioMs_) > 0) continue;
                break;
            }
            if (n <= 0) {
                broken = true;
                return n;
            }
            c_->buf.assign(tmp, static_cast<size_t>(n));
        }
        size_t n = std::min(size, c_->buf.size() - c_->off);
        std::memcpy(ptr, c_->buf.data() + c_->off, n);
        c_->off += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (broken) return -1;
        out_.append(ptr, size);
        if (out_.size() >= kOutBuffer && !Flush()) return -1;
        return static_cast<ssize_t>(size);
    }
    // Sends what was gathered; false when the connection broke.
    bool Flush() {
        size_t done = 0;
        while (!broken && done < out_.size()) {
            ssize_t n = send(c_->fd, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(c_->fd, POLLOUT, ioMs_) > 0) continue;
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
    std::string out_;
};

// The listening thread only puts each new socket into the set.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

std::string Answer(int code, const std::string& reason) {
    std::string page = "<html><head><title>" + std::to_string(code) + " " + reason +
                       "</title></head><body><h1>" + std::to_string(code) + " " + reason + "</h1></body></html>\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

}  // namespace

void TwCloseAfterResponse() { t_closeAfter = true; }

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

TwPlainServer::TwPlainServer(const TwConnLimits& limits) : limits_(limits) {
    new_task_queue = [] { return new InlineQueue(); };
}

TwPlainServer::~TwPlainServer() {
    StopConnections();
    if (epoll_ >= 0) close(epoll_);
    if (stop_ >= 0) close(stop_);
}

bool TwPlainServer::StartConnections() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || stop_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written, every worker sees it
    ev.data.ptr = nullptr;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev) != 0) return false;
    started_ = true;
    nextCheck_ = Clock::now() + std::chrono::hours(1);
    watcher_ = std::thread([this] { Watch(); });
    for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
    return true;
}

void TwPlainServer::StopConnections() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    if (stop_ >= 0) {
        uint64_t one = 1;
        ssize_t w = ::write(stop_, &one, sizeof one);
        (void)w;
    }
    if (watcher_.joinable()) watcher_.join();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    // No thread is left to touch a connection.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Conn* c : conns_) {
        close(c->fd);
        delete c;
    }
    conns_.clear();
}

bool TwPlainServer::process_and_close_socket(socket_t sock) {
    // Neither a CGI child nor anything else the workers start inherits a client's socket.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    const int flags = fcntl(sock, F_GETFL);
    if (!started_ || flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(sock);
        return false;
    }
    Conn* c = new Conn;
    c->fd = sock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            close(sock);
            delete c;
            return false;
        }
        c->deadline = deadline;
        conns_.insert(c);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev) != 0) {
        // Not in the set, so no worker can ever take it up; only this thread holds it.
        std::lock_guard<std::mutex> lock(mutex_);
        conns_.erase(c);
        close(sock);
        delete c;
        return false;
    }
    c->state.store(kWaiting);
    Remind(deadline);
    return true;
}

void TwPlainServer::Rearm(Conn* c, Clock::time_point deadline, bool ready) {
    {
        // The deadline is in place before the connection can be taken up again.
        std::lock_guard<std::mutex> lock(mutex_);
        c->deadline = deadline;
    }
    Arm(c, ready);
    // Remind(): the watcher passed over this connection while it was busy; it needs waking
    // only when it would otherwise sleep beyond this deadline, which is seldom.
    std::lock_guard<std::mutex> lock(mutex_);
    if (deadline < nextCheck_) changed_.notify_one();
}

// After a connection was marked waiting: the watcher may have passed over it while it was
// still busy, and must not sleep beyond its deadline.
void TwPlainServer::Remind(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deadline < nextCheck_) changed_.notify_one();
}

void TwPlainServer::Arm(Conn* c, bool ready) {
    // A ready connection is reported at once: its socket is writable.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (ready ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev);
    // From here another worker, or the watcher, may hold it.
    c->state.store(kWaiting);
}

void TwPlainServer::Drop(Conn* c, bool graceful) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conns_.erase(c);
    }
    // Explicitly out of the set: a descriptor that a child process still shares would
    // otherwise stay in it after close().
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    if (graceful) CloseSocket(c->fd);
    else close(c->fd);
    delete c;
}

void TwPlainServer::Refuse(Conn* c, int code, const std::string& why) {
    static const struct { int code; const char* reason; } kReasons[] = {
        {400, "Bad Request"}, {408, "Request Timeout"}, {413, "Payload Too Large"},
        {431, "Request Header Fields Too Large"}};
    const char* reason = "Bad Request";
    for (const auto& r : kReasons)
        if (r.code == code) reason = r.reason;
    const std::string a = Answer(code, reason);
    ssize_t w = send(c->fd, a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)w;
    if (onRefused) onRefused("request refused with " + std::to_string(code) + ": " + why);
    Drop(c, true);
}

void TwPlainServer::Work() {
    // A few ready connections per wake spare the switches into and out of epoll_wait
    // under load. Few, because what one worker took waits on it while idle workers sleep
    // (32 at a time made the p99 at 256 connections four times worse). Only quick
    // requests are served back to back: once a batch has taken longer than kBatchSlice,
    // the rest goes back to the set for the other workers.
    const int kBatch = 4;
    const auto kBatchSlice = std::chrono::milliseconds(2);
    epoll_event evs[kBatch];
    for (;;) {
        const int n = epoll_wait(epoll_, evs, kBatch, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || stopping_) return;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(evs[i].data.ptr);
            if (!c) continue;
            while (c->state.load() == kBusy) std::this_thread::yield();  // still being armed
            int expected = kWaiting;
            if (c->state.compare_exchange_strong(expected, kBusy)) {
                // Untouched: its readiness stays, so the set reports it again at once.
                if (i > 0 && (stopping_ || Clock::now() - start > kBatchSlice)) {
                    Clock::time_point deadline;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        deadline = c->deadline;
                    }
                    Rearm(c, deadline);
                } else {
                    Serve(c);
                }
            } else if (c->idle) {
                Drop(c, true);
            } else {
                Refuse(c, 408, "request head not complete in time");
            }
        }
    }
}

// Reads what the client sent, and serves each request whose head is whole. The
// connection ends up back in the set, or closed.
void TwPlainServer::Serve(Conn* c) {
    const auto head = std::chrono::milliseconds(limits_.headTimeoutMs);
    const auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
    bool eof = false;
    int run = 0;  // requests served in a row on this take
    for (;;) {
        char tmp[16384];
        const ssize_t n = recv(c->fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n > 0) {
            c->buf.append(tmp, static_cast<size_t>(n));
            if (static_cast<size_t>(n) == sizeof tmp && c->buf.size() <= limits_.maxHead) continue;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        eof = true;  // what arrived before the end is still answered
        break;
    }
    for (;;) {
        size_t skip = 0;
        while (c->buf.compare(skip, 2, "\r\n") == 0) skip += 2;  // empty lines before a request
        if (skip) c->buf.erase(0, skip);
        const size_t len = c->buf.empty() ? std::string::npos : TwHeadLength(c->buf);
        if (len == std::string::npos) {
            if (c->buf.size() > limits_.maxHead) return Refuse(c, 431, "request head too large");
            if (eof || stopping_) return Drop(c, false);
            if (c->idle && !c->buf.empty()) {
                // The next request has begun: from now on its head has a deadline.
                c->idle = false;
                std::lock_guard<std::mutex> lock(mutex_);
                c->deadline = Clock::now() + head;
            }
            std::chrono::steady_clock::time_point deadline;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                deadline = c->deadline;
            }
            return Rearm(c, deadline);
        }
        if (len > limits_.maxHead) return Refuse(c, 431, "request head too large");
        TwHeadInfo info;
        std::string why;
        if (!TwCheckRequestHead(c->buf.substr(0, len), &info, &why)) return Refuse(c, 400, why);
        if (info.hasLength && info.contentLength > limits_.maxBody)
            return Refuse(c, 413, "body of " + std::to_string(info.contentLength) + " bytes");
        TwHeadForLibrary(c->buf.substr(0, len), info, &c->carried);
        c->buf.replace(0, len, c->carried.head);
        c->carried.head.clear();

        ConnStream s(c, limits_.ioTimeoutMs);
        t_closeAfter = false;
        bool closed = false;
        const bool last = c->served + 1 >= limits_.keepAliveMax;
        TwCarriedHead() = c->carried;
        const bool ok = process_request(s, last, closed, nullptr);
        TwCarriedHead() = TwLibraryHead();
        ++c->served;
        s.Flush();
        if (!ok || closed || last || t_closeAfter || s.broken || eof) return Drop(c, true);
        c->buf.erase(0, c->off);
        c->off = 0;
        c->idle = c->buf.empty();
        if (c->idle) return Rearm(c, Clock::now() + idle);
        // A pipelined head already waits behind this one: from now on it has a deadline.
        // It is served at once, but only a few in a row: then the connection goes back
        // to the set as ready, behind the others, so one client cannot keep a worker.
        const Clock::time_point next = Clock::now() + head;
        if (++run >= kPipelineRun) return Rearm(c, next, true);
        std::lock_guard<std::mutex> lock(mutex_);
        c->deadline = next;
    }
}

void TwPlainServer::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::hours(1);
        for (Conn* c : conns_) {
            if (c->state.load() != kWaiting) continue;
            if (c->deadline > now) {
                next = std::min(next, c->deadline);
                continue;
            }
            int expected = kWaiting;
            // The socket turns readable, so exactly one worker takes the connection up
            // (its event is one-shot) and closes it; the watcher never frees one.
            if (c->state.compare_exchange_strong(expected, kExpired)) shutdown(c->fd, SHUT_RD);
        }
        nextCheck_ = next;
        changed_.wait_until(lock, next);
    }
}
