// Constant-time comparison for secrets: signatures, digests, passwords.
#pragma once

#include <cstddef>

// 1 when both byte strings have the same length and the same bytes, else 0. The time taken
// depends on the lengths only, never on where the first difference is. Null is allowed with
// a length of 0.
int zelk_ct_equal(const void* a, size_t alen, const void* b, size_t blen);
