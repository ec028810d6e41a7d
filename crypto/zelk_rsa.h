// RSA key blobs and the raw RSA operation (no padding).
//
// A blob is a type byte, the modulus size in bits (two bytes, big-endian) and the key's numbers
// as big-endian byte strings left-padded to their field lengths, L = (bits + 15) / 16 and
// N = (bits + 7) / 8:
//   16 private, CRT form: p, q, d mod (p - 1), d mod (q - 1), q^-1 mod p (L bytes each; p > q)
//   17 private: n, d (N bytes each)
//   18 public: n (N bytes), a length byte E, e (E bytes)
// Every function takes the blob's length and refuses a blob whose length does not match its type
// and bit count. An exponent argument is a length byte E followed by E bytes of e.
#pragma once
#include "crypto/zelk_prime.h"

#include <cstdint>

constexpr uint8_t ZELK_RSA_PRIVATE_CRT = 16;
constexpr uint8_t ZELK_RSA_PRIVATE = 17;
constexpr uint8_t ZELK_RSA_PUBLIC = 18;

// Key generation refuses smaller moduli: below this the forced top bits and the low bit of a
// prime candidate leave too few primes to draw from.
constexpr int32_t ZELK_RSA_MIN_BITS = 32;

// The length of a blob of that type and bit count (for type 18 with an e of exponent_bytes
// bytes); 0 when the type or bit count is not valid.
uint32_t zelk_rsa_blob_size(uint8_t type, uint32_t bits, uint32_t exponent_bytes);

// The prime test that key generation passes to zelk_bn_next_prime for a modulus of that many
// bits and the test selector t (bits 8 to 15 of the kind argument).
int32_t zelk_rsa_prime_test(int32_t bits, uint32_t t);

// A new key into blob (or a malloc'ed blob of zelk_rsa_blob_size bytes when blob is null; the
// caller frees it). kind: the blob type (16 or 17) in bits 0 to 6 and the test selector in bits
// 8 to 15. Null on failure (ZELK_E_ARG for a bad size, kind, exponent or a blob too small).
uint8_t* zelk_rsa_keygen(int32_t bits, uint32_t kind, const uint8_t* exponent,
                         uint32_t exponent_length, uint8_t* blob, uint32_t blob_capacity,
                         zelk_byte_source_fn source);

// The type-18 blob of a private blob and an exponent argument, in blob or a new one.
uint8_t* zelk_rsa_public_key(const uint8_t* private_blob, uint32_t private_length,
                             const uint8_t* exponent, uint32_t exponent_length, uint8_t* blob,
                             uint32_t blob_capacity);

// Writes n big-endian (type 17: N bytes; type 16: p q in its own length) and returns the length
// written; 0 on failure.
uint32_t zelk_rsa_modulus(const uint8_t* blob, uint32_t blob_length, uint8_t* out,
                          uint32_t out_capacity);

// Transforms the first N bytes of block in place (x^d or x^e mod n, CRT for type 16) and returns
// N; 0 on failure, with the block unchanged. The block must hold a number below n (one above is
// taken modulo n). Private operations are blinded with bytes of zelk_random's generator (a
// pair per thread and key, drawn again after a few uses) and raise to d by fixed windows; when
// the random source fails they fail with ZELK_E_RANDOM.
uint32_t zelk_rsa_crypt(const uint8_t* blob, uint32_t blob_length, uint8_t* block,
                        uint32_t block_length);
