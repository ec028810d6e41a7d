/*
 * Computes MD5 by supplying the compression function and the starting words to the shared digest
 * framing. zelk_md5_init prepares a context, and zelk_md5 then absorbs whole blocks into it or
 * produces a digest; the framing handles argument checks, padding and the length field and calls
 * Md5Blocks for each run of 64-byte blocks. State between calls lives only in the caller's
 * context, which must be initialised before it is first passed to zelk_md5.
 */
#include "crypto/zelk_md5.h"

#include "crypto/zelk_hash_internal.h"

#include <cstddef>

namespace {

using zelk_hash_internal::LoadLe32;
using zelk_hash_internal::Rotl;

// F and G in their bit-select forms; G is split into two additions so that both halves can be
// computed in parallel.
#define MD5_F(a, b, c, d, x, s, k)              \
  a += (d ^ (b & (c ^ d))) + (x) + (k);         \
  a = Rotl(a, s) + b;
// The two halves never have a one in the same bit, since one is masked with ~d and the other with
// d, so adding them separately equals adding their OR.
#define MD5_G(a, b, c, d, x, s, k)              \
  a += (c & ~d) + (x) + (k);                    \
  a += (b & d);                                 \
  a = Rotl(a, s) + b;
#define MD5_H(a, b, c, d, x, s, k)              \
  a += (b ^ c ^ d) + (x) + (k);                 \
  a = Rotl(a, s) + b;
#define MD5_I(a, b, c, d, x, s, k)              \
  a += (c ^ (b | ~d)) + (x) + (k);              \
  a = Rotl(a, s) + b;

// Takes any number of blocks. With 0 it never reads p, which may then be null, and writes st back
// unchanged.
void Md5Blocks(uint32_t st[4], const uint8_t* p, size_t blocks) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(p + 4 * i);
    // The values at block entry are added back after the 64 steps, so each block's result also
    // depends on the chaining value directly.
    const uint32_t sa = a, sb = b, sc = c, sd = d;

    // Each step changes only its first argument, and the names rotate by one place per step, so
    // after four steps the roles line up again without moving any values. Step i of the four
    // rounds, counted from 0, reads word i, 5i + 1, 3i + 5 and 7i, each modulo 16.
    MD5_F(a, b, c, d, x[0], 7, 0xd76aa478)
    MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756)
    MD5_F(c, d, a, b, x[2], 17, 0x242070db)
    MD5_F(b, c, d, a, x[3], 22, 0xc1bdceee)
    MD5_F(a, b, c, d, x[4], 7, 0xf57c0faf)
    MD5_F(d, a, b, c, x[5], 12, 0x4787c62a)
    MD5_F(c, d, a, b, x[6], 17, 0xa8304613)
    MD5_F(b, c, d, a, x[7], 22, 0xfd469501)
    MD5_F(a, b, c, d, x[8], 7, 0x698098d8)
    MD5_F(d, a, b, c, x[9], 12, 0x8b44f7af)
    MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1)
    MD5_F(b, c, d, a, x[11], 22, 0x895cd7be)
    MD5_F(a, b, c, d, x[12], 7, 0x6b901122)
    MD5_F(d, a, b, c, x[13], 12, 0xfd987193)
    MD5_F(c, d, a, b, x[14], 17, 0xa679438e)
    MD5_F(b, c, d, a, x[15], 22, 0x49b40821)

    MD5_G(a, b, c, d, x[1], 5, 0xf61e2562)
    MD5_G(d, a, b, c, x[6], 9, 0xc040b340)
    MD5_G(c, d, a, b, x[11], 14, 0x265e5a51)
    MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aa)
    MD5_G(a, b, c, d, x[5], 5, 0xd62f105d)
    MD5_G(d, a, b, c, x[10], 9, 0x02441453)
    MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681)
    MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8)
    MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6)
    MD5_G(d, a, b, c, x[14], 9, 0xc33707d6)
    MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87)
    MD5_G(b, c, d, a, x[8], 20, 0x455a14ed)
    MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905)
    MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8)
    MD5_G(c, d, a, b, x[7], 14, 0x676f02d9)
    MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a)

    MD5_H(a, b, c, d, x[5], 4, 0xfffa3942)
    MD5_H(d, a, b, c, x[8], 11, 0x8771f681)
    MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122)
    MD5_H(b, c, d, a, x[14], 23, 0xfde5380c)
    MD5_H(a, b, c, d, x[1], 4, 0xa4beea44)
    MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9)
    MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60)
    MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70)
    MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6)
    MD5_H(d, a, b, c, x[0], 11, 0xeaa127fa)
    MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085)
    MD5_H(b, c, d, a, x[6], 23, 0x04881d05)
    MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039)
    MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5)
    MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8)
    MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665)

    MD5_I(a, b, c, d, x[0], 6, 0xf4292244)
    MD5_I(d, a, b, c, x[7], 10, 0x432aff97)
    MD5_I(c, d, a, b, x[14], 15, 0xab9423a7)
    MD5_I(b, c, d, a, x[5], 21, 0xfc93a039)
    MD5_I(a, b, c, d, x[12], 6, 0x655b59c3)
    MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92)
    MD5_I(c, d, a, b, x[10], 15, 0xffeff47d)
    MD5_I(b, c, d, a, x[1], 21, 0x85845dd1)
    MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4f)
    MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0)
    MD5_I(c, d, a, b, x[6], 15, 0xa3014314)
    MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1)
    MD5_I(a, b, c, d, x[4], 6, 0xf7537e82)
    MD5_I(d, a, b, c, x[11], 10, 0xbd3af235)
    MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bb)
    MD5_I(b, c, d, a, x[9], 21, 0xeb86d391)

    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  st[0] = a;
  st[1] = b;
  st[2] = c;
  st[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// The array length matters: the framing deduces the number of state words from it and checks its
// size against the context at compile time.
const uint32_t kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

}  // namespace

zelk_md5_ctx_t* zelk_md5_init(zelk_md5_ctx_t* ctx) {
  return zelk_hash_internal::HashInit(ctx, kMd5Init);
}

// The false argument selects little-endian order for the length field and the digest words.
// Finishing works on a copy of the state, so a context can give a digest midway and go on
// absorbing. For example, a context with 128 bytes absorbed and 60 more passed here gives a length
// of 188 bytes, or 1504 bits; 60 leaves no room for the length field in one block, so two padded
// blocks are compressed.
void zelk_md5(zelk_md5_ctx_t* ctx, const void* data, uint32_t len, uint8_t* digest) {
  zelk_hash_internal::HashRun<false, Md5Blocks>(ctx, kMd5Init, data, len, digest);
}
