/*
 * Sends the response that earlier steps left in the request context: page text, a file, a page
 * fetched from a URL, or the user's own request forwarded to a URL. The Prepare functions fill the
 * response fields of the ThreadHandle and Handler reads them back, so preparing must come first.
 * Redirect targets pass through BuildTarget, which checks and escapes them before they reach a
 * header or a page. When forwarding, the request body is read, replaced by the saved one if a
 * login form carried it, and handed to the host.
 */
#include "qev_auth/plugin/response/WardexHandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/hostplug/hostplug.h"
#include "qev_auth/plugin/foundation/AsciiType.h"
#include "qev_auth/plugin/foundation/HostInterface.h"
#include "qev_auth/plugin/foundation/ThreadHandle.h"
#include "qev_auth/plugin/foundation/WardexCookies.h"
#include "qev_auth/plugin/response/WardexFormFields.h"
#include "qev_auth/plugin/foundation/WardexLog.h"
#include "qev_auth/plugin/foundation/WardexOSCfgCls.h"

namespace {

// The target is repeated in the page, so a browser can follow it from the markup as well as from
// the Location header. It lands inside a double-quoted attribute, which is why it goes through
// HtmlEscape.
constexpr const char kPageHead[] = "<html> <head> <meta http-equiv=\"REFRESH\" content=\"0; URL=";
constexpr const char kPageTail[] = "\"> </head> <body> </body> </html>";
constexpr const char kRefusedPage[] =
    "<html><head><title>400 Bad Request</title></head>"
    "<body><h1>Bad Request</h1><p>The redirect target is not allowed.</p></body></html>";
constexpr const char kTooLargePage[] =
    "<html><head><title>413 Request Entity Too Large</title></head>"
    "<body><h1>Request Entity Too Large</h1></body></html>";
constexpr size_t kRedirectTargetMax = 8192;
constexpr size_t kPostCookieRoom = 4096;

// Larger sizes are clamped, because a plain cast would wrap: 4294967296 would become 0.
uint32_t Length32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

bool EqualNoCase(const char* a, const char* b) { return AsciiCaseCompare(a, b) == 0; }

bool StartsNoCase(const char* text, const char* prefix) {
  return AsciiCaseCompareN(text, prefix, std::strlen(prefix)) == 0;
}

// host[:port] in lower case, without the scheme's default port.
std::string NormalHost(std::string host, bool https) {
  for (char& c : host) c = static_cast<char>(AsciiToLower(static_cast<unsigned char>(c)));
  const char* defaultPort = https ? ":443" : ":80";
  size_t n = std::strlen(defaultPort);
  // Under https "Example.com:443" has 15 characters, loses the last 4 and becomes "example.com";
  // under http the port stays. The size test keeps a bare ":443" from shrinking to an empty host.
  if (host.size() > n && host.compare(host.size() - n, n, defaultPort) == 0 && host.back() != ']')
    host.resize(host.size() - n);
  return host;
}

// Bytes a Location never carries raw: controls, blanks, non-ASCII, backslashes, and the
// characters that would end or open markup or a script string where a browser shows it.
bool NeedsEscape(unsigned char c) {
  // The range tests run first, so strchr is not asked for a NUL, which it would find at the end of
  // its list. "%" is not listed, so escapes already present in a URL are not escaped a second
  // time.
  return c <= 0x20 || c >= 0x7F || std::strchr("\\\"<>`'", c) != nullptr;
}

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

void SetHeader(ThreadHandle* th, const char* name, const char* value) {
  SetVariable(th, name, value, 0);
}

// The request's own host, as the pre-exit step found it or as the client named it.
std::string OwnHost(ThreadHandle* th) {
  if (th->requestHost[0] != '\0') return th->requestHost;
  if (th->requestHostAsGiven[0] != '\0') return th->requestHostAsGiven;
  const char* host = GetVariable(th, "HTTP_Host");
  // With an empty result BuildTarget refuses absolute URLs unless any host is allowed; local paths
  // still pass.
  return host ? host : "";
}

void PrepareTextPage(ThreadHandle* th, const char* status, const char* page) {
  th->responseKind = ResponseData;
  std::snprintf(th->responseBody, sizeof th->responseBody, "%s", page);
  // Handler prefers responseText to responseBody, so a text left from an earlier redirect would be
  // sent in place of this page.
  std::free(th->responseText);
  th->responseText = nullptr;
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "%s", status);
}

// Content-Length holds a number other than zero: a body was announced.
bool BodyAnnounced(ThreadHandle* th) {
  const char* declared = GetVariable(th, "HTTP_Content-Length");
  if (declared == nullptr) return false;
  // Looking for a nonzero digit avoids converting the number, so an enormous length cannot
  // overflow into 0. "0" and "000" announce no body.
  for (const char* p = declared; *p; ++p) {
    if (*p >= '1' && *p <= '9') return true;
  }
  return false;
}

bool IsBodyMethod(const char* method) {
  return EqualNoCase(method, "POST") || EqualNoCase(method, "PUT");
}

bool HasControl(const char* text) {
  // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and
  // count as controls.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

// Restores the request a login form carried: the body from its saved field, the method and
// content type from the "Wardex-Post" cookie. False when the saved field cannot be decoded.
bool RestoreSavedRequest(ThreadHandle* th, char* body, uint32_t* length) {
  char fieldName[kFormFieldNameMax + 1] = {};
  PostDataFieldName(th, th->requestUrl, fieldName, sizeof fieldName);
  // This works in place: body then holds the decoded saved request, and *length its size, which
  // becomes the forwarded Content-Length below.
  if (GetPostDataField(fieldName, body, length, 1) != 0) return false;

  // These values stand when the cookie is missing, has no blank, or is refused.
  std::string method = th->requestMethod;
  std::string contentType = "application/octet-stream";
  char cookie[kPostCookieRoom];
  if (GetCookieValue(th, "Wardex-Post", cookie, sizeof cookie) == CookieOk) {
    // The cookie holds the method, a blank and the content type, with "|" in place of ";", which
    // separates cookies in a Cookie header. "POST text/plain|charset=utf-8" gives POST and
    // "text/plain;charset=utf-8".
    char* blank = std::strchr(cookie, ' ');
    if (blank != nullptr) {
      *blank = '\0';
      std::string savedType = blank + 1;
      for (char& c : savedType) {
        if (c == '|') c = ';';
      }
      // Only the methods whose bodies are saved may be replayed; the access decision was
      // made for this request's method, not for whatever a cookie names.
      if (!IsBodyMethod(cookie)) {
        LogText(th, 'W', 1, "Wardex_Handler(): saved request method '%s' refused", cookie);
      } else if (HasControl(savedType.c_str())) {
        LogText(th, 'W', 1, "Wardex_Handler(): saved content type refused");
      } else {
        // Method and type are taken together, so a refused cookie does not contribute one half.
        method = cookie;
        contentType = savedType;
      }
    }
  }
  // Room for the 20 digits of the largest 64-bit number and its NUL.
  char number[24];
  std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(*length));
  SetVariable(th, "PROXY_METHOD", method.c_str(), 1);
  SetVariable(th, "PROXY_Content-Type", contentType.c_str(), 1);
  SetVariable(th, "PROXY_Content-Length", number, 1);
  return true;
}

void SendForward(ThreadHandle* th, void* hostHandle, const char* url, uint32_t urlLength) {
  char* body = nullptr;
  uint32_t bodyLength = 0;
  // Whatever the method, a body the client announced goes along (PATCH and DELETE carry
  // them too).
  if (IsBodyMethod(th->requestMethod) || BodyAnnounced(th)) {
    // The stored count is brought into the range from 0 to the size of bodyPrefix, so the read
    // below stays inside that array.
    uint32_t prefix = th->bodyPrefixLength < 0 ? 0 : static_cast<uint32_t>(th->bodyPrefixLength);
    if (prefix > sizeof th->bodyPrefix) prefix = sizeof th->bodyPrefix;
    body = ReadPostData(th, th->bodyPrefix, prefix, &bodyLength);
    // A null body is an error here just when the client announced one. A POST without a body goes
    // on to the host call with length 0.
    if (body == nullptr && BodyAnnounced(th)) {
      // Over the body cap (or an unusable length): refused rather than sent on without it.
      LogText(th, 'W', 1, "Wardex_Handler(): request body refused (over %lu bytes or bad length)",
              static_cast<unsigned long>(MaxPostDataSize()));
      SetVariable(th, "STATUS", "413 Request Entity Too Large", 1);
      SetHeader(th, "CONTENT_TYPE", "text/html");
      uint32_t n = Length32(std::strlen(kTooLargePage));
      int32_t status = 0;
      host_write(hostHandle, kTooLargePage, &n, &status);
      return;
    }
    if (body != nullptr) {
      // Set before the restore, which may replace it with the saved method.
      SetVariable(th, "PROXY_METHOD", th->requestMethod, 1);
      if (th->postDataInForm && !RestoreSavedRequest(th, body, &bodyLength)) {
        // Text that is not what the plug-in saved is never passed on as the user's data.
        LogText(th, 'W', 1, "Wardex_Handler(): saved request body could not be decoded; "
                            "forwarded without it");
        // Without its body the request goes on as a GET with a null body and length 0.
        SetVariable(th, "PROXY_METHOD", "GET", 1);
        std::free(body);
        body = nullptr;
        bodyLength = 0;
      }
      th->bodyPrefixLength = 0;
    }
  }
  uint32_t n = urlLength;
  int32_t status = 0;
  host_proxy_url(hostHandle, url, &n, body, &bodyLength, &status);
  // Reached with or without a body, since free accepts null. The host call above still uses the
  // buffer, so it cannot be freed earlier.
  std::free(body);
}

}  // namespace

namespace {

// anyHost: a target the administrator configured, taken on whatever host it names.
bool BuildTarget(const char* url, const char* ownHost, bool anyHost, char* out, size_t outSize) {
  if (url == nullptr || out == nullptr || outSize == 0) return false;
  // Emptied up front, so a refused target leaves an empty string rather than older content.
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
                     NormalHost(host, https) != NormalHost(ownHost, https)))
      return false;
    pathStart = hostEnd;
  }

  // For an absolute URL this is the scheme and host, which passed the checks above and go in
  // unchanged. For a local path it is empty.
  std::string target = text.substr(0, pathStart);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = pathStart; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (NeedsEscape(c)) {
      // The high half of the byte gives the first digit and the low half the second: a blank,
      // 0x20, becomes "%20".
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 15];
    } else {
      target += static_cast<char>(c);
    }
  }
  // A target that does not fit is refused, since a cut URL would lead somewhere else.
  if (target.size() + 1 > outSize) return false;
  std::memcpy(out, target.c_str(), target.size() + 1);
  return true;
}

int32_t Redirect(ThreadHandle* th, const char* url, bool anyHost) {
  if (th == nullptr) return StatusResponseReady;
  std::string own = OwnHost(th);
  // Escaping turns one byte into three at most, so 8192 * 3 + 1 = 24577 bytes hold the longest
  // accepted target and its NUL.
  std::string target(kRedirectTargetMax * 3 + 1, '\0');
  if (!BuildTarget(url, own.c_str(), anyHost, &target[0], target.size())) {
    LogText(th, 'W', 1, "PrepareRedirect(): redirect target refused: %s", url ? url : "");
    PrepareTextPage(th, "400 Bad Request", kRefusedPage);
    return StatusResponseReady;
  }
  // Drops the zero bytes that filled the buffer. They would otherwise go into the page and end it,
  // as a C string, before kPageTail.
  target.resize(std::strlen(target.c_str()));

  std::string page = std::string(kPageHead) + HtmlEscape(target) + kPageTail;
  char* text = static_cast<char*>(std::malloc(page.size() + 1));
  if (text == nullptr) {
    PrepareTextPage(th, "500 Internal Server Error", "");
    return StatusResponseReady;
  }
  std::memcpy(text, page.c_str(), page.size() + 1);
  th->responseKind = ResponseData;
  // The old text is released once the new one exists, so repeated redirects in one context do not
  // leak.
  std::free(th->responseText);
  th->responseText = text;
  // responseBody keeps what fits, for readers of the fixed field; the handler sends the text.
  std::snprintf(th->responseBody, sizeof th->responseBody, "%s", text);
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "302 Found");
  // The header gets the target without HTML escaping, since "&amp;" would change the URL there.
  // Control characters were percent-encoded or refused, so it cannot break the header line.
  SetHeader(th, "HTTP_Location", target.c_str());
  return StatusResponseReady;
}

}  // namespace

bool BuildRedirectTarget(const char* url, const char* ownHost, char* out, size_t outSize) {
  return BuildTarget(url, ownHost, false, out, outSize);
}

int32_t PrepareRedirect(ThreadHandle* th, const char* url) { return Redirect(th, url, false); }

// Drops just the comparison with the request's own host; the scheme, host character, escaping and
// length rules still apply.
int32_t PrepareConfiguredRedirect(ThreadHandle* th, const char* url) {
  return Redirect(th, url, true);
}

int32_t PrepareErrorPage(ThreadHandle* th, const char* status, const char* page) {
  if (th != nullptr) PrepareTextPage(th, status, page);
  return StatusResponseReady;
}

namespace {

void Handler(void* hostHandle, int32_t* status) {
  ThreadHandle* th = GetThreadHandle(hostHandle);
  if (th == nullptr) {
    if (status) *status = StatusOk;
    return;
  }
  // The allocated text counts just for ResponseData. The other kinds take responseBody, which
  // holds a file name or a URL.
  const char* body = th->responseKind == ResponseData && th->responseText != nullptr
                         ? th->responseText
                         : th->responseBody;
  // The fixed field is measured within its own size, while the allocated text was written with its
  // NUL and may be longer than that field.
  uint32_t length = Length32(body == th->responseText
                                 ? std::strlen(body)
                                 : strnlen(body, sizeof th->responseBody - 1));
  int32_t hostStatus = 0;

  if (th->responseKind == ResponseForward) {
    SetHeader(th, "STATUS", "200 OK");
  } else {
    SetHeader(th, "Content-Type", th->responseContentType);
    SetHeader(th, "STATUS", th->responseStatus);
    SetHeader(th, "HTTP_Pragma", "no-cache");
    SetHeader(th, "HTTP_Cache-Control", "no-cache");
  }

  // This picks the way of sending for the page and forward kinds: a body with "://" in it is a URL
  // for the host to fetch, and anything else is a file to send.
  bool isUrl = std::strstr(body, "://") != nullptr;
  switch (th->responseKind) {
    case ResponseData: {
      LogMessageAs(th, 1, 'D', 1);
      LogMessage(th, 83);
      SetHeader(th, "CONTENT_TYPE", th->responseContentType);
      uint32_t n = length;
      host_write(hostHandle, body, &n, &hostStatus);
      break;
    }
    case ResponsePage:
    case ResponseForward:
      if (!isUrl) {
        if (th->responseKind == ResponsePage) {
          LogMessageAs(th, 1, 'I', 3);
          LogMessage(th, 84, body);
        }
        uint32_t n = length;
        host_send_file(hostHandle, body, &n, &hostStatus);
      } else if (th->responseKind == ResponsePage) {
        // The page is fetched with GET and no body, even when the user's own request was a POST.
        SetVariable(th, "PROXY_METHOD", "GET", 1);
        LogMessageAs(th, 1, 'I', 3);
        LogMessage(th, 85, body);
        uint32_t n = length;
        uint32_t none = 0;
        host_proxy_url(hostHandle, body, &n, nullptr, &none, &hostStatus);
      } else {
        SendForward(th, hostHandle, body, length);
      }
      break;
    default:
      break;
  }
  if (status) *status = StatusOk;
}

}  // namespace

extern "C" void Wardex_Handler(void* hostHandle, int32_t* status) {
  RunGuardedStep(Handler, hostHandle, status);
}
