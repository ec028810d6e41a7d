#include "platform/tidewend/tidewend_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/hostplug/hostplug.h"
#include "platform/tidewend/tidewend_cgi.h"
#include "platform/tidewend/tidewend_conn.h"
#include "platform/tidewend/tidewend_fetch.h"
#include "platform/tidewend/tidewend_fiber.h"
#include "platform/tidewend/tidewend_head.h"
#include "platform/tidewend/tidewend_log.h"
#include "platform/tidewend/tidewend_logfile.h"
#include "platform/tidewend/tidewend_path.h"
#include "platform/tidewend/tidewend_request.h"
#include "platform/tidewend/tidewend_rules.h"
#include "platform/tidewend/tidewend_tls.h"

namespace {

const char kSoftware[] = "tidewend/1.0";
const size_t kChunk = 8192;
const size_t kMaxMorphedFile = 256u * 1024u * 1024u;
const int kStacksPerWorker = 8;

struct BoundStep {
    void* fn = nullptr;
    const TwStepRef* ref = nullptr;
};

std::string HtmlPage(int code, const std::string& title) {
    return "<html><head><title>" + std::to_string(code) + " " + title + "</title></head><body><h1>" +
           std::to_string(code) + " " + title + "</h1></body></html>\n";
}

std::string ReasonFor(int code) {
    switch (code) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

std::string CgiName(const std::string& header) {
    std::string r = "HTTP_";
    for (char c : header) r += (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// The files this thread served last, kept open. One is used again only while the path
// still names the very same file, unchanged in content and in its attributes (any
// change of mode, owner or content moves its change time), so every request is
// answered with the file as it is now.
struct OpenedFile {
    int fd = -1;
    int users = 0;  // requests streaming from it: it is closed only once none is
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0}, ctime = {0, 0};
};

bool SameFile(const OpenedFile& f, const struct stat& st) {
    return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size && f.mtime.tv_sec == st.st_mtim.tv_sec &&
           f.mtime.tv_nsec == st.st_mtim.tv_nsec && f.ctime.tv_sec == st.st_ctim.tv_sec &&
           f.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

class OpenFiles {
public:
    ~OpenFiles() {
        for (OpenedFile& f : files_)
            if (f.fd >= 0) close(f.fd);
        for (const OpenedFile& f : retired_) close(f.fd);
    }
    // A descriptor for path, which st describes; -1 when the file cannot be read, errno
    // saying why.
    // It stays open for later requests: the caller never closes it, and gives it back
    // with Release once it is done with it. (Requests of this thread that wait on their
    // own stacks may stream from it meanwhile.)
    int Open(const std::string& path, const struct stat& st) {
        for (OpenedFile& f : files_) {
            if (f.fd < 0 || f.path != path) continue;
            if (SameFile(f, st)) {
                ++f.users;
                return f.fd;
            }
            Retire(&f);
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat now;
        if (fd < 0) return -1;
        OpenedFile& f = files_[next_];
        next_ = (next_ + 1) % kFiles;
        Retire(&f);
        f = OpenedFile();
        // What was opened, should the path have changed since it was looked at.
        if (fstat(fd, &now) != 0) {
            const int why = errno;
            close(fd);
            errno = why;
            return -1;
        }
        f.fd = fd;
        f.path = path;
        f.dev = now.st_dev;
        f.ino = now.st_ino;
        f.size = now.st_size;
        f.mtime = now.st_mtim;
        f.ctime = now.st_ctim;
        f.users = 1;
        return fd;
    }
    void Release(int fd) {
        for (OpenedFile& f : files_)
            if (f.fd == fd && f.users > 0) {
                --f.users;
                return;
            }
        for (size_t i = 0; i < retired_.size(); ++i)
            if (retired_[i].fd == fd && --retired_[i].users == 0) {
                close(fd);
                retired_.erase(retired_.begin() + static_cast<long>(i));
                return;
            }
    }

private:
    // Out of the cache: closed now, or by the last request that streams from it.
    void Retire(OpenedFile* f) {
        if (f->fd >= 0 && f->users > 0) retired_.push_back(*f);
        else if (f->fd >= 0) close(f->fd);
        f->fd = -1;
        f->users = 0;
    }
    static const size_t kFiles = 8;
    OpenedFile files_[kFiles];
    size_t next_ = 0;
    std::vector<OpenedFile> retired_;
};

OpenFiles& ThreadOpenFiles() {
    static thread_local OpenFiles files;
    return files;
}


bool ReadFile(const std::string& path, size_t max, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        out->append(buf, static_cast<size_t>(r));
        if (out->size() > max) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

// While ServerInit runs on this thread: the error lines the plug-in writes, so that a failed
// start can say why without sending the administrator to the file first.
thread_local std::vector<std::string>* t_initErrors = nullptr;

// Why OpenSSL could not use a certificate or key file: the system's reason when the file
// cannot be read, else what OpenSSL found wrong with its content.
std::string TlsFileReason(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ERR_clear_error();
        return std::strerror(errno);
    }
    close(fd);
    // The first error is the cause ("no start line"), those after it where it was found.
    const unsigned long e = ERR_peek_error();
    ERR_clear_error();
    const char* why = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return why ? std::string(why) : "not a PEM certificate or key";
}

// Text without the spaces and tabs around it.
std::string_view WithoutBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

class TwServerImpl : public TwHostEnv {
public:
    explicit TwServerImpl(const TwConfig& cfg) : cfg_(cfg) {}
    ~TwServerImpl() override {
        hostplug_register(nullptr);
        // Plug-ins stay loaded: their threads or atexit handlers may still refer to their code.
    }

    bool Start(std::string* error);
    void Run() {
        plain_->listen_after_bind();
        plain_->StopConnections();
    }
    void Stop() {
        if (plain_) plain_->stop();
    }
    void Terminate();
    void ReopenLogs() {
        std::string error;
        if (!trace_.Reopen(&error)) ErrorLog(error);
        if (!error_.Reopen(&error)) TraceLog(error);
    }
    int port_ = 0;
    bool tls_ = false;

    // TwHostEnv
    // While a request is served, its trace lines (the plug-in's and the access line) are
    // gathered on its thread and reach the file in one write when it is answered, so
    // lines of one request stay together and cost one append.
    void TraceLog(std::string_view text) override {
        if (std::string* batch = TwTraceBatchSlot()) trace_.Format(text, batch);
        else trace_.Line(text);
    }
    void ErrorLog(const std::string& text) override {
        if (t_initErrors && t_initErrors->size() < 8) t_initErrors->push_back(text);
        error_.Line(text);
    }
    int32_t SendFile(TwHostRequest* req, const std::string& path) override;
    int32_t ProxyUrl(TwHostRequest* req, const std::string& url, const std::string& body) override;
    void RunBlocking(void (*fn)(void*), void* arg) override { TwRunOffLoop(fn, arg); }

private:
    void* Symbol(const std::string& library, const std::string& function, int line, std::string* error);
    // The variables the server gives every plug-in call, ServerInit and ServerTerm included.
    std::vector<TwHeader> ServerVariables() const;
    void SeedServerVariables(TwHostRequest* r) const;
    // A body still to come is read by bodyToCome (see TwRequestInfo::bodyToCome), which
    // says why in *bodyWhy when it refuses it.
    void Handle(const httplib::Request& hreq, httplib::Response& res, const std::string& body,
                std::function<int(std::string*)> bodyToCome = nullptr, const std::string* bodyWhy = nullptr);
    void HandleRequest(const httplib::Request& hreq, httplib::Response& res, const std::string& body,
                       std::function<int(std::string*)> bodyToCome, const std::string* bodyWhy);
    void HostError(TwHostRequest* r, int code, const std::string& realm = "");
    void Serve(TwHostRequest* r, const std::string& rawPath, const TwPath& path, const std::string& query);
    void ServeFile(TwHostRequest* r, const std::string& file, const std::string& urlPath);
    void ServeCgi(TwHostRequest* r, const TwRuleMatch& m, const std::string& query);
    bool Fetch(TwHostRequest* r, const std::string& url, const std::string& body, bool sendBody);
    void Finish(TwHostRequest* r, const httplib::Request& hreq, httplib::Response& res);
    // Answers a request refused before any step with code and its page, closing the
    // connection; logs why, and leaves its line in the trace log.
    void Refused(const httplib::Request& req, httplib::Response& res, int code, const std::string& why);
    const TwProtection* ProtectionFor(const std::string& path) const;
    // The requests served at once, each with a thread id of its own for the plug-in steps
    // (MAXACTIVETHREADS): with request stacks, kStacksPerWorker for each worker thread, so
    // that requests waiting for back ends or slow clients never use up what the others
    // need; else one a worker.
    int RequestsAtOnce() const {
        return TwFibersAvailable() ? cfg_.maxActiveThreads * kStacksPerWorker : cfg_.maxActiveThreads;
    }

    TwConfig cfg_;
    TwLogFile trace_, error_;
    std::unique_ptr<httplib::Server> http_;
    TwPlainServer* plain_ = nullptr;  // http_, for plain HTTP and TLS alike
    std::map<std::string, void*> libraries_;
    std::vector<BoundStep> init_, preExit_, auth_, term_;
    std::vector<TwFilterFns> filters_;
    std::map<const TwRule*, hostplug_step_fn> services_;
    std::string initString_;
    // The server's variables every request starts with, fixed once the server started.
    std::vector<TwHeader> requestVars_;
    bool terminated_ = false;
    // The cookies the plug-ins issue (PLUGIN_COOKIES at ServerInit): a back end's answer
    // never sets them.
    std::vector<std::string> ownCookies_;
    bool SetsOwnCookie(const TwHeader& h) const;
};

void* TwServerImpl::Symbol(const std::string& library, const std::string& function, int line,
                           std::string* error) {
    void*& h = libraries_[library];
    if (!h) {
        h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            *error = cfg_.path + ":" + std::to_string(line) + ": cannot load " + library + ": " + (e ? e : "?");
            return nullptr;
        }
    }
    void* fn = dlsym(h, function.c_str());
    if (!fn) *error = cfg_.path + ":" + std::to_string(line) + ": " + library + " has no function " + function;
    return fn;
}

bool TwServerImpl::Start(std::string* error) {
    if (!trace_.Open(cfg_.traceLog, error) || !error_.Open(cfg_.errorLog, error)) return false;
    trace_.reportTo = &error_;
    // Connections are kept open to the back ends the Proxy rules name, and to no one else.
    std::vector<std::string> backends;
    for (const TwRule& r : cfg_.rules)
        if (r.kind == TW_RULE_PROXY && !r.target.empty()) backends.push_back(TwFetchOrigin(r.target));
    if (!TwFetchInit(backends)) {
        *error = "libcurl could not be initialised";
        return false;
    }
    if (hostplug_register(TwHostOps()) != 0) {
        *error = "host table refused";
        return false;
    }
    auto bind = [&](const std::vector<TwStepRef>& refs, std::vector<BoundStep>* out) {
        for (const TwStepRef& ref : refs) {
            void* fn = Symbol(ref.library, ref.function, ref.line, error);
            if (!fn) return false;
            out->push_back(BoundStep{fn, &ref});
        }
        return true;
    };
    if (!bind(cfg_.serverInit, &init_) || !bind(cfg_.preExit, &preExit_) ||
        !bind(cfg_.authorization, &auth_) || !bind(cfg_.serverTerm, &term_))
        return false;
    for (const TwDatamorphRef& d : cfg_.datamorph) {
        TwFilterFns f;
        f.open = reinterpret_cast<hostplug_trans_open_fn>(Symbol(d.library, d.open, d.line, error));
        if (f.open) f.write = reinterpret_cast<hostplug_trans_write_fn>(Symbol(d.library, d.write, d.line, error));
        if (f.write) f.close = reinterpret_cast<hostplug_trans_close_fn>(Symbol(d.library, d.close, d.line, error));
        if (f.close) f.error = reinterpret_cast<hostplug_trans_error_fn>(Symbol(d.library, d.error, d.line, error));
        if (!f.error) return false;
        filters_.push_back(f);
    }
    for (const TwRule& r : cfg_.rules) {
        if (r.kind != TW_RULE_SERVICE) continue;
        size_t colon = r.target.rfind(':');
        void* fn = Symbol(r.target.substr(0, colon), r.target.substr(colon + 1), r.line, error);
        if (!fn) return false;
        services_[&r] = reinterpret_cast<hostplug_step_fn>(fn);
    }
    if (!cfg_.serverInit.empty()) initString_ = cfg_.serverInit.front().argument;
    requestVars_ = ServerVariables();

    SSL_CTX* tlsCtx = nullptr;
    if (!cfg_.sslCertFile.empty()) {
        const TwConfig& c = cfg_;
        std::string sslError;
        auto setup = [&c, &sslError](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            ERR_clear_error();
            if (SSL_CTX_use_certificate_chain_file(&ctx, c.sslCertFile.c_str()) != 1) {
                sslError = "cannot use the server certificate " + c.sslCertFile + ": " + TlsFileReason(c.sslCertFile);
                return false;
            }
            const std::string notOurs =
                "the server key " + c.sslKeyFile + " does not belong to the certificate " + c.sslCertFile;
            if (SSL_CTX_use_PrivateKey_file(&ctx, c.sslKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
                const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
                sslError = mismatch ? notOurs
                                    : "cannot use the server key " + c.sslKeyFile + ": " + TlsFileReason(c.sslKeyFile);
                return false;
            }
            if (SSL_CTX_check_private_key(&ctx) != 1) {
                sslError = notOurs;
                return false;
            }
            static const unsigned char kContext[] = "tidewend";
            SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
            if (!TwTlsIdentitySetup(&ctx)) {
                sslError = "cannot set up the TLS session identity";
                return false;
            }
            if (!c.sslClientCaFile.empty()) {
                if (SSL_CTX_load_verify_locations(&ctx, c.sslClientCaFile.c_str(), nullptr) != 1) {
                    sslError = "cannot read the client CA file";
                    return false;
                }
                STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.sslClientCaFile.c_str());
                if (names) SSL_CTX_set_client_CA_list(&ctx, names);
                // Asked for, not required: a client without a certificate still connects,
                // one with a certificate that does not verify does not.
                SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
            }
            return true;
        };
        tlsCtx = SSL_CTX_new(TLS_server_method());
        if (tlsCtx) {
            SSL_CTX_set_options(tlsCtx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
            // Writes are retried from the same gathered buffer, which may have moved.
            SSL_CTX_set_mode(tlsCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
        if (!tlsCtx || !setup(*tlsCtx)) {
            if (tlsCtx) SSL_CTX_free(tlsCtx);
            *error = "TLS set-up failed: " + (sslError.empty() ? std::string("?") : sslError);
            return false;
        }
        tls_ = true;
    }
    // TLS connections are served by the same loops: the handshake and every read wait
    // in the loop's set like any other, never on a thread.
    TwConnLimits limits;
    limits.workers = cfg_.maxActiveThreads;
    limits.headTimeoutMs = cfg_.requestHeadTimeout * 1000;
    limits.idleTimeoutMs = cfg_.keepAliveTimeout * 1000;
    limits.maxBody = cfg_.maxBodySize;
    // A loop serves its other connections while requests wait on a back end or a slow
    // client: each request is served on a stack of its own, and its steps see that
    // stack's id as their thread's.
    if (TwFibersAvailable()) limits.fibers = RequestsAtOnce();
    plain_ = new TwPlainServer(limits);
    plain_->onRefused = [this](const std::string& text) { ErrorLog(text); };
    plain_->onRefusedTrace = [this](const std::string& text) { TraceLog(text); };
    plain_->onTrace = [this](const std::string& lines) { trace_.Write(lines); };
    http_.reset(plain_);
    if (tlsCtx) plain_->UseTls(tlsCtx);
    const int threads = cfg_.maxActiveThreads;
    http_->set_read_timeout(30);
    http_->set_payload_max_length(cfg_.maxBodySize);
    http_->set_write_timeout(30);
    http_->set_keep_alive_max_count(100);
    // Headers and body go out in separate writes; Nagle would hold the second for an ACK.
    http_->set_tcp_nodelay(true);
    auto preRouting = [this](const httplib::Request& req, httplib::Response& res) {
        // The framing checks once more on what the library parsed.
        // Only the fields that frame the request or name its host are looked at: the
        // others (cookies, credentials) are not copied for it.
        std::vector<TwHeader> fields;
        for (const auto& kv : req.headers)
            if (TwNameEqual(kv.first, "Host") || TwNameEqual(kv.first, "Content-Length") ||
                TwNameEqual(kv.first, "Transfer-Encoding"))
                fields.push_back(TwHeader{kv.first, kv.second});
        TwHeadInfo info;
        std::string why;
        if (!TwCheckFields(req.version, fields, &info, &why)) {
            Refused(req, res, 400, why);
            TwRequestAnswered();
            return httplib::Server::HandlerResponse::Handled;
        }
        // No tunnels: refused before any step. Every other method reaches the steps (a
        // request the connection model did not carry gets those the library routes).
        if (req.method != "CONNECT" && !TwCarriedHead().method.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
        for (const char* m : kMethods)
            if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_content(HtmlPage(405, "Method Not Allowed"), "text/html");
        // Its body was never read, so the connection cannot carry another request.
        TwCloseAfterResponse();
        return httplib::Server::HandlerResponse::Handled;
    };
    http_->set_pre_routing_handler(preRouting);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res, req.body);
        TwRequestAnswered();
    };
    // Bodies are read here rather than by the library, which would refuse a url-encoded
    // form beyond 8 KiB and parse its fields for nothing.
    const size_t maxBody = cfg_.maxBodySize;
    auto reader = [this, maxBody](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& content) {
        // The whole body into *body: 0, or the code to refuse the request with (and why).
        // A body that was cut short or refused is never handed on as if it were whole,
        // and what is left of it must not be read as the next request.
        std::string why;
        auto read = [&content, &why, maxBody](std::string* body) {
            TwSendContinue();
            bool tooBig = false;
            const bool complete = content([&](const char* data, size_t len) {
                if (body->size() + len > maxBody) {
                    tooBig = true;
                    return false;
                }
                body->append(data, len);
                return true;
            });
            if (complete && !tooBig) return 0;
            const TwLibraryHead& carried = TwCarriedHead();
            why = carried.refusedCode ? carried.refusedWhy : tooBig ? "body too large" : "body cut short";
            return carried.refusedCode ? carried.refusedCode : tooBig ? 413 : 400;
        };
        if (TwBodyAwaitsContinue()) {
            // The steps decide before the client sends the body.
            Handle(req, res, std::string(), read, &why);
        } else {
            std::string body;
            if (const int code = read(&body)) Refused(req, res, code, why);
            else Handle(req, res, body);
        }
        TwRequestAnswered();
    };
    // Every path reaches Handle, which refuses what it cannot serve and logs it; "." of
    // the library's patterns would match no CR or LF that the path decodes to.
    const char* kAnyPath = "[\\s\\S]*";
    http_->Get(kAnyPath, handler);
    http_->Post(kAnyPath, reader);
    http_->Put(kAnyPath, reader);
    http_->Delete(kAnyPath, reader);
    http_->Options(kAnyPath, handler);
    http_->Patch(kAnyPath, reader);
    auto onException = [this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        ErrorLog("request failed with an exception");
        res.status = 500;
        res.set_content(HtmlPage(500, "Internal Server Error"), "text/html");
    };
    http_->set_exception_handler(onException);
    // Every error answer passes here; one the handler did not make is the library's own
    // (a request line it refused, an exception): refused whole, the connection closed.
    auto onError = [this](const httplib::Request& req, httplib::Response& res) {
        if (TwRequestWasAnswered()) return httplib::Server::HandlerResponse::Unhandled;
        Refused(req, res, res.status, "refused by the HTTP library");
        return httplib::Server::HandlerResponse::Handled;
    };
    http_->set_error_handler(httplib::Server::HandlerWithResponse(onError));
    // A plain GET is routed by the loop to the same handlers (tidewend_direct.cpp).
    plain_->UseDirectRoutes({preRouting, handler, onException, onError});

    errno = 0;
    port_ = TwBindListener(http_.get(), cfg_.bindAddress, cfg_.port);
    if (port_ == 0) {
        // An address that does not resolve leaves no system error behind.
        const int reason = errno;
        *error = "cannot listen on " + cfg_.bindAddress + ":" + std::to_string(cfg_.port) + ": " +
                 (reason != 0 ? std::strerror(reason) : "not an address of this machine");
        return false;
    }

    // The port is bound (ServerInit may ask for it), but no connection is accepted
    // before every ServerInit has returned: a request would meet a plug-in not ready.
    for (const BoundStep& s : init_) {
        TwHostRequest r(this, nullptr);
        SeedServerVariables(&r);
        r.SetServerVariable("INIT_STRING", s.ref->argument);
        uint32_t major = 1, minor = 0;
        int32_t st = 0;
        std::vector<std::string> said;
        t_initErrors = &said;
        reinterpret_cast<hostplug_init_fn>(s.fn)(&r, &major, &minor, &st);
        t_initErrors = nullptr;
        TraceLog("ServerInit " + s.ref->library + ":" + s.ref->function + " returned " + std::to_string(st));
        std::string own;
        if (st == 200 && r.Get("PLUGIN_COOKIES", &own)) {
            for (size_t at = 0; at <= own.size();) {
                size_t end = own.find(',', at);
                if (end == std::string::npos) end = own.size();
                std::string_view name = WithoutBlanks(std::string_view(own).substr(at, end - at));
                if (!name.empty()) ownCookies_.emplace_back(name);
                at = end + 1;
            }
        }
        if (st != 200) {
            std::string why;
            for (const std::string& line : said) why += (why.empty() ? "" : "; ") + line;
            *error = "ServerInit " + s.ref->function + " failed with status " + std::to_string(st) + ": " +
                     (why.empty() ? std::string("the plug-in gave no reason") : why);
            ErrorLog(*error);
            *error += cfg_.errorLog.empty() ? std::string("; set ErrorLog to keep the plug-in's messages")
                                            : "; the plug-in's messages are in the error log " + cfg_.errorLog;
            return false;
        }
    }
    if (!plain_->StartConnections()) {
        *error = "cannot start the connection threads";
        return false;
    }
    TraceLog(std::string("serving on ") + (tls_ ? "https://" : "http://") + cfg_.bindAddress + ":" +
             std::to_string(port_) + " with " + std::to_string(threads) + " worker threads");
    return true;
}

void TwServerImpl::Terminate() {
    if (terminated_) return;
    terminated_ = true;
    for (const BoundStep& s : term_) {
        TwHostRequest r(this, nullptr);
        SeedServerVariables(&r);
        int32_t st = 0;
        reinterpret_cast<hostplug_step_fn>(s.fn)(&r, &st);
        TraceLog("ServerTerm " + s.ref->function + " returned " + std::to_string(st));
    }
    TraceLog("stopped");
}

std::vector<TwHeader> TwServerImpl::ServerVariables() const {
    std::vector<TwHeader> vars = {{"RULE_FILE_PATH", cfg_.path},
                                  {"MAXACTIVETHREADS", std::to_string(RequestsAtOnce())},
                                  {"SERVER_SOFTWARE", kSoftware},
                                  {"INIT_STRING", initString_}};
    if (!cfg_.qosControl.empty()) vars.push_back(TwHeader{"QOS_CONTROL", cfg_.qosControl});
    return vars;
}

void TwServerImpl::SeedServerVariables(TwHostRequest* r) const {
    for (const TwHeader& v : ServerVariables()) r->SetServerVariable(v.name, v.value);
    if (!r->info()) r->SetServerVariable("SERVER_PORT", std::to_string(port_));
}

const TwProtection* TwServerImpl::ProtectionFor(const std::string& path) const {
    for (const TwProtect& p : cfg_.protects) {
        if (!TwMatchTemplate(p.tmpl, path, nullptr)) continue;
        for (const TwProtection& q : cfg_.protections)
            if (q.name == p.protection) return &q;
    }
    return nullptr;
}

void TwServerImpl::HostError(TwHostRequest* r, int code, const std::string& realm) {
    r->status = code;
    r->reason = ReasonFor(code);
    r->contentType = "text/html";
    r->body = HtmlPage(code, r->reason);
    r->streamFile.clear();
    if (code == 401 || code == 407) {
        std::string q;
        for (char c : realm) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        r->headers.push_back(TwHeader{code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate",
                                      "Basic realm=\"" + q + "\""});
    }
}

int32_t TwServerImpl::SendFile(TwHostRequest* r, const std::string& path) {
    r->responded = true;
    std::string data;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !ReadFile(path, kMaxMorphedFile, &data)) {
        ErrorLog("send file: cannot read '" + path + "'");
        HostError(r, 404);
        return HOSTPLUG_NOT_FOUND;
    }
    r->body = data;
    std::string ct = r->PluginContentType();
    r->contentType = ct.empty() ? TwContentTypeFor(cfg_, path) : ct;
    return HOSTPLUG_OK;
}

int32_t TwServerImpl::ProxyUrl(TwHostRequest* r, const std::string& url, const std::string& body) {
    r->responded = true;
    return Fetch(r, url, body, !body.empty()) ? HOSTPLUG_OK : HOSTPLUG_FAILED;
}

bool TwServerImpl::Fetch(TwHostRequest* r, const std::string& url, const std::string& body, bool sendBody) {
    // TwFetch lets go of the loop itself, and only once the back end keeps it waiting.
    TwFetchRequest fr;
    fr.method = r->ForwardMethod();
    fr.url = url;
    fr.body = body;
    fr.sendBody = sendBody;
    fr.headers = r->ForwardHeaders();
    fr.timeoutSeconds = cfg_.proxyTimeout;
    std::string proxy;
    if (r->Get("USE_PROXY", &proxy)) fr.proxy = proxy;
    TwFetchResult res;
    bool ok = TwFetch(fr, &res);
    // Noted on the request's trace line: one write per request.
    r->fetched.append("; fetch ").append(fr.method).append(" ").append(url).append(" -> ");
    if (ok) r->fetched.append(std::to_string(res.status));
    else r->fetched.append("failed: ").append(res.error);
    r->body.clear();
    r->headers.clear();
    if (!ok && !res.partial) {
        ErrorLog("fetch " + url + " failed: " + res.error);
        // An answer not given in time is the gateway's time-out; anything else, a bad answer.
        HostError(r, res.timedOut ? 504 : 502);
        return false;
    }
    // The answer is handed on, not copied: nothing reads res after this.
    r->status = res.status;
    r->reason = std::move(res.reason);
    r->headers.reserve(res.headers.size());
    for (TwHeader& h : res.headers) {
        if (TwNameEqual(h.name, "Content-Type")) r->contentType = std::move(h.value);
        else if (!SetsOwnCookie(h)) r->headers.push_back(std::move(h));
    }
    r->body = std::move(res.body);
    if (!ok) {
        ErrorLog("fetch " + url + " broke off: " + res.error);
        r->aborted = true;
    }
    return ok;
}

bool TwServerImpl::SetsOwnCookie(const TwHeader& h) const {
    if (ownCookies_.empty() || !TwNameEqual(h.name, "Set-Cookie")) return false;
    // The name as a browser reads it: up to the first "=", without the white space around.
    const size_t eq = h.value.find('=');
    if (eq == std::string::npos) return false;  // a browser takes it for a value without a name
    const std::string_view name = WithoutBlanks(std::string_view(h.value.data(), eq));
    for (const std::string& own : ownCookies_)
        if (TwNameEqual(name, own)) return true;
    return false;
}

void TwServerImpl::ServeFile(TwHostRequest* r, const std::string& file, const std::string& urlPath) {
    const std::string& m = r->info()->method;
    if (m != "GET" && m != "HEAD") {
        HostError(r, 405);
        r->headers.push_back(TwHeader{"Allow", "GET, HEAD"});
        return;
    }
    struct stat st;
    std::string path = file;
    const bool found = stat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
        if (urlPath.empty() || urlPath.back() != '/') {
            r->status = 301;
            r->reason = "Moved Permanently";
            r->headers.push_back(TwHeader{"Location", urlPath + "/"});
            r->contentType = "text/html";
            r->body = HtmlPage(301, "Moved Permanently");
            return;
        }
        path += (path.back() == '/' ? "" : "/");
        path += "index.html";
        if (stat(path.c_str(), &st) != 0) return HostError(r, 404);
    } else if (!found) {
        return HostError(r, 404);
    }
    if (!S_ISREG(st.st_mode)) return HostError(r, 403);
    // Opened here, where a file that cannot be read is refused, and streamed from the
    // same descriptor.
    const int fd = ThreadOpenFiles().Open(path, st);
    if (fd < 0) {
        // Only a file the server may not read is forbidden; one it could not open for want
        // of descriptors or memory may be served a moment later, and anything else is the
        // server's fault.
        const int why = errno;
        if (why == EACCES || why == EPERM) return HostError(r, 403);
        if (why == ENOENT || why == ENOTDIR) return HostError(r, 404);
        ErrorLog("cannot open '" + path + "': " + std::strerror(why));
        return HostError(r, why == EMFILE || why == ENFILE || why == ENOMEM ? 503 : 500);
    }
    if (r->foundFd >= 0) ThreadOpenFiles().Release(r->foundFd);
    r->foundFd = fd;
    r->foundPath = path;
    r->status = 200;
    r->contentType = TwContentTypeFor(cfg_, path);
    r->streamFile = path;
    r->streamSize = static_cast<uint64_t>(st.st_size);
}

void TwServerImpl::ServeCgi(TwHostRequest* r, const TwRuleMatch& m, const std::string& query) {
    // Find the script: the longest leading part of what '*' covered that names a file.
    const TwRule& rule = *m.rule;
    const std::string decoded = m.star;  // from the decoded, normalised path
    if (!TwSafeRelative(decoded)) return HostError(r, 403);
    std::string script, pathInfo, scriptUrl;
    if (rule.target.find('*') == std::string::npos) {
        script = rule.target;
        scriptUrl = m.path;
    } else {
        size_t pos = 0;
        for (;;) {
            size_t slash = decoded.find('/', pos);
            std::string head = decoded.substr(0, slash);
            std::string cand = TwSubstitute(rule.target, head);
            struct stat st;
            if (!head.empty() && stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                script = cand;
                pathInfo = slash == std::string::npos ? "" : decoded.substr(slash);
                std::string prefix = rule.tmpl.substr(0, rule.tmpl.find('*'));
                scriptUrl = prefix + head;
                break;
            }
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
    }
    struct stat st;
    if (script.empty() || stat(script.c_str(), &st) != 0) return HostError(r, 404);
    if (!S_ISREG(st.st_mode) || access(script.c_str(), X_OK) != 0) return HostError(r, 403);

    const TwRequestInfo& in = *r->info();
    std::vector<std::string> env;
    auto add = [&env](const std::string& k, const std::string& v) {
        if (v.find('\0') == std::string::npos) env.push_back(k + "=" + v);
    };
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("SERVER_SOFTWARE", kSoftware);
    add("SERVER_PROTOCOL", in.protocol);
    add("SERVER_ADDR", TwClientAddress(in.serverAddr));
    add("SERVER_PORT", std::to_string(in.serverPort));
    std::string host;
    for (const TwHeader& h : in.headers)
        if (TwNameEqual(h.name, "Host")) host = h.value;
    if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
    add("SERVER_NAME", host.empty() ? TwClientAddress(in.serverAddr) : host);
    add("REQUEST_METHOD", in.method);
    add("REQUEST_URI", in.target);
    add("SCRIPT_NAME", scriptUrl);
    add("SCRIPT_FILENAME", script);
    if (!pathInfo.empty()) add("PATH_INFO", pathInfo);
    add("QUERY_STRING", query);
    add("REMOTE_ADDR", TwClientAddress(in.clientAddr));
    add("REMOTE_PORT", std::to_string(in.clientPort));
    add("PATH", "/usr/local/bin:/usr/bin:/bin");
    if (in.tls) add("HTTPS", "on");
    if (!in.body.empty() || in.method == "POST" || in.method == "PUT")
        add("CONTENT_LENGTH", std::to_string(in.body.size()));
    // The platform's own settings (where dirquery.cfg and the stores are) reach the script.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "KESTRANE_", 9) == 0) env.push_back(*e);
    for (const TwHeader& h : in.headers) {
        if (TwNameEqual(h.name, "Content-Type")) { add("CONTENT_TYPE", h.value); continue; }
        // "X_Forwarded" would become the same variable as "X-Forwarded".
        if (h.name.find('_') != std::string::npos) continue;
        // Credentials stay with the server; the script sees neither them nor framing headers.
        if (TwNameEqual(h.name, "Authorization") || TwNameEqual(h.name, "Proxy-Authorization") ||
            TwNameEqual(h.name, "Content-Length") || TwNameEqual(h.name, "Proxy") ||
            TwNameEqual(h.name, "Transfer-Encoding"))
            continue;
        add(CgiName(h.name), h.value);
    }
    TwCgiRun run;
    run.program = script;
    run.env = env;
    run.input = in.body;
    std::string out, err, error;
    bool ok = false;
    // The program runs and is waited for off the loop.
    TwRunOffLoop([&] { ok = TwRunCgi(run, &out, &err, &error); });
    if (!err.empty()) ErrorLog("cgi " + script + ": " + err);
    if (!ok) {
        ErrorLog("cgi " + script + ": " + error);
        return HostError(r, 500);
    }
    TwCgiResponse cr;
    if (!TwParseCgiOutput(out, &cr, &error)) {
        ErrorLog("cgi " + script + ": " + error);
        return HostError(r, 500);
    }
    r->status = cr.status;
    r->reason = cr.reason;
    r->contentType = cr.contentType;
    r->headers = cr.headers;
    r->body = cr.body;
}

void TwServerImpl::Serve(TwHostRequest* r, const std::string& rawPath, const TwPath& canonical,
                         const std::string& query) {
    const bool absolute = rawPath.empty() || rawPath[0] != '/';
    const std::string path = absolute ? rawPath : canonical.decoded;
    TwRuleMatch m = TwApplyRules(cfg_, path);
    if (!m.matched) return HostError(r, 404);
    switch (m.kind) {
        case TW_RULE_FAIL:
            return HostError(r, 403);
        case TW_RULE_PASS: {
            // The star is part of the decoded path (already free of dot segments); an
            // absolute target was never decoded and is not a file path.
            if (absolute || !TwSafeRelative(m.star)) return HostError(r, 403);
            return ServeFile(r, m.target, m.path);
        }
        case TW_RULE_EXEC:
            return ServeCgi(r, m, query);
        case TW_RULE_SERVICE: {
            auto fn = services_.find(m.rule);
            if (fn == services_.end()) return HostError(r, 500);
            // A service answers itself, however long it takes: it runs off the loop.
            int32_t st = 0;
            TwRunOffLoop([&] { fn->second(r, &st); });
            if (st != 200 && st != -2) return HostError(r, 500);
            r->responded = true;
            return;
        }
        case TW_RULE_PROXY: {
            // The back end gets the path the rules decided on, encoded again.
            std::string url = m.target.empty() ? r->info()->target
                              : TwSubstitute(m.rule->target, absolute ? m.star : TwEncodePath(m.star)) +
                                    (query.empty() ? "" : "?" + query);
            // A request that had a body, if an empty one, tells the back end its length.
            const std::string& method = r->info()->method;
            const bool hasBody = !r->info()->body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
            Fetch(r, url, r->info()->body, hasBody);
            return;
        }
        default:
            return HostError(r, 404);
    }
}

void TwServerImpl::Handle(const httplib::Request& hreq, httplib::Response& res, const std::string& body,
                          std::function<int(std::string*)> bodyToCome, const std::string* bodyWhy) {
    std::string& batch = TwTraceBatchBuffer();
    batch.clear();
    TwTraceBatchSlot() = &batch;
    HandleRequest(hreq, res, body, std::move(bodyToCome), bodyWhy);
    TwTraceBatchSlot() = nullptr;
    if (std::string* held = TwHeldTrace()) held->append(batch);
    else trace_.Write(batch);
    // A rare long batch is not kept for the thread's life.
    if (batch.capacity() > 65536) std::string().swap(batch);
}

namespace {
// The entries the library adds to a request's table for its own bookkeeping: the addresses.
bool IsLibraryEntry(const std::string& name) {
    switch (name.size()) {
        case 10: return name == "LOCAL_ADDR" || name == "LOCAL_PORT";
        case 11: return name == "REMOTE_ADDR" || name == "REMOTE_PORT";
        default: return false;
    }
}
}  // namespace

void TwServerImpl::HandleRequest(const httplib::Request& hreq, httplib::Response& res, const std::string& body,
                                 std::function<int(std::string*)> bodyToCome, const std::string* bodyWhy) {
    TwRequestInfo info;
    const TwLibraryHead& carried = TwCarriedHead();
    info.method = carried.method.empty() ? hreq.method : carried.method;
    info.target = hreq.target;
    info.protocol = hreq.version.empty() ? "HTTP/1.1" : hreq.version;
    info.headers.reserve(hreq.headers.size());
    for (const auto& kv : hreq.headers) {
        // Headers the library adds for its own bookkeeping are not the client's.
        if (IsLibraryEntry(kv.first)) continue;
        if (carried.lengthAdded && TwNameEqual(kv.first, "Content-Length")) continue;
        info.headers.push_back(TwHeader{kv.first, kv.second});
    }
    info.body = body;
    info.bodyToCome = std::move(bodyToCome);
    info.clientAddr = hreq.remote_addr;
    info.clientPort = hreq.remote_port;
    info.serverAddr = hreq.local_addr;
    info.serverPort = hreq.local_port > 0 ? hreq.local_port : port_;
    if (tls_ && hreq.ssl) {
        info.tls = true;
        SSL* ssl = const_cast<SSL*>(hreq.ssl);
        // Never the handshake's session id, which a resuming client may name itself.
        info.sslSessionId = TwTlsSessionIdentity(ssl);
        X509* cert = SSL_get1_peer_certificate(ssl);
        if (cert) {
            if (SSL_get_verify_result(ssl) == X509_V_OK) {
                BIO* bio = BIO_new(BIO_s_mem());
                if (bio && X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
                    char* p = nullptr;
                    long n = BIO_get_mem_data(bio, &p);
                    if (p && n > 0) info.clientCertDn.assign(p, static_cast<size_t>(n));
                }
                BIO_free(bio);
            }
            X509_free(cert);
        }
    }

    TwHostRequest r(this, &info);
    // The server's variables, shared rather than copied per request.
    r.SetServerDefaults(&requestVars_);
    r.SetFilters(&filters_);

    // "OPTIONS *" asks about the server itself, no object of it: answered here.
    if (info.target == "*") {
        if (info.method == "OPTIONS") {
            r.status = 200;
            r.headers.push_back(TwHeader{"Allow", "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH"});
        } else {
            ErrorLog("request refused with 400: \"*\" as the target of " + info.method);
            HostError(&r, 400);
        }
        if (info.bodyToCome) TwCloseAfterResponse();  // never sent
        return Finish(&r, hreq, res);
    }
    const size_t q = info.target.find('?');
    const std::string rawPath = info.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : info.target.substr(q + 1);
    const bool absolute = rawPath.empty() || rawPath[0] != '/';
    // One path for Protect, the Authorization templates, the rules and what is served.
    TwPath canonical;
    std::string why;
    if (!absolute && !TwCanonicalPath(rawPath, &canonical, &why)) {
        ErrorLog("request refused with 400: " + why);
        HostError(&r, 400);
        TwCloseAfterResponse();
        return Finish(&r, hreq, res);
    }
    const std::string ruleKey = absolute ? rawPath : canonical.decoded;

    bool done = false;
    // The plug-in's steps run on the loop: most answer from what the plug-in holds (cached
    // credentials, a local decision), and a hand-off would cost more than the step. What a
    // step may wait for runs off the loop (host_run_blocking) while the request is parked.
    for (const BoundStep& s : preExit_) {
        int32_t st = 0;
        reinterpret_cast<hostplug_step_fn>(s.fn)(&r, &st);
        if (st == 0) continue;
        done = true;
        if (st == 200) r.responded = true;
        else HostError(&r, (st == 401 || st == 403 || st == 407) ? st : 500);
        break;
    }
    const TwProtection* prot = done ? nullptr : ProtectionFor(ruleKey);
    if (prot) {
        for (const BoundStep& s : auth_) {
            if (!TwMatchTemplate(s.ref->tmpl, ruleKey, nullptr)) continue;
            int32_t st = 0;
            reinterpret_cast<hostplug_step_fn>(s.fn)(&r, &st);
            if (st == 0) continue;
            if (st == 200) break;
            done = true;
            if (st == -2) {
                r.responded = true;
            } else if (st == 401 || st == 407) {
                std::string info2;
                r.Get("ERRORINFO", &info2);
                int code = st;
                if (info2 == "proxynotauth") code = 407;
                else if (info2 == "notauthorized") code = 401;
                HostError(&r, code, prot->serverId.empty() ? prot->name : prot->serverId);
            } else if (st == 403) {
                HostError(&r, 403);
            } else {
                HostError(&r, 500);
            }
            break;
        }
    }
    // The steps allowed the request: its client is told to send the body now. One they
    // answered themselves is never sent, and cannot be read as the next request.
    if (info.bodyRefused || (!done && !info.TakeBody()))
        return Refused(hreq, res, info.bodyRefused, bodyWhy ? *bodyWhy : "body not read whole");
    if (info.bodyToCome) TwCloseAfterResponse();
    if (!done) Serve(&r, rawPath, canonical, query);
    Finish(&r, hreq, res);
}

void TwServerImpl::Finish(TwHostRequest* r, const httplib::Request& hreq, httplib::Response& res) {
    int code = r->status;
    std::string reason = r->reason;
    if (code == 0) code = r->PluginStatus(&reason);
    if (code == 0) code = 200;
    std::string ct = r->contentType.empty() ? r->PluginContentType() : r->contentType;
    // Nothing reads the request's headers after this: they are taken, not copied.
    std::vector<TwHeader> headers = std::move(r->headers);
    for (TwHeader& h : r->PluginResponseHeaders()) headers.push_back(std::move(h));

    // The file the request found, unless what follows answers otherwise.
    int foundFd = r->foundFd;
    r->foundFd = -1;
    if (foundFd >= 0 && r->foundPath != r->streamFile) {
        ThreadOpenFiles().Release(foundFd);
        foundFd = -1;
    }
    const std::string& method = r->info()->method;
    const bool bodyless = method == "HEAD" || code == 204 || code == 304;
    bool morphed = false;
    if (!bodyless && (r->aborted || !r->body.empty() || !r->streamFile.empty()) && r->MorphBegin()) {
        morphed = true;
        if (!r->streamFile.empty()) {
            std::string data;
            if (!ReadFile(r->streamFile, kMaxMorphedFile, &data)) r->aborted = true;
            r->body.swap(data);
            r->streamFile.clear();
        }
        for (size_t off = 0; off < r->body.size(); off += kChunk)
            r->MorphFeed(r->body.data() + off, std::min(kChunk, r->body.size() - off));
        r->MorphEnd(r->aborted);
        r->body.swap(r->morphOut);
    }
    if (r->aborted) {
        ErrorLog("response for " + hreq.target + " broke off");
        HostError(r, 502);
        code = 502;
        ct = r->contentType;
        headers.clear();
        morphed = false;
    }
    // An empty file has nothing to stream: it goes out as an empty body, which the answer
    // frames with its length (content of no length would end only with the connection).
    if (!r->streamFile.empty() && r->streamSize == 0) r->streamFile.clear();
    if (foundFd >= 0 && r->streamFile.empty()) {
        ThreadOpenFiles().Release(foundFd);
        foundFd = -1;
    }
    if (morphed && cfg_.datamorphedWarning) headers.push_back(TwHeader{"Warning", "214 tidewend \"Transformation applied\""});

    // Variables other than the header families may hold any byte; none that could
    // split the response reaches the status line or the content type.
    const std::string_view breakers("\r\n\0", 3);
    if (TwHoldsAnyOf(reason, breakers)) reason = ReasonFor(code);
    if (TwHoldsAnyOf(ct, breakers)) ct = "application/octet-stream";
    res.status = code;
    res.reason = reason;
    bool rangeOrCoded = false;  // the body is a range, or coded already
    for (TwHeader& h : headers) {
        if (TwHoldsAnyOf(h.name, "\r\n:") || TwHoldsAnyOf(h.value, "\r\n")) continue;
        if (TwNameEqual(h.name, "Content-Range") || TwNameEqual(h.name, "Content-Encoding")) rangeOrCoded = true;
        // Written by the connection unless the library decides on it.
        if (TwLibraryReadsHeader(h.name) || !TwAddAnswerHeader(std::move(h.name), std::move(h.value)))
            res.set_header(h.name.c_str(), h.value);
    }
    if (ct.empty() && (!r->body.empty() || !r->streamFile.empty())) ct = "application/octet-stream";
    if (!r->streamFile.empty()) {
        const std::string& file = r->streamFile;
        const bool borrowed = foundFd >= 0;
        auto fd = std::make_shared<int>(borrowed ? foundFd : open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (*fd < 0) {
            HostError(r, 404);
            res.status = 404;
            res.set_content(r->body, "text/html");
        } else {
            res.set_content_provider(
                static_cast<size_t>(r->streamSize), ct,
                [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                    char buf[65536];
                    size_t n = std::min(length, sizeof buf);
                    ssize_t got = pread(*fd, buf, n, static_cast<off_t>(offset));
                    if (got <= 0) return false;
                    sink.write(buf, static_cast<size_t>(got));
                    return true;
                },
                [fd, borrowed](bool) {
                    if (*fd >= 0 && borrowed) ThreadOpenFiles().Release(*fd);
                    else if (*fd >= 0) close(*fd);
                    *fd = -1;
                });
        }
    } else if (!r->body.empty() && rangeOrCoded) {
        // A range or a coded body (a back end's 206, say): the library would compress such a
        // body once more when the client takes compressed answers. Content of a stated
        // length from a provider it writes as it is.
        auto body = std::make_shared<std::string>(std::move(r->body));
        res.set_content_provider(body->size(), ct, [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
        });
    } else if (!ct.empty()) {
        // As set_content(r->body, ct) does, with the body taken rather than copied.
        res.set_content("", 0, ct);
        res.body.swap(r->body);
    } else {
        res.body.swap(r->body);
    }
    std::string clientJoined, userJoined;
    std::string_view client, user;
    r->View("CLIENT_ADDR", &clientJoined, &client);
    // The user the plug-in authenticated, which it names when the host asks it to (QOSControl
    // yes); "-" otherwise, as in the common log format. A blank would split the field.
    if (!r->View("QOSUSER", &userJoined, &user) || user.empty()) user = "-";
    // Built where the thread's last one was: a request's line takes no allocation.
    thread_local std::string line;
    line.clear();
    line.append(client).append(" - ", 3);
    for (size_t from = 0;;) {
        const size_t at = user.find(' ', from);
        if (at == std::string_view::npos) {
            line.append(user.substr(from));
            break;
        }
        line.append(user.substr(from, at - from)).append("\\x20", 4);
        from = at + 1;
    }
    char digits[16];
    const std::to_chars_result codeEnd = std::to_chars(digits, digits + sizeof digits, code);
    line.append(" \"", 2).append(method).append(" ", 1).append(hreq.target).append("\" ", 2);
    line.append(digits, static_cast<size_t>(codeEnd.ptr - digits)).append(r->fetched);
    TraceLog(line);
}

void TwServerImpl::Refused(const httplib::Request& req, httplib::Response& res, int code, const std::string& why) {
    ErrorLog("request refused with " + std::to_string(code) + ": " + why);
    const std::string method = TwCarriedHead().method.empty() ? req.method : TwCarriedHead().method;
    TraceLog((req.remote_addr.empty() ? std::string("-") : req.remote_addr) + " - - \"" + method + " " + req.target +
             "\" " + std::to_string(code));
    res.status = code;
    res.set_content(HtmlPage(code, ReasonFor(code)), "text/html");
    TwCloseAfterResponse();  // which the answer says (Connection: close)
}

TwServer::TwServer(const TwConfig& cfg) : impl_(new TwServerImpl(cfg)) {}
TwServer::~TwServer() = default;
bool TwServer::Start(std::string* error) { return impl_->Start(error); }
int TwServer::Port() const { return impl_->port_; }
bool TwServer::Tls() const { return impl_->tls_; }
void TwServer::Run() { impl_->Run(); }
void TwServer::Stop() { impl_->Stop(); }
void TwServer::Terminate() { impl_->Terminate(); }
void TwServer::ReopenLogs() { impl_->ReopenLogs(); }
