// The route, junction and origin look-ups the junction repair and routing share.
#include "qev_auth/plugin/routing/RouteLookup.h"

#include <cstdio>
#include <cstring>

#include "qev_auth/plugin/foundation/PtrList.h"
#include "qev_auth/plugin/foundation/ThreadHandle.h"
#include "qev_auth/plugin/foundation/WardexOSCfgCls.h"

const PtrList* RouteList(ThreadHandle* th, const char* url) {
  const PtrList* list = GlobalOSConfig().getListValue(th, "route", url);
  return list != nullptr && list->count() > 0 ? list : nullptr;
}

size_t JunctionLength(const char* junction) {
  size_t n = std::strlen(junction);
  while (n > 0 && junction[n - 1] == '*') --n;
  return n;
}

bool JunctionStripped(ThreadHandle* th, const char* url, const char* junction) {
  if (junction[0] == '\0' || std::strcmp(junction, "/") == 0) return false;
  return RouteList(th, url) != nullptr || RouteList(th, "/") == nullptr;
}

bool UrlOrigin(const char* url, char* out, size_t size) {
  out[0] = '\0';
  if (url[0] == '/') return true;
  const char* scheme = std::strstr(url, "://");
  if (scheme == nullptr) return false;
  const char* hostEnd = std::strpbrk(scheme + 3, "/?#");
  size_t n = hostEnd ? static_cast<size_t>(hostEnd - url) : std::strlen(url);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), url);
  return true;
}
