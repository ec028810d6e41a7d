// The library's one Montgomery engine and the exponentiations on it: with an odd modulus by
// Montgomery multiplication over 64-bit limbs, with an even one by products reduced with long
// division, without a modulus by plain products.
//
// Why Montgomery with windows: an RSA operation is hundreds of modular products of numbers as
// long as the modulus. Montgomery form replaces the division of each product by the modulus
// with multiplications and a shift by the limb size, which is several times cheaper and has no
// data-dependent quotient estimate; windows then cut the number of products from one per
// exponent bit to about one per window, at the price of a small table of powers. Public
// exponents use sliding windows (fewest products); secret ones use fixed windows with a scan of
// the whole table, whose products and memory reads do not depend on the exponent's bits.
// Where the processor has faster instructions for a size, its kernels are chosen at run time;
// the portable ones serve everywhere else.
#include "crypto/zelk_bn.h"

#include "crypto/zelk_bn_internal.h"
#include "crypto/zelk_error.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// The limb kernels gain from the vectoriser and the loop peeling of the higher level.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace zelk_bn_internal {
namespace {

using u128 = unsigned __int128;

// Limb workspace: on the stack for the usual key sizes, on the heap above them.
class LimbScratch {
 public:
  explicit LimbScratch(size_t limbs) {
    if (limbs <= kLocal) {
      p_ = local_;
    } else {
      p_ = static_cast<uint64_t*>(std::malloc(limbs * sizeof(uint64_t)));
      heap_ = true;
    }
  }
  ~LimbScratch() {
    if (heap_) std::free(p_);
  }
  LimbScratch(const LimbScratch&) = delete;
  LimbScratch& operator=(const LimbScratch&) = delete;
  uint64_t* get() const { return p_; }

 private:
  static constexpr size_t kLocal = 1536;
  uint64_t local_[kLocal];
  uint64_t* p_ = nullptr;
  bool heap_ = false;
};

// The kernels take their size as an argument and are forced inline, so that the fixed-size
// instantiations below unroll completely.
#define ZELK_INLINE inline __attribute__((always_inline))

constexpr size_t kLocalLimbs = 8;

ZELK_INLINE void limb_mul(uint64_t* t, const uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) t[i] = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t c = 0;
    uint64_t ai = a[i];
#pragma GCC unroll 16
    for (size_t j = 0; j < n; ++j) {
      u128 x = static_cast<u128>(ai) * b[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    t[i + n] = c;
  }
}

ZELK_INLINE void limb_sqr(uint64_t* t, const uint64_t* a, size_t n) {
  for (size_t i = 0; i < 2 * n; ++i) t[i] = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    uint64_t c = 0;
    uint64_t ai = a[i];
#pragma GCC unroll 16
    for (size_t j = i + 1; j < n; ++j) {
      u128 x = static_cast<u128>(ai) * a[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    t[i + n] = c;
  }
  uint64_t top = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    uint64_t w = t[i];
    t[i] = (w << 1) | top;
    top = w >> 63;
  }
  uint64_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 x = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(sq) + c;
    t[2 * i] = static_cast<uint64_t>(x);
    x = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) +
        static_cast<uint64_t>(x >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(x);
    c = static_cast<uint64_t>(x >> 64);
  }
}

// Montgomery reduction of t (2n limbs, destroyed) into r (n limbs, r < m); minv = -m^-1 mod 2^64.
ZELK_INLINE void limb_redc(uint64_t* r, uint64_t* t, const uint64_t* m, uint64_t minv,
                           size_t n) {
  uint64_t extra = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t u = t[i] * minv;
    uint64_t c = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < n; ++j) {
      u128 x = static_cast<u128>(u) * m[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    u128 x = static_cast<u128>(t[i + n]) + c + extra;
    t[i + n] = static_cast<uint64_t>(x);
    extra = static_cast<uint64_t>(x >> 64);
  }
  // The value is below 2m: one subtraction brings it below m. It is always computed and the
  // result chosen by a mask, so that the time does not tell whether it was needed.
  uint64_t* hi = t + n;
  uint64_t borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t d = hi[i] - m[i];
    uint64_t b1 = hi[i] < m[i];
    uint64_t d2 = d - borrow;
    uint64_t b2 = d < borrow;
    t[i] = d2;
    borrow = b1 | b2;
  }
  const uint64_t keep = (extra | (borrow ^ 1)) - 1;  // all ones when hi < m: keep hi
  for (size_t i = 0; i < n; ++i) r[i] = (hi[i] & keep) | (t[i] & ~keep);
}

// Constant-time table reads for the fixed windows below: every entry is read.
ZELK_INLINE void ct_select(uint64_t* out, const uint64_t* table, size_t entries, uint64_t index,
                           size_t n) {
  for (size_t j = 0; j < n; ++j) out[j] = 0;
  for (size_t i = 0; i < entries; ++i) {
    uint64_t d = i ^ index;
    uint64_t mask = ((d | (0 - d)) >> 63) - 1;  // all ones for the wanted entry only
    const uint64_t* entry = table + i * n;
    for (size_t j = 0; j < n; ++j) out[j] |= entry[j] & mask;
  }
}

// The same for a size known at compile time, which the vectoriser turns into wide loads.
template <size_t N>
ZELK_INLINE void ct_select_fixed(uint64_t* out, const uint64_t* table, size_t entries,
                                 uint64_t index) {
  uint64_t acc[N] = {};
  for (size_t i = 0; i < entries; ++i) {
    uint64_t d = i ^ index;
    uint64_t mask = ((d | (0 - d)) >> 63) - 1;
    const uint64_t* entry = table + i * N;
#pragma GCC unroll 32
    for (size_t j = 0; j < N; ++j) acc[j] |= entry[j] & mask;
  }
  for (size_t j = 0; j < N; ++j) out[j] = acc[j];
}

// r = t - m when t (N limbs and a carry word) is at least m, else t; without a branch.
template <size_t N>
ZELK_INLINE void final_sub(uint64_t* r, const uint64_t* t, uint64_t carry, const uint64_t* m) {
  uint64_t d[N], borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    uint64_t s = t[i] - m[i];
    uint64_t b1 = t[i] < m[i];
    d[i] = s - borrow;
    borrow = b1 | (s < borrow);
  }
  const uint64_t keep = (carry | (borrow ^ 1)) - 1;
  for (size_t i = 0; i < N; ++i) r[i] = (t[i] & keep) | (d[i] & ~keep);
}

// Fixed sizes work on local copies: with no pointer that might alias another, the compiler
// keeps the unrolled limbs in registers. The product is interleaved with the reduction (one
// row of each per step), which keeps the running value at n + 2 limbs.
template <size_t N>
ZELK_INLINE void fixed_mul(uint64_t* r, const uint64_t* ap, const uint64_t* bp, const uint64_t* mp,
                           uint64_t minv) {
  uint64_t a[N], b[N], m[N], t[N + 2];
  for (size_t i = 0; i < N; ++i) {
    a[i] = ap[i];
    b[i] = bp[i];
    m[i] = mp[i];
    t[i] = 0;
  }
  t[N] = t[N + 1] = 0;
#pragma GCC unroll 32
  for (size_t i = 0; i < N; ++i) {
    uint64_t c = 0;
    const uint64_t bi = b[i];
#pragma GCC unroll 32
    for (size_t j = 0; j < N; ++j) {
      u128 x = static_cast<u128>(a[j]) * bi + t[j] + c;
      t[j] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    u128 x = static_cast<u128>(t[N]) + c;
    t[N] = static_cast<uint64_t>(x);
    t[N + 1] = static_cast<uint64_t>(x >> 64);
    const uint64_t u = t[0] * minv;
    x = static_cast<u128>(u) * m[0] + t[0];
    c = static_cast<uint64_t>(x >> 64);
#pragma GCC unroll 32
    for (size_t j = 1; j < N; ++j) {
      x = static_cast<u128>(u) * m[j] + t[j] + c;
      t[j - 1] = static_cast<uint64_t>(x);
      c = static_cast<uint64_t>(x >> 64);
    }
    x = static_cast<u128>(t[N]) + c;
    t[N - 1] = static_cast<uint64_t>(x);
    t[N] = t[N + 1] + static_cast<uint64_t>(x >> 64);
  }
  // Below 2m: the subtraction is always made and chosen by a mask.
  final_sub<N>(r, t, t[N], m);
}

template <size_t N>
ZELK_INLINE void fixed_sqr(uint64_t* r, const uint64_t* ap, const uint64_t* mp, uint64_t minv) {
  uint64_t a[N], m[N], t[2 * N];
  for (size_t i = 0; i < N; ++i) {
    a[i] = ap[i];
    m[i] = mp[i];
  }
  limb_sqr(t, a, N);
  limb_redc(r, t, m, minv, N);
}

// Above the register file, products are summed column by column (the product scanning form,
// with the reduction's columns interleaved): every column accumulates into three words held in
// registers, and the only stores are one quotient word and one result word per column. The
// squaring sums each cross product of a column once and doubles the sum.
ZELK_INLINE void acc_add(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t a, uint64_t b) {
#if defined(__x86_64__) && defined(__GNUC__)
  uint64_t lo, hi;
  __asm__("mulq %3" : "=a"(lo), "=d"(hi) : "a"(a), "rm"(b) : "cc");
  __asm__("addq %3, %0\n\tadcq %4, %1\n\tadcq $0, %2"
          : "+r"(c0), "+r"(c1), "+r"(c2)
          : "r"(lo), "r"(hi)
          : "cc");
#else
  u128 p = static_cast<u128>(a) * b;
  u128 s = static_cast<u128>(c0) + static_cast<uint64_t>(p);
  c0 = static_cast<uint64_t>(s);
  s = static_cast<u128>(c1) + static_cast<uint64_t>(p >> 64) + static_cast<uint64_t>(s >> 64);
  c1 = static_cast<uint64_t>(s);
  c2 += static_cast<uint64_t>(s >> 64);
#endif
}

template <size_t N>
ZELK_INLINE void column_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                            uint64_t minv) {
  uint64_t u[N], t[N];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 32
  for (size_t i = 0; i < N; ++i) {
#pragma GCC unroll 32
    for (size_t j = 0; j < i; ++j) {
      acc_add(c0, c1, c2, a[j], b[i - j]);
      acc_add(c0, c1, c2, u[j], m[i - j]);
    }
    acc_add(c0, c1, c2, a[i], b[0]);
    u[i] = c0 * minv;
    acc_add(c0, c1, c2, u[i], m[0]);  // clears c0
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
#pragma GCC unroll 32
  for (size_t i = N; i < 2 * N - 1; ++i) {
#pragma GCC unroll 32
    for (size_t j = i - N + 1; j < N; ++j) {
      acc_add(c0, c1, c2, a[j], b[i - j]);
      acc_add(c0, c1, c2, u[j], m[i - j]);
    }
    t[i - N] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[N - 1] = c0;
  final_sub<N>(r, t, c1, m);
}

template <size_t N>
ZELK_INLINE void column_sqr(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t minv) {
  uint64_t u[N], t[N];
  uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 64
  for (size_t i = 0; i < 2 * N - 1; ++i) {
    const size_t lo = i < N ? 0 : i - N + 1;
    // Cross products a[j] a[i-j] with j < i - j, doubled.
    uint64_t s0 = 0, s1 = 0, s2 = 0;
#pragma GCC unroll 32
    for (size_t j = lo; j < i - j; ++j) acc_add(s0, s1, s2, a[j], a[i - j]);
    s2 = (s2 << 1) | (s1 >> 63);
    s1 = (s1 << 1) | (s0 >> 63);
    s0 <<= 1;
    if (i % 2 == 0) acc_add(s0, s1, s2, a[i / 2], a[i / 2]);
    u128 x = static_cast<u128>(c0) + s0;
    c0 = static_cast<uint64_t>(x);
    x = static_cast<u128>(c1) + s1 + static_cast<uint64_t>(x >> 64);
    c1 = static_cast<uint64_t>(x);
    c2 += s2 + static_cast<uint64_t>(x >> 64);
    const size_t hi = i < N ? i : N;
#pragma GCC unroll 32
    for (size_t j = lo; j < hi; ++j) acc_add(c0, c1, c2, u[j], m[i - j]);
    if (i < N) {
      u[i] = c0 * minv;
      acc_add(c0, c1, c2, u[i], m[0]);
    } else {
      t[i - N] = c0;
    }
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[N - 1] = c0;
  final_sub<N>(r, t, c1, m);
}

// Above the register file the kernels stay out of line: unrolled into every product and
// square of the window loops, they would crowd the instruction cache.
#define ZELK_KERNEL_LINKAGE __attribute__((noinline))

template <size_t N>
struct FixedKernel {
  ZELK_KERNEL_LINKAGE static void mul(const MontCtx& c, uint64_t* r, const uint64_t* a, const uint64_t* b) {
    if (kLocal) {
      fixed_mul<N>(r, a, b, c.m, c.minv);
    } else {
      column_mul<N>(r, a, b, c.m, c.minv);
    }
  }
  ZELK_KERNEL_LINKAGE static void sqr(const MontCtx& c, uint64_t* r, const uint64_t* a) {
    if (kLocal) {
      fixed_sqr<N>(r, a, c.m, c.minv);
    } else {
      column_sqr<N>(r, a, c.m, c.minv);
    }
  }
  static void select(const MontCtx&, uint64_t* out, const uint64_t* table, size_t entries,
                     uint64_t index) {
    ct_select_fixed<N>(out, table, entries, index);
  }
  // Local copies pay while the limbs fit the registers; beyond that they only add stores.
  static constexpr bool kLocal = N < kLocalLimbs;
};

struct AnyKernel {
  static void select(const MontCtx& c, uint64_t* out, const uint64_t* table, size_t entries,
                     uint64_t index) {
    ct_select(out, table, entries, index, c.n);
  }
  static void mul(const MontCtx& c, uint64_t* r, const uint64_t* a, const uint64_t* b) {
    limb_mul(c.t, a, b, c.n);
    limb_redc(r, c.t, c.m, c.minv, c.n);
  }
  static void sqr(const MontCtx& c, uint64_t* r, const uint64_t* a) {
    limb_sqr(c.t, a, c.n);
    limb_redc(r, c.t, c.m, c.minv, c.n);
  }
};

#if ZELK_HAVE_ADX_KERNELS
// The table scan in 256-bit words: every entry is loaded and masked, the mask from a vector
// compare of the entry's number with the wanted one.
__attribute__((target("avx2"))) void ct_select8_avx2(uint64_t* out, const uint64_t* table,
                                                     size_t entries, uint64_t index) {
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(index));
  __m256i at = _mm256_setzero_si256();
  const __m256i step = _mm256_set1_epi64x(1);
  __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
  for (size_t i = 0; i < entries; ++i) {
    const __m256i mask = _mm256_cmpeq_epi64(at, want);
    const __m256i* e = reinterpret_cast<const __m256i*>(table + 8 * i);
    lo = _mm256_or_si256(lo, _mm256_and_si256(_mm256_loadu_si256(e), mask));
    hi = _mm256_or_si256(hi, _mm256_and_si256(_mm256_loadu_si256(e + 1), mask));
    at = _mm256_add_epi64(at, step);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + 1, hi);
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool g_avx2 = cpu_has_avx2();

struct Adx8Kernel {
  static void mul(const MontCtx& c, uint64_t* r, const uint64_t* a, const uint64_t* b) {
    zelk_mont_mul8_adx(r, a, b, c.m, c.minv);
  }
  static void sqr(const MontCtx& c, uint64_t* r, const uint64_t* a) {
    zelk_mont_sqr8_adx(r, a, c.m, c.minv);
  }
  static void select(const MontCtx&, uint64_t* out, const uint64_t* table, size_t entries,
                     uint64_t index) {
    if (g_avx2) {
      ct_select8_avx2(out, table, entries, index);
    } else {
      ct_select_fixed<8>(out, table, entries, index);
    }
  }
};

bool cpu_has_adx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0;  // BMI2 and ADX
}
#else
bool cpu_has_adx() { return false; }
#endif

// -1 until the processor was asked; the choice depends on the processor only, never on data.
std::atomic<int> g_fast_kernels{-1};

// Window width by exponent length: wider windows trade table products for fewer multiplies.
int window_bits(uint32_t exp_bits) {
  if (exp_bits > 768) return 6;
  if (exp_bits > 240) return 5;
  if (exp_bits > 80) return 4;
  if (exp_bits > 40) return 3;
  return 1;
}

// Left-to-right sliding window. acc receives g^e in the engine's domain; table holds
// 2^(w-1) entries of n limbs; g is the base in the engine's domain; e > 0.
template <class K, class Ctx, class Limb>
void sliding_window(const Ctx& c, Limb* acc, const Limb* g, const zelk_bignum_t* e, Limb* table,
                    Limb* g2, size_t n) {
  uint32_t bits = zelk_bn_bits(e);
  int w = window_bits(bits);
  size_t entries = size_t{1} << (w - 1);
  std::memcpy(table, g, n * sizeof(Limb));
  if (entries > 1) {
    K::sqr(c, g2, g);
    for (size_t i = 1; i < entries; ++i) K::mul(c, table + i * n, table + (i - 1) * n, g2);
  }
  bool started = false;
  int64_t i = static_cast<int64_t>(bits) - 1;
  while (i >= 0) {
    if (!zelk_bn_test_bit(e, static_cast<uint32_t>(i))) {
      if (started) K::sqr(c, acc, acc);
      --i;
      continue;
    }
    int64_t j = i - w + 1;
    if (j < 0) j = 0;
    while (!zelk_bn_test_bit(e, static_cast<uint32_t>(j))) ++j;
    uint32_t value = 0;
    for (int64_t k = i; k >= j; --k) value = (value << 1) | zelk_bn_test_bit(e, static_cast<uint32_t>(k));
    const Limb* entry = table + (value >> 1) * n;
    if (started) {
      for (int64_t k = i; k >= j; --k) K::sqr(c, acc, acc);
      K::mul(c, acc, acc, entry);
    } else {
      std::memcpy(acc, entry, n * sizeof(Limb));
      started = true;
    }
    i = j - 1;
  }
}

// Fixed windows for secret exponents: every window costs w squarings and one product, and the
// table entry is read by a scan of the whole table, so neither the sequence of products nor the
// memory touched depends on the exponent's bits; only its public length counts.
int ct_window_bits(uint32_t exp_bits) {
  if (exp_bits > 1536) return 6;
  if (exp_bits > 256) return 5;
  if (exp_bits > 64) return 4;
  return 2;
}

// Bits [at, at + w) of e (e_limbs limbs).
uint64_t window_at(const uint64_t* e, size_t e_limbs, uint32_t at, int w) {
  size_t limb = at / 64;
  uint32_t off = at % 64;
  uint64_t v = limb < e_limbs ? e[limb] >> off : 0;
  if (off + static_cast<uint32_t>(w) > 64 && limb + 1 < e_limbs) v |= e[limb + 1] << (64 - off);
  return v & ((uint64_t{1} << w) - 1);
}

template <class K>
void fixed_window(const MontCtx& c, uint64_t* acc, const uint64_t* g, const uint64_t* one,
                  const uint64_t* e, uint32_t e_bits, uint64_t* table) {
  const size_t n = c.n;
  const int w = ct_window_bits(e_bits);
  const size_t entries = size_t{1} << w;
  const size_t e_limbs = (e_bits + 63) / 64;
  uint64_t* sel = table + entries * n;
  std::memcpy(table, one, n * sizeof(uint64_t));
  std::memcpy(table + n, g, n * sizeof(uint64_t));
  for (size_t i = 2; i < entries; ++i) K::mul(c, table + i * n, table + (i - 1) * n, g);
  const uint32_t windows = (e_bits + w - 1) / w;
  K::select(c, acc, table, entries, window_at(e, e_limbs, (windows - 1) * w, w));
  for (uint32_t k = windows - 1; k-- > 0;) {
    for (int s = 0; s < w; ++s) K::sqr(c, acc, acc);
    K::select(c, sel, table, entries, window_at(e, e_limbs, k * w, w));
    K::mul(c, acc, acc, sel);
  }
  explicit_bzero(sel, n * sizeof(uint64_t));
}

}  // namespace

void to_limbs(uint64_t* out, size_t n, const zelk_bignum_t* a) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t lo = 2 * i < a->used ? a->words[2 * i] : 0;
    uint64_t hi = 2 * i + 1 < a->used ? a->words[2 * i + 1] : 0;
    out[i] = lo | (hi << 32);
  }
}

uint64_t mont_minv(uint64_t m0) {
  uint64_t inv = m0;  // correct to 3 bits for odd m0; each step doubles the precision
  for (int k = 0; k < 5; ++k) inv *= 2 - m0 * inv;
  return 0 - inv;
}

bool mont_fast_kernels() {
  int s = g_fast_kernels.load(std::memory_order_relaxed);
  if (s < 0) {
    s = cpu_has_adx() ? 1 : 0;
    g_fast_kernels.store(s, std::memory_order_relaxed);
  }
  return s != 0;
}

bool mont_set_fast_kernels(bool on) {
  const bool before = mont_fast_kernels();
  g_fast_kernels.store(on && cpu_has_adx() ? 1 : 0, std::memory_order_relaxed);
  return before;
}

#if ZELK_HAVE_ADX_KERNELS
#define ZELK_CASE_8(call)                                 \
  case 8:                                                 \
    if (mont_fast_kernels()) {                            \
      Adx8Kernel::call;                                   \
    } else {                                              \
      FixedKernel<8>::call;                               \
    }                                                     \
    break;
#else
#define ZELK_CASE_8(call) \
  case 8: FixedKernel<8>::call; break;
#endif

#define ZELK_MONT_DISPATCH(call)       \
  switch (c.n) {                       \
    case 4: FixedKernel<4>::call; break;   \
    ZELK_CASE_8(call)                      \
    case 16: FixedKernel<16>::call; break; \
    case 32: FixedKernel<32>::call; break; \
    default: AnyKernel::call; break;       \
  }

void mont_mul(const MontCtx& c, uint64_t* r, const uint64_t* a, const uint64_t* b) {
  ZELK_MONT_DISPATCH(mul(c, r, a, b))
}

void mont_sqr(const MontCtx& c, uint64_t* r, const uint64_t* a) {
  ZELK_MONT_DISPATCH(sqr(c, r, a))
}

void mont_redc(const MontCtx& c, uint64_t* r, uint64_t* t) {
  limb_redc(r, t, c.m, c.minv, c.n);
}

bool mont_r2(const zelk_bignum_t* m, size_t n, uint64_t* r2) {
  zelk_bignum_t* rr = raw_alloc(static_cast<uint32_t>(4 * n + 1));
  zelk_bignum_t* rem = nullptr;
  if (rr == nullptr) {
    zelk_error_hook(ZELK_E_NOMEM);
    return false;
  }
  std::memset(rr->words, 0, (4 * n + 1) * sizeof(uint32_t));
  rr->words[4 * n] = 1;
  rr->used = static_cast<uint32_t>(4 * n + 1);
  int rc = divmod_abs(rr, m, nullptr, &rem);
  std::free(rr);
  if (rc != 0) return false;
  to_limbs(r2, n, rem);
  zelk_bn_free(rem);
  return true;
}

size_t mont_exp_ct_scratch(size_t n, uint32_t e_bits) {
  return ((size_t{1} << ct_window_bits(e_bits)) + 1) * n;
}

void mont_exp_ct(const MontCtx& c, uint64_t* acc, const uint64_t* g, const uint64_t* one,
                 const uint64_t* e, uint32_t e_bits, uint64_t* scratch) {
  switch (c.n) {
    case 4: fixed_window<FixedKernel<4>>(c, acc, g, one, e, e_bits, scratch); break;
    case 8:
#if ZELK_HAVE_ADX_KERNELS
      if (mont_fast_kernels()) {
        fixed_window<Adx8Kernel>(c, acc, g, one, e, e_bits, scratch);
        break;
      }
#endif
      fixed_window<FixedKernel<8>>(c, acc, g, one, e, e_bits, scratch);
      break;
    case 16: fixed_window<FixedKernel<16>>(c, acc, g, one, e, e_bits, scratch); break;
    case 32: fixed_window<FixedKernel<32>>(c, acc, g, one, e, e_bits, scratch); break;
    default: fixed_window<AnyKernel>(c, acc, g, one, e, e_bits, scratch); break;
  }
}

zelk_bignum_t* mont_modexp(const zelk_bignum_t* base, const zelk_bignum_t* exponent,
                           const zelk_bignum_t* m, zelk_bignum_t** slot) {
  const size_t n = (m->used + 1) / 2;
  const int w = window_bits(zelk_bn_bits(exponent));
  const size_t entries = size_t{1} << (w - 1);
  // m, minv-scratch t (2n), acc, g, g2, one-off conversion buffer (2n), table.
  LimbScratch space(n * (7 + entries));
  uint64_t* lm = space.get();
  if (lm == nullptr) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  uint64_t* t = lm + n;
  uint64_t* acc = t + 2 * n;
  uint64_t* g = acc + n;
  uint64_t* g2 = g + n;
  uint64_t* conv = g2 + n;
  uint64_t* table = conv + n;
  to_limbs(lm, n, m);

  MontCtx ctx{lm, mont_minv(lm[0]), n, t};
  // R^2 mod m with R = 2^(64n), from one long division.
  if (!mont_r2(m, n, conv)) return nullptr;
  to_limbs(g, n, base);

  // Into Montgomery form: g * R^2 * R^-1.
  AnyKernel::mul(ctx, g, g, conv);
  switch (n) {
    case 4:
      sliding_window<FixedKernel<4>>(ctx, acc, g, exponent, table, g2, n);
      break;
    case 8:
#if ZELK_HAVE_ADX_KERNELS
      if (mont_fast_kernels()) {
        sliding_window<Adx8Kernel>(ctx, acc, g, exponent, table, g2, n);
        break;
      }
#endif
      sliding_window<FixedKernel<8>>(ctx, acc, g, exponent, table, g2, n);
      break;
    case 16:
      sliding_window<FixedKernel<16>>(ctx, acc, g, exponent, table, g2, n);
      break;
    case 32:
      sliding_window<FixedKernel<32>>(ctx, acc, g, exponent, table, g2, n);
      break;
    default:
      sliding_window<AnyKernel>(ctx, acc, g, exponent, table, g2, n);
      break;
  }
  // Out of Montgomery form: a product with 1 is one reduction.
  std::memcpy(t, acc, n * sizeof(uint64_t));
  std::memset(t + n, 0, n * sizeof(uint64_t));
  limb_redc(acc, t, lm, ctx.minv, n);

  zelk_bignum_t* r = out_begin(slot, static_cast<uint32_t>(2 * n));
  if (r == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    r->words[2 * i] = static_cast<uint32_t>(acc[i]);
    r->words[2 * i + 1] = static_cast<uint32_t>(acc[i] >> 32);
  }
  r->used = static_cast<uint32_t>(2 * n);
  r->sign = 0;
  normalize(r);
  return out_end(slot, r);
}

namespace {

// Products reduced by long division, for even moduli.
struct DivCtx {
  const uint32_t* m;
  size_t n;
  uint32_t* t;  // 2n words
  bool ok;
};

struct DivKernel {
  static void mul(const DivCtx& c, uint32_t* r, const uint32_t* a, const uint32_t* b) {
    mul_words(c.t, a, static_cast<uint32_t>(c.n), b, static_cast<uint32_t>(c.n));
    reduce(c, r);
  }
  static void sqr(const DivCtx& c, uint32_t* r, const uint32_t* a) {
    sqr_words(c.t, a, static_cast<uint32_t>(c.n));
    reduce(c, r);
  }
  static void reduce(const DivCtx& c, uint32_t* r) {
    uint32_t n = static_cast<uint32_t>(c.n);
    if (n == 1) {
      r[0] = divmod_word(nullptr, c.t, 2, c.m[0]);
    } else if (!knuth_divide(c.t, 2 * n, c.m, n, nullptr, r)) {
      const_cast<DivCtx&>(c).ok = false;
      std::memset(r, 0, c.n * sizeof(uint32_t));
    }
  }
};

zelk_bignum_t* div_modexp(const zelk_bignum_t* base, const zelk_bignum_t* exponent,
                          const zelk_bignum_t* m, zelk_bignum_t** slot) {
  const size_t n = m->used;
  const size_t entries = size_t{1} << (window_bits(zelk_bn_bits(exponent)) - 1);
  Scratch space(n * (5 + entries));
  uint32_t* t = space.get();
  if (t == nullptr) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  uint32_t* acc = t + 2 * n;
  uint32_t* g = acc + n;
  uint32_t* g2 = g + n;
  uint32_t* table = g2 + n;
  std::memset(g, 0, n * sizeof(uint32_t));
  std::memcpy(g, base->words, base->used * sizeof(uint32_t));
  DivCtx ctx{m->words, n, t, true};
  sliding_window<DivKernel>(ctx, acc, g, exponent, table, g2, n);
  if (!ctx.ok) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  zelk_bignum_t* r = out_begin(slot, static_cast<uint32_t>(n));
  if (r == nullptr) return nullptr;
  std::memcpy(r->words, acc, n * sizeof(uint32_t));
  r->used = static_cast<uint32_t>(n);
  r->sign = 0;
  normalize(r);
  return out_end(slot, r);
}

// base^e without a modulus; e fits in 64 bits and the result size was checked.
zelk_bignum_t* plain_power(const zelk_bignum_t* base, uint64_t e, zelk_bignum_t** slot) {
  zelk_bignum_t* acc = zelk_bn_dup(base);
  zelk_bignum_t* tmp = nullptr;
  if (acc == nullptr) return nullptr;
  bool ok = true;
  for (int i = 62 - __builtin_clzll(e); i >= 0 && ok; --i) {
    ok = zelk_bn_mul(acc, acc, &tmp) != nullptr;
    if (ok) std::swap(acc, tmp);
    if (ok && ((e >> i) & 1)) {
      ok = zelk_bn_mul(acc, base, &tmp) != nullptr;
      if (ok) std::swap(acc, tmp);
    }
  }
  zelk_bn_free(tmp);
  zelk_bignum_t* r = nullptr;
  if (ok) {
    acc->sign = (base->sign && (e & 1)) ? 1 : 0;
    r = assign(acc, slot);
  }
  zelk_bn_free(acc);
  return r;
}

}  // namespace
}  // namespace zelk_bn_internal

using namespace zelk_bn_internal;

zelk_bignum_t* zelk_bn_modexp(const zelk_bignum_t* base, const zelk_bignum_t* exponent,
                              const zelk_bignum_t* modulus, zelk_bignum_t** slot) {
  if (base == nullptr || exponent == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  if (exponent->sign) {
    zelk_error_hook(ZELK_E_NEGEXP);
    return nullptr;
  }
  if (modulus != nullptr && modulus->used == 0) {
    zelk_error_hook(ZELK_E_DIVZERO);
    return nullptr;
  }
  if (holds(slot, base) || holds(slot, exponent) || holds(slot, modulus)) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  if (is_zero(base)) return set_u64(0, slot);

  if (modulus == nullptr) {
    if (is_zero(exponent)) return set_u64(1, slot);
    if (exponent->used == 1 && exponent->words[0] == 1) return assign(base, slot);
    if (base->used == 1 && base->words[0] == 1) {
      zelk_bignum_t* r = set_u64(1, slot);
      if (r != nullptr && base->sign && (exponent->words[0] & 1)) r->sign = 1;
      return r;
    }
    uint64_t e = exponent->words[0];
    if (exponent->used > 1) e |= uint64_t{exponent->words[1]} << 32;
    if (exponent->used > 2 || e > ZELK_BN_MAX_POWER_BITS ||
        uint64_t{zelk_bn_bits(base)} * e > ZELK_BN_MAX_POWER_BITS) {
      zelk_error_hook(ZELK_E_TOOBIG);
      return nullptr;
    }
    return plain_power(base, e, slot);
  }

  // Work on |modulus|; the reduced base keeps the truncating remainder's sign.
  zelk_bignum_t* reduced = nullptr;
  if (cmp_words(base->words, base->used, modulus->words, modulus->used) < 0) {
    reduced = zelk_bn_dup(base);
  } else if (divmod_abs(base, modulus, nullptr, &reduced) == 0) {
    if (reduced->used != 0) reduced->sign = base->sign;
  }
  if (reduced == nullptr) return nullptr;
  bool one_modulus = modulus->used == 1 && modulus->words[0] == 1;
  zelk_bignum_t* r = nullptr;
  if (is_zero(exponent)) {
    r = set_u64(one_modulus ? 0 : 1, slot);
  } else if (is_zero(reduced) || (exponent->used == 1 && exponent->words[0] == 1)) {
    r = assign(reduced, slot);
  } else {
    uint32_t sign = reduced->sign && (exponent->words[0] & 1) ? 1 : 0;
    reduced->sign = 0;
    r = is_odd(modulus) ? mont_modexp(reduced, exponent, modulus, slot)
                        : div_modexp(reduced, exponent, modulus, slot);
    if (r != nullptr && r->used != 0) r->sign = sign;
  }
  zelk_bn_free(reduced);
  return r;
}
