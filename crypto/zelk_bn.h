// Signed multi-precision integers: one heap block per number, words least significant first.
//
// Result convention: the last argument of a function that makes a number is an output slot
// (the address of a number pointer). A slot whose number has room is reused, otherwise a new
// block replaces it (the old one is freed); a null slot address gives a new number that the
// caller frees with zelk_bn_free. Failures call zelk_error_hook and return null; a slot that was
// already replaced then holds a valid block of undefined value.
//
// Aliasing: add, sub, shl and shr accept a slot that holds one of their operands. mul, divmod
// and modexp build their result while still reading the operands and refuse such a slot with
// ZELK_E_ARG.
#pragma once
#include <cstddef>
#include <cstdint>

struct zelk_bignum_t {
  uint32_t capacity;  // words the block holds
  uint32_t sign;      // 1 negative, 0 otherwise
  uint32_t used;      // significant words; the top one is not zero; zero has used 0, sign 0
  uint32_t words[];   // capacity words
};

// The largest number a block may hold, in words; larger requests fail with ZELK_E_NOMEM.
constexpr uint32_t ZELK_BN_MAX_WORDS = 1u << 25;
// A power without a modulus whose result would exceed this many bits fails with ZELK_E_TOOBIG.
constexpr uint32_t ZELK_BN_MAX_POWER_BITS = 1u << 20;

zelk_bignum_t* zelk_bn_alloc(zelk_bignum_t** slot, uint32_t words);
zelk_bignum_t* zelk_bn_dup(const zelk_bignum_t* a);
void zelk_bn_free(zelk_bignum_t* a);

int zelk_bn_cmp(const zelk_bignum_t* a, const zelk_bignum_t* b);
int zelk_bn_cmp_abs(const zelk_bignum_t* a, const zelk_bignum_t* b);

zelk_bignum_t* zelk_bn_add(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot);
zelk_bignum_t* zelk_bn_sub(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot);
zelk_bignum_t* zelk_bn_mul(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot);
// Truncating division: returns the remainder when a remainder slot is given, else the quotient.
zelk_bignum_t* zelk_bn_divmod(const zelk_bignum_t* a, const zelk_bignum_t* b,
                              zelk_bignum_t** quotient, zelk_bignum_t** remainder);

// Text in radix 2 to 16, digits "0123456789ABCDEF", "-" for negatives. With a null buffer the
// text comes from malloc (caller frees); a caller buffer needs zelk_bn_text_size bytes.
char* zelk_bn_to_text(const zelk_bignum_t* a, int radix, char* buffer);
size_t zelk_bn_text_size(const zelk_bignum_t* a, int radix);
zelk_bignum_t* zelk_bn_from_text(const char* text, int radix, zelk_bignum_t** slot);

uint32_t zelk_bn_bits(const zelk_bignum_t* a);
int32_t zelk_bn_lowest_bit(const zelk_bignum_t* a);
// selector 0: value is signed; > 0: value unsigned; < 0: the negative of the unsigned value.
zelk_bignum_t* zelk_bn_set_word(zelk_bignum_t* a, uint32_t value, int selector);
int32_t zelk_bn_to_int(const zelk_bignum_t* a);

// Big-endian bytes. mode 0: two's complement; > 0: unsigned magnitude; < 0: negated magnitude.
zelk_bignum_t* zelk_bn_from_bytes(int mode, const uint8_t* bytes, int32_t length,
                                  zelk_bignum_t** slot);
// Writes max(length, needed) bytes, needed = (bits + 7) / 8 (one bit more in mode 0); the buffer
// must hold that many. Padding of a two's-complement negative is 0xFF (sign extension).
int32_t zelk_bn_to_bytes(const zelk_bignum_t* a, uint8_t* buffer, int32_t length, int mode);
// The same, for a buffer of known size: fails with ZELK_E_ARG (result -1, nothing written) when
// the bytes do not fit into capacity.
int32_t zelk_bn_to_bytes_bounded(const zelk_bignum_t* a, uint8_t* buffer, uint32_t capacity,
                                 uint32_t length, int mode);

zelk_bignum_t* zelk_bn_shr(const zelk_bignum_t* a, uint32_t count, zelk_bignum_t** slot);
zelk_bignum_t* zelk_bn_shl(const zelk_bignum_t* a, uint32_t count, zelk_bignum_t** slot);

// base^exponent, reduced modulo |modulus| when one is given (a zero modulus is ZELK_E_DIVZERO).
// A negative base keeps the truncating remainder's sign, so the result lies in (-m, m).
zelk_bignum_t* zelk_bn_modexp(const zelk_bignum_t* base, const zelk_bignum_t* exponent,
                              const zelk_bignum_t* modulus, zelk_bignum_t** slot);

int zelk_bn_test_bit(const zelk_bignum_t* a, uint32_t index);
// Returns a with the bit set or cleared; a grown number replaces a (a is freed). A null a is
// zero. On failure returns null and a is left as it was.
zelk_bignum_t* zelk_bn_set_bit(zelk_bignum_t* a, uint32_t index, int value);
