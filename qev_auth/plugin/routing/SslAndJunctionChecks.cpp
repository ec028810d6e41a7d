// The early checks of the pre-exit step, before the user is identified: the SSL redirect of a
// section that demands SSL, and the repair of junction URLs (the missing trailing slash, an
// absolute link of a junction page given its junction back, the junction prefix cut off the
// encoded path routing appends to the route).
#include "qev_auth/plugin/routing/SslAndJunctionChecks.h"

#include <cstdio>
#include <cstring>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/settings/RuleFile.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/response/WardexRedirect.h"
#include "qev_auth/plugin/routing/RouteLookup.h"
#include "qev_auth/plugin/url/PercentEncode.h"
#include "urlcanon/UrlCanonical.h"

namespace {

// What the canonical form of the request's encoded path says of its junction's segments.
struct SegmentEnd {
  bool failed;      // the path did not canonicalise
  int32_t at;       // the "/" that ends the junction's segments, -1 when there is none
  int32_t hasQuery;
};

// SegmentEnd of the encoded path, for the last path, segment count and code set a thread
// asked about kept: a client asks for the same URL again and again, and the answer depends
// on nothing else.
SegmentEnd JunctionSegmentEnd(ThreadHandle* th, int32_t segments) {
  struct Memo {
    bool valid = false;
    int32_t segments = 0;
    uint32_t codeset = 0;
    char path[sizeof th->encodedPath] = "";
    SegmentEnd end = {};
  };
  thread_local Memo memo;
  const uint32_t codeset = LocalCodesetNumber();
  if (memo.valid && memo.segments == segments && memo.codeset == codeset &&
      std::strcmp(memo.path, th->encodedPath) == 0)
    return memo.end;
  CanonicalUrl canon;
  const bool failed = CanonicalizeUrl(&th->urlConverter, th->encodedPath, segments, &canon) != 0;
  const SegmentEnd end = {failed, canon.segmentEnd, canon.hasQuery};
  memo.valid = CopyText(memo.path, sizeof memo.path, th->encodedPath) == TextFit::Whole;
  memo.segments = segments;
  memo.codeset = codeset;
  memo.end = end;
  return end;
}

// The path and query of the request for a redirect: the encoded canonical form when there
// is one (a decoded "%26" or "%2541" would name another resource), else the given path.
const char* RedirectPath(ThreadHandle* th, const char* decoded) {
  return th->encodedPath[0] != '\0' ? th->encodedPath : decoded;
}

// The junction a repair may use: the section that answers the repaired URL on the request's
// own host must be exactly that junction, with a route of its own; its path (never the
// client's text) is the one inserted.
bool RoutedJunction(ThreadHandle* th, const char* candidate, char* junction, size_t size) {
  if (candidate[0] == '\0' || std::strcmp(candidate, "/") == 0) return false;
  char probe[kRouteBuf];
  std::snprintf(probe, sizeof probe, "%s/", candidate);
  char found[kRouteBuf] = "";
  GlobalOSConfig().getSectionPath(th, probe, found, sizeof found);
  if (found[0] == '\0' || std::strcmp(found, candidate) != 0 || RouteList(th, probe) == nullptr)
    return false;
  std::snprintf(junction, size, "%s", found);
  return true;
}

// The junction a repair through the referrer ("use_referrer") or through the cookie
// ("use_cookie") may use: a routed junction whose fix_absolute_urls allows that way.
bool RepairJunction(ThreadHandle* th, const char* candidate, const char* way, char* junction,
                    size_t size) {
  char found[kRouteBuf];
  if (!RoutedJunction(th, candidate, found, sizeof found)) return false;
  char probe[kRouteBuf + 1];
  std::snprintf(probe, sizeof probe, "%s/", found);
  char mode[64] = "";
  GlobalOSConfig().getStringValue(th, "fix_absolute_urls", probe, mode, sizeof mode);
  if (AsciiCaseCompare(mode, way) != 0) return false;
  std::snprintf(junction, size, "%s", found);
  return true;
}

// The plug-in's own addresses (logout, the password change) are answered on every page: a
// link to them from a junction's page is never taken into the junction.
bool IsOwnAddress(ThreadHandle* th, WardexOSCfgCls& cfg, const char* url) {
  const char* logout = cfg.getFormLogoutUrl(th, url, "");
  if (logout != nullptr && IsSameUrl(th, logout, url)) return true;
  const char* change = cfg.getStringValue(th, "form_chgpasswd_submit_url", url, nullptr, 0);
  return change != nullptr && IsSameUrl(th, change, url);
}

}  // namespace

int32_t CheckRequireSsl(ThreadHandle* th, const char* url) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  char value[64] = "";
  cfg.getStringValue(th, "require_ssl", url, value, sizeof value);
  if (AsciiCaseCompare(value, "yes") != 0 || CameOverTls(th)) return 0;
  LogMessage(th, 77);
  char host[kRouteBuf] = "", path[kRouteBuf] = "";
  SplitUrl(th, url, host, sizeof host, path, sizeof path);
  if (host[0] == '[') {
    if (char* close = std::strchr(host, ']')) close[1] = '\0';
  } else if (char* colon = std::strchr(host, ':')) {
    *colon = '\0';
  }
  char location[kRouteBuf] = "https://";
  AppendText(location, sizeof location, host);
  // The junction repair has already cut the junction off the encoded path.
  char junction[kRouteBuf] = "";
  cfg.getSectionPath(th, url, junction, sizeof junction);
  if (th->encodedPath[0] != '\0' && junction[0] != '\0' && JunctionStripped(th, url, junction))
    AppendText(location, sizeof location, junction);
  AppendText(location, sizeof location, RedirectPath(th, path));
  // The Location header carries no CR, LF or other raw control byte, whatever the path held,
  // and escapes what every redirect target escapes.
  char escapes[sizeof kRoutedUrlEscapes + sizeof kLocationEscapes];
  std::snprintf(escapes, sizeof escapes, "%s%s", kRoutedUrlEscapes, kLocationEscapes);
  char encoded[kRouteBuf * 3];
  PercentEncode(location, escapes, encoded, sizeof encoded);
  SetVariable(th, "HTTP_Location", encoded, 0);
  th->responseKind = ResponsePage;
  th->responseBody[0] = '\0';
  cfg.getStringValue(th, "require_ssl_errorfile", url, th->responseBody, sizeof th->responseBody);
  std::snprintf(th->responseContentType, sizeof th->responseContentType, "%s", "text/html");
  std::snprintf(th->responseStatus, sizeof th->responseStatus, "%s", "302 Found");
  return StatusResponseReady;
}

int32_t FixJunctionUrls(ThreadHandle* th, char* url, size_t urlSize, const char* method) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  // Without any junction every section's path is empty, so nothing below could redirect,
  // repair or strip: only the rule-prefix trace remains. The request's own split serves it
  // in place; a path SplitUrl would not give (no host, no room) is the empty one.
  if (cfg.junctionSections().count() == 0) {
    const char* splitHost = nullptr;
    const char* splitPath = nullptr;
    char own[kRouteBuf];  // the empty path unless SplitUrl below writes one
    own[0] = '\0';
    const char* path = own;
    if (RequestUrlSplit(th, url, &splitHost, &splitPath)) {
      if (splitHost[0] != '\0' && std::strlen(splitPath) < kRouteBuf) path = splitPath;
    } else {
      char ownHost[kRouteBuf];
      SplitUrl(th, url, ownHost, sizeof ownHost, own, sizeof own);
    }
    if (MatchesRulePrefix(th, path) && cfg.isLocalHost(th, url)) LogMessage(th, 81);
    return 0;
  }
  char host[kRouteBuf], path[kRouteBuf], junction[kRouteBuf];
  host[0] = path[0] = junction[0] = '\0';
  SplitUrl(th, url, host, sizeof host, path, sizeof path);
  cfg.getSectionPath(th, url, junction, sizeof junction);
  bool post = AsciiCaseCompare(method ? method : "", "POST") == 0;

  // A wildcard junction ("/w*") names no single URL that could lack its slash.
  if (!post && path[0] != '\0' && std::strlen(path) == std::strlen(junction) &&
      JunctionLength(junction) == std::strlen(junction) &&
      std::strcmp(junction, "/") != 0) {
    char location[kRouteBuf] = "";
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
  if (MatchesRulePrefix(th, path) && cfg.isLocalHost(th, url)) {
    LogMessage(th, 81);
    return 0;
  }

  if (junction[0] == '\0' && std::strcmp(path, "/") != 0) {
    // An absolute link of a junction page: find the junction from the referring page, else
    // from the cookie routing set (the cookie only for requests without a referrer).
    char repairWith[kRouteBuf] = "";
    int source = 0;
    const char* referer = GetVariable(th, "REFERER_URL");
    const char* from = nullptr;
    if (referer != nullptr) {
      from = std::strstr(referer, "http://");
      if (from == nullptr) from = std::strstr(referer, "https://");
    }
    char refJunction[kRouteBuf] = "";
    if (from != nullptr) {
      // The referrer's path, looked up on the request's own host.
      char refPath[kRouteBuf] = "";
      if (SplitUrl(th, from, nullptr, 0, refPath, sizeof refPath) == 0)
        cfg.getSectionPath(th, refPath, refJunction, sizeof refJunction);
      if (RepairJunction(th, refJunction, "use_referrer", repairWith, sizeof repairWith))
        source = 178;
    }
    if (source == 0) {
      char cookie[kRouteBuf] = "";
      if (from != nullptr)
        std::snprintf(cookie, sizeof cookie, "%s", refJunction);
      else if (GetCookieValue(th, kJunctionCookie, cookie, sizeof cookie) != CookieOk)
        cookie[0] = '\0';
      if (RepairJunction(th, cookie, "use_cookie", repairWith, sizeof repairWith)) source = 179;
    }
    if (source == 0 || IsOwnAddress(th, cfg, url)) return 0;

    char repaired[kRouteBuf] = "";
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
    char check[kRouteBuf] = "";
    if (!RoutedJunction(th, repairWith, check, sizeof check)) return 0;
    cfg.getSectionPath(th, repaired, check, sizeof check);
    if (check[0] == '\0') return 0;
    LogMessage(th, 79, url, repaired, MessageText(source));
    std::snprintf(url, urlSize, "%s", repaired);
    if (IsTextTypeUrl(th, path) && !post) {
      char location[kRouteBuf] = "";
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
  const SegmentEnd end = JunctionSegmentEnd(th, segments);
  if (end.failed || end.at < 0) {
    // The request names the junction itself: only its query (if any) is forwarded.
    const char* query = std::strchr(th->encodedPath, '?');
    char keep[kRouteBuf] = "";
    if (query != nullptr && end.hasQuery) std::snprintf(keep, sizeof keep, "%s", query);
    std::snprintf(th->encodedPath, sizeof th->encodedPath, "%s", keep);
    return 0;
  }
  // The segment may end in an escaped "/": the rest then starts with a literal one, so the
  // back end sees the path the decision saw.
  char rest[kRouteBuf];
  const char* from = th->encodedPath + end.at;
  if (from[0] == '%')
    std::snprintf(rest, sizeof rest, "/%s", std::strlen(from) >= 3 ? from + 3 : "");
  else
    CopyText(rest, sizeof rest, from);
  CopyText(th->encodedPath, sizeof th->encodedPath, rest);
  return 0;
}
