// Network and URL-host helpers shared by the configuration lookup, the cookie functions and
// the request steps: name resolution, the local host name, the cookie domain of a host,
// IPv4 address lists with masks, the request's host, and splitting and comparing URLs.
// Host texts are "name[:port]"; port 80 is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

struct ThreadHandle;

constexpr int kNetOk = 0;
constexpr int kNetNoLocalName = 1;     // the machine's host name is not available
constexpr int kNetUrlPart = 130;       // a requested URL part is missing or unusable
constexpr int kNetNoCookieDomain = 131;
constexpr int kNetNotLookedUp = 132;   // a dotted name that is no IPv4 address
constexpr int kNetLookupFailed = 301;

// The resolver behind ResolveHostName and GetLocalHostName. Each function writes a
// NUL-terminated name into out (at most size - 1 characters) and returns 0, or non-zero when
// it found nothing or the name did not fit. The system one uses getaddrinfo, getnameinfo
// and gethostname, which are safe on the host's worker threads.
struct WardexResolver {
  int (*forward)(const char* name, char* out, size_t size);     // canonical name of a name
  int (*reverse)(const char* ipv4, char* out, size_t size);     // name of a dotted address
  int (*localName)(char* out, size_t size);                     // the machine's host name
};
// Installs a resolver (tests); null puts the system resolver back. Not for use while
// requests run.
void SetWardexResolver(const WardexResolver* resolver);

// The forward lookup that confirms a reverse one: the dotted IPv4 addresses of a name, 0 when
// it found any. The system one uses getaddrinfo.
using WardexAddressLookup = int (*)(const char* name, std::vector<std::string>* addresses);
// Installs an address lookup (tests); null puts the system one back. Not for use while
// requests run.
void SetWardexAddressLookup(WardexAddressLookup lookup);

// True for four decimal octets of 0..255 and nothing else ("10.1.2.300" is not one).
bool IsDottedIPv4(const char* text);

// True for a host text a request may carry: a DNS name (letters, digits, "-", "_", "."; no
// empty label), a dotted IPv4 address (a name of digits and dots must be one) or a
// bracketed IPv6 address, optionally ":" and a decimal port.
bool IsValidHostText(const char* text);

// A dotted IPv4 address is looked up in reverse, a name without a dot forward; out gets the
// name found. A reverse name counts only when its own forward lookup gives the address back:
// whoever controls an address's reverse zone could otherwise name any host. Any other text (a dotted name, an IPv6 literal) is not looked up: 132 and out
// untouched. 301 when the lookup finds nothing or its name does not fit.
int ResolveHostName(const char* name, char* out, size_t size);

// The machine's full name: the host name itself when it already holds a dot, else the
// canonical name the resolver gives for it. 1 when there is no host name.
int GetLocalHostName(char* out, size_t size);

// The domain the plug-in's cookies are set for: ".example.com" for host.example.com:8080.
// 131 for a name without a dot, an IPv4 address, a result that does not fit, or one that
// would be a bare top-level label or hold an empty label.
int GetBaseDomain(const char* host, char* out, size_t size);

// Index of the first entry ("a.b.c.d" or "a.b.c.d/m.m.m.m", char* items) that holds the
// address under its mask, or -1. Texts that are not strict dotted IPv4 match nothing.
int MatchAddressList(const char* address, const PtrList* list);

// The host (and port other than 80) of the request. For a url starting with "/": the Host
// header, else SERVER_ADDR, with ":" SERVER_PORT added when that is not 80 and the host has
// no port; otherwise the host of the absolute url. asGiven receives that text. host receives
// it too, or with the reverse-lookup flag the looked-up name (and the port) when that is a
// valid host text; it keeps the text itself when no lookup was done or the lookup failed.
// 0; the status of SplitUrl; 130 when the host is no valid host text or does not fit (both
// outputs then empty); 301 when the asked-for lookup failed.
// overTls is CameOverTls(th) when the caller knows it already, else -1 (asked here).
int GetRequestHost(ThreadHandle* th, const char* url, char* host, size_t hostSize,
                   char* asGiven, size_t asGivenSize, int reverseLookup, int overTls = -1);

// A url starting with "/" has the request's host (th->requestHost) and itself as the path;
// for a url holding "://", the host runs to the next "/", "?" or "#" and the path is the
// rest ("/" when nothing follows the host; a "/" is put before a query). The host of an
// absolute url is put in its one spelling (CanonicalHostText, the scheme's default port). 0 when every requested part (non-null
// output) was found and fits, else 130 with that output empty.
int SplitUrl(ThreadHandle* th, const char* url, char* host, size_t hostSize, char* path,
             size_t pathSize);

// Copies url into th->requestUrl and splits it there once: the section lookup, the access
// decision and every other lookup of the request's own URL use that split (RequestUrlSplit)
// instead of parsing it again. Call it whenever requestUrl changes.
void SetRequestUrl(ThreadHandle* th, const char* url);
// True when url is the request's URL as last set by SetRequestUrl: host and path then point
// at the request context's split (host: th->requestHost).
// Asked a dozen times by every request's option and section lookups: kept inline, so that
// each costs a few comparisons and no call.
inline bool RequestUrlSplit(ThreadHandle* th, const char* url, const char** host,
                            const char** path) {
  if (th == nullptr || url == nullptr || !th->requestPathSplit) return false;
  if (url != th->requestUrl && std::strcmp(url, th->requestUrl) != 0) return false;
  *host = th->requestHost;
  *path = th->requestPath;
  return true;
}

// The one spelling of a host text: lower case, one trailing "." of a name dropped, the port
// decimal without leading zeros and left out when it is defaultPort. False (out empty) for a
// text that is no valid host, or a port of more than 5 digits, 0 or above 65535.
bool CanonicalHostText(const char* text, unsigned long defaultPort, char* out, size_t size);

// 1 when the request came over TLS: the host's HTTPS variable is "ON". A session id alone
// says nothing; every cookie and certificate decision asks this.
int CameOverTls(ThreadHandle* th);

// The TLS session id of the request (SSL_SESSIONID), or null when it did not come over TLS
// or the host gave no id.
const char* TlsSessionId(ThreadHandle* th);

// 1 when both urls split, their hosts are equal without regard to case and their paths are
// equal once one trailing "/" is dropped from each; else 0.
int IsSameUrl(ThreadHandle* th, const char* url1, const char* url2);
