// Request routing: who answers an allowed request. The host itself for its local objects and
// for URLs without a route; else a back end, at the URL built from the section's route and
// the encoded path and query the decision saw (see RouteLookup.h for what th->encodedPath
// holds), which nothing a client sends can move to another scheme, host or port than the
// route names.
#include "qev_auth/plugin/routing/RequestRouting.h"

#include <cstdio>
#include <cstring>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/settings/RuleFile.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/settings/WardexOSVals.h"
#include "qev_auth/plugin/response/WardexRedirect.h"
#include "qev_auth/plugin/routing/RouteLookup.h"
#include "qev_auth/plugin/url/PercentEncode.h"

namespace {

// All of the plug-in's own cookies share this prefix; a header without it holds none of them,
// and the per-cookie lookups and rewrites can be left out.
constexpr const char kOwnCookiePrefix[] = "Wardex-";

bool MayHoldOwnCookie(const char* header) {
  return header != nullptr && std::strstr(header, kOwnCookiePrefix) != nullptr;
}

// Which of the plug-in's cookies the routing may delete have their names in the header's
// text. A cookie is only found under its exact name, so one whose name the text lacks is
// absent, and its lookup is left out; one walk over the prefix serves all three.
enum OwnCookieName : unsigned {
  kOwnAny = 1,  // the prefix stands in the header
  kOwnPreLogin = 2,
  kOwnPost = 4,
  kOwnJunction = 8,
};

unsigned OwnCookieNames(const char* header) {
  if (header == nullptr) return 0;
  constexpr size_t kPrefixLength = sizeof kOwnCookiePrefix - 1;
  static_assert(sizeof kJunctionCookie > kPrefixLength, "the junction cookie is one of ours");
  const char* junctionRest = kJunctionCookie + kPrefixLength;
  unsigned found = 0;
  for (const char* at = std::strstr(header, kOwnCookiePrefix); at != nullptr;
       at = std::strstr(at + 1, kOwnCookiePrefix)) {
    found |= kOwnAny;
    const char* rest = at + kPrefixLength;
    if (std::strncmp(rest, "PreLogin", 8) == 0)
      found |= kOwnPreLogin;
    else if (std::strncmp(rest, "Post", 4) == 0)
      found |= kOwnPost;
    else if (std::strncmp(rest, junctionRest, std::strlen(junctionRest)) == 0)
      found |= kOwnJunction;
  }
  return found;
}

// The request URL as the client spelled it (escapes kept), for redirects back to it: the
// canonical text is decoded and must not go into a Location header.
void EncodedRequestUrl(ThreadHandle* th, char* out, size_t size) {
  std::snprintf(out, size, "%s", th->requestUrl);
  if (th->encodedPath[0] == '\0') return;
  if (!UrlOrigin(th->requestUrl, out, size)) return;
  char junction[kRouteBuf] = "";
  GlobalOSConfig().getSectionPath(th, th->requestUrl, junction, sizeof junction);
  if (JunctionStripped(th, th->requestUrl, junction)) AppendText(out, size, junction);
  AppendText(out, size, th->encodedPath);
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
  return PercentEncode(r, kRoutedUrlEscapes, out + at, size - at);
}

int32_t RouteRequest(ThreadHandle* th, int32_t* status) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  char scratch[kRouteBuf];

  // A login form answered without saved POST data: back to the page that was asked for.
  if (th->formLogin && !th->postDataInForm) {
    char back[kRouteBuf];
    EncodedRequestUrl(th, back, sizeof back);
    *status = PrepareRedirect(th, back);
    return 0;
  }
  const unsigned clientNames = OwnCookieNames(RequestCookieHeader(th));
  const bool clientOwnCookies = (clientNames & kOwnAny) != 0;
  // A request of nobody signed in leaves the sign-in page's mark: the page may still be out,
  // and its favicon and pictures are such requests; without the mark its form is no login.
  if ((clientNames & kOwnPreLogin) != 0 && !th->formLogin &&
      th->loginKind != LoginUnauthenticated &&
      GetCookieValue(th, "Wardex-PreLogin", scratch, sizeof scratch) != CookieAbsent)
    DeleteCookie(th, "Wardex-PreLogin", "/", kBaseDomainName);
  if ((clientNames & kOwnPost) != 0 &&
      GetCookieValue(th, "Wardex-Post", scratch, sizeof scratch) != CookieAbsent)
    DeleteCookie(th, "Wardex-Post", "/", kBaseDomainName);

  // Text buffers: each holds a NUL-ended text and nothing past it is read, so only the
  // first byte needs setting (a whole kilobyte zeroed on each request costs more). The path
  // is split only for the local rules or a route: most requests have neither.
  char path[kRouteBuf];
  path[0] = '\0';
  bool pathSplit = false;
  if (cfg.isLocalHost(th, th->requestUrl)) {
    SplitUrl(th, th->requestUrl, nullptr, 0, path, sizeof path);
    pathSplit = true;
    if (MatchesRulePrefix(th, path)) return 0;
  }

  const SectionFacts facts = SectionFactsFor(th, th->requestUrl);
  char junction[kRouteBuf];
  junction[0] = '\0';  // left as it is when no section governs the URL
  if (facts.section != nullptr) facts.section->getPath(junction, sizeof junction);
  const PtrList* routes = facts.routes;
  bool fallback = false;
  if (routes == nullptr) {
    if (junction[0] != '\0') routes = RouteList(th, "/");
    if (routes == nullptr) return 0;
    fallback = true;
  }
  if (!pathSplit) SplitUrl(th, th->requestUrl, nullptr, 0, path, sizeof path);
  char fixMode[64] = "";
  cfg.getStringValue(th, "fix_absolute_urls", th->requestUrl, fixMode, sizeof fixMode);

  if (fallback) {
    if ((clientNames & kOwnJunction) != 0 &&
        GetCookieValue(th, kJunctionCookie, scratch, sizeof scratch) != CookieAbsent)
      DeleteCookie(th, kJunctionCookie, "/", nullptr);
    junction[0] = '\0';
  }

  char route[kRouteBuf];
  CopyText(route, sizeof route, static_cast<const char*>(routes->get(0)));
  char document[kRouteBuf];
  document[0] = '\0';
  if (char* blank = std::strchr(route, ' ')) {
    *blank = '\0';
    const char* d = blank + 1;
    while (*d == ' ') ++d;
    CopyText(document, sizeof document, d);
    size_t n = std::strlen(document);
    while (n > 0 && document[n - 1] == ' ') document[--n] = '\0';
  }

  bool isRoot = std::strcmp(path, "/") == 0;
  bool redirected = false;
  char target[kRouteBuf];
  target[0] = '\0';
  if (document[0] == '/' && isRoot) {
    CopyText(target, sizeof target, document);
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
    char rest[kRouteBuf];
    CopyText(rest, sizeof rest, remainder);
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
      // The setting only matters over TLS: a plain request is not looked up for it.
      int secure = 0;
      if (CameOverTls(th)) {
        char security[16] = "";
        cfg.getStringValue(th, "cookie_security_enabled", th->requestUrl, security, sizeof security);
        secure = AsciiCaseCompare(security, "yes") == 0;
      }
      SetCookie(th, kJunctionCookie, junction, 0, "/", nullptr, secure);
    }
    // A login session is a credential and the others are the plug-in's own state: none of
    // them is the back end's business.
    // What is forwarded is the client's header unless an earlier step already rewrote it.
    const bool forwardOwnCookies = th->forwardedCookies != nullptr
                                       ? MayHoldOwnCookie(th->forwardedCookies)
                                       : clientOwnCookies;
    if (forwardOwnCookies) {
      for (const char* own : {"Wardex-Authorization", "Wardex-PreLogin", "Wardex-Post", kJunctionCookie})
        StripCookie(th, own, nullptr, 0);
    }
    th->responseKind = ResponseForward;
    CopyText(th->responseBody, sizeof th->responseBody, target);
  }

  const char* kind = junction[0] != '\0'        ? MessageText(176)
                     : th->requestUrl[0] == '/' ? MessageText(174)
                                                : MessageText(175);
  LogMessage(th, 50, target, kind);
  *status = StatusResponseReady;
  if (!redirected) {
    const char* proxy = cfg.getStringValue(th, "proxy", th->requestUrl, nullptr, 0);
    if (proxy != nullptr && proxy[0] != '\0') LogMessage(th, 51, proxy);
  }
  return 0;
}
