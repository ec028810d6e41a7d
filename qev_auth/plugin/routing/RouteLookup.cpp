// The route, junction and origin look-ups the junction repair and routing share.
#include "qev_auth/plugin/routing/RouteLookup.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/settings/WardexOSVals.h"

// Answers from the global configuration which facts, route and junction prefix apply to a URL, and
// cuts an absolute URL down to its origin. SectionFactsFor finds the section on every call, then
// reuses the facts its thread holds or has ReadFacts ask the getters again. An empty route list is
// turned into null here, so a caller that gets a list can read its first entry unchecked.
const PtrList* RouteList(ThreadHandle* th, const char* url) {
  const PtrList* list = GlobalOSConfig().getListValue(th, "route", url);
  return list != nullptr && list->count() > 0 ? list : nullptr;
}

namespace {

// Must name every option ReadFacts looks up: a key missing here would be kept per section without
// the check below.
constexpr const char* kFactKeys[] = {"xoda_loaded",      "xoda_enabled", "xoda_sso_headers",
                                     "xoda_sso_mapping", "submit_sso",   "route"};

// A single sign-on option is looked up among other sections than the URL's own: facts of
// such keys could not follow from the section alone.
bool FactsFollowFromSection() {
  // Worked out once, on the first call; a single such key turns the reuse off for every section.
  static const bool follow = [] {
    for (const char* key : kFactKeys)
      if (IsSsoOption(key)) return false;
    return true;
  }();
  return follow;
}

SectionFacts ReadFacts(WardexOSCfgCls& cfg, ThreadHandle* th, const char* url,
                       const WardexOSVals* section) {
  SectionFacts f;
  f.section = section;
  f.xodaLoaded = cfg.getBoolValue(th, "xoda_loaded", url) != 0;
  f.xodaEnabled = cfg.getBoolValue(th, "xoda_enabled", url) != 0;
  f.xodaSsoHeaders = cfg.getBoolValue(th, "xoda_sso_headers", url) != 0;
  f.xodaSsoMapping = cfg.getBoolValue(th, "xoda_sso_mapping", url) != 0;
  f.submitSso = cfg.getListValue(th, "submit_sso", url);
  f.routes = RouteList(th, url);
  return f;
}

struct FactsSlot {
  uint64_t sections = 0;  // 0: empty
  SectionFacts facts;
};
constexpr size_t kFactsSlots = 4;
struct FactsMemo {
  FactsSlot slots[kFactsSlots];
  size_t next = 0;  // the slot filled next, round the ring
};
thread_local FactsMemo t_facts;

}  // namespace

SectionFacts SectionFactsFor(ThreadHandle* th, const char* url) {
  WardexOSCfgCls& cfg = GlobalOSConfig();
  const uint64_t sections = cfg.sectionsNumber();
  const WardexOSVals* section = cfg.findSection(th, url, nullptr);
  if (th == nullptr || th->hostHandle == nullptr || !FactsFollowFromSection())
    return ReadFacts(cfg, th, url, section);
  FactsMemo& memo = t_facts;
  // A null section matches too, so URLs that no section answers share one slot.
  for (const FactsSlot& slot : memo.slots)
    if (slot.sections == sections && slot.facts.section == section) return slot.facts;
  FactsSlot& slot = memo.slots[memo.next];
  memo.next = (memo.next + 1) % kFactsSlots;
  // Empty until the new facts are in, so a read that does not finish leaves no slot that could
  // match.
  slot.sections = 0;
  slot.facts = ReadFacts(cfg, th, url, section);
  slot.sections = sections;
  return slot.facts;
}

// "/w*" gives 2 and "/app" gives 4.
size_t JunctionLength(const char* junction) {
  size_t n = std::strlen(junction);
  while (n > 0 && junction[n - 1] == '*') --n;
  return n;
}

bool JunctionStripped(ThreadHandle* th, const char* url, const char* junction) {
  if (junction[0] == '\0' || std::strcmp(junction, "/") == 0) return false;
  // "/" is asked only when the URL has no route of its own.
  return RouteList(th, url) != nullptr || RouteList(th, "/") == nullptr;
}

bool UrlOrigin(const char* url, char* out, size_t size) {
  // Cleared before url is read, so out needs at least one byte and must not be url's own buffer.
  out[0] = '\0';
  if (url[0] == '/') return true;
  const char* scheme = std::strstr(url, "://");
  if (scheme == nullptr) return false;
  const char* hostEnd = std::strpbrk(scheme + 3, "/?#");
  size_t n = hostEnd ? static_cast<size_t>(hostEnd - url) : std::strlen(url);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), url);
  return true;
}
