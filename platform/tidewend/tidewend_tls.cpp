#include "platform/tidewend/tidewend_tls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

namespace {

const size_t kIdentitySize = 32;  // SHA-256
const char kExportLabel[] = "EXPORTER-tidewend-session-identity";

unsigned char g_key[32];
bool g_keyReady = false;
std::once_flag g_keyOnce;

// HMAC-SHA-256 under the process key of a tag (which secret it is) and the secret.
bool Digest(const char* tag, const unsigned char* secret, size_t size, unsigned char out[kIdentitySize]) {
    if (!g_keyReady || size == 0) return false;
    unsigned char input[EVP_MAX_MD_SIZE + 16];
    const size_t tagSize = std::strlen(tag) + 1;  // with its NUL: tag and secret stay apart
    if (tagSize + size > sizeof input) return false;
    std::memcpy(input, tag, tagSize);
    std::memcpy(input + tagSize, secret, size);
    unsigned int len = 0;
    const bool ok = HMAC(EVP_sha256(), g_key, sizeof g_key, input, tagSize + size, out, &len) != nullptr &&
                    len == kIdentitySize;
    OPENSSL_cleanse(input, sizeof input);
    return ok;
}

// The identity that travels in the session's tickets, when it has one.
bool FromTicket(SSL_SESSION* sess, unsigned char out[kIdentitySize]) {
    void* data = nullptr;
    size_t len = 0;
    if (!sess || SSL_SESSION_get0_ticket_appdata(sess, &data, &len) != 1 || len != kIdentitySize || !data)
        return false;
    std::memcpy(out, data, kIdentitySize);
    return true;
}

bool FromMasterKey(SSL_SESSION* sess, unsigned char out[kIdentitySize]) {
    unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
    const size_t n = sess ? SSL_SESSION_get_master_key(sess, master, sizeof master) : 0;
    const bool ok = n > 0 && n <= sizeof master && Digest("master", master, n, out);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
}

// Called as each ticket is made, on the session the ticket will carry. On TLS 1.3
// the session's master key is that ticket's own secret at this point; the first
// ticket of a session fixes the identity, and later tickets and resumptions copy
// the session with it.
int OnTicket(SSL* ssl, void*) {
    if (SSL_version(ssl) != TLS1_3_VERSION) return 1;
    SSL_SESSION* sess = SSL_get_session(ssl);
    unsigned char id[kIdentitySize];
    if (!sess || FromTicket(sess, id)) return 1;
    if (!FromMasterKey(sess, id)) return 0;  // no ticket rather than one without an identity
    const int ok = SSL_SESSION_set1_ticket_appdata(sess, id, sizeof id);
    OPENSSL_cleanse(id, sizeof id);
    return ok == 1 ? 1 : 0;
}

}  // namespace

bool TwTlsIdentitySetup(SSL_CTX* ctx) {
    std::call_once(g_keyOnce, [] { g_keyReady = RAND_bytes(g_key, sizeof g_key) == 1; });
    return g_keyReady && SSL_CTX_set_session_ticket_cb(ctx, OnTicket, nullptr, nullptr) == 1;
}

std::string TwTlsSessionIdentity(SSL* ssl) {
    if (!ssl || !SSL_is_init_finished(ssl)) return "";
    SSL_SESSION* sess = SSL_get_session(ssl);
    unsigned char id[kIdentitySize];
    bool ok = false;
    if (SSL_version(ssl) == TLS1_3_VERSION) {
        ok = FromTicket(sess, id);
        if (!ok) {
            unsigned char exported[32];
            ok = SSL_export_keying_material(ssl, exported, sizeof exported, kExportLabel, sizeof kExportLabel - 1,
                                            nullptr, 0, 0) == 1 &&
                 Digest("exporter", exported, sizeof exported, id);
            OPENSSL_cleanse(exported, sizeof exported);
        }
    } else {
        ok = FromMasterKey(sess, id);
    }
    if (!ok) return "";
    static const char kHex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char b : id) {
        r += kHex[b >> 4];
        r += kHex[b & 15];
    }
    return r;
}
