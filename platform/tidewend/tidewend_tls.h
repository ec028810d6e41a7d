// The identity of a TLS session that tidewend hands the plug-in as SSL_SESSIONID.
// The session id of the handshake will not do: a TLS 1.2 client that resumes by
// ticket names that id itself, TLS 1.2 sends it in the clear, and a first TLS 1.2
// connection that is given a ticket has none at all. The identity is instead a keyed
// digest, under a key this process draws at start-up, of the session's own secret
// state, so no client can choose it or work it out, and every resumption of one
// session has the same one:
// - TLS 1.2: the digest of the master secret, which each resumption shares.
// - TLS 1.3: each ticket has a secret of its own, so the identity is made once, when
//   the session's first ticket is, and travels inside its tickets (sealed by the
//   server's ticket key) to every resumption. A session without tickets cannot be
//   resumed; it takes the digest of its connection's exported secret.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_TLS_H
#define PLATFORM_TIDEWEND_TIDEWEND_TLS_H

#include <openssl/ssl.h>

#include <string>

// Draws the process's key (once) and has ctx put the identity into the tickets it
// issues. Call before ctx serves a connection; false when either fails.
bool TwTlsIdentitySetup(SSL_CTX* ctx);

// The identity of the session ssl's handshake established, as upper-case hex;
// "" only when the handshake has not completed.
std::string TwTlsSessionIdentity(SSL* ssl);

#endif
