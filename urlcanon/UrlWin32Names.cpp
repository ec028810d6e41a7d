// Windows file-name rules for object spaces that describe a Windows file system, where one
// file answers to several names: with trailing dots or blanks, by its 8.3 short name, with
// a stream suffix, or with backslashes. Each such name must be refused or folded, or it
// reaches the file behind another object's ACL.
#include <cstring>

#include "urlcanon/UrlCanonical.h"

namespace {

bool IsTrailer(char c) { return c == '.' || c == ' '; }

}  // namespace

void StripSegmentDots(char* path, ptrdiff_t length) {
  if (path == nullptr) return;
  size_t end = length < 0 ? std::strlen(path) : strnlen(path, static_cast<size_t>(length));
  size_t in = 0, out = 0;
  while (in < end) {
    if (path[in] == '/') {
      path[out++] = path[in++];
      continue;
    }
    size_t begin = in;
    while (in < end && path[in] != '/') ++in;
    size_t keep = in;
    while (keep > begin && IsTrailer(path[keep - 1])) --keep;
    if (keep == begin) keep = in;  // only dots and blanks: kept whole
    std::memmove(path + out, path + begin, keep - begin);
    out += keep - begin;
  }
  if (out < end) {
    // Keep whatever followed the given length, right behind the compacted part.
    size_t rest = std::strlen(path + end);
    std::memmove(path + out, path + end, rest + 1);
  }
}

int IsShortNameBase(const char* base, size_t n, size_t extensionLength) {
  if (n < 1 || n > 8 || extensionLength > 3) return 0;
  size_t tilde = n;
  for (size_t i = n; i > 0; --i) {
    if (base[i - 1] == '~') {
      tilde = i - 1;
      break;
    }
  }
  if (tilde == n || tilde == 0 || tilde + 1 == n) return 0;
  for (size_t i = tilde + 1; i < n; ++i) {
    if (base[i] < '0' || base[i] > '9') return 0;
  }
  return 1;
}

int IsShortNameSegment(const char* segment, size_t n) {
  size_t dot = n;
  for (size_t i = n; i > 0; --i) {
    if (segment[i - 1] == '.') {
      dot = i - 1;
      break;
    }
  }
  size_t extension = dot == n ? 0 : n - dot - 1;
  if (extension > 3) return 0;
  return IsShortNameBase(segment, dot, extension);
}

int HasShortNameSegment(const char* path) {
  if (path == nullptr) return 0;
  if (std::strpbrk(path, "\\:") != nullptr) return 1;
  const char* p = path;
  while (*p != 0) {
    while (*p == '/') ++p;
    if (*p == 0) break;
    const char* end = std::strchr(p, '/');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (IsShortNameSegment(p, n)) return 1;
    p += n;
  }
  return 0;
}
