// Percent-encoding of URL text: one rule for the back-end URL, the SSL redirect and the
// redirect targets of the response handler.
#include "qev_auth/plugin/url/PercentEncode.h"

#include <cstring>

bool PercentEncodes(unsigned char c, const char* extra) {
  return c <= 0x20 || c >= 0x7F || (extra != nullptr && std::strchr(extra, c) != nullptr);
}

bool PercentEncode(const char* text, const char* extra, char* out, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  if (size == 0) return false;
  size_t at = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    bool escape = PercentEncodes(*p, extra);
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
