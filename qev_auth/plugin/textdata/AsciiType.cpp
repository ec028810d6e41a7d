/*
 * Compares NUL-terminated strings by their bytes after folding A-Z to lower case. The result is
 * the difference of the first unlike bytes, so its sign gives the order.
 */
#include "qev_auth/plugin/textdata/AsciiType.h"

int AsciiCaseCompare(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  // A shorter b ends the loop too: its NUL differs from a non-zero *x.
  while (*x && AsciiToLower(*x) == AsciiToLower(*y)) {
    ++x;
    ++y;
  }
  return static_cast<int>(AsciiToLower(*x)) - static_cast<int>(AsciiToLower(*y));
}

int AsciiCaseCompareN(const char* a, const char* b, unsigned long n) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++x, ++y) {
    int d = static_cast<int>(AsciiToLower(*x)) - static_cast<int>(AsciiToLower(*y));
    if (d != 0 || *x == '\0') return d;
  }
  return 0;
}
