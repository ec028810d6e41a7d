/*
 * Expands 8-byte keys into DES round keys and runs blocks through one or three 16-round passes,
 * with optional CBC chaining. A schedule filled by zelk_des_schedule goes into zelk_des_crypt,
 * which picks a template instance by key count and direction. That instance loads each block as
 * two big-endian halves, permutes them once, runs the passes and permutes back. The round
 * function, the combined tables and the round-key words share one bit layout, so a change to one
 * must be matched in the others. Between calls, state lives only in the caller's schedule and
 * chaining block.
 */
#include "crypto/zelk_des.h"

#include "crypto/zelk_error.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

namespace {

// FIPS 46-3 tables, bit positions counted from 1 at the most significant bit.
constexpr uint8_t kSbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                            2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

// The first 28 entries fill C, the last 28 fill D. Positions 8, 16 and so on up to 64 do not
// occur, which is why the parity bits have no effect.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
                              10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
                              14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
                              23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The counts add up to 28, so C and D are back at their starting position after the sixteenth
// round.
constexpr uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// For both rotations s must be 1 to 31; a count of 0 would shift by 32, which is undefined.
constexpr uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
constexpr uint32_t Rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// S-box j and P combined: entry x is P applied to S_j(x) in its 4-bit slot. The halves are carried
// rotated left by one bit during the rounds, so the table is rotated the same way.
struct SpTables {
  uint32_t t[8][64];
};

constexpr SpTables MakeSpTables() {
  SpTables sp{};
  for (int j = 0; j < 8; ++j) {
    for (int x = 0; x < 64; ++x) {
      // The outer two bits of x select the row and the middle four the column. For j = 0 and x =
      // 37 (100101) the row is 3 and the column 2, so the entry is 8 and pre becomes 0x80000000.
      const int row = ((x >> 4) & 2) | (x & 1);
      const int col = (x >> 1) & 15;
      const uint32_t pre = uint32_t{kSbox[j][row * 16 + col]} << (28 - 4 * j);
      uint32_t out = 0;
      // Output bit i + 1 is taken from input bit kP[i]. The 0x80000000 above is bit 1, found at
      // kP[8], so out is 0x00800000 and the stored entry 0x01000000.
      for (int i = 0; i < 32; ++i) {
        if (pre & (0x80000000u >> (kP[i] - 1))) out |= 0x80000000u >> i;
      }
      sp.t[j][x] = Rotl(out, 1);
    }
  }
  return sp;
}

// Built at compile time, so there is no start-up order or locking to consider.
constexpr SpTables kSp = MakeSpTables();

// Assembling the word from bytes gives the same result on either host byte order and at any
// alignment.
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// With r rotated left by one, rotating it right by four lines up the expansion groups 1, 3, 5, 7
// in the low six bits of each byte, and r itself lines up groups 2, 4, 6, 8: the arrangement of the
// round-key words.
inline uint32_t F(uint32_t r, const uint32_t* k) {
  const uint32_t u = Rotr(r, 4) ^ k[0];
  const uint32_t v = r ^ k[1];
  return kSp.t[0][(u >> 24) & 0x3f] ^ kSp.t[2][(u >> 16) & 0x3f] ^ kSp.t[4][(u >> 8) & 0x3f] ^
         kSp.t[6][u & 0x3f] ^ kSp.t[1][(v >> 24) & 0x3f] ^ kSp.t[3][(v >> 16) & 0x3f] ^
         kSp.t[5][(v >> 8) & 0x3f] ^ kSp.t[7][v & 0x3f];
}

// One DES pass without the outer permutations; the halves come out swapped, ready for the next
// pass or the final permutation.
inline void EncryptPass(uint32_t& l, uint32_t& r, const uint32_t* k) {
  for (int i = 0; i < 32; i += 4) {
    // Two rounds per turn: the halves take turns as the target, which saves swapping them after
    // each round.
    l ^= F(r, k + i);
    r ^= F(l, k + i + 2);
  }
  const uint32_t t = l;
  l = r;
  r = t;
}

// The same rounds with the round keys in reverse: the first turn uses words 30 and 28 onwards, the
// last turn (i = 2) words 2 and 0.
inline void DecryptPass(uint32_t& l, uint32_t& r, const uint32_t* k) {
  for (int i = 30; i > 0; i -= 4) {
    l ^= F(r, k + i);
    r ^= F(l, k + i - 2);
  }
  const uint32_t t = l;
  l = r;
  r = t;
}

// The initial permutation as the standard sequence of masked swaps, ending with both halves
// rotated left by one for the rounds; the final permutation undoes it step by step.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  uint32_t w;
  // Each masked swap collects in w the bits where the two groups differ, then XORs w into both
  // sides, which exchanges them. Here the high nibbles of l's bytes trade places with the low
  // nibbles of r's.
  w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
  r ^= w;
  l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000ffffu;
  r ^= w;
  l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333u;
  l ^= w;
  r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00ff00ffu;
  l ^= w;
  r ^= w << 8;
  r = Rotl(r, 1);
  w = (l ^ r) & 0xaaaaaaaau;
  l ^= w;
  r ^= w;
  l = Rotl(l, 1);
}

// A masked swap is its own inverse, so the same swaps run in reverse order, with right rotations
// for the left ones. Any edit to the initial permutation needs its mirror image here.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  uint32_t w;
  l = Rotr(l, 1);
  w = (l ^ r) & 0xaaaaaaaau;
  l ^= w;
  r ^= w;
  r = Rotr(r, 1);
  w = ((r >> 8) ^ l) & 0x00ff00ffu;
  l ^= w;
  r ^= w << 8;
  w = ((r >> 2) ^ l) & 0x33333333u;
  l ^= w;
  r ^= w << 2;
  w = ((l >> 16) ^ r) & 0x0000ffffu;
  r ^= w;
  l ^= w << 16;
  w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
  r ^= w;
  l ^= w << 4;
}

void ScheduleOne(const uint8_t key[8], uint32_t out[32]) {
  // C and D as 28-bit values, bit 27 first.
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    // Table positions count from 1 at the top bit of key[0]. The first entry, 57, gives b = 56,
    // which is the top bit of key[7].
    const int b = kPc1[i] - 1, e = kPc1[i + 28] - 1;
    c = (c << 1) | ((key[b >> 3] >> (7 - (b & 7))) & 1u);
    d = (d << 1) | ((key[e >> 3] >> (7 - (e & 7))) & 1u);
  }
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kRotations[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
      d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
    }
    // Bits 1..28 of the 56-bit CD come from C, 29..56 from D.
    uint8_t groups[8] = {};
    for (int i = 0; i < 48; ++i) {
      const int b = kPc2[i] - 1;
      // C holds position 1 in bit 27 and D holds position 29 in bit 27. Position 14 gives b = 13
      // and reads c >> 14; position 41 gives b = 40 and reads d >> 15.
      const uint32_t bit = b < 28 ? (c >> (27 - b)) & 1u : (d >> (55 - b)) & 1u;
      groups[i / 6] = static_cast<uint8_t>((groups[i / 6] << 1) | bit);
    }
    // The groups for S-boxes 1, 3, 5 and 7 go into the first word and those for 2, 4, 6 and 8 into
    // the second, matching the two lookups words in F.
    out[2 * round] = (uint32_t{groups[0]} << 24) | (uint32_t{groups[2]} << 16) |
                     (uint32_t{groups[4]} << 8) | groups[6];
    out[2 * round + 1] = (uint32_t{groups[1]} << 24) | (uint32_t{groups[3]} << 16) |
                         (uint32_t{groups[5]} << 8) | groups[7];
    // explicit_bzero is used because a plain memset of a dying local may be optimised away,
    // leaving key bits on the stack.
    explicit_bzero(groups, sizeof(groups));
  }
  explicit_bzero(&c, sizeof(c));
  explicit_bzero(&d, sizeof(d));
}

// Both parameters are compile-time constants, so the branches on them can be settled per instance.
// The permutations run once per block even for three passes, because a final permutation followed
// by an initial one cancels out.
template <int kCount, bool kDecrypt>
inline void CryptBlock(const zelk_des_schedule_t* s, uint32_t& l, uint32_t& r) {
  InitialPermutation(l, r);
  if (kCount == 1) {
    if (kDecrypt) {
      DecryptPass(l, r, s->keys[0]);
    } else {
      EncryptPass(l, r, s->keys[0]);
    }
  } else if (kDecrypt) {
    // 2 % kCount picks the third key when there are three and the first key again when there are
    // two. Decryption undoes the passes from last to first.
    DecryptPass(l, r, s->keys[2 % kCount]);
    EncryptPass(l, r, s->keys[1]);
    DecryptPass(l, r, s->keys[0]);
  } else {
    // With all keys equal the first two passes cancel, and the result is that of single DES.
    EncryptPass(l, r, s->keys[0]);
    DecryptPass(l, r, s->keys[1]);
    EncryptPass(l, r, s->keys[2 % kCount]);
  }
  FinalPermutation(l, r);
}

template <int kCount, bool kDecrypt>
void CryptAll(const zelk_des_schedule_t* s, uint8_t* chain, const uint8_t* in, uint8_t* out,
              uint32_t len) {
  uint32_t c0 = 0, c1 = 0;
  if (chain != nullptr) {
    c0 = LoadBe32(chain);
    c1 = LoadBe32(chain + 4);
  }
  // len is a multiple of 8 by now, so off lands exactly on len and cannot wrap, even at
  // 0xfffffff8.
  for (uint32_t off = 0; off < len; off += 8) {
    // Both input words are read before anything is written, so output may be the same buffer as
    // input. Decryption also needs them afterwards as the next chaining value.
    const uint32_t i0 = LoadBe32(in + off), i1 = LoadBe32(in + off + 4);
    uint32_t l = i0, r = i1;
    if (chain != nullptr && !kDecrypt) {
      l ^= c0;
      r ^= c1;
    }
    CryptBlock<kCount, kDecrypt>(s, l, r);
    if (chain != nullptr) {
      if (kDecrypt) {
        l ^= c0;
        r ^= c1;
        c0 = i0;
        c1 = i1;
      } else {
        c0 = l;
        c1 = r;
      }
    }
    if (out != nullptr) {
      StoreBe32(out + off, l);
      StoreBe32(out + off + 4, r);
    }
  }
  // The last ciphertext block goes back to the caller, so the next call continues the stream; with
  // a null output it is the only result.
  if (chain != nullptr && len != 0) {
    StoreBe32(chain, c0);
    StoreBe32(chain + 4, c1);
  }
}

}  // namespace

zelk_des_schedule_t* zelk_des_schedule(const uint8_t* keys, uint32_t count,
                                       zelk_des_schedule_t* buffer) {
  // The count must be checked before it sizes the allocation and indexes keys.
  if (count < 1 || count > 3 || keys == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  zelk_des_schedule_t* s = buffer;
  if (s == nullptr) {
    // The block holds only count key entries: 132 bytes for one key against 388 for the full
    // struct. Copy it by zelk_des_schedule_size, not by struct assignment.
    s = static_cast<zelk_des_schedule_t*>(std::malloc(zelk_des_schedule_size(count)));
    if (s == nullptr) {
      zelk_error_hook(ZELK_E_NOMEM);
      return nullptr;
    }
  }
  s->count = count;
  for (uint32_t k = 0; k < count; ++k) ScheduleOne(keys + 8 * k, s->keys[k]);
  return s;
}

void zelk_des_crypt(int decrypt, const zelk_des_schedule_t* schedule, uint8_t* chain,
                    const uint8_t* input, uint8_t* output, uint32_t len) {
  if (schedule == nullptr || schedule->count < 1 || schedule->count > 3 || len % 8 != 0 ||
      (input == nullptr && len != 0)) {
    zelk_error_hook(ZELK_E_ARG);
    return;
  }
  const bool dec = decrypt != 0;
  switch (schedule->count) {
    case 1:
      dec ? CryptAll<1, true>(schedule, chain, input, output, len)
          : CryptAll<1, false>(schedule, chain, input, output, len);
      break;
    case 2:
      dec ? CryptAll<2, true>(schedule, chain, input, output, len)
          : CryptAll<2, false>(schedule, chain, input, output, len);
      break;
    // Only a count of 3 gets here, since the check above rejects everything outside 1 to 3.
    default:
      dec ? CryptAll<3, true>(schedule, chain, input, output, len)
          : CryptAll<3, false>(schedule, chain, input, output, len);
      break;
  }
}
