#include "urlcanon/UrlCanonical.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t kCodesetRoom = 64;

// Written once before requests run (SetLocalCodeset), read lock-free afterwards.
char g_codeset[kCodesetRoom];
std::atomic<int> g_codesetSet{0};
// Taken anew by every SetLocalCodeset, so that what was worked out under one code set is not
// used under another.
std::atomic<uint32_t> g_codesetNumber{1};
// The local code set maps printable ASCII to itself: ASCII-only paths need no conversion.
std::atomic<int> g_asciiIdentity{0};

iconv_t const kFailedConverter = reinterpret_cast<iconv_t>(-1);

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The root that ".." may never remove, and the checks an absolute URL's host must pass.
// An absolute URL is one with a ":" before its first "/".
bool IsAbsolute(const UrlCell* cells, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (cells[i].character == '/') return false;
    if (cells[i].character == ':') return true;
  }
  return false;
}

// Where the n-th "/" (counted from 1) stands in the received text, -1 when there is none.
// For an absolute URL the two slashes after the scheme and the one after the host come
// first, so the count starts three further on.
void FindOffsets(const UrlCell* cells, size_t n, bool absolute, int32_t* startTarget,
                 int32_t* endTarget) {
  int32_t bias = absolute ? 3 : 1;
  int32_t wantStart = startTarget ? *startTarget + bias : -1;
  int32_t wantEnd = endTarget ? *endTarget + bias : -1;
  int32_t start = -1, end = -1;
  int32_t slashes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (cells[i].character != '/') continue;
    ++slashes;
    if (start < 0 && slashes == wantStart) start = cells[i].offset;
    if (end < 0 && slashes == wantEnd) {
      end = cells[i].offset;
      break;
    }
  }
  if (startTarget) *startTarget = start;
  if (endTarget) *endTarget = end;
}

bool IsDotAt(const UrlCell* cells, size_t n, size_t i) {
  return i < n && cells[i].character == '.';
}
bool SegmentEndsAt(const UrlCell* cells, size_t n, size_t i) {
  return i >= n || cells[i].character == '/';
}

// Resolution in place: the write index never passes the read index. Returns the number of
// cells kept, or -1.
int ResolveCells(UrlCell* cells, size_t n) {
  if (n == 0) return 0;
  bool absolute = IsAbsolute(cells, n);
  size_t out = 1;  // the first cell is kept as it is
  size_t i = 1;
  size_t root = cells[0].character == '/' ? 1 : 0;
  bool atSegment = cells[0].character == '/';
  // Only for an absolute URL: the scheme segment is copied, then the host segment, which
  // must be plain text: the host is never decoded and never dot-resolved.
  int hostState = absolute ? 0 : 2;  // 0 before the host, 2 done
  int slashesBeforeHost = 0;
  while (i < n) {
    if (!atSegment) {
      while (i < n && cells[i].character != '/') cells[out++] = cells[i++];
      if (i < n) cells[out++] = cells[i++];
      atSegment = true;
      continue;
    }
    if (cells[i].character == '/') {  // a slash run leaves one slash
      // "s:///x" has no host; collapsing the run would make a host of "x".
      if (hostState == 0 && ++slashesBeforeHost > 1) return -1;
      ++i;
      continue;
    }
    if (hostState == 0) {
      size_t begin = i;
      while (i < n && cells[i].character != '/') {
        if (cells[i].kind != 0) return -1;
        cells[out++] = cells[i++];
      }
      size_t len = i - begin;
      if ((len == 1 || len == 2) && cells[out - 1].character == '.' &&
          cells[out - len].character == '.') {
        return -1;
      }
      if (i < n) {
        cells[out++] = cells[i++];
        root = out;
      }
      hostState = 2;
      continue;
    }
    if (IsDotAt(cells, n, i) && SegmentEndsAt(cells, n, i + 1)) {
      i += (i + 1 < n) ? 2 : 1;
      continue;
    }
    if (IsDotAt(cells, n, i) && IsDotAt(cells, n, i + 1) && SegmentEndsAt(cells, n, i + 2)) {
      // out ends with the "/" behind the last segment written; that segment goes.
      if (out <= root || (absolute && root <= 1)) return -1;
      size_t j = out - 1;
      while (j > 0 && cells[j - 1].character != '/') --j;
      // A relative path keeps its first segment: removing it would let the next one be
      // read as a scheme or a host.
      if (j == 0 || j < root) return -1;
      out = j;
      i += (i + 2 < n) ? 3 : 2;
      continue;
    }
    while (i < n && cells[i].character != '/') cells[out++] = cells[i++];
    if (i < n) cells[out++] = cells[i++];
  }
  if (absolute && hostState == 0) {
    // "s:" or "s://" with no host at all
    return -1;
  }
  cells[out].character = 0;
  return static_cast<int>(out);
}

// Appends one byte; false when out is full (one byte stays for the NUL).
inline bool Put(char* out, size_t size, size_t* at, char c) {
  if (*at + 1 >= size) return false;
  out[(*at)++] = c;
  return true;
}

// UTF-8 of a code point of the Basic Multilingual Plane; 0 for a surrogate.
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

int HexPair(const char* p) {
  int hi = HexDigitValue(static_cast<unsigned char>(p[0]));
  int lo = hi < 0 ? -1 : HexDigitValue(static_cast<unsigned char>(p[1]));
  return lo < 0 ? -1 : hi * 16 + lo;
}

// True when every character of p[0, n) is present (no NUL among them).
bool Present(const char* p, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (p[k] == 0) return false;
  }
  return true;
}

bool OpensFromUtf8(const char* name) {
  iconv_t cd = iconv_open(name, "UTF-8");
  if (cd == kFailedConverter) return false;
  iconv_close(cd);
  return true;
}

bool MapsAsciiToItself(const char* name) {
  iconv_t cd = iconv_open(name, "UTF-8");
  if (cd == kFailedConverter) return false;
  char in[0x60], out[0x100];
  for (int c = 0x20; c < 0x80; ++c) in[c - 0x20] = static_cast<char>(c);
  char* ip = in;
  char* op = out;
  size_t left = sizeof in, room = sizeof out;
  size_t r = iconv(cd, &ip, &left, &op, &room);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && left == 0 && sizeof out - room == sizeof in &&
         std::memcmp(in, out, sizeof in) == 0;
}

}  // namespace

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

namespace {

// The cell of a byte that starts no escape, the common one: true when text starts with one.
inline bool PlainUrlCell(const char* text, UrlCell* cell, size_t offset) {
  if (text[0] == '%') return false;
  *cell = UrlCell{static_cast<unsigned char>(text[0]), 0, 1, static_cast<uint16_t>(offset)};
  return true;
}

}  // namespace

int ParseUrlCell(const char* text, UrlCell* cell, size_t offset) {
  if (PlainUrlCell(text, cell, offset)) return 1;
  cell->offset = static_cast<uint16_t>(offset);
  if (text[1] == '%') {
    cell->character = '%';
    cell->kind = '%';
    cell->length = 2;
    return 2;
  }
  if (text[1] == 'u' || text[1] == 'U') {
    if (!Present(text + 2, 4)) return -1;
    cell->kind = text[1];
    cell->length = 6;
    if (text[2] == '0' && text[3] == '0') {
      int v = HexPair(text + 4);
      if (v <= 0) return -1;
      cell->character = static_cast<unsigned char>(v);
    } else {
      cell->character = '%';  // not decodable as one byte; the decoder decides
    }
    return 6;
  }
  if (!Present(text + 1, 2)) return -1;
  int v = HexPair(text + 1);
  if (v <= 0) return -1;  // %00 would end the name early for whoever reads it next
  cell->character = static_cast<unsigned char>(v);
  cell->kind = text[1];
  cell->length = 3;
  return 3;
}

int SplitUrlCells(const char* text, size_t length, UrlCell* cells, size_t capacity) {
  size_t n = 0, at = 0;
  while (at < length) {
    if (n + 1 >= capacity) return -1;
    if (PlainUrlCell(text + at, &cells[n], at)) {  // without the call
      ++at;
      ++n;
      continue;
    }
    int used = ParseUrlCell(text + at, &cells[n], at);
    if (used < 0 || at + static_cast<size_t>(used) > length) return -1;
    at += static_cast<size_t>(used);
    ++n;
  }
  cells[n] = UrlCell{0, 0, 0, static_cast<uint16_t>(at)};
  return static_cast<int>(n);
}

size_t CountUrlCells(const UrlCell* cells) {
  size_t n = 0;
  while (cells[n].character != 0) ++n;
  return n;
}

size_t UrlCellsLength(const UrlCell* cells) {
  size_t len = 0;
  for (size_t i = 0; cells[i].character != 0; ++i) len += cells[i].length;
  return len;
}

int JoinUrlCells(const char* source, const UrlCell* cells, const UrlCell* more, char* out,
                 size_t size) {
  size_t at = 0;
  for (const UrlCell* list : {cells, more}) {
    if (list == nullptr) continue;
    // Cells that follow each other in the source go out in one copy.
    size_t i = 0;
    while (list[i].character != 0) {
      size_t from = list[i].offset, len = 0;
      do {
        len += list[i].length;
        ++i;
      } while (list[i].character != 0 && list[i].offset == from + len);
      if (at + len >= size) return -1;
      std::memcpy(out + at, source + from, len);
      at += len;
    }
  }
  if (size == 0) return -1;
  out[at] = 0;
  return 0;
}

int WriteUrlCells(const char* source, const UrlCell* cells, char* out, size_t size) {
  return JoinUrlCells(source, cells, nullptr, out, size);
}

int ResolveDotSegments(const char* path, size_t length, char* out, size_t size,
                       int32_t* startTarget, int32_t* endTarget) {
  if (size > 0) out[0] = 0;
  if (length >= kUrlMax) return -1;
  UrlCell cells[kUrlMax + 1];
  int n = SplitUrlCells(path, length, cells, kUrlMax + 1);
  if (n < 0) return -1;
  FindOffsets(cells, static_cast<size_t>(n), IsAbsolute(cells, static_cast<size_t>(n)),
              startTarget, endTarget);
  if (ResolveCells(cells, static_cast<size_t>(n)) < 0) return -1;
  return WriteUrlCells(path, cells, out, size);
}

int IsValidUtf8(const unsigned char* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    unsigned char b = bytes[i];
    size_t extra;
    uint32_t value;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, value = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, value = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, value = b & 0x07;
    } else if ((b & 0xFC) == 0xF8) {
      extra = 4, value = b & 0x03;
    } else if ((b & 0xFE) == 0xFC) {
      extra = 5, value = b & 0x01;
    } else {
      return -1;  // a trail byte in lead position, 0xFE, 0xFF
    }
    if (extra >= length - i) return -1;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return -1;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    if (value < 0x80) return -1;  // an over-long ASCII character ("%C0%AF" as "/")
    i += extra + 1;
  }
  return 0;
}

int DecodeUrlPart(void** converter, const char* text, size_t length, int pathFlag, char* out,
                  size_t size) {
  if (size == 0) return -1;
  out[0] = 0;
  char decoded[kUrlMax];
  char* dst = pathFlag ? decoded : out;
  size_t room = pathFlag ? sizeof decoded : size;
  size_t at = 0;
  bool ascii = true;
  for (size_t i = 0; i < length;) {
    char c = text[i];
    if (c != '%') {
      if (!Put(dst, room, &at, c)) return -1;
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      ++i;
      continue;
    }
    if (i + 1 < length && text[i + 1] == '%') {
      if (!Put(dst, room, &at, '%') || !Put(dst, room, &at, '%')) return -1;
      i += 2;
      continue;
    }
    if (i + 1 < length && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
      if (pathFlag || i + 6 > length || !Present(text + i + 2, 4)) return -1;
      int hi = HexPair(text + i + 2), lo = HexPair(text + i + 4);
      if (hi < 0 || lo < 0 || (hi | lo) == 0) return -1;
      char utf8[4];
      size_t n = EncodeUtf8(static_cast<uint32_t>(hi * 256 + lo), utf8);
      if (n == 0) return -1;
      char local[8];
      if (ConvertToLocalCodeset(converter, utf8, n, local, sizeof local) != 0) return -1;
      for (size_t k = 0; local[k] != 0; ++k) {
        if (!Put(dst, room, &at, local[k])) return -1;
      }
      i += 6;
      continue;
    }
    if (i + 3 > length || !Present(text + i + 1, 2)) return -1;
    int v = HexPair(text + i + 1);
    if (v <= 0) return -1;
    if (pathFlag && (v == '?' || v == '#' || v == '%')) {
      // Stays an escape: a decoded "?" or "#" would cut the object name short of what the
      // server is asked for, and a decoded "%" would make "%253F" the name of "%3F".
      const char* spelled = v == '?' ? "%3F" : v == '#' ? "%23" : "%25";
      for (int k = 0; k < 3; ++k) {
        if (!Put(dst, room, &at, spelled[k])) return -1;
      }
    } else {
      if (!Put(dst, room, &at, static_cast<char>(v))) return -1;
      if (v >= 0x80) ascii = false;
    }
    i += 3;
  }
  dst[at] = 0;
  if (!pathFlag) return 0;
  for (size_t k = 0; k < at; ++k) {
    unsigned char b = static_cast<unsigned char>(decoded[k]);
    // Control bytes in a file name are never legitimate, and would reach logs and headers.
    if (IsControl(b)) return -1;
    // A raw "#" would be taken for the start of a fragment by whoever serves the request.
    if (b == '#') return -1;
  }
  if (IsValidUtf8(reinterpret_cast<const unsigned char*>(decoded), at) != 0) return -1;
  if (ascii && g_asciiIdentity.load(std::memory_order_acquire)) {
    if (at >= size) return -1;
    std::memcpy(out, decoded, at + 1);
    return 0;
  }
  return ConvertToLocalCodeset(converter, decoded, at, out, size);
}

int CanonicalizeUrl(void** converter, const char* url, int32_t segmentCount, CanonicalUrl* out) {
  out->full[0] = 0;
  out->pathLength = 0;
  out->queryOffset = -1;
  out->encodedPath[0] = 0;
  out->rawQuery[0] = 0;
  out->hasQuery = 0;
  out->pathStart = -1;
  out->segmentEnd = -1;
  size_t len = strnlen(url, kUrlMax);
  if (len >= kUrlMax) return 1;
  const char* q = static_cast<const char*>(std::memchr(url, '?', len));
  size_t pathLen = q ? static_cast<size_t>(q - url) : len;
  if (q) {
    std::memcpy(out->rawQuery, q + 1, len - pathLen - 1);
    out->rawQuery[len - pathLen - 1] = 0;
    out->hasQuery = 1;
  }
  int32_t start = 0, end = segmentCount;
  int rc = ResolveDotSegments(url, pathLen, out->encodedPath, kUrlMax, &start, &end);
  out->pathStart = start;
  out->segmentEnd = end;
  if (rc != 0) return 1;
  if (DecodeUrlPart(converter, out->encodedPath, std::strlen(out->encodedPath), 1, out->full,
                    kUrlMax) != 0) {
    out->full[0] = 0;
    return 1;
  }
  out->pathLength = std::strlen(out->full);
  if (!q) return 0;
  char query[kUrlMax];
  if (DecodeUrlPart(converter, out->rawQuery, len - pathLen - 1, 0, query, sizeof query) != 0) {
    return 1;
  }
  size_t qlen = std::strlen(query);
  if (out->pathLength + 1 + qlen >= kUrlMax) return 1;
  out->full[out->pathLength] = '?';
  std::memcpy(out->full + out->pathLength + 1, query, qlen + 1);
  out->queryOffset = static_cast<int32_t>(out->pathLength + 1);
  return 0;
}

char* CopyCodesetName(const char* name) {
  return strdup(name != nullptr && name[0] != 0 ? name : "8859-1");
}

int IconvCodesetName(const char* name, char* out, size_t size) {
  if (name == nullptr || size == 0) return -1;
  size_t n = std::strlen(name);
  // A "//" suffix would make the converter transliterate or drop what it cannot map.
  if (n == 0 || n >= kCodesetRoom || std::strchr(name, '/') != nullptr) return -1;
  char candidates[3][kCodesetRoom + 8];
  int count = 0;
  std::snprintf(candidates[count++], sizeof candidates[0], "%s", name);
  if (std::strncmp(name, "8859-", 5) == 0 || std::strncmp(name, "8859_", 5) == 0) {
    std::snprintf(candidates[count++], sizeof candidates[0], "ISO-8859-%s", name + 5);
  }
  const char* digits = name;
  if (strncasecmp(name, "IBM-", 4) == 0) digits = name + 4;
  else if (strncasecmp(name, "CP", 2) == 0) digits = name + 2;
  if (digits[0] != 0 && std::strspn(digits, "0123456789") == std::strlen(digits)) {
    std::snprintf(candidates[count++], sizeof candidates[0], "CP%s", digits);
  }
  for (int k = 0; k < count; ++k) {
    if (OpensFromUtf8(candidates[k])) {
      if (std::strlen(candidates[k]) >= size) return -1;
      std::snprintf(out, size, "%s", candidates[k]);
      return 0;
    }
  }
  return -1;
}

void SetLocalCodeset(const char* name) {
  char* copy = CopyCodesetName(name);
  char mapped[kCodesetRoom];
  int ok = copy != nullptr && IconvCodesetName(copy, mapped, sizeof mapped) == 0;
  std::free(copy);
  g_codesetSet.store(0, std::memory_order_release);
  g_asciiIdentity.store(0, std::memory_order_release);
  g_codesetNumber.fetch_add(1, std::memory_order_acq_rel);
  if (!ok) return;  // unknown to iconv: no code set, so every path fails closed
  std::snprintf(g_codeset, sizeof g_codeset, "%s", mapped);
  g_asciiIdentity.store(MapsAsciiToItself(g_codeset) ? 1 : 0, std::memory_order_release);
  g_codesetSet.store(1, std::memory_order_release);
}

uint32_t LocalCodesetNumber() { return g_codesetNumber.load(std::memory_order_acquire); }

const char* LocalCodeset() {
  return g_codesetSet.load(std::memory_order_acquire) ? g_codeset : nullptr;
}

void* OpenUtf8Converter(void** converter) {
  if (*converter == nullptr) {
    const char* codeset = LocalCodeset();
    iconv_t cd = kFailedConverter;
    if (codeset != nullptr) {
      cd = iconv_open(codeset, "UTF-8");
    } else {
      errno = EINVAL;
    }
    if (cd == kFailedConverter) std::perror("iconv_open(UTF-8)");
    *converter = reinterpret_cast<void*>(cd);
    return *converter;
  }
  iconv_t cd = reinterpret_cast<iconv_t>(*converter);
  if (cd != kFailedConverter) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return *converter;
}

int ConvertToLocalCodeset(void** converter, const char* in, size_t length, char* out,
                          size_t size) {
  if (size == 0) return -1;
  out[0] = 0;
  iconv_t cd = reinterpret_cast<iconv_t>(OpenUtf8Converter(converter));
  if (cd == kFailedConverter) return -1;
  char* ip = const_cast<char*>(in);
  char* op = out;
  size_t left = length, room = size - 1;
  if (iconv(cd, &ip, &left, &op, &room) == static_cast<size_t>(-1) || left != 0) {
    out[0] = 0;
    return -1;
  }
  if (iconv(cd, nullptr, nullptr, &op, &room) == static_cast<size_t>(-1)) {
    out[0] = 0;
    return -1;
  }
  *op = 0;
  return 0;
}

void CloseUtf8Converter(void** converter) {
  iconv_t cd = reinterpret_cast<iconv_t>(*converter);
  if (cd != nullptr && cd != kFailedConverter) iconv_close(cd);
  *converter = nullptr;
}
