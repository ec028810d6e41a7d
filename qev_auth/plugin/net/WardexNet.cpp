#include "qev_auth/plugin/net/WardexNet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"

namespace {

constexpr int32_t kLookingUpDomain = 163;
constexpr size_t kHostRoom = 1024;
constexpr size_t kAddressTextMax = 255;

bool CopyOut(const char* text, size_t length, char* out, size_t size) {
  if (out == nullptr || size == 0 || length >= size) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

bool CopyOut(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0 || text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// A C text is copied as it stands, never through a std::string made for the call.
bool CopyOut(const char* text, char* out, size_t size) {
  return CopyOut(text, std::strlen(text), out, size);
}

void Clear(char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
}

int SystemForward(const char* name, char* out, size_t size) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 1;
  const char* canonical = found->ai_canonname ? found->ai_canonname : name;
  bool ok = CopyOut(canonical, out, size);
  freeaddrinfo(found);
  return ok ? 0 : 1;
}

int SystemReverse(const char* ipv4, char* out, size_t size) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4, &sa.sin_addr) != 1) return 1;
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return 1;
  }
  return CopyOut(name, out, size) ? 0 : 1;
}

int SystemLocalName(char* out, size_t size) {
  char name[kHostRoom];
  if (gethostname(name, sizeof name) != 0) return 1;
  name[sizeof name - 1] = '\0';
  if (name[0] == '\0') return 1;
  return CopyOut(name, out, size) ? 0 : 1;
}

const WardexResolver kSystemResolver = {&SystemForward, &SystemReverse, &SystemLocalName};
const WardexResolver* g_resolver = &kSystemResolver;

int SystemAddresses(const char* name, std::vector<std::string>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
      addresses->push_back(text);
  }
  freeaddrinfo(found);
  return addresses->empty() ? 1 : 0;
}

WardexAddressLookup g_addresses = &SystemAddresses;

bool ParseIPv4(const char* text, uint32_t* out) {
  if (text == nullptr || std::strlen(text) > kAddressTextMax) return false;
  in_addr a{};
  // inet_pton takes exactly four decimal octets up to 255, no signs, blanks or trailing text.
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool IsNameChar(unsigned char c) { return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

// A port is 1 to 5 decimal digits naming 1-65535; leading zeros count among the digits.
bool ParsePort(const char* p, unsigned long* out) {
  size_t n = 0;
  unsigned long value = 0;
  for (; p[n] != '\0'; ++n) {
    if (!IsAsciiDigit(static_cast<unsigned char>(p[n])) || n == 5) return false;
    value = value * 10 + static_cast<unsigned long>(p[n] - '0');
  }
  if (n == 0 || value == 0 || value > 65535) return false;
  if (out != nullptr) *out = value;
  return true;
}

bool IsPortText(const char* p) { return ParsePort(p, nullptr); }

// Where the port of a host text starts (its ":"), or npos.
size_t PortStart(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      return close + 1;
    }
    return std::string::npos;
  }
  return host.find(':');
}

bool IsDigitsAndDots(const std::string& text) {
  for (unsigned char c : text) {
    if (!IsAsciiDigit(c) && c != '.') return false;
  }
  return true;
}

// At least minLabels labels, none of them empty.
bool HasLabels(std::string_view name, size_t minLabels) {
  size_t labels = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string::npos ? name.size() : dot;
    if (end == start) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= minLabels;
}

bool StartsWithGenericLabel(const char* label) {
  static const char* const kGeneric[] = {".com", ".edu", ".net", ".org", ".gov", ".mil", ".int"};
  for (const char* g : kGeneric) {
    if (AsciiCaseCompareN(label, g, 4) == 0) return true;
  }
  return false;
}

// True when a forward lookup of name lists the address ipv4.
bool ForwardGivesBack(const char* name, const char* ipv4) {
  uint32_t wanted;
  if (!ParseIPv4(ipv4, &wanted)) return false;
  std::vector<std::string> addresses;
  if (g_addresses(name, &addresses) != 0) return false;
  for (const std::string& a : addresses) {
    uint32_t found;
    if (ParseIPv4(a.c_str(), &found) && found == wanted) return true;
  }
  return false;
}

}  // namespace

void SetWardexAddressLookup(WardexAddressLookup lookup) {
  g_addresses = lookup ? lookup : &SystemAddresses;
}

void SetWardexResolver(const WardexResolver* resolver) {
  g_resolver = resolver ? resolver : &kSystemResolver;
}

bool IsDottedIPv4(const char* text) {
  uint32_t ignored;
  return ParseIPv4(text, &ignored);
}

bool IsValidHostText(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  const size_t n = std::strlen(text);
  if (n >= kHostRoom) return false;
  // Every request asks this of its host: the parts are cut in a copy on the stack.
  char host[kHostRoom];
  std::memcpy(host, text, n + 1);
  size_t length = n;
  size_t colon = PortStart(std::string_view(host, n));
  if (colon != std::string::npos) {
    if (!IsPortText(host + colon + 1)) return false;
    host[colon] = '\0';
    length = colon;
  }
  if (host[0] == '[') {
    if (length < 3 || host[length - 1] != ']') return false;
    host[length - 1] = '\0';
    in6_addr a{};
    return inet_pton(AF_INET6, host + 1, &a) == 1;
  }
  bool digitsAndDots = true;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!IsNameChar(c)) return false;
    if (!IsAsciiDigit(c) && c != '.') digitsAndDots = false;
  }
  // "a..b" or "..." names nothing; digits and dots are an IPv4 address or nothing, so that
  // "10.1.2.300" cannot pass for one.
  if (!HasLabels(std::string_view(host, length), 1)) return false;
  if (digitsAndDots) return IsDottedIPv4(host);
  return true;
}

namespace {

// The last host text a thread put in its one spelling: a request's Host header is most often
// the one before it. The answer depends on nothing but the text and the default port.
struct HostSpellingMemo {
  bool valid = false;
  bool ok = false;
  unsigned long defaultPort = 0;
  size_t textLength = 0;
  size_t outLength = 0;
  char text[kHostRoom];
  char out[kHostRoom + 8];
};
thread_local HostSpellingMemo t_hostSpelling;

bool SpellHost(const char* text, size_t n, unsigned long defaultPort, char* host, size_t* hostLength);

}  // namespace

bool CanonicalHostText(const char* text, unsigned long defaultPort, char* out, size_t size) {
  if (text == nullptr || out == nullptr || size == 0) return false;
  out[0] = '\0';
  const size_t n = std::strlen(text);
  if (n >= kHostRoom) return false;
  HostSpellingMemo& memo = t_hostSpelling;
  if (!memo.valid || memo.defaultPort != defaultPort || memo.textLength != n ||
      std::memcmp(memo.text, text, n) != 0) {
    memo.valid = false;
    memo.ok = SpellHost(text, n, defaultPort, memo.out, &memo.outLength);
    std::memcpy(memo.text, text, n + 1);
    memo.textLength = n;
    memo.defaultPort = defaultPort;
    memo.valid = true;
  }
  if (!memo.ok) return false;
  return CopyOut(memo.out, memo.outLength, out, size);
}

namespace {

// The canonical spelling of text (n characters, n < kHostRoom) into host, or false.
bool SpellHost(const char* text, size_t n, unsigned long defaultPort, char* host, size_t* hostLength) {
  // host has room for the name and a port of at most five digits after it.
  for (size_t i = 0; i <= n; ++i)
    host[i] = static_cast<char>(AsciiToLower(static_cast<unsigned char>(text[i])));
  unsigned long port = 0;
  size_t length = n;
  size_t colon = PortStart(std::string_view(host, n));
  if (colon != std::string::npos) {
    if (!ParsePort(host + colon + 1, &port)) return false;
    length = colon;
  }
  // "host1." and "host1" are one DNS name; a second dot would leave an empty label.
  if (length > 0 && host[0] != '[' && host[length - 1] == '.') --length;
  host[length] = '\0';
  if (port != 0 && port != defaultPort) {
    char digits[8];
    size_t d = 0;
    for (unsigned long rest = port; rest != 0 && d < sizeof digits; rest /= 10)
      digits[d++] = static_cast<char>('0' + rest % 10);
    host[length++] = ':';
    while (d > 0) host[length++] = digits[--d];
    host[length] = '\0';
  }
  if (!IsValidHostText(host)) return false;
  *hostLength = length;
  return true;
}

}  // namespace

int CameOverTls(ThreadHandle* th) {
  if (th == nullptr) return 0;
  // Asked by several steps of every request; the answer is kept for the request (the global
  // context, shared by threads and without a host handle, keeps nothing).
  if (th->hostHandle != nullptr && th->tlsMemoHandle == th->hostHandle) return th->tlsMemo;
  const char* https = GetVariable(th, "HTTPS");
  const int32_t tls = https != nullptr && AsciiCaseCompare(https, "ON") == 0 ? 1 : 0;
  if (th->hostHandle != nullptr) {
    th->tlsMemo = tls;
    th->tlsMemoHandle = th->hostHandle;
  }
  return tls;
}

const char* TlsSessionId(ThreadHandle* th) {
  if (!CameOverTls(th)) return nullptr;
  const char* id = GetVariable(th, "SSL_SESSIONID");
  return id != nullptr && *id != '\0' ? id : nullptr;
}

int ResolveHostName(const char* name, char* out, size_t size) {
  if (name == nullptr || *name == '\0') return kNetLookupFailed;
  int rc;
  if (IsDottedIPv4(name)) {
    rc = g_resolver->reverse(name, out, size);
    if (rc == 0 && !ForwardGivesBack(out, name)) rc = 1;
  } else if (std::strchr(name, '.') == nullptr && std::strchr(name, ':') == nullptr &&
             std::strchr(name, '[') == nullptr) {
    rc = g_resolver->forward(name, out, size);
  } else {
    return kNetNotLookedUp;
  }
  if (rc != 0) {
    Clear(out, size);
    return kNetLookupFailed;
  }
  return kNetOk;
}

int GetLocalHostName(char* out, size_t size) {
  char name[kHostRoom];
  if (g_resolver->localName(name, sizeof name) != 0) return kNetNoLocalName;
  // A host name with a dot already is the full name; looking it up again gains nothing.
  if (std::strchr(name, '.') != nullptr) {
    return CopyOut(name, out, size) ? kNetOk : kNetLookupFailed;
  }
  return ResolveHostName(name, out, size);
}

int GetBaseDomain(const char* host, char* out, size_t size) {
  if (host == nullptr) return kNetNoCookieDomain;
  std::string full = host;
  std::string name = full.substr(0, full.find(':'));
  if (name.size() > kHostRoom - 1) name.erase(kHostRoom - 1);
  if (name.find('.') == std::string::npos || IsDigitsAndDots(name)) return kNetNoCookieDomain;

  size_t d1 = full.rfind('.');
  size_t d2 = d1 == 0 ? std::string::npos : full.rfind('.', d1 - 1);
  size_t d3 = (d2 == std::string::npos || d2 == 0) ? std::string::npos : full.rfind('.', d2 - 1);
  size_t start;
  if (StartsWithGenericLabel(full.c_str() + d1)) {
    start = d2 == std::string::npos ? 0 : d2;
  } else {
    if (d2 == std::string::npos) return kNetNoCookieDomain;
    start = d3 == std::string::npos ? 0 : d3;
  }
  std::string domain = full.substr(start);
  if (domain[0] != '.') domain.insert(0, ".");
  size_t colon = domain.find(':');
  if (colon != std::string::npos) domain.erase(colon);
  // A cookie for ".com" would go to every site under it: two labels at least, none empty.
  if (!HasLabels(domain.substr(1), 2)) return kNetNoCookieDomain;
  if (!CopyOut(domain, out, size)) return kNetNoCookieDomain;
  return kNetOk;
}

int MatchAddressList(const char* address, const PtrList* list) {
  uint32_t request;
  if (list == nullptr || !ParseIPv4(address, &request)) return -1;
  for (int i = 0; i < list->count(); ++i) {
    const char* item = static_cast<const char*>(list->get(i));
    if (item == nullptr || std::strlen(item) > kAddressTextMax) continue;
    std::string entry = item;
    std::string maskText = "255.255.255.255";
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      maskText = entry.substr(slash + 1);
      entry.erase(slash);
    }
    uint32_t net, mask;
    if (!ParseIPv4(entry.c_str(), &net) || !ParseIPv4(maskText.c_str(), &mask)) continue;
    if ((request & mask) == (net & mask)) return i;
  }
  return -1;
}

int SplitUrl(ThreadHandle* th, const char* url, char* host, size_t hostSize, char* path,
             size_t pathSize) {
  Clear(host, hostSize);
  Clear(path, pathSize);
  // The request's own URL was split once when it was taken in.
  const char* splitHost = nullptr;
  const char* splitPath = nullptr;
  if (RequestUrlSplit(th, url, &splitHost, &splitPath)) {
    bool fits = (host == nullptr || (splitHost[0] != '\0' && CopyOut(splitHost, host, hostSize))) &&
                (path == nullptr || CopyOut(splitPath, path, pathSize));
    if (fits) return kNetOk;
    Clear(host, hostSize);
    Clear(path, pathSize);
    return kNetUrlPart;
  }
  if (url != nullptr && url[0] == '/') {
    // A path names the request's own host; nothing is parsed or put in another spelling.
    const char* ownHost = th != nullptr ? th->requestHost : "";
    bool ok = true;
    if (host != nullptr &&
        (ownHost[0] == '\0' || !CopyOut(ownHost, std::strlen(ownHost), host, hostSize))) {
      Clear(host, hostSize);
      ok = false;
    }
    if (path != nullptr && !CopyOut(url, std::strlen(url), path, pathSize)) {
      Clear(path, pathSize);
      ok = false;
    }
    return ok ? kNetOk : kNetUrlPart;
  }
  bool foundHost = false;
  bool foundPath = false;
  std::string hostText;
  std::string pathText;
  if (const char* scheme = url ? std::strstr(url, "://") : nullptr) {
    const char* start = scheme + 3;
    size_t end = std::strcspn(start, "/?#");
    hostText.assign(start, end);
    foundHost = !hostText.empty();
    const char* rest = start + end;
    if (*rest == '/') {
      pathText = rest;
    } else {
      pathText = std::string("/") + rest;
    }
    foundPath = true;
  }
  if (foundHost) {
    // One spelling per host and port, whatever the client wrote: "Host1.:080" is "host1".
    char canonical[kHostRoom];
    bool tls = AsciiCaseCompareN(url, "https://", 8) == 0;
    foundHost = CanonicalHostText(hostText.c_str(), tls ? 443 : 80, canonical, sizeof canonical);
    hostText = foundHost ? canonical : "";
  }

  bool ok = true;
  if (host != nullptr) {
    if (!foundHost || !CopyOut(hostText, host, hostSize)) {
      Clear(host, hostSize);
      ok = false;
    }
  }
  if (path != nullptr) {
    if (!foundPath || !CopyOut(pathText, path, pathSize)) {
      Clear(path, pathSize);
      ok = false;
    }
  }
  return ok ? kNetOk : kNetUrlPart;
}

void SetRequestUrl(ThreadHandle* th, const char* url) {
  if (th == nullptr) return;
  if (url != th->requestUrl) {
    // Cut to the room as ever; every request comes through here.
    const char* text = url ? url : "";
    const size_t n = strnlen(text, sizeof th->requestUrl - 1);
    std::memmove(th->requestUrl, text, n);
    th->requestUrl[n] = '\0';
  }
  // The section found for the URL before no longer answers for this one.
  th->sectionMemoRead = 0;
  th->sectionMemo = nullptr;
  th->requestPath[0] = '\0';
  th->requestPathSplit = 0;
  // A path is its own path part: nothing to split.
  if (th->requestUrl[0] == '/') {
    const size_t n = std::strlen(th->requestUrl);
    if (n >= sizeof th->requestPath) return;
    std::memcpy(th->requestPath, th->requestUrl, n + 1);
    th->requestPathSplit = 1;
    return;
  }
  char path[sizeof th->requestPath];
  if (SplitUrl(th, th->requestUrl, nullptr, 0, path, sizeof path) != kNetOk) return;
  std::memcpy(th->requestPath, path, sizeof path);
  th->requestPathSplit = 1;
}

int IsSameUrl(ThreadHandle* th, const char* url1, const char* url2) {
  if (url1 == nullptr || url2 == nullptr || *url1 == '\0' || *url2 == '\0') return 0;
  char host1[kHostRoom], host2[kHostRoom];
  char path1[4096], path2[4096];
  if (SplitUrl(th, url1, host1, sizeof host1, path1, sizeof path1) != kNetOk ||
      SplitUrl(th, url2, host2, sizeof host2, path2, sizeof path2) != kNetOk) {
    return 0;
  }
  if (AsciiCaseCompare(host1, host2) != 0) return 0;
  auto dropSlash = [](char* p) {
    size_t n = std::strlen(p);
    if (n > 0 && p[n - 1] == '/') p[n - 1] = '\0';
  };
  dropSlash(path1);
  dropSlash(path2);
  return std::strcmp(path1, path2) == 0 ? 1 : 0;
}

int GetRequestHost(ThreadHandle* th, const char* url, char* host, size_t hostSize,
                   char* asGiven, size_t asGivenSize, int reverseLookup, int overTls) {
  Clear(host, hostSize);
  Clear(asGiven, asGivenSize);
  if (url == nullptr) return kNetUrlPart;
  // Every request comes here with its Host header, which most often names its port: that
  // text is read where the host keeps it (valid for the request), and a string is only made
  // when one is composed.
  std::string composed;
  const char* given = nullptr;
  if (url[0] != '/') {
    char split[kHostRoom];
    int rc = SplitUrl(th, url, split, sizeof split, nullptr, 0);
    if (rc != kNetOk) return rc;
    composed = split;
    given = composed.c_str();
  } else {
    const char* header = GetVariable(th, "HTTP_Host");
    if (header != nullptr && *header != '\0') {
      given = header;
    } else if (const char* address = GetVariable(th, "SERVER_ADDR")) {
      composed = address;
      // A bare IPv6 server address gets the brackets a host text needs.
      if (composed.find(':') != composed.rfind(':') && composed[0] != '[') {
        composed = "[" + composed + "]";
      }
      given = composed.c_str();
    }
    // A Host header names its port already, most often.
    if (given != nullptr && *given != '\0' && PortStart(given) == std::string::npos) {
      const char* port = GetVariable(th, "SERVER_PORT");
      if (port != nullptr && *port != '\0' && std::strcmp(port, "80") != 0) {
        if (given != composed.c_str()) composed = given;
        composed += ":";
        composed += port;
        given = composed.c_str();
      }
    }
  }
  if (given == nullptr || *given == '\0') return kNetOk;
  // The host names sections, object names and cookie domains: only a well-formed one is
  // taken, never cut, and in its one spelling (an absolute URL's host is already).
  char canonical[kHostRoom];
  const bool tls = overTls >= 0 ? overTls != 0 : CameOverTls(th) != 0;
  if (!CanonicalHostText(given, tls ? 443 : 80, canonical, sizeof canonical)) {
    Clear(host, hostSize);
    Clear(asGiven, asGivenSize);
    return kNetUrlPart;
  }
  // The canonical text has passed IsValidHostText already; an absolute URL's host is checked.
  if (url[0] == '/') {
    given = canonical;
  } else if (!IsValidHostText(given)) {
    Clear(host, hostSize);
    Clear(asGiven, asGivenSize);
    return kNetUrlPart;
  }
  if (!CopyOut(given, asGiven, asGivenSize) ||
      !CopyOut(given, host, hostSize)) {
    Clear(host, hostSize);
    Clear(asGiven, asGivenSize);
    return kNetUrlPart;
  }
  if (!reverseLookup) return kNetOk;

  const std::string text = given;
  size_t colon = PortStart(text);
  std::string name = colon == std::string::npos ? text : text.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : text.substr(colon);
  char resolved[kHostRoom];
  int rc = ResolveHostName(name.c_str(), resolved, sizeof resolved);
  if (rc == kNetNotLookedUp) return kNetOk;
  if (rc != kNetOk) return kNetLookupFailed;
  std::string result = std::string(resolved) + port;
  // The name comes from whoever controls the address's reverse zone.
  if (!IsValidHostText(result.c_str()) || result.size() >= hostSize) return kNetLookupFailed;
  CopyOut(result, host, hostSize);
  LogMessage(th, kLookingUpDomain, text.c_str(), result.c_str());
  return kNetOk;
}
