// The client side of the system's secure channel: TLS on a connected socket, for the programs
// that fetch from a server over https. The server's certificate must chain to the system's
// trusted authorities or to those of a CA file the caller names, and must name the host.
#pragma once

#include <cstddef>
#include <string>

struct KwinTls;

enum : int {
    KWIN_TLS_ERROR = -1,
    KWIN_TLS_WANT_READ = -2,   // wait until the socket is readable, then call again
    KWIN_TLS_WANT_WRITE = -3,  // wait until the socket is writable, then call again
};

// A channel over the socket (which the caller keeps and closes), or null with *problem.
KwinTls* KwinTlsNew(int fd, const char* host, const char* caFile, std::string* problem);
// One step of the handshake: 0 when it is done, a KWIN_TLS_WANT_*, or KWIN_TLS_ERROR with
// *problem (a certificate that is not trusted says why).
int KwinTlsHandshake(KwinTls* tls, std::string* problem);
// Bytes read (> 0), 0 when the server closed the channel, or a KWIN_TLS_* code.
long KwinTlsRead(KwinTls* tls, char* buffer, size_t size, std::string* problem);
// Bytes written (> 0) or a KWIN_TLS_* code.
long KwinTlsWrite(KwinTls* tls, const char* data, size_t size, std::string* problem);
void KwinTlsFree(KwinTls* tls);
