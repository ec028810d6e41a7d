// Random numbers below a bound, probable-prime tests, the prime search, greatest common divisors,
// modular inverses and Montgomery arithmetic on the numbers of zelk_bn.h (same slot rule and hook).
#pragma once
#include "crypto/zelk_bn.h"

#include <cstdint>

// Yields one random byte per call, on the caller's thread.
typedef uint8_t (*zelk_byte_source_fn)(void);

// The 1025 odd primes from 3 to 8171, ascending.
constexpr int ZELK_SMALL_PRIME_COUNT = 1025;
extern const uint16_t (&zelk_small_primes)[ZELK_SMALL_PRIME_COUNT];

// 0 <= r < |bound|, with bound's sign; ZELK_E_RANGE for a zero bound.
zelk_bignum_t* zelk_bn_random_below(const zelk_bignum_t* bound, zelk_byte_source_fn source,
                                    zelk_bignum_t** slot);

// 1 for a probable prime, 0 for composite. Fermat: ZELK_E_ARG when base < 2 or n <= 1.
int zelk_bn_fermat(const zelk_bignum_t* n, uint32_t base);
// (strength + 1) / 2 rounds with random bases, one round when strength < 2.
int zelk_bn_miller_rabin(const zelk_bignum_t* n, int32_t strength, zelk_byte_source_fn source);

// The smallest prime at least start (safe: p with (p - 1) / 2 prime too). test > 0 is the Fermat
// base (1 is refused), test <= 0 Miller-Rabin with strength -test. With a limit, zero when the
// prime would not be below it. ZELK_E_ARG for a limit <= 1, ZELK_E_RANGE for start >= limit.
zelk_bignum_t* zelk_bn_next_prime(const zelk_bignum_t* start, const zelk_bignum_t* limit,
                                  int32_t test, int safe, zelk_byte_source_fn source,
                                  zelk_bignum_t** slot);

// The words[0..top] number modulo divisor (top = -1: empty); ZELK_E_DIVZERO for divisor 0.
uint32_t zelk_bn_mod_word(const uint32_t* words, int32_t top, uint32_t divisor);

// g = gcd(|a|, |b|) = a x + b y; any slot may be null. 0, or -1 on failure.
int zelk_bn_ext_gcd(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** x,
                    zelk_bignum_t** y, zelk_bignum_t** g);
zelk_bignum_t* zelk_bn_gcd(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot);
// a^-1 mod |m| in [0, |m|); ZELK_E_NOINV when gcd(a, m) != 1, ZELK_E_DIVZERO for m = 0.
zelk_bignum_t* zelk_bn_modinv(const zelk_bignum_t* a, const zelk_bignum_t* m,
                              zelk_bignum_t** slot);

// Montgomery arithmetic for an odd m > 0 of k words, R = 2^(32k). The set-up writes the word
// -m^-1 mod 2^32 (the constant the product consumes), R mod m and R^2 mod m; 0, or -1.
int zelk_bn_mont_setup(const zelk_bignum_t* m, uint32_t* inverse, zelk_bignum_t** r_slot,
                       zelk_bignum_t** r2_slot);
// out = x y R^-1 mod m over k-word arrays with x, y < m; out may be x or y.
void zelk_bn_mont_mul(uint32_t* out, const uint32_t* x, const uint32_t* y, const uint32_t* m,
                      uint32_t k, uint32_t inverse);
// base^exponent mod m. The constants are checked for their size only: the library's engine,
// on which both functions run, derives its own for its 64-bit limbs.
zelk_bignum_t* zelk_bn_mont_exp(uint32_t inverse, const zelk_bignum_t* r_mod_m,
                                const zelk_bignum_t* base, const zelk_bignum_t* r2_mod_m,
                                const zelk_bignum_t* exponent, const zelk_bignum_t* m,
                                zelk_bignum_t** slot);
