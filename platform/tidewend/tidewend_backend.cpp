#include "platform/tidewend/tidewend_backend.h"

#include "platform/tidewend/tidewend_answer.h"
#include "platform/tidewend/tidewend_conn.h"
#include "platform/tidewend/tidewend_head.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An idle connection is not used again after longer than this (a back end's own idle
// time-out is often two minutes).
const auto kMaxIdle = std::chrono::seconds(118);
// Idle connections a loop keeps (TwKeptLink): as many as its requests may wait on at once
// under a heavy load, so that they are not closed and opened again from round to round.
const size_t kMaxKeptPerLoop = 64;
const long kConnectTimeoutSeconds = 15;
const ssize_t kAgain = -2;

struct Fail {
    CURLcode code = CURLE_OK;
    std::string text;  // in place of libcurl's words for the code
};

// One connection to a back end, for one exchange at a time: plain, and then kept with the
// loop of a request served on a stack of its own (link), or TLS (ssl), for its request alone.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    TwKeptLink* link = nullptr;
};

void Drop(Conn* c) {
    if (c->ssl) {
        SSL_shutdown(c->ssl);  // close_notify, once, without waiting for the other's
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    if (c->link) TwDropLink(c->link);
    else if (c->fd >= 0) close(c->fd);
    c->link = nullptr;
    c->fd = -1;
}

// A kept connection to origin, of the loop the request is served on: one whose last answer
// was read whole and on which nothing has arrived since (bytes nobody asked for, or the back
// end's close), which is closed instead and the next one looked at.
bool TakeKept(const std::string& origin, Conn* c) {
    while (TwKeptLink* k = TwTakeLink(origin, kMaxIdle)) {
        char byte;
        ssize_t n;
        do n = recv(k->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c->fd = k->fd;
            c->link = k;
            k->drained = true;
            return true;
        }
        TwDropLink(k);
    }
    return false;
}

// Until `until`: 1 once the connection can be read (with forWrite also once it can be
// written), 0 when the time ran out, -1 when the client went away meanwhile. A request that
// can park does, its thread serving its loop's other connections.
int Wait(Conn* c, bool forWrite, Clock::time_point until) {
    bool timedOut = false;
    bool parked = c->link && c->link->loop ? TwParkOnLink(c->link, until, &timedOut, forWrite)
                                           : TwParkUntilReady(c->fd, until, &timedOut, forWrite);
    if (parked) {
        if (c->link) c->link->drained = false;  // reported: something came, or room
        return timedOut ? 0 : TwClientGoneWhileParked() ? -1 : 1;
    }
    // Here the thread waits itself, a second at a time, looking at its client in between; it
    // lets go of its loop first.
    TwMayBlock();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p = {c->fd, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return 1;  // the read or write that follows says what broke
        if (TwClientGone()) return -1;
    }
}

// One read that does not wait: bytes, 0 when the back end ended the stream, kAgain (then
// *wantWrite when TLS must write first), or -1 with errno.
ssize_t ReadSome(Conn* c, char* to, size_t size, bool* wantWrite) {
    *wantWrite = false;
    if (!c->ssl) {
        for (;;) {
            const ssize_t n = recv(c->fd, to, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (c->link) c->link->drained = true;
            return kAgain;
        }
    }
    ERR_clear_error();
    const int n = SSL_read(c->ssl, to, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n > 0) return n;
    switch (SSL_get_error(c->ssl, n)) {
        case SSL_ERROR_WANT_READ: return kAgain;
        case SSL_ERROR_WANT_WRITE: *wantWrite = true; return kAgain;
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0 && errno == 0) return 0;  // closed without close_notify
            return -1;
        default:
            errno = EPROTO;
            return -1;
    }
}

// One write that does not wait, of the iovecs in order: bytes, kAgain (then *wantRead when TLS
// must read first), or -1 with errno.
ssize_t WriteSome(Conn* c, const iovec* iov, int n, bool* wantRead) {
    *wantRead = false;
    if (!c->ssl) {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = static_cast<size_t>(n);
        for (;;) {
            const ssize_t w = sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w >= 0) return w;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? kAgain : -1;
        }
    }
    ERR_clear_error();
    const int w = SSL_write(c->ssl, iov[0].iov_base, static_cast<int>(std::min<size_t>(iov[0].iov_len, 1 << 30)));
    if (w > 0) return w;
    switch (SSL_get_error(c->ssl, w)) {
        case SSL_ERROR_WANT_WRITE: return kAgain;
        case SSL_ERROR_WANT_READ: *wantRead = true; return kAgain;
        default:
            if (errno == 0) errno = EPROTO;
            return -1;
    }
}

// The addresses of host, which may be a name: a name is looked up off the loop, where the wait
// holds up no other request.
bool Resolve(const std::string& host, const std::string& port, addrinfo** list) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    *list = nullptr;
    if (getaddrinfo(name.c_str(), port.c_str(), &hints, list) == 0 && *list) return true;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = -1;
    TwRunOffLoop([&] { rc = getaddrinfo(name.c_str(), port.c_str(), &hints, list); });
    return rc == 0 && *list;
}

// A process-wide client context for TLS back ends, which checks their certificates against
// the system's authorities as libcurl does.
SSL_CTX* ClientContext() {
    static std::once_flag once;
    static SSL_CTX* ctx = nullptr;
    std::call_once(once, [] {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    });
    return ctx;
}

// The TLS handshake with host's certificate checked, waiting as any read or write does.
bool Handshake(Conn* c, const std::string& host, Clock::time_point until, Fail* why) {
    SSL_CTX* ctx = ClientContext();
    c->ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1) {
        why->code = CURLE_SSL_CONNECT_ERROR;
        return false;
    }
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    unsigned char addr[16];
    const bool numeric = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
    if (numeric) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(c->ssl, name.c_str());
        SSL_set1_host(c->ssl, name.c_str());
    }
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(c->ssl);
        if (r == 1) return true;
        const int e = SSL_get_error(c->ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            const long verify = SSL_get_verify_result(c->ssl);
            why->code = verify != X509_V_OK ? CURLE_PEER_FAILED_VERIFICATION : CURLE_SSL_CONNECT_ERROR;
            if (verify != X509_V_OK) why->text = std::string("the back end's certificate: ") + X509_verify_cert_error_string(verify);
            return false;
        }
        const int w = Wait(c, e == SSL_ERROR_WANT_WRITE, until);
        if (w <= 0) {
            why->code = w == 0 ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
            if (w < 0) why->text = "the client went away";
            return false;
        }
    }
}

// A new connection to origin's host and port, TLS with tls; false with why.
bool Connect(const std::string& origin, bool tls, bool keep, long timeout, Clock::time_point deadline, Conn* c,
             Fail* why) {
    // origin is "scheme://host:port".
    const size_t colon = origin.rfind(':');
    const size_t hostAt = tls ? 8 : 7;
    const std::string host = origin.substr(hostAt, colon - hostAt);
    const std::string port = origin.substr(colon + 1);
    addrinfo* list = nullptr;
    if (!Resolve(host, port, &list)) {
        why->code = CURLE_COULDNT_RESOLVE_HOST;
        return false;
    }
    const long wait = timeout > 0 ? std::min(timeout, kConnectTimeoutSeconds) : kConnectTimeoutSeconds;
    const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::seconds(wait));
    why->code = CURLE_COULDNT_CONNECT;
    for (addrinfo* a = list; a && c->fd < 0; a = a->ai_next) {
        c->fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c->fd < 0) continue;
        const int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = connect(c->fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            const int w = Wait(c, true, until);
            int err = 0;
            socklen_t len = sizeof err;
            if (w <= 0) {
                why->code = w == 0 ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK;
                if (w < 0) why->text = "the client went away";
            }
            rc = w == 1 && getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
        if (rc != 0) {
            close(c->fd);
            c->fd = -1;
        }
    }
    freeaddrinfo(list);
    if (c->fd < 0) return false;
    if (tls) return Handshake(c, host, deadline, why);
    // A plain connection of a request on a stack of its own waits in its loop's set, and stays
    // there for the next request when the answer allows it.
    if (keep) c->link = TwKeepLink(c->fd, origin);
    return true;
}

// What became of one exchange.
struct Exchange {
    bool sent = false;     // the whole request went out
    bool early = false;    // the back end answered before it took the whole request
    bool received = false;  // a byte of the answer came
    bool leftover = false;  // bytes came past the end of the answer
    bool reset = false;    // the back end reset the connection
    Fail fail;
};

// Reads what the back end sent into the answer, without waiting. False once the answer is
// done or failed, or the connection ended or broke (e says which).
bool Take(Conn* c, TwAnswerReader* in, Exchange* e, bool* again, bool* wantWrite) {
    char buf[65536];
    *again = false;
    for (;;) {
        const ssize_t n = ReadSome(c, buf, sizeof buf, wantWrite);
        if (n == kAgain) {
            *again = true;
            return true;
        }
        if (n > 0) {
            e->received = true;
            size_t used = 0;
            if (in->Feed(buf, static_cast<size_t>(n), &used) != TwAnswerReader::kMore) {
                e->leftover = used < static_cast<size_t>(n);
                return false;
            }
            continue;
        }
        if (n == 0) {
            in->End();
            return false;
        }
        e->reset = errno == ECONNRESET || errno == EPIPE;
        e->fail.code = CURLE_RECV_ERROR;
        return false;
    }
}

// Sends the request and reads the answer into in. What arrives while the request goes out is
// read as it comes: an answer that is under way before the back end took the whole request is
// read to its end, and the rest of the request is left unsent.
void Run(Conn* c, const std::string& head, const std::string& body, Clock::time_point deadline, TwAnswerReader* in,
         Exchange* e) {
    size_t sent = 0;
    const size_t total = head.size() + body.size();
    bool broke = false;  // a write failed: what the back end sent before it went is still read
    // Nothing is read before the first write: a kept connection was just seen empty, a new one
    // has had no request, and what a back end sends unasked is read after the write anyway.
    for (bool first = true;; first = false) {
        bool again = false, wantWrite = false;
        if (!first && !Take(c, in, e, &again, &wantWrite)) {
            if (broke && !e->received) e->fail.code = CURLE_SEND_ERROR;
            return;
        }
        if (in->HeadDone() && sent < total) {
            e->early = true;
            sent = total;
        }
        bool wantRead = false;
        while (sent < total && !broke) {
            iovec iov[2];
            int n = 0;
            if (sent < head.size()) iov[n++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
            const size_t inBody = sent > head.size() ? sent - head.size() : 0;
            if (inBody < body.size()) iov[n++] = {const_cast<char*>(body.data()) + inBody, body.size() - inBody};
            const ssize_t w = WriteSome(c, iov, n, &wantRead);
            if (w == kAgain) break;
            if (w < 0) {
                e->reset = errno == ECONNRESET || errno == EPIPE;
                broke = true;
                break;
            }
            sent += static_cast<size_t>(w);
        }
        e->sent = sent == total && !e->early && !broke;
        const bool writing = (sent < total && !broke && !wantRead) || wantWrite;
        const int w = Wait(c, writing, deadline);
        if (w == 0) {
            e->fail.code = CURLE_OPERATION_TIMEDOUT;
            return;
        }
        if (w < 0) {
            e->fail = Fail{CURLE_ABORTED_BY_CALLBACK, "the client went away"};
            return;
        }
    }
}

bool FailWith(const Fail& f, TwFetchResult* res) {
    res->partial = res->status != 0;
    res->timedOut = f.code == CURLE_OPERATION_TIMEDOUT;
    res->error = !f.text.empty() ? f.text : curl_easy_strerror(f.code);
    return false;
}

// A header name against a known one, ASCII case ignored, without building a string for the
// known name.
template <size_t N>
bool NameIs(const std::string& name, const char (&known)[N]) {
    return TwNameEqual(name, std::string_view(known, N - 1));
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
    if (!req.proxy.empty() || (origin.compare(0, 7, "http://") != 0 && origin.compare(0, 8, "https://") != 0))
        return false;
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
    const bool tls = origin.compare(0, 8, "https://") == 0;
    // Each TLS exchange has a connection of its own.
    keep = keep && !tls;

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
        // The authority as written, the port left out where it is the scheme's default.
        size_t shown = authority.size();
        const size_t c = authority.rfind(':');
        const size_t bracket = authority.find(']');
        if (c != std::string_view::npos && (bracket == std::string_view::npos || c > bracket) &&
            authority.substr(c + 1) == (tls ? "443" : "80"))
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
    for (int attempt = 0;; ++attempt) {
        Conn conn;
        const bool reused = attempt == 0 && keep && TakeKept(origin, &conn);
        if (!reused) {
            Fail why;
            if (!Connect(origin, tls, keep, req.timeoutSeconds, deadline, &conn, &why)) {
                Drop(&conn);
                return FailWith(why, res);
            }
        }
        *res = TwFetchResult();
        TwAnswerReader in(isHead, req.maxBody, res);
        Exchange e;
        Run(&conn, head, body, deadline, &in, &e);
        const bool ok = e.fail.code == CURLE_OK && in.state() == TwAnswerReader::kDone;
        // Used again only when the answer was read whole by its own framing, all of the request
        // went out, and nothing came past the answer's end.
        if (ok && conn.link && in.Reusable() && e.sent && !e.leftover) {
            TwGiveLink(conn.link, kMaxKeptPerLoop);
            conn.link = nullptr;
        } else {
            Drop(&conn);
        }
        if (ok) return true;
        // A kept connection the back end closed while it sat idle: once more on a new one.
        if (reused && !e.received && (e.reset || e.fail.code == CURLE_SEND_ERROR || in.state() == TwAnswerReader::kFailed) &&
            e.fail.code != CURLE_OPERATION_TIMEDOUT && e.fail.code != CURLE_ABORTED_BY_CALLBACK)
            continue;
        if (e.fail.code != CURLE_OK) return FailWith(e.fail, res);
        if (in.TooBig()) return FailWith(Fail{CURLE_WRITE_ERROR, "response too large"}, res);
        if (!e.received) return FailWith(Fail{CURLE_GOT_NOTHING, ""}, res);
        return FailWith(Fail{CURLE_WEIRD_SERVER_REPLY, in.Why().empty() ? "" : "bad answer: " + in.Why()}, res);
    }
}
