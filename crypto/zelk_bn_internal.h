// Word-level helpers shared by the number, prime and RSA code; not for other folders.
#pragma once
#include "crypto/zelk_bn.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelk_bn_internal {

// A number block without the hook; null when memory runs out or words is over the maximum.
zelk_bignum_t* raw_alloc(uint32_t words);
void normalize(zelk_bignum_t* a);
inline bool is_zero(const zelk_bignum_t* a) { return a->used == 0; }
inline bool is_odd(const zelk_bignum_t* a) { return a->used != 0 && (a->words[0] & 1u) != 0; }
inline bool holds(zelk_bignum_t** slot, const zelk_bignum_t* x) {
  return slot != nullptr && *slot != nullptr && *slot == x;
}

// Output slots: begin gives the block to write (the slot's when it has room, else a new one; the
// hook is called with ZELK_E_NOMEM on failure), end installs it, abort drops a new one.
zelk_bignum_t* out_begin(zelk_bignum_t** slot, uint32_t words);
zelk_bignum_t* out_end(zelk_bignum_t** slot, zelk_bignum_t* block);
void out_abort(zelk_bignum_t** slot, zelk_bignum_t* block);

// Copies a into the slot (a may already be the slot's number).
zelk_bignum_t* assign(const zelk_bignum_t* a, zelk_bignum_t** slot);
zelk_bignum_t* set_u64(uint64_t value, zelk_bignum_t** slot);

int cmp_words(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb);
// r = a * b; r holds na + nb words and overlaps neither operand.
void mul_words(uint32_t* r, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb);
void sqr_words(uint32_t* r, const uint32_t* a, uint32_t na);
// Divides a (na words) by d != 0 in place when q == a; q may be null. Returns the remainder.
uint32_t divmod_word(uint32_t* q, const uint32_t* a, uint32_t na, uint32_t d);
// Knuth's algorithm D on magnitudes: u (m words) by v (n >= 2 words, top word non-zero), m >= n.
// q receives m - n + 1 words, r receives n words; either may be null. False when out of memory.
bool knuth_divide(const uint32_t* u, uint32_t m, const uint32_t* v, uint32_t n, uint32_t* q,
                  uint32_t* r);
// Long division of magnitudes; either output may be null. ZELK_E_NOMEM on failure (-1), else 0.
int divmod_abs(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** q,
               zelk_bignum_t** r);

// Temporary words: on the stack up to a small size, on the heap above it.
class Scratch {
 public:
  explicit Scratch(size_t words) {
    if (words <= kLocal) {
      p_ = local_;
    } else if (words <= ZELK_BN_MAX_WORDS * size_t{4}) {
      p_ = static_cast<uint32_t*>(std::malloc(words * sizeof(uint32_t)));
      heap_ = true;
    }
  }
  ~Scratch() {
    if (heap_) std::free(p_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  uint32_t* get() const { return p_; }

 private:
  static constexpr size_t kLocal = 512;
  uint32_t local_[kLocal];
  uint32_t* p_ = nullptr;
  bool heap_ = false;
};

// A temporary number freed at scope end; &slot is an output slot.
struct Owned {
  zelk_bignum_t* p = nullptr;
  Owned() = default;
  explicit Owned(zelk_bignum_t* q) : p(q) {}
  ~Owned() { std::free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  zelk_bignum_t** slot() { return &p; }
  zelk_bignum_t* release() {
    zelk_bignum_t* q = p;
    p = nullptr;
    return q;
  }
};

// The library's Montgomery engine, used by every caller (the number API, the prime tests, the
// exported Montgomery functions, RSA): 64-bit limbs, least significant first, R = 2^(64 n) for
// an odd modulus m of n limbs. Products take a < m (b < R) and give r < m; r may be a or b.
struct MontCtx {
  const uint64_t* m;
  uint64_t minv;  // -m^-1 mod 2^64
  size_t n;
  uint64_t* t;    // 2n limbs of scratch
};

uint64_t mont_minv(uint64_t m0);
void mont_mul(const MontCtx& c, uint64_t* r, const uint64_t* a, const uint64_t* b);
void mont_sqr(const MontCtx& c, uint64_t* r, const uint64_t* a);
// r = t R^-1 mod m for t (2n limbs, below m R; overwritten).
void mont_redc(const MontCtx& c, uint64_t* r, uint64_t* t);
// R^2 mod m into n limbs; false after calling the hook when memory runs out.
bool mont_r2(const zelk_bignum_t* m, size_t n, uint64_t* r2);
// The low n limbs of |a| (zero-padded).
void to_limbs(uint64_t* out, size_t n, const zelk_bignum_t* a);

// acc = g^e in Montgomery form (g and one = R mod m in Montgomery form too) for a secret e of
// e_bits bits (its public length; e holds (e_bits + 63) / 64 limbs, e_bits > 0): fixed windows,
// the same products and memory reads whatever the exponent's bits are. scratch holds
// mont_exp_ct_scratch limbs and is left holding powers of g.
size_t mont_exp_ct_scratch(size_t n, uint32_t e_bits);
void mont_exp_ct(const MontCtx& c, uint64_t* acc, const uint64_t* g, const uint64_t* one,
                 const uint64_t* e, uint32_t e_bits, uint64_t* scratch);

// Kernels for processors with the flag-preserving multiply and the one-flag adds (chosen at run
// time; the portable kernels serve every other processor and stay the reference).
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define ZELK_HAVE_ADX_KERNELS 1
extern "C" __attribute__((visibility("hidden"))) void zelk_mont_mul8_adx(
    uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t minv);
extern "C" __attribute__((visibility("hidden"))) void zelk_mont_sqr8_adx(
    uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t minv);
#else
#define ZELK_HAVE_ADX_KERNELS 0
#endif
// Whether the engine uses them; false on processors without them. Tests turn them off to check
// both paths against each other; the returned value is the previous setting.
bool mont_fast_kernels();
bool mont_set_fast_kernels(bool on);

// base^exponent mod m for an odd m > 1, 0 <= base < m and exponent > 0, by sliding windows
// (time depends on the exponent: for public exponents and the number API). Returns null after
// calling the hook when memory runs out.
zelk_bignum_t* mont_modexp(const zelk_bignum_t* base, const zelk_bignum_t* exponent,
                           const zelk_bignum_t* m, zelk_bignum_t** slot);

}  // namespace zelk_bn_internal
