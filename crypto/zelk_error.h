// The library's only failure channel: every function calls the hook with a negative status
// before it returns its failure value. Each program (and test) links its own definition.
#pragma once
#include <cstdint>

enum ZelkStatus : int32_t {
  ZELK_E_DIVZERO = -1,  // division by zero
  ZELK_E_NEGEXP = -2,   // negative exponent
  ZELK_E_TOOBIG = -3,   // power without modulus too large
  ZELK_E_RANGE = -4,    // radix, zero bound, prime-search start
  ZELK_E_ARG = -5,      // bad argument
  ZELK_E_NOINV = -6,    // no modular inverse
  ZELK_E_NOMEM = -7,    // out of memory
  ZELK_E_BADKEY = -8,   // key blob unusable for the operation
  ZELK_E_RANDOM = -9,   // the random source failed
};

void zelk_error_hook(int32_t status);
