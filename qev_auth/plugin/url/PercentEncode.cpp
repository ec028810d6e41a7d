// Percent-encoding of URL text: one rule for the back-end URL, the SSL redirect and the
// redirect targets of the response handler.
#include "qev_auth/plugin/url/PercentEncode.h"

#include <cstdint>
#include <cstring>

bool PercentEncodes(unsigned char c, const char* extra) {
  return c <= 0x20 || c >= 0x7F || (extra != nullptr && std::strchr(extra, c) != nullptr);
}

namespace {

// PercentEncodes for one set of extra characters, as a bit for each byte: a text is looked at a
// character at a time, and the extra characters are then not searched for each of them.
struct EscapeSet {
  uint64_t bits[4];
  explicit EscapeSet(const char* extra)
      : bits{(uint64_t{1} << 33) - 1,          // the controls and the blank, 0x00 to 0x20
             uint64_t{1} << (0x7F - 64),       // DEL
             ~uint64_t{0}, ~uint64_t{0}} {     // every byte from 0x80 up
    for (const char* e = extra; e != nullptr && *e != '\0'; ++e) {
      const unsigned char c = static_cast<unsigned char>(*e);
      bits[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1u; }
};

}  // namespace

bool PercentEncode(const char* text, const char* extra, char* out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  if (size == 0) return false;
  const EscapeSet escapes(extra);
  size_t at = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    bool escape = escapes.has(*p);
    if (at + (escape ? 3 : 1) >= size) {
      out[0] = '\0';
      return false;
    }
    if (escape) {
      out[at++] = '%';
      out[at++] = kHex[*p >> 4];
      out[at++] = kHex[*p & 15];
    } else {
      out[at++] = static_cast<char>(*p);
    }
  }
  out[at] = '\0';
  return true;
}
