// TLS for tests of a running tidewend: a throw-away self-signed certificate for 127.0.0.1 and a
// client that sends raw bytes over TLS and reads the answer. Every wait is bounded by
// a poll; the client does not check the certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testkit/ProcessTestSupport.h"

namespace tidewendtls {

struct SelfSigned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (!key || !cert) return;
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        // The address a client checks it for (a name in CN alone is not looked at).
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // A server context with this certificate.
    SSL_CTX* ServerContext() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx && (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }
    bool Write(const std::string& certFile, const std::string& keyFile) const {
        FILE* c = std::fopen(certFile.c_str(), "w");
        FILE* k = std::fopen(keyFile.c_str(), "w");
        const bool ok = c && k && PEM_write_X509(c, cert) == 1 &&
                        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) std::fclose(c);
        if (k) std::fclose(k);
        return ok;
    }
};

using tidewendtest::ConnectLoopback;

// How a client connects: the newest TLS version it offers (0: any), whether it
// takes tickets, and a session to resume (not owned).
struct ClientOptions {
    int maxVersion = 0;
    bool tickets = true;
    SSL_SESSION* resume = nullptr;
};

// One TLS connection of a client.
class Client {
public:
    explicit Client(int port, int waitMs = 20000, const ClientOptions& o = ClientOptions()) : waitMs_(waitMs) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        fd_ = ConnectLoopback(port);
        if (!ctx_ || fd_ < 0) return;
        if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
        if (!o.tickets) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        // Bounds the handshake, which reads and writes on a blocking socket.
        timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (o.resume) SSL_set_session(ssl_, o.resume);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~Client() {
        // A session closed without close_notify could never be resumed.
        if (ssl_ && ok_) SSL_shutdown(ssl_);
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    bool resumed() const { return ok_ && SSL_session_reused(ssl_) == 1; }
    // The session to resume later (with a TLS 1.3 ticket once an answer was read); the caller frees it.
    SSL_SESSION* Session() const { return ssl_ ? SSL_get1_session(ssl_) : nullptr; }
    bool Send(const std::string& bytes) {
        return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Everything up to the close, or up to `until` when given.
    std::string Read(const std::string& until = "") {
        std::string out;
        char buf[4096];
        while (ok_) {
            if (!until.empty() && out.find(until) != std::string::npos) break;
            if (SSL_pending(ssl_) == 0) {
                pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, waitMs_) <= 0) {
                    out += "<timeout>";
                    break;
                }
            }
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    int waitMs_;
    bool ok_ = false;
};

}  // namespace tidewendtls
