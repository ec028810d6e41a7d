// Routing of allowed requests and the early junction and SSL checks.
//
// The back end must receive the very object the access decision saw: the path forwarded is
// the dot-resolved, still-encoded path of the request (th->encodedPath, less a junction
// prefix), and nothing a client sends can move the back-end URL to another scheme, host or
// port than the administrator's route names.
#include "qev_auth/plugin/routing/WardexRouting.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/foundation/AsciiType.h"
#include "qev_auth/plugin/foundation/HostInterface.h"
#include "qev_auth/plugin/foundation/LogAznFailure.h"
#include "qev_auth/plugin/foundation/PtrList.h"
#include "qev_auth/plugin/foundation/RuleFile.h"
#include "qev_auth/plugin/foundation/ThreadHandle.h"
#include "qev_auth/plugin/url/UrlCanonical.h"
#include "qev_auth/plugin/foundation/WardexCfg.h"
#include "qev_auth/plugin/foundation/WardexCookies.h"
#include "qev_auth/plugin/response/WardexRedirect.h"
#include "qev_auth/plugin/foundation/WardexLog.h"
#include "qev_auth/plugin/foundation/WardexNet.h"
#include "qev_auth/plugin/foundation/WardexOSCfgCls.h"
#include "qev_auth/plugin/foundation/WardexUtils.h"

namespace {

constexpr const char* kJunctionCookie = "Wardex-Junction";
constexpr size_t kBuf = 1024;

const PtrList* RouteList(ThreadHandle* th, const char* url) {
  const PtrList* list = GlobalOSConfig().getListValue(th, "route", url);
  return list != nullptr && list->count() > 0 ? list : nullptr;
}

// Length of a junction path as it prefixes a URL: a wildcard junction's trailing "*" stands
// for characters of the URL, not for one of its own.
size_t JunctionLength(const char* junction) {
  size_t n = std::strlen(junction);
  while (n > 0 && junction[n - 1] == '*') --n;
  return n;
}

bool IsUnreserved(unsigned char c) { return c > 0x20 && c < 0x7F && c != '#'; }

// Percent-encodes the bytes a URL on a request line or in a header cannot carry raw; false
// when the result does not fit.
bool EncodeUnsafeBytes(const char* text, char* out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (IsUnreserved(*p)) {
      if (at + 1 >= size) return false;
      out[at++] = static_cast<char>(*p);
    } else {
      if (at + 3 >= size) return false;
      out[at++] = '%';
      out[at++] = kHex[*p >> 4];
      out[at++] = kHex[*p & 15];
    }
  }
  out[at] = '\0';
  return true;
}

// The encoded path forwarded for a URL under a junction has the junction prefix removed when
// that junction has a route of its own (or "/" has none); else the whole path goes to "/".
bool JunctionStripped(ThreadHandle* th, const char* url, const char* junction) {
  if (junction[0] == '\0' || std::strcmp(junction, "/") == 0) return false;
  return RouteList(th, url) != nullptr || RouteList(th, "/") == nullptr;
}

// The request URL as the client spelled it (escapes kept), for redirects back to it: the
// canonical text is decoded and must not go into a Location header.
void EncodedRequestUrl(ThreadHandle* th, char* out, size_t size) {
  std::snprintf(out, size, "%s", th->requestUrl);
  if (th->encodedPath[0] == '\0') return;
  out[0] = '\0';
  if (th->requestUrl[0] != '/') {
    const char* scheme = std::strstr(th->requestUrl, "://");
    if (scheme == nullptr) return;
    const char* hostEnd = std::strpbrk(scheme + 3, "/?#");
    size_t n = hostEnd ? static_cast<size_t>(hostEnd - th->requestUrl) : std::strlen(th->requestUrl);
    std::snprintf(out, size, "%.*s", static_cast<int>(n), th->requestUrl);
  }
  char junction[kBuf] = "";
  GlobalOSConfig().getSectionPath(th, th->requestUrl, junction, sizeof junction);
  if (JunctionStripped(th, th->requestUrl, junction)) AppendText(out, size, junction);
  AppendText(out, size, th->encodedPath);
}

// The start of an absolute URL up to its host ("http://host"), or "" for a path.
void UrlOrigin(const char* url, char* out, size_t size) {
  out[0] = '\0';
  if (url[0] == '/') return;
  const char* scheme = std::strstr(url, "://");
  if (scheme == nullptr) return;
  const char* hostEnd = std::strpbrk(scheme + 3, "/?#");
  size_t n = hostEnd ? static_cast<size_t>(hostEnd - url) : std::strlen(url);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), url);
}

// The path and query of the request for a redirect: the encoded canonical form when there
// is one (a decoded "%26" or "%2541" would name another resource), else the given path.
const char* RedirectPath(ThreadHandle* th, const char* decoded) {
  return th->encodedPath[0] != '\0' ? th->encodedPath : decoded;
}

}  // namespace

bool BuildBackendUrl(const char* route, const char* remainder, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  size_t len = std::strlen(route);
  if (len > 0 && route[len - 1] == '/') --len;
  if (len >= size) return false;
  std::memcpy(out, route, len);
  size_t at = len;
  const char* r = remainder ? remainder : "";
  // A remainder that does not start the path would continue the authority ("s://app" +
  // ".evil.example" or "%2f@evil.example"), or be a query without a path.
  if (r[0] != '\0' && r[0] != '/') {
    if (at + 1 >= size) return false;
    out[at++] = '/';
  }
  return EncodeUnsafeBytes(r, out + at, size - at);
}

int32_t RouteRequest(ThreadHandle* th, int32_t* status) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  char scratch[kBuf];

  // A login form answered without saved POST data: back to the page that was asked for.
  if (th->formLogin && !th->postDataInForm) {
    char back[kBuf];
    EncodedRequestUrl(th, back, sizeof back);
    *status = PrepareRedirect(th, back);
    return 0;
  }
  if (!th->formLogin && GetCookieValue(th, "Wardex-PreLogin", scratch, sizeof scratch) != CookieAbsent)
    DeleteCookie(th, "Wardex-PreLogin", "/", kBaseDomainName);
  if (GetCookieValue(th, "Wardex-Post", scratch, sizeof scratch) != CookieAbsent)
    DeleteCookie(th, "Wardex-Post", "/", kBaseDomainName);

  char path[kBuf] = "";
  SplitUrl(th, th->requestUrl, nullptr, 0, path, sizeof path);

  if (cfg.isLocalHost(th, th->requestUrl) && MatchesRulePrefix(th, path)) return 0;

  char junction[kBuf] = "";
  cfg.getSectionPath(th, th->requestUrl, junction, sizeof junction);
  const PtrList* routes = RouteList(th, th->requestUrl);
  bool fallback = false;
  if (routes == nullptr) {
    if (junction[0] != '\0') routes = RouteList(th, "/");
    if (routes == nullptr) return 0;
    fallback = true;
  }
  char fixMode[64] = "";
  cfg.getStringValue(th, "fix_absolute_urls", th->requestUrl, fixMode, sizeof fixMode);

  if (fallback) {
    if (GetCookieValue(th, kJunctionCookie, scratch, sizeof scratch) != CookieAbsent)
      DeleteCookie(th, kJunctionCookie, "/", nullptr);
    junction[0] = '\0';
  }

  char route[kBuf] = "";
  std::snprintf(route, sizeof route, "%s", static_cast<const char*>(routes->get(0)));
  char document[kBuf] = "";
  if (char* blank = std::strchr(route, ' ')) {
    *blank = '\0';
    const char* d = blank + 1;
    while (*d == ' ') ++d;
    std::snprintf(document, sizeof document, "%s", d);
    size_t n = std::strlen(document);
    while (n > 0 && document[n - 1] == ' ') document[--n] = '\0';
  }

  bool isRoot = std::strcmp(path, "/") == 0;
  bool redirected = false;
  char target[kBuf] = "";
  if (document[0] == '/' && isRoot) {
    std::snprintf(target, sizeof target, "%s", document);
    DeleteCookie(th, kJunctionCookie, "/", nullptr);
    PrepareRedirect(th, target);
    redirected = true;
  } else {
    // The remainder after the route: the encoded path and query the decision saw. Without one,
    // the canonical path less the junction, which BuildBackendUrl encodes for the request line.
    const char* remainder = th->encodedPath;
    if (remainder[0] == '\0') {
      size_t cut = std::strcmp(junction, "/") == 0 ? 0 : JunctionLength(junction);
      remainder = std::strlen(path) >= cut ? path + cut : "";
    }
    char rest[kBuf];
    std::snprintf(rest, sizeof rest, "%s", remainder);
    if (isRoot) {
      if (document[0] != '\0') {
        size_t n = std::strlen(route);
        size_t r = std::strlen(rest);
        bool slash = (r > 0 && rest[r - 1] == '/') || (r == 0 && n > 0 && route[n - 1] == '/');
        if (!slash) AppendText(rest, sizeof rest, "/");
        AppendText(rest, sizeof rest, document);
      }
      DeleteCookie(th, kJunctionCookie, "/", nullptr);
    }
    if (!BuildBackendUrl(route, rest, target, sizeof target)) {
      LogText(th, 'E', 1, "Back-end URL for %s does not fit", route);
      *status = PrepareErrorPage(th, "414 Request-URI Too Long",
                                 "<html><head><title>414 Request-URI Too Long</title></head>"
                                 "<body><h1>Request-URI Too Long</h1><p>The URL is too long "
                                 "for the back end.</p></body></html>");
      return 0;
    }
    if (AsciiCaseCompare(fixMode, "use_cookie") == 0 && junction[0] != '\0' &&
        IsTextTypeUrl(th, path)) {
      char security[16] = "";
      cfg.getStringValue(th, "cookie_security_enabled", th->requestUrl, security, sizeof security);
      int secure = CameOverTls(th) && AsciiCaseCompare(security, "yes") == 0;
      SetCookie(th, kJunctionCookie, junction, 0, "/", nullptr, secure);
    }
    // A login session is a credential and the others are the plug-in's own state: none of
    // them is the back end's business.
    for (const char* own : {"Wardex-Authorization", "Wardex-PreLogin", "Wardex-Post", kJunctionCookie})
      StripCookie(th, own, nullptr, 0);
    th->responseKind = ResponseForward;
    std::snprintf(th->responseBody, sizeof th->responseBody, "%s", target);
  }

  const char* kind = junction[0] != '\0'        ? MessageText(176)
                     : th->requestUrl[0] == '/' ? MessageText(174)
                                                : MessageText(175);
  LogMessage(th, 50, target, kind);
  *status = StatusResponseReady;
  const char* proxy = cfg.getStringValue(th, "proxy", th->requestUrl, nullptr, 0);
  if (!redirected && proxy != nullptr && proxy[0] != '\0') LogMessage(th, 51, proxy);
  return 0;
}

int32_t CheckRequireSsl(ThreadHandle* th, const char* url) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  char value[64] = "";
  cfg.getStringValue(th, "require_ssl", url, value, sizeof value);
  if (AsciiCaseCompare(value, "yes") != 0 || CameOverTls(th)) return 0;
  LogMessage(th, 77);
  char host[kBuf] = "", path[kBuf] = "";
  SplitUrl(th, url, host, sizeof host, path, sizeof path);
  if (host[0] == '[') {
    if (char* close = std::strchr(host, ']')) close[1] = '\0';
  } else if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
  }
  char location[kBuf] = "https://";
  AppendText(location, sizeof location, host);
  // The junction repair has already cut the junction off the encoded path.
  char junction[kBuf] = "";
  cfg.getSectionPath(th, url, junction, sizeof junction);
  if (th->encodedPath[0] != '\0' && junction[0] != '\0' && JunctionStripped(th, url, junction))
    AppendText(location, sizeof location, junction);
  AppendText(location, sizeof location, RedirectPath(th, path));
  // The Location header carries no CR, LF or other raw control byte, whatever the path held.
  char encoded[kBuf * 3];
  EncodeUnsafeBytes(location, encoded, sizeof encoded);
  SetVariable(th, "HTTP_Location", encoded, 0);
  th->responseKind = ResponsePage;
  th->responseBody[0] = '\0';
  cfg.getStringValue(th, "require_ssl_errorfile", url, th->responseBody, sizeof th->responseBody);
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "%s", "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "%s", "302 Found");
  return StatusResponseReady;
}

namespace {

// The junction a repair may use: the section that answers the repaired URL on the request's
// own host must be exactly that junction, with a route of its own; its path (never the
// client's text) is the one inserted.
bool RoutedJunction(ThreadHandle* th, const char* candidate, char* junction, size_t size) {
  if (candidate[0] == '\0' || std::strcmp(candidate, "/") == 0) return false;
  char probe[kBuf];
  std::snprintf(probe, sizeof probe, "%s/", candidate);
  char found[kBuf] = "";
  GlobalOSConfig().getSectionPath(th, probe, found, sizeof found);
  if (found[0] == '\0' || std::strcmp(found, candidate) != 0 || RouteList(th, probe) == nullptr)
    return false;
  std::snprintf(junction, size, "%s", found);
  return true;
}

}  // namespace

int32_t FixJunctionUrls(ThreadHandle* th, char* url, size_t urlSize, const char* method) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  char host[kBuf] = "", path[kBuf] = "", junction[kBuf] = "";
  SplitUrl(th, url, host, sizeof host, path, sizeof path);
  cfg.getSectionPath(th, url, junction, sizeof junction);
  bool post = AsciiCaseCompare(method ? method : "", "POST") == 0;

  // A wildcard junction ("/w*") names no single URL that could lack its slash.
  if (!post && path[0] != '\0' && std::strlen(path) == std::strlen(junction) &&
      JunctionLength(junction) == std::strlen(junction) &&
      std::strcmp(junction, "/") != 0) {
    char location[kBuf] = "";
    UrlOrigin(url, location, sizeof location);
    const char* encoded = RedirectPath(th, path);
    const char* query = std::strchr(encoded, '?');
    size_t used = std::strlen(location);
    size_t pathLength = query != nullptr ? static_cast<size_t>(query - encoded) : std::strlen(encoded);
    std::snprintf(location + used, sizeof location - used, "%.*s/%s", static_cast<int>(pathLength),
                  encoded, query != nullptr ? query : "");
    LogMessage(th, 78, MessageText(176), location);
    return PrepareRedirect(th, location);
  }
  if (cfg.isLocalHost(th, url) && MatchesRulePrefix(th, path)) {
    LogMessage(th, 81);
    return 0;
  }

  if (junction[0] == '\0' && std::strcmp(path, "/") != 0) {
    // An absolute link of a junction page: find the junction from the referring page, else
    // from the cookie routing set (the cookie only for requests without a referrer).
    char repairWith[kBuf] = "";
    int source = 0;
    char mode[64];
    const char* referer = GetVariable(th, "REFERER_URL");
    const char* from = nullptr;
    if (referer != nullptr) {
      from = std::strstr(referer, "http://");
      if (from == nullptr) from = std::strstr(referer, "https://");
    }
    char refJunction[kBuf] = "";
    if (from != nullptr) {
      // The referrer's path, looked up on the request's own host.
      char refPath[kBuf] = "";
      if (SplitUrl(th, from, nullptr, 0, refPath, sizeof refPath) == 0)
        cfg.getSectionPath(th, refPath, refJunction, sizeof refJunction);
      char candidate[kBuf];
      if (RoutedJunction(th, refJunction, candidate, sizeof candidate)) {
        char probe[kBuf + 1];
        std::snprintf(probe, sizeof probe, "%s/", candidate);
        mode[0] = '\0';
        cfg.getStringValue(th, "fix_absolute_urls", probe, mode, sizeof mode);
        if (AsciiCaseCompare(mode, "use_referrer") == 0) {
          std::snprintf(repairWith, sizeof repairWith, "%s", candidate);
          source = 178;
        }
      }
    }
    if (source == 0) {
      char cookie[kBuf] = "";
      if (from != nullptr)
        std::snprintf(cookie, sizeof cookie, "%s", refJunction);
      else if (GetCookieValue(th, kJunctionCookie, cookie, sizeof cookie) != CookieOk)
        cookie[0] = '\0';
      char candidate[kBuf];
      if (RoutedJunction(th, cookie, candidate, sizeof candidate)) {
        char probe[kBuf + 1];
        std::snprintf(probe, sizeof probe, "%s/", candidate);
        mode[0] = '\0';
        cfg.getStringValue(th, "fix_absolute_urls", probe, mode, sizeof mode);
        if (AsciiCaseCompare(mode, "use_cookie") == 0) {
          std::snprintf(repairWith, sizeof repairWith, "%s", candidate);
          source = 179;
        }
      }
    }
    if (source == 0) return 0;

    char repaired[kBuf] = "";
    if (url[0] != '/') {
      const char* scheme = std::strstr(url, "://");
      if (scheme == nullptr) return 0;
      std::snprintf(repaired, sizeof repaired, "%.*s", static_cast<int>(scheme + 3 - url), url);
      AppendText(repaired, sizeof repaired, host);
    }
    size_t n = std::strlen(repairWith);
    if (n > 0 && repairWith[n - 1] == '/') repairWith[n - 1] = '\0';
    AppendText(repaired, sizeof repaired, repairWith);
    AppendText(repaired, sizeof repaired, path);
    char check[kBuf] = "";
    if (!RoutedJunction(th, repairWith, check, sizeof check)) return 0;
    cfg.getSectionPath(th, repaired, check, sizeof check);
    if (check[0] == '\0') return 0;
    LogMessage(th, 79, url, repaired, MessageText(source));
    std::snprintf(url, urlSize, "%s", repaired);
    if (IsTextTypeUrl(th, path) && !post) {
      char location[kBuf] = "";
      UrlOrigin(url, location, sizeof location);
      AppendText(location, sizeof location, repairWith);
      AppendText(location, sizeof location, RedirectPath(th, path));
      LogMessage(th, 80, location);
      return PrepareRedirect(th, location);
    }
    return 0;
  }

  // The junction prefix of the encoded path goes; routing appends the rest to the route.
  if (junction[0] == '\0' || std::strcmp(junction, "/") == 0) return 0;
  if (!JunctionStripped(th, url, junction)) return 0;
  if (th->encodedPath[0] == '\0') return 0;
  int32_t segments = 0;
  for (const char* p = junction; *p; ++p) segments += *p == '/';
  CanonicalUrl canon;
  if (CanonicalizeUrl(&th->urlConverter, th->encodedPath, segments, &canon) != 0 ||
      canon.segmentEnd < 0) {
    // The request names the junction itself: only its query (if any) is forwarded.
    const char* query = std::strchr(th->encodedPath, '?');
    char keep[kBuf] = "";
    if (query != nullptr && canon.hasQuery) std::snprintf(keep, sizeof keep, "%s", query);
    std::snprintf(th->encodedPath, sizeof th->encodedPath, "%s", keep);
    return 0;
  }
  // The segment may end in an escaped "/": the rest then starts with a literal one, so the
  // back end sees the path the decision saw.
  char rest[kBuf];
  const char* from = th->encodedPath + canon.segmentEnd;
  if (from[0] == '%')
    std::snprintf(rest, sizeof rest, "/%s", std::strlen(from) >= 3 ? from + 3 : "");
  else
    std::snprintf(rest, sizeof rest, "%s", from);
  std::snprintf(th->encodedPath, sizeof th->encodedPath, "%s", rest);
  return 0;
}

namespace {

// A header name the host can send: an HTTP token.
bool IsHeaderToken(const char* name) {
  if (name[0] == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p <= 0x20 || *p >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", *p) != nullptr)
      return false;
  }
  return true;
}

bool IsHeaderValue(const char* value) {
  return std::strpbrk(value, "\r\n") == nullptr;
}

// Copies value into an empty buffer (a pre-set buffer is the caller's).
void FillEmpty(char* buffer, size_t size, const char* value) {
  if (buffer == nullptr || size == 0 || buffer[0] != '\0' || value == nullptr) return;
  std::snprintf(buffer, size, "%s", value);
}

// Deletes the attribute list on every way out.
struct AttrList {
  azn_attrlist_h_t list = nullptr;
  ~AttrList() { azn_attrlist_delete(&list); }
};

constexpr const char* kTagPrefix = "tagvalue_";

}  // namespace

uint32_t ExportCredentialAttributes(ThreadHandle* th, char* principal, size_t principalSize,
                                    char* name, size_t nameSize, PtrList* groups,
                                    azn_creds_h_t creds, int exportHeaders) {
  AttrList attrs;
  azn_status_t st = azn_creds_get_attrlist_for_subject(creds, 0, &attrs.list);
  LogAznFailure(th, "azn_creds_get_attrlist_for_subject", st);
  if (st != AZN_S_COMPLETE) {
    LogMessage(th, 33);
    return st;
  }
  azn_string_t value = nullptr;
  if (principal != nullptr && principalSize > 0 && principal[0] == '\0' &&
      azn_attrlist_get_entry_string_value(attrs.list, azn_cred_principal_name, 0, &value) ==
          AZN_S_COMPLETE) {
    FillEmpty(principal, principalSize, value);
    azn_release_string(&value);
  }
  if (name != nullptr && nameSize > 0 && name[0] == '\0') {
    const char* registry = GlobalWardexCfg().Tessaly_User_Registry;
    const char* attr = registry != nullptr && AsciiCaseCompare(registry, "LDAP") == 0
                           ? "azn_cred_ldap_dn"
                           : "azn_cred_authzn_id";
    if (azn_creds_get_attr_value_string(creds, 0, attr, &value) == AZN_S_COMPLETE) {
      FillEmpty(name, nameSize, value);
      azn_release_string(&value);
    }
  }
  if (groups != nullptr) {
    for (unsigned i = 0;
         azn_attrlist_get_entry_string_value(attrs.list, azn_cred_group_names, i, &value) ==
         AZN_S_COMPLETE;
         ++i) {
      char* copy = value ? strdup(value) : nullptr;
      azn_release_string(&value);
      if (copy == nullptr || !groups->append(copy)) {
        std::free(copy);
        break;
      }
    }
  }
  azn_string_t* names = nullptr;
  if (exportHeaders && azn_attrlist_get_names(attrs.list, &names) == AZN_S_COMPLETE &&
      names != nullptr) {
    const size_t prefix = std::strlen(kTagPrefix);
    for (azn_string_t* n = names; *n != nullptr; ++n) {
      if (std::strncmp(*n, kTagPrefix, prefix) != 0) continue;
      char header[256];
      std::snprintf(header, sizeof header, "PROXY_%s", *n + prefix);
      if (!IsHeaderToken(header + 6)) {
        LogText(th, 'W', 1, "Credential attribute %s is no header name; not sent", *n);
        continue;
      }
      // Whatever the client sent under this name never reaches the back end.
      if (azn_attrlist_get_entry_string_value(attrs.list, *n, 0, &value) != AZN_S_COMPLETE) {
        SetVariable(th, header, "", 1);
        continue;
      }
      if (value != nullptr && IsHeaderValue(value)) {
        SetVariable(th, header, value, 1);
      } else {
        LogText(th, 'W', 1, "Credential attribute %s holds a line break; not sent", *n);
        SetVariable(th, header, "", 1);
      }
      azn_release_string(&value);
    }
    azn_release_strings(&names);
  }
  return 0;
}

namespace {

bool Listed(const PtrList* list, const char* name) {
  if (list == nullptr) return false;
  for (int i = 0; i < list->count(); ++i) {
    const char* entry = static_cast<const char*>(list->get(i));
    if (entry != nullptr && AsciiCaseCompare(entry, name) == 0) return true;
  }
  return false;
}

// Header names as a back end may read them: without case, "-" and "_" one character
// (many servers turn "X_User" into the variable of "X-User").
bool SameHeaderName(const char* a, size_t aLength, const char* b) {
  size_t i = 0;
  for (; i < aLength && b[i] != '\0'; ++i) {
    unsigned char x = static_cast<unsigned char>(AsciiToLower(static_cast<unsigned char>(a[i])));
    unsigned char y = static_cast<unsigned char>(AsciiToLower(static_cast<unsigned char>(b[i])));
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return i == aLength && b[i] == '\0';
}

// Drops what the client sent under the header name, in any spelling; 1 when it had sent
// something.
int32_t StripClientHeader(ThreadHandle* th, const char* name) {
  if (!IsHeaderToken(name)) return 0;
  // A copy: setting variables below may move what the host handed out.
  const char* given = GetVariable(th, "REQHDR");
  int32_t removed = 0;
  if (given == nullptr) {
    // A host without the header block: the name as written.
    char variable[256];
    std::snprintf(variable, sizeof variable, "HTTP_%s", name);
    if (GetVariable(th, variable) == nullptr) return 0;
    std::snprintf(variable, sizeof variable, "PROXY_%s", name);
    SetVariable(th, variable, "", 1);
    LogText(th, 'I', 4, "Removed the client's %s header from the request to the back end", name);
    return 1;
  }
  std::string block = given;
  for (const char* line = block.c_str(); line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const char* colon = std::strchr(line, ':');
    if (colon != nullptr && (end == nullptr || colon < end) &&
        SameHeaderName(line, static_cast<size_t>(colon - line), name)) {
      char variable[256];
      int n = std::snprintf(variable, sizeof variable, "PROXY_%.*s", static_cast<int>(colon - line),
                            line);
      if (n > 0 && static_cast<size_t>(n) < sizeof variable && IsHeaderToken(variable + 6)) {
        SetVariable(th, variable, "", 1);
        LogText(th, 'I', 4, "Removed the client's %s header from the request to the back end",
                variable + 6);
        removed = 1;
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return removed;
}

}  // namespace

int32_t StripIdentityHeaders(ThreadHandle* th, const char* url) {
  WardexOSCfgCls& os = GlobalOSConfig();
  int32_t removed = 0;
  const PtrList* configured = GlobalWardexCfg().Identity_Headers;
  for (int i = 0; configured != nullptr && i < configured->count(); ++i) {
    const char* name = static_cast<const char*>(configured->get(i));
    if (name != nullptr) removed += StripClientHeader(th, name);
  }
  const PtrList* submitted = os.getListValue(th, "submit_sso", url);
  const PtrList& entries = os.ssoSections();
  for (int i = 0; i < entries.count(); ++i) {
    const auto* section = static_cast<const WardexOSVals*>(entries.get(i));
    char entry[256] = "";
    if (section == nullptr || section->getHost(entry, sizeof entry) == nullptr || entry[0] == '\0')
      continue;
    char type[64] = "";
    char name[256] = "";
    os.getStringValue(th, "type", entry, type, sizeof type);
    os.getStringValue(th, "name", entry, name, sizeof name);
    if (AsciiCaseCompare(type, "header") == 0) {
      removed += StripClientHeader(th, name);
    } else if (AsciiCaseCompare(type, "auth_header") == 0) {
      if (name[0] == '\0') std::snprintf(name, sizeof name, "%s", "Authorization");
      bool login = AsciiCaseCompare(name, "Authorization") == 0 ||
                   AsciiCaseCompare(name, "Proxy-Authorization") == 0;
      if (!login || Listed(submitted, entry)) removed += StripClientHeader(th, name);
    }
  }
  return removed;
}

int32_t SetQosVariables(ThreadHandle* th, const char* userName, const char* registryUser,
                        azn_creds_h_t creds) {
  const char* control = GetVariable(th, "QOS_CONTROL");
  if (control == nullptr || AsciiCaseCompare(control, "yes") != 0) return 0;
  const char* user = userName != nullptr && userName[0] != '\0' ? userName
                     : registryUser != nullptr                   ? registryUser
                                                                 : "";
  PtrList groups;
  struct FreeGroups {
    PtrList& list;
    ~FreeGroups() {
      for (int i = 0; i < list.count(); ++i) std::free(list.get(i));
    }
  } freeGroups{groups};
  if (ExportCredentialAttributes(th, nullptr, 0, nullptr, 0, &groups, creds, 0) != 0) {
    LogMessage(th, 32, user);
    return 0;
  }
  LogMessage(th, 31, user);
  SetVariable(th, "QOSUSER", userName ? userName : "", 0);

  size_t room = 1;
  for (int i = 0; i < groups.count(); ++i)
    room += std::strlen(static_cast<const char*>(groups.get(i))) + 1;
  char* value = static_cast<char*>(std::calloc(room, 1));
  if (value == nullptr) return 0;
  size_t at = 0;
  for (int i = 0; i < groups.count(); ++i) {
    const char* entry = static_cast<const char*>(groups.get(i));
    const char* shortName = entry;
    size_t length = std::strlen(entry);
    const char* eq = std::strchr(entry, '=');
    const char* comma = eq ? std::strchr(eq + 1, ',') : nullptr;
    // An empty short name ("cn=,o=x") would write a zero length byte and end the value for
    // every later group: such an entry is taken whole.
    if (eq != nullptr && comma != nullptr && comma > eq + 1) {
      shortName = eq + 1;
      length = static_cast<size_t>(comma - shortName);
    }
    if (length == 0) continue;
    if (length > 255) length = 255;
    value[at++] = static_cast<char>(length);
    std::memcpy(value + at, shortName, length);
    at += length;
  }
  value[at] = '\0';
  SetVariable(th, "QOSGROUPS", value, 0);
  std::free(value);
  return 1;
}
