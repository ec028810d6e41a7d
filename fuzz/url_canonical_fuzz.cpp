// The canonicaliser on arbitrary URLs. Besides surviving, every accepted URL must be in
// canonical form: no "//", "/./" or "/../" (nor a trailing "/." or "/.."), encoded or not,
// never above the root, and canonicalising the result again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "urlcanon/UrlCanonical.h"

namespace {

void* g_converter = nullptr;

bool HasDotSegment(const std::string& p) {
  if (p.find("//") != std::string::npos) return true;
  for (const char* bad : {"/./", "/../"}) {
    if (p.find(bad) != std::string::npos) return true;
  }
  for (const char* tail : {"/.", "/.."}) {
    size_t n = std::strlen(tail);
    if (p.size() >= n && p.compare(p.size() - n, n, tail) == 0) return true;
  }
  return false;
}

// The path as the cells see it: the decoded character of every cell, so "%2e" is a "."
// and "%2f" a "/".
std::string CellView(const std::string& encoded) {
  static UrlCell cells[kUrlMax + 1];
  int n = SplitUrlCells(encoded.c_str(), encoded.size(), cells, kUrlMax + 1);
  if (n < 0) abort();  // an accepted path always splits again
  std::string v;
  for (int i = 0; i < n; ++i) v += static_cast<char>(cells[i].character);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLocalCodeset("UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kUrlMax) return 0;
  std::string url(reinterpret_cast<const char*>(data), size);
  if (url.find('\0') != std::string::npos) return 0;
  static CanonicalUrl first, second;
  if (CanonicalizeUrl(&g_converter, url.c_str(), 1, &first) != 0) return 0;

  std::string encoded = first.encodedPath;
  std::string path(first.full, first.pathLength);
  bool absolute = false;
  size_t slash = encoded.find('/');
  size_t colon = CellView(encoded).find(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) absolute = true;
  if (!absolute) {
    if (HasDotSegment(CellView(encoded)) || HasDotSegment(path)) abort();
    // Only the first cell may be a ".", and then it is the whole relative start.
    if (!url.empty() && url[0] == '/' && (encoded.empty() || CellView(encoded)[0] != '/')) abort();
  }
  if (first.queryOffset >= 0 && static_cast<size_t>(first.queryOffset) != first.pathLength + 1)
    abort();
  if (std::memchr(first.full, '?', first.pathLength) != nullptr) abort();

  // Canonical once is canonical for good: the encoded path comes back unchanged, with the
  // same decoded path.
  std::string again = encoded;
  if (first.hasQuery) again += "?" + std::string(first.rawQuery);
  if (CanonicalizeUrl(&g_converter, again.c_str(), 1, &second) != 0) abort();
  if (std::strcmp(second.encodedPath, first.encodedPath) != 0) abort();
  if (std::strcmp(second.full, first.full) != 0) abort();
  return 0;
}
