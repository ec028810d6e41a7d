/*
 * Computes SHA-1 over whole 64-byte blocks in two interchangeable ways, one in plain C++ and one
 * on the x86 SHA instructions. The public functions hand the context and the initial chaining
 * words to the shared hash template, which gets Sha1Blocks as its block function. Sha1Blocks picks
 * a path on every call from a process-wide flag, set at startup from a CPUID probe and switchable
 * at run time. Both paths read and write the same five-word state, so changing over between two
 * calls does not alter a digest.
 */
#include "crypto/zelk_sha1.h"

#include "crypto/zelk_hash_internal.h"

#include <atomic>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZELK_SHA1_X86 1
#endif

namespace {

using zelk_hash_internal::LoadBe32;
using zelk_hash_internal::Rotl;

// The message schedule lives in a 16-word ring; W(t) for t >= 16 is computed in place as the
// round that needs it runs.
#define SHA1_W(t) \
  (w[(t) & 15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))

// d ^ (b & (c ^ d)) takes the bit of c where b is 1 and the bit of d where b is 0, without needing
// ~b. Rounds 0 to 15 read the message words as loaded.
#define SHA1_R0(a, b, c, d, e, t)                                  \
  e += Rotl(a, 5) + (d ^ (b & (c ^ d))) + w[t] + 0x5a827999u;      \
  b = Rotl(b, 30);
// SHA1_W stores into the ring, so a round may expand it only once and rounds must run in order of
// t. For t = 16 it combines w[13], w[8], w[2] and w[0] and overwrites w[0], which no later round
// needs in its old form.
#define SHA1_R1(a, b, c, d, e, t)                                  \
  e += Rotl(a, 5) + (d ^ (b & (c ^ d))) + SHA1_W(t) + 0x5a827999u; \
  b = Rotl(b, 30);
#define SHA1_R2(a, b, c, d, e, t)                                  \
  e += Rotl(a, 5) + (b ^ c ^ d) + SHA1_W(t) + 0x6ed9eba1u;         \
  b = Rotl(b, 30);
// The majority function: a result bit is 1 when at least two of b, c and d have it set.
#define SHA1_R3(a, b, c, d, e, t)                                        \
  e += Rotl(a, 5) + ((b & c) | (d & (b | c))) + SHA1_W(t) + 0x8f1bbcdcu; \
  b = Rotl(b, 30);
#define SHA1_R4(a, b, c, d, e, t)                                  \
  e += Rotl(a, 5) + (b ^ c ^ d) + SHA1_W(t) + 0xca62c1d6u;         \
  b = Rotl(b, 30);

// Five rounds rotate the roles of a..e back to where they started.
#define SHA1_FIVE(R, t)         \
  R(a, b, c, d, e, (t))         \
  R(e, a, b, c, d, (t) + 1)     \
  R(d, e, a, b, c, (t) + 2)     \
  R(c, d, e, a, b, (t) + 3)     \
  R(b, c, d, e, a, (t) + 4)

void Sha1BlocksPortable(uint32_t st[5], const uint8_t* p, size_t blocks) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(p + 4 * i);
    const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
    // Round 15 is the last to use a loaded word, so the fourth group of five is written out: one
    // R0, then four R1 with the same function and constant but a computed word. The 80 rounds are
    // a multiple of five, so a to e are back in their own roles for the additions below.
    SHA1_FIVE(SHA1_R0, 0)
    SHA1_FIVE(SHA1_R0, 5)
    SHA1_FIVE(SHA1_R0, 10)
    SHA1_R0(a, b, c, d, e, 15)
    SHA1_R1(e, a, b, c, d, 16)
    SHA1_R1(d, e, a, b, c, 17)
    SHA1_R1(c, d, e, a, b, 18)
    SHA1_R1(b, c, d, e, a, 19)
    SHA1_FIVE(SHA1_R2, 20)
    SHA1_FIVE(SHA1_R2, 25)
    SHA1_FIVE(SHA1_R2, 30)
    SHA1_FIVE(SHA1_R2, 35)
    SHA1_FIVE(SHA1_R3, 40)
    SHA1_FIVE(SHA1_R3, 45)
    SHA1_FIVE(SHA1_R3, 50)
    SHA1_FIVE(SHA1_R3, 55)
    SHA1_FIVE(SHA1_R4, 60)
    SHA1_FIVE(SHA1_R4, 65)
    SHA1_FIVE(SHA1_R4, 70)
    SHA1_FIVE(SHA1_R4, 75)
    a += sa;
    b += sb;
    c += sc;
    d += sd;
    e += se;
  }
  st[0] = a;
  st[1] = b;
  st[2] = c;
  st[3] = d;
  st[4] = e;
}

#undef SHA1_FIVE
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_W

#ifdef ZELK_SHA1_X86

// Sha1BlocksHw also uses SSSE3 byte shuffles and an SSE4.1 extract, so both are required besides
// the SHA bit. The highest leaf is checked first because CPUID gives no meaningful leaf 7 data on
// a processor that lacks it.
bool CpuHasSha() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 29)) != 0;
}

// Four rounds per instruction. W[g] holds the message words of rounds 4g..4g+3; E for a group is
// the previous group's starting A rotated, plus the message (sha1nexte).
#define SHA1_NEXT_MSG(m0, m1, m2, m3) \
  m0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m0, m1), m2), m3)
// e0 must take the old abcd before the rounds overwrite it: the next group derives its E from that
// value.
#define SHA1_GROUP(msg, f)               \
  e1 = _mm_sha1nexte_epu32(e0, msg);     \
  e0 = abcd;                             \
  abcd = _mm_sha1rnds4_epu32(abcd, e1, f);

__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlocksHw(uint32_t st[5], const uint8_t* p,
                                                               size_t blocks) {
  // Reverses all 16 bytes, which makes each word big-endian and also puts the first word in the
  // top lane, where the SHA instructions expect it.
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1B);
  __m128i e_in = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcd_save = abcd, e_save = e_in;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), kByteSwap);
    __m128i m1 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), kByteSwap);
    __m128i m2 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), kByteSwap);
    __m128i m3 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), kByteSwap);
    __m128i e0, e1;

    // The incoming E is already a finished chaining word, so it is added plainly; sha1nexte would
    // rotate it once too often.
    e1 = _mm_add_epi32(e_in, m0);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    SHA1_GROUP(m1, 0)
    SHA1_GROUP(m2, 0)
    SHA1_GROUP(m3, 0)
    SHA1_NEXT_MSG(m0, m1, m2, m3);
    SHA1_GROUP(m0, 0)
    SHA1_NEXT_MSG(m1, m2, m3, m0);
    // Rounds 20 to 23: the selector goes up by one every five groups, here and again at rounds 40
    // and 60.
    SHA1_GROUP(m1, 1)
    SHA1_NEXT_MSG(m2, m3, m0, m1);
    SHA1_GROUP(m2, 1)
    SHA1_NEXT_MSG(m3, m0, m1, m2);
    SHA1_GROUP(m3, 1)
    SHA1_NEXT_MSG(m0, m1, m2, m3);
    SHA1_GROUP(m0, 1)
    SHA1_NEXT_MSG(m1, m2, m3, m0);
    SHA1_GROUP(m1, 1)
    SHA1_NEXT_MSG(m2, m3, m0, m1);
    SHA1_GROUP(m2, 2)
    SHA1_NEXT_MSG(m3, m0, m1, m2);
    SHA1_GROUP(m3, 2)
    SHA1_NEXT_MSG(m0, m1, m2, m3);
    SHA1_GROUP(m0, 2)
    SHA1_NEXT_MSG(m1, m2, m3, m0);
    SHA1_GROUP(m1, 2)
    SHA1_NEXT_MSG(m2, m3, m0, m1);
    SHA1_GROUP(m2, 2)
    SHA1_NEXT_MSG(m3, m0, m1, m2);
    SHA1_GROUP(m3, 3)
    SHA1_NEXT_MSG(m0, m1, m2, m3);
    SHA1_GROUP(m0, 3)
    SHA1_NEXT_MSG(m1, m2, m3, m0);
    SHA1_GROUP(m1, 3)
    SHA1_NEXT_MSG(m2, m3, m0, m1);
    SHA1_GROUP(m2, 3)
    SHA1_NEXT_MSG(m3, m0, m1, m2);
    SHA1_GROUP(m3, 3)

    e_in = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_shuffle_epi32(abcd, 0x1B));
  st[4] = static_cast<uint32_t>(_mm_extract_epi32(e_in, 3));
}

#undef SHA1_GROUP
#undef SHA1_NEXT_MSG

const bool g_cpu_has_sha = CpuHasSha();
// Must stay below g_cpu_has_sha, since initialization follows declaration order.
std::atomic<bool> g_use_hw{g_cpu_has_sha};

#endif  // ZELK_SHA1_X86

void Sha1Blocks(uint32_t st[5], const uint8_t* p, size_t blocks) {
  if (blocks == 0) return;
#ifdef ZELK_SHA1_X86
  if (g_use_hw.load(std::memory_order_relaxed)) {
    Sha1BlocksHw(st, p, blocks);
    return;
  }
#endif
  Sha1BlocksPortable(st, p, blocks);
}

const uint32_t kSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

}  // namespace

int zelk_sha1_use_hardware(int enable) {
#ifdef ZELK_SHA1_X86
  // A request to enable has no effect on a processor without the instructions, so the flag can
  // never lead to an illegal instruction.
  g_use_hw.store(enable != 0 && g_cpu_has_sha);
  return g_use_hw.load() ? 1 : 0;
#else
  (void)enable;
  return 0;
#endif
}

zelk_sha1_ctx_t* zelk_sha1_init(zelk_sha1_ctx_t* ctx) {
  return zelk_hash_internal::HashInit(ctx, kSha1Init);
}

void zelk_sha1(zelk_sha1_ctx_t* ctx, const void* data, uint32_t len, uint8_t* digest) {
  zelk_hash_internal::HashRun<true, Sha1Blocks>(ctx, kSha1Init, data, len, digest);
}
