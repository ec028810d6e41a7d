// Redirects and plain pages that a step prepares in the request context for the handler
// to send.
#include "qev_auth/plugin/response/WardexRedirect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/url/PercentEncode.h"

namespace {

constexpr const char kPageHead[] = "<html> <head> <meta http-equiv=\"REFRESH\" content=\"0; URL=";
constexpr const char kPageTail[] = "\"> </head> <body> </body> </html>";
constexpr const char kRefusedPage[] =
    "<html><head><title>400 Bad Request</title></head>"
    "<body><h1>Bad Request</h1><p>The redirect target is not allowed.</p></body></html>";
constexpr size_t kRedirectTargetMax = 8192;

bool StartsNoCase(const char* text, const char* prefix) {
  return AsciiCaseCompareN(text, prefix, std::strlen(prefix)) == 0;
}

// Whether two host texts name one host in the request's one spelling of hosts.
bool SameHost(const std::string& a, const char* b, bool https) {
  char one[1024], two[1024];  // room for any host text it takes
  unsigned long port = https ? 443 : 80;
  return CanonicalHostText(a.c_str(), port, one, sizeof one) &&
         CanonicalHostText(b, port, two, sizeof two) && std::strcmp(one, two) == 0;
}

// Bytes a Location never carries raw: controls, blanks, non-ASCII, backslashes, and the
// characters that would end or open markup or a script string where a browser shows it.
bool NeedsEscape(unsigned char c) { return PercentEncodes(c, kLocationEscapes); }

// The text of a page attribute: every character with a meaning in markup is escaped.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The request's own host, as the pre-exit step found it or as the client named it.
std::string OwnHost(ThreadHandle* th) {
  if (th->requestHost[0] != '\0') return th->requestHost;
  if (th->requestHostAsGiven[0] != '\0') return th->requestHostAsGiven;
  const char* host = GetVariable(th, "HTTP_Host");
  return host ? host : "";
}

void PrepareTextPage(ThreadHandle* th, const char* status, const char* page) {
  th->responseKind = ResponseData;
  std::snprintf(th->responseBody, sizeof th->responseBody, "%s", page);
  std::free(th->responseText);
  th->responseText = nullptr;
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "%s", status);
}

}  // namespace

namespace {

// anyHost: a target the administrator configured, taken on whatever host it names.
bool BuildTarget(const char* url, const char* ownHost, bool anyHost, char* out, size_t outSize) {
  if (url == nullptr || out == nullptr || outSize == 0) return false;
  out[0] = '\0';
  std::string text = url;
  if (text.empty() || text.size() > kRedirectTargetMax) return false;

  size_t pathStart = 0;
  if (text[0] == '/') {
    // "//host" and "/\host" name another host to a browser.
    if (text.size() > 1 && (text[1] == '/' || text[1] == '\\')) return false;
  } else {
    bool https = StartsNoCase(url, "https://");
    if (!https && !StartsNoCase(url, "http://")) return false;
    size_t hostStart = https ? 8 : 7;
    size_t hostEnd = text.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = text.size();
    std::string host = text.substr(hostStart, hostEnd - hostStart);
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (c == '@' || c == '\\' || NeedsEscape(c) || c == '%') return false;
    }
    if (!anyHost && (ownHost == nullptr || *ownHost == '\0' ||
                     !SameHost(host, ownHost, https)))
      return false;
    pathStart = hostEnd;
  }

  // The scheme and host, checked above, go as they are; the path and query are encoded.
  if (pathStart + 1 > outSize) return false;
  std::memcpy(out, text.c_str(), pathStart);
  if (!PercentEncode(text.c_str() + pathStart, kLocationEscapes, out + pathStart,
                     outSize - pathStart)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

int32_t Redirect(ThreadHandle* th, const char* url, bool anyHost) {
  if (th == nullptr) return StatusResponseReady;
  std::string own = OwnHost(th);
  std::string target(kRedirectTargetMax * 3 + 1, '\0');
  if (!BuildTarget(url, own.c_str(), anyHost, &target[0], target.size())) {
    LogText(th, 'W', 1, "PrepareRedirect(): redirect target refused: %s", url ? url : "");
    PrepareTextPage(th, "400 Bad Request", kRefusedPage);
    return StatusResponseReady;
  }
  target.resize(std::strlen(target.c_str()));

  std::string page = std::string(kPageHead) + HtmlEscape(target) + kPageTail;
  char* text = static_cast<char*>(std::malloc(page.size() + 1));
  if (text == nullptr) {
    PrepareTextPage(th, "500 Internal Server Error", "");
    return StatusResponseReady;
  }
  std::memcpy(text, page.c_str(), page.size() + 1);
  th->responseKind = ResponseData;
  std::free(th->responseText);
  th->responseText = text;
  // responseBody keeps what fits, for readers of the fixed field; the handler sends the text.
  std::snprintf(th->responseBody, sizeof th->responseBody, "%s", text);
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "302 Found");
  SetVariable(th, "HTTP_Location", target.c_str(), 0);
  return StatusResponseReady;
}

}  // namespace

bool BuildRedirectTarget(const char* url, const char* ownHost, char* out, size_t outSize) {
  return BuildTarget(url, ownHost, false, out, outSize);
}

int32_t PrepareRedirect(ThreadHandle* th, const char* url) { return Redirect(th, url, false); }

int32_t PrepareConfiguredRedirect(ThreadHandle* th, const char* url) {
  return Redirect(th, url, true);
}

int32_t PrepareErrorPage(ThreadHandle* th, const char* status, const char* page) {
  if (th != nullptr) PrepareTextPage(th, status, page);
  return StatusResponseReady;
}
