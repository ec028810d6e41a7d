// What the junction repair and request routing both read: a URL's route, a junction's prefix
// and whether routing cuts it off the forwarded path, the origin of an absolute URL, and the
// bytes a routed URL never carries raw.
//
// Both work on th->encodedPath as the intake fills it: the path of the received URL with
// slash runs and dot segments resolved (%2e counting as "." and %2f as "/") but every escape
// still spelled as the client sent it, then "?" and the query exactly as received when the
// URL has one. An absolute URL contributes only its path ("/" when it has none); its
// authority is never part of it. It is "" when the URL could not be made canonical or did not
// fit; routing and the redirects then use the decoded canonical URL. The junction repair cuts
// the junction prefix off it where routing strips it (JunctionStripped), so that for a request
// naming the junction itself it is "" or the query alone ("?q").
#pragma once

#include <cstddef>

struct ThreadHandle;
class PtrList;

// The cookie that remembers the junction of the last text page routed.
constexpr const char kJunctionCookie[] = "Wardex-Junction";

// Room of the working URL, junction and route buffers.
constexpr size_t kRouteBuf = 1024;

// Besides controls, blanks and non-ASCII: a "#" would end the path at the back end or in
// the browser as a fragment.
constexpr const char kRoutedUrlEscapes[] = "#";


// The route list of the section that answers url, or null when it has no route.
const PtrList* RouteList(ThreadHandle* th, const char* url);

class WardexOSVals;

// What the authorize step and routing read of the section that answers a URL, every option
// as the configuration's getters answer it for that URL.
struct SectionFacts {
  const WardexOSVals* section = nullptr;  // null: no section answers
  bool xodaLoaded = false;                // xoda_loaded is "yes"
  bool xodaEnabled = false;               // xoda_enabled is "yes"
  bool xodaSsoHeaders = false;            // xoda_sso_headers is "yes"
  bool xodaSsoMapping = false;            // xoda_sso_mapping is "yes"
  const PtrList* submitSso = nullptr;     // the submit_sso list, or null
  const PtrList* routes = nullptr;        // as RouteList answers
};

// The facts of the section that answers url. A worker asks for the same few sections request
// after request: the facts of the last few are kept per thread, for the section and the
// configuration read they came from (a new read, a reset or another section reads them
// again); the global context, which threads share, keeps nothing.
SectionFacts SectionFactsFor(ThreadHandle* th, const char* url);

// Length of a junction path as it prefixes a URL: a wildcard junction's trailing "*" stands
// for characters of the URL, not for one of its own.
size_t JunctionLength(const char* junction);

// Whether the encoded path forwarded for a URL under junction has the junction prefix
// removed: when that junction has a route of its own (or "/" has none); else the whole path
// goes to the route of "/".
bool JunctionStripped(ThreadHandle* th, const char* url, const char* junction);

// The start of an absolute URL up to its host ("http://host") in out, or "" for a path.
// false (out "") when url is neither a path nor has a scheme.
bool UrlOrigin(const char* url, char* out, size_t size);
