#include "platform/tidewend/tidewend_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/tidewend/tidewend_head.h"

using Clock = std::chrono::steady_clock;

struct TwPlainServer::Conn {
    int fd = -1;
    std::string buf;  // read from the socket, not yet taken by the HTTP library
    size_t off = 0;
    Clock::time_point deadline;
    bool idle = false;  // between two requests, nothing of the next one yet
    size_t served = 0;
    TwLibraryHead carried;  // what the client sent, for the request being served
};

namespace {

thread_local bool t_closeAfter = false;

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

// The HTTP library reads the head from what the watcher collected, then the rest
// straight from the socket.
class ConnStream : public httplib::Stream {
public:
    ConnStream(TwPlainServer::Conn* c, int ioMs) : c_(c), ioMs_(ioMs) {}
    bool is_readable() const override {
        return c_->off < c_->buf.size() || WaitFor(c_->fd, POLLIN, ioMs_) > 0;
    }
    bool is_writable() const override { return WaitFor(c_->fd, POLLOUT, ioMs_) > 0; }
    ssize_t read(char* ptr, size_t size) override {
        if (c_->off >= c_->buf.size()) {
            c_->buf.clear();
            c_->off = 0;
            if (WaitFor(c_->fd, POLLIN, ioMs_) <= 0) {
                broken = true;
                return -1;
            }
            char tmp[16384];
            ssize_t n;
            do n = recv(c_->fd, tmp, sizeof tmp, 0);
            while (n < 0 && errno == EINTR);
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
        size_t done = 0;
        while (done < size) {
            if (WaitFor(c_->fd, POLLOUT, ioMs_) <= 0) {
                broken = true;
                return -1;
            }
            ssize_t n = send(c_->fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken = true;
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        port = 0;
        if (getpeername(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Address(ss, &ip, &port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        port = 0;
        if (getsockname(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) Address(ss, &ip, &port);
    }
    socket_t socket() const override { return c_->fd; }
    bool broken = false;

private:
    TwPlainServer::Conn* c_;
    int ioMs_;
};

// The listening thread only hands each new socket to the watcher.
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

TwPlainServer::TwPlainServer(const TwConnLimits& limits) : limits_(limits) {
    new_task_queue = [] { return new InlineQueue(); };
}

TwPlainServer::~TwPlainServer() {
    StopConnections();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
}

bool TwPlainServer::StartConnections() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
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
    ready_.notify_all();
    Wake();
    if (watcher_.joinable()) watcher_.join();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Conn* c : incoming_) {
        close(c->fd);
        delete c;
    }
    incoming_.clear();
    for (Conn* c : work_) {
        close(c->fd);
        delete c;
    }
    work_.clear();
}

void TwPlainServer::Wake() {
    if (wake_[1] < 0) return;
    char b = 1;
    ssize_t w = ::write(wake_[1], &b, 1);
    (void)w;
}

bool TwPlainServer::process_and_close_socket(socket_t sock) {
    Conn* c = new Conn;
    c->fd = sock;
    c->deadline = Clock::now() + std::chrono::milliseconds(limits_.headTimeoutMs);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            close(sock);
            delete c;
            return false;
        }
        incoming_.push_back(c);
    }
    Wake();
    return true;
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
    CloseSocket(c->fd);
    delete c;
}

void TwPlainServer::Dispatch(Conn* c) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(c);
    }
    ready_.notify_one();
}

void TwPlainServer::Back(Conn* c) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            incoming_.push_back(c);
            c = nullptr;
        }
    }
    if (c) {
        CloseSocket(c->fd);
        delete c;
    }
    Wake();
}

void TwPlainServer::Work() {
    for (;;) {
        Conn* c = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;
            c = work_.front();
            work_.pop_front();
        }
        ConnStream s(c, limits_.ioTimeoutMs);
        t_closeAfter = false;
        bool closed = false;
        const bool last = c->served + 1 >= limits_.keepAliveMax;
        TwCarriedHead() = c->carried;
        const bool ok = process_request(s, last, closed, nullptr);
        TwCarriedHead() = TwLibraryHead();
        ++c->served;
        if (!ok || closed || last || t_closeAfter || s.broken) {
            CloseSocket(c->fd);
            delete c;
            continue;
        }
        c->buf.erase(0, c->off);
        c->off = 0;
        Back(c);
    }
}

void TwPlainServer::Watch() {
    std::vector<Conn*> waiting;
    std::vector<pollfd> fds;
    const auto head = std::chrono::milliseconds(limits_.headTimeoutMs);
    const auto idle = std::chrono::milliseconds(limits_.idleTimeoutMs);
    // true when the connection left the watcher (handed on or closed).
    auto settle = [&](Conn* c) {
        size_t skip = 0;
        while (c->buf.compare(skip, 2, "\r\n") == 0) skip += 2;  // empty lines before a request
        if (skip) c->buf.erase(0, skip);
        if (c->buf.empty()) return false;
        const size_t len = TwHeadLength(c->buf);
        if (len == std::string::npos) {
            if (c->buf.size() > limits_.maxHead) {
                Refuse(c, 431, "request head too large");
                return true;
            }
            return false;
        }
        if (len > limits_.maxHead) {
            Refuse(c, 431, "request head too large");
            return true;
        }
        TwHeadInfo info;
        std::string why;
        if (!TwCheckRequestHead(c->buf.substr(0, len), &info, &why)) {
            Refuse(c, 400, why);
            return true;
        }
        if (info.hasLength && info.contentLength > limits_.maxBody) {
            Refuse(c, 413, "body of " + std::to_string(info.contentLength) + " bytes");
            return true;
        }
        TwHeadForLibrary(c->buf.substr(0, len), info, &c->carried);
        c->buf.replace(0, len, c->carried.head);
        c->carried.head.clear();
        Dispatch(c);
        return true;
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            for (Conn* c : incoming_) {
                const auto now = Clock::now();
                if (c->served > 0) {
                    c->idle = c->buf.empty();
                    c->deadline = now + (c->idle ? idle : head);
                }
                waiting.push_back(c);
            }
            incoming_.clear();
        }
        // A returned connection may already hold its next (pipelined) head.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [&](Conn* c) { return !c->idle && settle(c); }),
                      waiting.end());
        auto now = Clock::now();
        auto next = now + std::chrono::hours(1);
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (Conn* c : waiting) {
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            next = std::min(next, c->deadline);
        }
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        int r = poll(fds.data(), fds.size(), static_cast<int>(std::max(0L, ms)));
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char b[64];
            while (::read(wake_[0], b, sizeof b) > 0) {
            }
        }
        now = Clock::now();
        std::vector<Conn*> still;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Conn* c = waiting[i];
            if (r > 0 && fds[i + 1].revents) {
                char tmp[16384];
                ssize_t n = recv(c->fd, tmp, sizeof tmp, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    still.push_back(c);
                    continue;
                }
                if (n <= 0) {
                    close(c->fd);
                    delete c;
                    continue;
                }
                if (c->idle) {
                    c->idle = false;
                    c->deadline = now + head;
                }
                c->buf.append(tmp, static_cast<size_t>(n));
                if (!settle(c)) still.push_back(c);
                continue;
            }
            if (now >= c->deadline) {
                if (c->idle) {
                    CloseSocket(c->fd);
                    delete c;
                } else {
                    Refuse(c, 408, "request head not complete in time");
                }
                continue;
            }
            still.push_back(c);
        }
        waiting.swap(still);
    }
    for (Conn* c : waiting) {
        close(c->fd);
        delete c;
    }
}
