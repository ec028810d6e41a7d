// The connection's stream, through which the HTTP library reads each request and writes its
// answer, and the reads and writes that never wait.
#include "platform/tidewend/tidewend_conn_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int WaitFor(int fd, short events, int ms) {
    TwMayBlock();
    pollfd p = {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// As WaitFor, for the connection the request is served on: a request on a stack of its
// own parks until the client sends or takes more, so that no thread waits for a slow
// client; one that went away counts as ready (the next read or write finds out).
int WaitConn(TwPlainServer::Conn* c, short events, int ms) {
    if (!TwCanPark() || t_job->conn != c) return WaitFor(c->fd, events, ms);
    Park(-1, static_cast<uint32_t>(events), Clock::now() + std::chrono::milliseconds(ms));
    return t_job->timedOut ? 0 : 1;
}

}  // namespace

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

bool ConnStream::is_readable() const {
    if (c_->off < c_->buf.size()) return true;
    if (c_->ssl && SSL_pending(c_->ssl) > 0) return true;
    if (!const_cast<ConnStream*>(this)->Flush()) return false;
    pollfd p = {c_->fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return true;
    return WaitConn(c_, POLLIN, ioMs_) > 0;
}

bool ConnStream::is_writable() const {
    return !broken && (out_.size() < kOutBuffer || WaitConn(c_, POLLOUT, ioMs_) > 0);
}

ssize_t ConnStream::ReadMore(char* ptr, size_t size) {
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

ssize_t ConnStream::write(const char* ptr, size_t size) {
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
bool ConnStream::Flush() {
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

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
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

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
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
