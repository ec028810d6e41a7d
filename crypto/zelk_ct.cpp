#include "crypto/zelk_ct.h"

#include <cstdint>

int zelk_ct_equal(const void* a, size_t alen, const void* b, size_t blen) {
  if ((a == nullptr && alen != 0) || (b == nullptr && blen != 0)) return 0;
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // Walk the longer length, reading each side only within its own bytes, so a length
  // mismatch costs the same as a difference in the last byte.
  const size_t n = alen > blen ? alen : blen;
  volatile uint8_t diff = alen == blen ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t u = i < alen ? x[i] : 0;
    const uint8_t v = i < blen ? y[i] : 0;
    diff = static_cast<uint8_t>(diff | (u ^ v));
  }
  return diff == 0 ? 1 : 0;
}
