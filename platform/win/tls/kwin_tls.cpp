/*
 * Runs the client side of TLS over an already connected socket with OpenSSL. KwinTlsNew builds the
 * context and connection and fixes what the server's certificate must prove; the handshake is then
 * stepped until it returns 0, and reads and writes follow. Calls that do not succeed go through
 * Outcome, which turns OpenSSL's state into a wait code, a clean close or an error with its text.
 */
#include "platform/win/tls/kwin_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Both pointers start null so that KwinTlsFree can also take a half-built object from a failed
// KwinTlsNew.
struct KwinTls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

namespace {

std::string LastError(const char* what) {
    // This takes the oldest queued error; the rest are then dropped, because SSL_get_error looks
    // at the same per-thread queue and a stale entry would distort a later result.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    return std::string(what) + (e != 0 ? std::string(": ") + text : "");
}

// What the call's result asks for next.
int Outcome(KwinTls* tls, int rc, const char* what, std::string* problem) {
    switch (SSL_get_error(tls->ssl, rc)) {
        case SSL_ERROR_WANT_READ: return KWIN_TLS_WANT_READ;
        case SSL_ERROR_WANT_WRITE: return KWIN_TLS_WANT_WRITE;
        case SSL_ERROR_ZERO_RETURN: return 0;
        default: {
            // A rejected certificate is asked about first, since the queued error would only say
            // that verification failed and not why.
            long verify = SSL_get_verify_result(tls->ssl);
            if (verify != X509_V_OK) {
                *problem = std::string("the server's certificate is not trusted: ") +
                           X509_verify_cert_error_string(verify);
            } else {
                *problem = LastError(what);
            }
            return KWIN_TLS_ERROR;
        }
    }
}

}  // namespace

KwinTls* KwinTlsNew(int fd, const char* host, const char* caFile, std::string* problem) {
    KwinTls* tls = new KwinTls;
    tls->ctx = SSL_CTX_new(TLS_client_method());
    // The chain stops at the first failure, so a null context is never handed on.
    bool ok = tls->ctx != nullptr && SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_default_verify_paths(tls->ctx) == 1;
    if (ok && caFile != nullptr && caFile[0] != '\0' &&
        SSL_CTX_load_verify_locations(tls->ctx, caFile, nullptr) != 1) {
        *problem = LastError((std::string("cannot read the CA file ") + caFile).c_str());
        KwinTlsFree(tls);
        return nullptr;
    }
    if (ok) {
        // Without this a client completes the handshake even when the chain does not verify. It
        // comes before SSL_new because a connection copies the setting from its context when it is
        // made.
        SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
        tls->ssl = SSL_new(tls->ctx);
        ok = tls->ssl != nullptr && SSL_set_fd(tls->ssl, fd) == 1;
    }
    // The certificate must name the host: an address as an IP entry, a name as a DNS entry
    // (and as the name the server is asked for).
    if (ok) {
        unsigned char addr[16];
        const bool literal = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
        ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1
                     : X509_VERIFY_PARAM_set1_host(param, host, 0) == 1 &&
                           SSL_set_tlsext_host_name(tls->ssl, host) == 1;
    }
    if (!ok) {
        *problem = LastError("cannot set up TLS");
        KwinTlsFree(tls);
        return nullptr;
    }
    return tls;
}

int KwinTlsHandshake(KwinTls* tls, std::string* problem) {
    int rc = SSL_connect(tls->ssl);
    if (rc == 1) return 0;
    int next = Outcome(tls, rc, "the TLS handshake failed", problem);
    // Outcome gives 0 for a clean close, but 0 from this function means the handshake is done, so
    // it has to become an error.
    if (next == 0) {
        *problem = "the server closed the connection during the TLS handshake";
        return KWIN_TLS_ERROR;
    }
    return next;
}

long KwinTlsRead(KwinTls* tls, char* buffer, size_t size, std::string* problem) {
    size_t got = 0;
    int rc = SSL_read_ex(tls->ssl, buffer, size, &got);
    if (rc == 1) return static_cast<long>(got);
    return Outcome(tls, rc, "reading over TLS failed", problem);
}

long KwinTlsWrite(KwinTls* tls, const char* data, size_t size, std::string* problem) {
    size_t put = 0;
    // After a wait code the retry must pass the same buffer and size, as OpenSSL remembers the
    // pending write. Partial writes are not enabled, so success means that all of size was taken.
    int rc = SSL_write_ex(tls->ssl, data, size, &put);
    if (rc == 1) return static_cast<long>(put);
    int next = Outcome(tls, rc, "writing over TLS failed", problem);
    return next == 0 ? KWIN_TLS_ERROR : next;
}

void KwinTlsFree(KwinTls* tls) {
    if (tls == nullptr) return;
    if (tls->ssl != nullptr) SSL_free(tls->ssl);
    if (tls->ctx != nullptr) SSL_CTX_free(tls->ctx);
    delete tls;
}
