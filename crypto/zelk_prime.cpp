// Random numbers below a bound, probable-prime tests, the prime search, Euclid and Montgomery.
#include "crypto/zelk_prime.h"

#include "crypto/zelk_bn_internal.h"
#include "crypto/zelk_error.h"

#include <cstdlib>
#include <cstring>
#include <utility>

using namespace zelk_bn_internal;

namespace {

// Serves both as the sieve bound and as the expected last entry. It has to change together with
// ZELK_SMALL_PRIME_COUNT, or the static_assert below stops the build.
constexpr int kTableLimit = 8171;

struct PrimeTable {
  uint16_t v[ZELK_SMALL_PRIME_COUNT];
};

// A sieve of Eratosthenes over the odd numbers, run at compile time. Even slots of composite are
// neither set nor read, so 2 is missing from the table and table_prime has to handle it.
constexpr PrimeTable make_table() {
  PrimeTable t{};
  bool composite[kTableLimit + 1] = {};
  int k = 0;
  for (int i = 3; i <= kTableLimit && k < ZELK_SMALL_PRIME_COUNT; i += 2) {
    if (composite[i]) continue;
    t.v[k++] = static_cast<uint16_t>(i);
    // Smaller odd multiples of i have a smaller prime factor and are already marked, and the step
    // 2i passes over the even ones: i = 3 marks 9, 15, 21.
    for (int j = i * i; j <= kTableLimit; j += 2 * i) composite[j] = true;
  }
  return t;
}

constexpr PrimeTable kTable = make_table();
static_assert(kTable.v[0] == 3 && kTable.v[ZELK_SMALL_PRIME_COUNT - 1] == kTableLimit,
              "the table ends at 8171");

// Binary search in the ascending table. Above kTableLimit the answer is false even for a prime, so
// it means something only for x up to 8171.
bool table_prime(uint32_t x) {
  if (x == 2) return true;
  if (x < 3 || (x & 1) == 0 || x > kTableLimit) return false;
  int lo = 0, hi = ZELK_SMALL_PRIME_COUNT - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (kTable.v[mid] == x) return true;
    if (kTable.v[mid] < x) lo = mid + 1;
    else hi = mid - 1;
  }
  return false;
}

// Relies on normalized numbers: zero has used == 0, so this cannot be used with w = 0 to test for
// zero.
bool is_one_word(const zelk_bignum_t* a, uint32_t w) {
  return a->sign == 0 && a->used == 1 && a->words[0] == w;
}

// r = |a| + v for a small v.
zelk_bignum_t* add_small(const zelk_bignum_t* a, uint64_t v, zelk_bignum_t** slot) {
  Owned k(set_u64(v, nullptr));
  if (k.p == nullptr) return nullptr;
  // The sign is cleared on a copy because a belongs to the caller and is const.
  Owned mag(zelk_bn_dup(a));
  if (mag.p == nullptr) return nullptr;
  mag.p->sign = 0;
  return zelk_bn_add(mag.p, k.p, slot);
}

// x = x * y mod m through the scratch slot t (x, y, m non-negative).
bool mulmod(zelk_bignum_t** x, const zelk_bignum_t* y, const zelk_bignum_t* m,
            zelk_bignum_t** t) {
  // The product goes to t and x is replaced only by the division, so y may be *x itself;
  // Miller-Rabin squares that way.
  if (zelk_bn_mul(*x, y, t) == nullptr) return false;
  return zelk_bn_divmod(*t, m, nullptr, x) != nullptr;
}

}  // namespace

const uint16_t (&zelk_small_primes)[ZELK_SMALL_PRIME_COUNT] = kTable.v;

// Keeps the lower words as drawn and reduces only the top word, modulo a span that holds the
// result below the bound. Each draw takes four source bytes per word of the bound.
zelk_bignum_t* zelk_bn_random_below(const zelk_bignum_t* bound, zelk_byte_source_fn source,
                                    zelk_bignum_t** slot) {
  if (bound == nullptr || source == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  if (bound->used == 0) {
    zelk_error_hook(ZELK_E_RANGE);
    return nullptr;
  }
  uint32_t k = bound->used;
  Scratch drawn(k);
  uint32_t* w = drawn.get();
  if (w == nullptr) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  for (uint32_t i = 0; i < k; ++i) {
    uint32_t v = 0;
    // The first byte drawn becomes the most significant: 1, 2, 3, 4 give 0x01020304.
    for (int b = 0; b < 4; ++b) v = (v << 8) | source();
    w[i] = v;
  }
  bool below = false;
  // Compares the lower words from the highest down, and the first difference decides. Equal lower
  // words leave below false, which rules out the bound itself; a one-word bound skips the loop.
  for (uint32_t i = k - 1; i-- > 0;) {
    if (w[i] != bound->words[i]) {
      below = w[i] < bound->words[i];
      break;
    }
  }
  // The top word may equal the bound's only when the lower words are below the bound's.
  uint64_t span = uint64_t{bound->words[k - 1]} + (below ? 1 : 0);
  // For a bound with top word 3 and low word 5, a drawn low word 4 gives span 4 and a top word of
  // 0 to 3, while a low word 7 gives span 3 and 0 to 2. The span is 64 bits wide because
  // 0xFFFFFFFF + 1 does not fit in 32.
  w[k - 1] = static_cast<uint32_t>(w[k - 1] % span);
  // Read before the slot is taken over, after which nothing of bound is needed any more, even if
  // slot holds bound itself.
  uint32_t sign = bound->sign;
  zelk_bignum_t* r = out_begin(slot, k);
  if (r == nullptr) return nullptr;
  std::memcpy(r->words, w, k * sizeof(uint32_t));
  r->used = k;
  r->sign = sign;
  // The reduced top word can be 0, so used has to be trimmed to keep the number normalized.
  normalize(r);
  return out_end(slot, r);
}

// Passes n when base^(n-1) mod n is 1. For base 2, n = 9 gives 256 mod 9 = 4 and fails, but 341 =
// 11 * 31 gives 1 and passes, so 1 means only probably prime. A failed allocation also returns 0.
int zelk_bn_fermat(const zelk_bignum_t* n, uint32_t base) {
  if (n == nullptr || base < 2 || n->sign || n->used == 0 || is_one_word(n, 1)) {
    zelk_error_hook(ZELK_E_ARG);
    return 0;
  }
  Owned b(set_u64(base, nullptr));
  Owned one(set_u64(1, nullptr));
  if (b.p == nullptr || one.p == nullptr) return 0;
  Owned e(zelk_bn_sub(n, one.p, nullptr));
  if (e.p == nullptr) return 0;
  Owned x(zelk_bn_modexp(b.p, e.p, n, nullptr));
  if (x.p == nullptr) return 0;
  return is_one_word(x.p, 1) ? 1 : 0;
}

// Writes n - 1 as 2^s d with d odd and looks for n - 1 among the repeated squares of a^d. For n =
// 13, s = 2 and d = 3; base 2 gives 8, then 64 mod 13 = 12, a pass. Failures return 0, the same as
// composite.
int zelk_bn_miller_rabin(const zelk_bignum_t* n, int32_t strength, zelk_byte_source_fn source) {
  if (n == nullptr || source == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return 0;
  }
  if (n->sign || n->used == 0) return 0;
  // Settles 1, 2 and 3 here, so that n - 1 is at least 4 below and bases other than 0 and 1 exist.
  if (n->used == 1 && n->words[0] <= 3) return n->words[0] >= 2 ? 1 : 0;
  if (!is_odd(n)) return 0;
  Owned one(set_u64(1, nullptr));
  if (one.p == nullptr) return 0;
  Owned nm1(zelk_bn_sub(n, one.p, nullptr));
  if (nm1.p == nullptr) return 0;
  int32_t s = zelk_bn_lowest_bit(nm1.p);
  Owned d(zelk_bn_shr(nm1.p, static_cast<uint32_t>(s), nullptr));
  if (d.p == nullptr) return 0;
  // Strength 12 gives 6 rounds and 80 gives 40. The sum is 64 bits wide so that INT32_MAX + 1
  // cannot overflow.
  int64_t rounds = strength < 2 ? 1 : (int64_t{strength} + 1) / 2;
  Owned a, x, t;
  for (int64_t round = 0; round < rounds; ++round) {
    // A source stuck on 0 or 1 would never yield a usable base; after many draws take 2.
    int draws = 0;
    // The bound n - 1 keeps bases at n - 2 or less. Base 1 would pass any n and base 0 would fail
    // even a prime, so both are drawn again.
    do {
      if (zelk_bn_random_below(nm1.p, source, a.slot()) == nullptr) return 0;
    } while ((a.p->used == 0 || is_one_word(a.p, 1)) && ++draws < 64);
    if (a.p->used == 0 || is_one_word(a.p, 1)) {
      if (zelk_bn_set_word(a.p, 2, 1) == nullptr) return 0;
    }
    if (zelk_bn_modexp(a.p, d.p, n, x.slot()) == nullptr) return 0;
    // a^d equal to 1 or to n - 1 already satisfies this base, and no squaring is needed.
    if (is_one_word(x.p, 1) || zelk_bn_cmp(x.p, nm1.p) == 0) continue;
    bool passed = false;
    // At most s - 1 squarings: one more would reach a^(n-1), which is past the last place where n
    // - 1 counts.
    for (int32_t j = 1; j < s; ++j) {
      if (!mulmod(x.slot(), x.p, n, t.slot())) return 0;
      if (zelk_bn_cmp(x.p, nm1.p) == 0) {
        passed = true;
        break;
      }
      // Reaching 1 without passing n - 1 shows a square root of 1 other than +-1, which a prime
      // modulus does not have. More squaring would stay at 1.
      if (is_one_word(x.p, 1)) return 0;
    }
    if (!passed) return 0;
  }
  return 1;
}

// top is the index of the highest word, not a count, hence the + 1 below. Words {5, 1} with top 1
// stand for 2^32 + 5, which is 1 modulo 10.
uint32_t zelk_bn_mod_word(const uint32_t* words, int32_t top, uint32_t divisor) {
  if (divisor == 0) {
    zelk_error_hook(ZELK_E_DIVZERO);
    return 0;
  }
  if (words == nullptr || top < 0) return 0;
  return divmod_word(nullptr, words, static_cast<uint32_t>(top) + 1, divisor);
}

// Looks small starts up in the table first. Beyond that it walks odd candidates q + f, drops those
// the small primes rule out by their residues, and gives the rest to the chosen probable-prime
// test. With safe set the walk runs over q, and the number returned is p = 2q + 1.
zelk_bignum_t* zelk_bn_next_prime(const zelk_bignum_t* start, const zelk_bignum_t* limit,
                                  int32_t test, int safe, zelk_byte_source_fn source,
                                  zelk_bignum_t** slot) {
  // Fermat base 1 fails every candidate and a missing source fails every round: both would
  // search forever.
  if (start == nullptr || test == 1 || (test <= 0 && source == nullptr)) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  if (limit != nullptr) {
    if (limit->sign || limit->used == 0 || is_one_word(limit, 1)) {
      zelk_error_hook(ZELK_E_ARG);
      return nullptr;
    }
    if (zelk_bn_cmp(start, limit) >= 0) {
      zelk_error_hook(ZELK_E_RANGE);
      return nullptr;
    }
  }
  // Takes ownership of found and applies the limit in one place, for table hits and searched
  // numbers alike. A result at or above the limit becomes the number zero, not a null pointer.
  auto finish = [&](zelk_bignum_t* found) -> zelk_bignum_t* {
    Owned hold(found);
    if (found == nullptr) return nullptr;
    if (limit != nullptr && zelk_bn_cmp(found, limit) >= 0) return set_u64(0, slot);
    return assign(found, slot);
  };

  uint32_t small = 0;
  // A negative or zero start counts as small and is searched from 2.
  bool is_small = start->sign || start->used == 0 || (start->used == 1 && start->words[0] <= kTableLimit);
  if (is_small) {
    small = (start->sign || start->used == 0) ? 0 : start->words[0];
    // A safe prime from the table needs (p - 1) / 2 prime as well.
    for (uint32_t p = small < 2 ? 2 : small; p <= static_cast<uint32_t>(kTableLimit); ++p) {
      // With safe, 2 and 3 drop out because their halves are 0 and 1, and 5 is the first hit, with
      // (5 - 1) / 2 = 2. Without safe the loop always returns, since 8171 itself is prime.
      if (table_prime(p) && (!safe || table_prime((p - 1) / 2))) return finish(set_u64(p, nullptr));
    }
  }

  Owned q(is_small ? set_u64(small, nullptr) : zelk_bn_dup(start));
  if (q.p == nullptr) return nullptr;
  // An odd start p gives q = (p - 1) / 2 and so 2q + 1 = p again; the search does not step over
  // start itself.
  if (safe && zelk_bn_shr(q.p, 1, q.slot()) == nullptr) return nullptr;
  if (!is_odd(q.p)) {
    zelk_bignum_t* grown = zelk_bn_set_bit(q.p, 0, 1);
    if (grown == nullptr) return nullptr;
    // set_bit returns the number to use from here on. On failure q still owns the old one.
    q.p = grown;
  }
  uint32_t rem[ZELK_SMALL_PRIME_COUNT];
  for (int i = 0; i < ZELK_SMALL_PRIME_COUNT; ++i) {
    // The long divisions are done once per prime; the search then updates these residues with
    // small additions.
    rem[i] = zelk_bn_mod_word(q.p->words, static_cast<int32_t>(q.p->used) - 1, kTable.v[i]);
  }
  Owned cand, p;
  // f stays even, so q + f stays odd. Without a limit the loop ends only with a candidate that
  // passes or a failed operation.
  for (uint64_t f = 0;; f += 2) {
    bool skip = false;
    for (int i = 0; i < ZELK_SMALL_PRIME_COUNT; ++i) {
      uint32_t pi = kTable.v[i];
      uint32_t r = rem[i];
      if (f != 0) {
        r += 2;
        // r was below pi, so after adding 2 one subtraction is enough: for pi = 3, r = 2 becomes 4
        // and then 1.
        if (r >= pi) r -= pi;
        rem[i] = r;
      }
      // No break here: the remaining residues still have to move on by 2, or they would be stale
      // for the next f.
      if (skip) continue;
      // With safe, 2r + 1 is the residue of p = 2q + 1. For pi = 3, r = 1 gives 3, so q = 7 is
      // dropped because p = 15.
      if (r == 0 || (safe && (2 * r + 1) % pi == 0)) skip = true;
    }
    if (skip) continue;
    if (add_small(q.p, f, cand.slot()) == nullptr) return nullptr;
    const zelk_bignum_t* tested = cand.p;
    if (safe) {
      if (zelk_bn_shl(cand.p, 1, p.slot()) == nullptr) return nullptr;
      // The shift left bit 0 clear, so setting it adds the 1 of 2q + 1. The pointer must not
      // change, because p still owns it.
      if (zelk_bn_set_bit(p.p, 0, 1) != p.p) return nullptr;  // room was reserved by shl
      tested = p.p;
    }
    // Compares the number that would be returned. Candidates only grow, so once one reaches the
    // limit no later one can be below it.
    if (limit != nullptr && zelk_bn_cmp(tested, limit) >= 0) return set_u64(0, slot);
    auto passes = [&](const zelk_bignum_t* x) {
      if (test > 0) return zelk_bn_fermat(x, static_cast<uint32_t>(test)) == 1;
      // Widened before negating, because -INT32_MIN does not fit in 32 bits; the result is then
      // clamped to INT32_MAX.
      int64_t strength = -int64_t{test};
      if (strength > INT32_MAX) strength = INT32_MAX;
      return zelk_bn_miller_rabin(x, static_cast<int32_t>(strength), source) == 1;
    };
    if (!passes(cand.p)) continue;
    // Tested second, so the larger number costs a test only when q has already passed.
    if (safe && !passes(p.p)) continue;
    return finish(safe ? p.release() : cand.release());
  }
}

// Iterative Euclid that carries only the coefficient of |a| and gets y from one division at the
// end. For a = 12, b = 5 it ends with g = 1, x = -2 and y = (1 + 24) / 5 = 5.
int zelk_bn_ext_gcd(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** x,
                    zelk_bignum_t** y, zelk_bignum_t** g) {
  if (a == nullptr || b == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return -1;
  }
  // Remainders of the magnitudes, with the coefficient of |a| carried along.
  Owned r0(zelk_bn_dup(a)), r1(zelk_bn_dup(b));
  // Throughout the loop r0 = |a| s0 and r1 = |a| s1 modulo |b|, which holds at the start with s0 =
  // 1 and s1 = 0.
  Owned s0(set_u64(1, nullptr)), s1(set_u64(0, nullptr));
  Owned quot, rem, prod, next;
  if (r0.p == nullptr || r1.p == nullptr || s0.p == nullptr || s1.p == nullptr) return -1;
  r0.p->sign = 0;
  r1.p->sign = 0;
  while (r1.p->used != 0) {
    if (zelk_bn_divmod(r0.p, r1.p, quot.slot(), rem.slot()) == nullptr) return -1;
    // The two swaps make the old divisor r0 and the remainder r1 without copying; rem is left with
    // storage that the next division can reuse.
    std::swap(r0.p, r1.p);
    std::swap(r1.p, rem.p);
    if (zelk_bn_mul(quot.p, s1.p, prod.slot()) == nullptr) return -1;
    if (zelk_bn_sub(s0.p, prod.p, next.slot()) == nullptr) return -1;
    std::swap(s0.p, s1.p);
    std::swap(s1.p, next.p);
  }
  // r0 = gcd = |a| s0 + |b| t, so a (sign(a) s0) + b y with y = (g - a x) / b.
  if (a->sign && s0.p->used != 0) s0.p->sign ^= 1;
  if (y != nullptr) {
    // With b = 0 there is nothing to divide by; g is |a|, x carries the sign of a, and y = 0
    // completes the identity.
    if (b->used == 0) {
      if (set_u64(0, y) == nullptr) return -1;
    } else {
      if (zelk_bn_mul(a, s0.p, prod.slot()) == nullptr) return -1;
      if (zelk_bn_sub(r0.p, prod.p, next.slot()) == nullptr) return -1;
      Owned yq;
      // The division is exact, since b divides g - a x, so rounding plays no part.
      if (zelk_bn_divmod(next.p, b, yq.slot(), nullptr) == nullptr) return -1;
      // Neither a nor b is read after this first output is written, so an output slot may hold one
      // of them.
      if (assign(yq.p, y) == nullptr) return -1;
    }
  }
  if (x != nullptr && assign(s0.p, x) == nullptr) return -1;
  if (g != nullptr && assign(r0.p, g) == nullptr) return -1;
  return 0;
}

zelk_bignum_t* zelk_bn_gcd(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot) {
  Owned g;
  if (zelk_bn_ext_gcd(a, b, nullptr, nullptr, g.slot()) != 0) return nullptr;
  return assign(g.p, slot);
}

// Takes the coefficient x from Euclid and brings it into range. For a = 3, m = 7, x is -2 and the
// result 5, as 15 mod 7 = 1.
zelk_bignum_t* zelk_bn_modinv(const zelk_bignum_t* a, const zelk_bignum_t* m,
                              zelk_bignum_t** slot) {
  if (a == nullptr || m == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  if (m->used == 0) {
    zelk_error_hook(ZELK_E_DIVZERO);
    return nullptr;
  }
  Owned mag(zelk_bn_dup(m));
  if (mag.p == nullptr) return nullptr;
  mag.p->sign = 0;
  Owned x, g;
  if (zelk_bn_ext_gcd(a, mag.p, x.slot(), nullptr, g.slot()) != 0) return nullptr;
  if (!is_one_word(g.p, 1)) {
    zelk_error_hook(ZELK_E_NOINV);
    return nullptr;
  }
  // x is in (-m, m); its non-negative representative.
  Owned r;
  if (zelk_bn_divmod(x.p, mag.p, nullptr, r.slot()) == nullptr) return nullptr;
  // The remainder takes the sign of x, so a negative one needs |m| added exactly once.
  if (r.p->sign && zelk_bn_add(r.p, mag.p, r.slot()) == nullptr) return nullptr;
  return assign(r.p, slot);
}

int zelk_bn_mont_setup(const zelk_bignum_t* m, uint32_t* inverse, zelk_bignum_t** r_slot,
                       zelk_bignum_t** r2_slot) {
  if (m == nullptr || inverse == nullptr || m->sign || !is_odd(m)) {
    zelk_error_hook(ZELK_E_ARG);
    return -1;
  }
  uint32_t m0 = m->words[0];
  uint32_t inv = m0;
  // Newton's step doubles the correct low bits. For odd m0, m0 * m0 = 1 mod 8, so inv starts with
  // 3 correct bits and goes through 6, 12 and 24 to 48, past the 32 needed.
  for (int k = 0; k < 4; ++k) inv *= 2 - m0 * inv;
  *inverse = 0u - inv;
  uint32_t k = m->used;
  Owned power;
  if (r_slot != nullptr) {
    power.p = zelk_bn_set_bit(nullptr, 32 * k, 1);
    if (power.p == nullptr || zelk_bn_divmod(power.p, m, nullptr, r_slot) == nullptr) return -1;
  }
  if (r2_slot != nullptr) {
    // Assigning power.p does not free what it held, so R is freed before R^2 takes its place.
    zelk_bn_free(power.release());
    power.p = zelk_bn_set_bit(nullptr, 64 * k, 1);
    if (power.p == nullptr || zelk_bn_divmod(power.p, m, nullptr, r2_slot) == nullptr) return -1;
  }
  return 0;
}

// Both run on the library's one engine, whose limbs are 64 bits wide: an odd word count k
// gives one word more than R = 2^(32k) there, which a shift by that word and one division
// take back out of the product.
void zelk_bn_mont_mul(uint32_t* out, const uint32_t* x, const uint32_t* y, const uint32_t* m,
                      uint32_t k, uint32_t inverse) {
  if (out == nullptr || x == nullptr || y == nullptr || m == nullptr || k == 0) {
    zelk_error_hook(ZELK_E_ARG);
    return;
  }
  // Limbs needed for k words, rounded up: k = 3 gives 2 limbs, and the engine then works with
  // 2^128 instead of 2^96.
  const size_t n = (size_t{k} + 1) / 2;
  // m, x, y, the product, the 2n-limb scratch; then the words of the result and its remainder.
  uint64_t* lm = static_cast<uint64_t*>(std::malloc(6 * n * sizeof(uint64_t)));
  // Up to k + 1 words for the engine's result or its shifted form, then k + 1 for the remainder of
  // the long division.
  uint32_t* r = static_cast<uint32_t*>(std::malloc((2 * size_t{k} + 2) * sizeof(uint32_t)));
  if (lm == nullptr || r == nullptr) {
    std::free(lm);
    std::free(r);
    zelk_error_hook(ZELK_E_NOMEM);
    return;
  }
  // Frees both blocks on every return from here on.
  struct Release {
    void* a;
    void* b;
    ~Release() {
      std::free(a);
      std::free(b);
    }
  } release{lm, r};
  uint64_t* lx = lm + n;
  uint64_t* ly = lx + n;
  uint64_t* lr = ly + n;
  uint64_t* t = lr + n;
  auto load = [k, n](uint64_t* dst, const uint32_t* src) {
    for (size_t i = 0; i < n; ++i) {
      // For odd k the last limb has no high word in src; it reads as 0 instead of running past the
      // array.
      uint64_t hi = 2 * i + 1 < k ? src[2 * i + 1] : 0;
      dst[i] = src[2 * i] | (hi << 32);
    }
  };
  load(lm, m);
  load(lx, x);
  load(ly, y);
  // The caller's constant, lifted from 2^32 to 2^64 by one Newton step.
  uint64_t m0 = lm[0];
  // Newton's step needs m^-1 itself, so the caller's -m^-1 is negated here, and the lifted value
  // is negated back for the engine.
  uint64_t v = uint32_t{0u - inverse};
  v *= 2 - m0 * v;
  MontCtx ctx{lm, 0 - v, n, t};
  mont_mul(ctx, lr, lx, ly);
  for (size_t i = 0; i < n; ++i) {
    r[2 * i] = static_cast<uint32_t>(lr[i]);
    r[2 * i + 1] = static_cast<uint32_t>(lr[i] >> 32);
  }
  // For even k the limbs cover exactly k words, so the engine's R is already 2^(32k).
  if (k % 2 == 0) {
    std::memcpy(out, r, k * sizeof(uint32_t));
    return;
  }
  // r 2^32 mod m: r shifted by one word (k + 1 words) and reduced.
  std::memmove(r + 1, r, k * sizeof(uint32_t));
  r[0] = 0;
  // m may have zero words at its top, while long division needs a divisor whose top word is not
  // zero.
  uint32_t top = k;
  while (top > 0 && m[top - 1] == 0) --top;
  // A divisor of one word takes the simple division; Knuth's method needs at least two.
  if (top <= 1) {
    uint32_t rem = top == 0 ? 0 : divmod_word(nullptr, r, k + 1, m[0]);
    std::memset(out, 0, k * sizeof(uint32_t));
    out[0] = rem;
    return;
  }
  uint32_t* rem = r + k + 1;
  if (!knuth_divide(r, k + 1, m, top, nullptr, rem)) {
    zelk_error_hook(ZELK_E_NOMEM);
    return;
  }
  // out is written only after x and y were loaded, so it may be either of them. The remainder has
  // top words, and the words above stay zero.
  std::memset(out, 0, k * sizeof(uint32_t));
  std::memcpy(out, rem, top * sizeof(uint32_t));
}

zelk_bignum_t* zelk_bn_mont_exp(uint32_t inverse, const zelk_bignum_t* r_mod_m,
                                const zelk_bignum_t* base, const zelk_bignum_t* r2_mod_m,
                                const zelk_bignum_t* exponent, const zelk_bignum_t* m,
                                zelk_bignum_t** slot) {
  (void)inverse;  // the engine derives its own constants, for its own R
  if (r_mod_m == nullptr || base == nullptr || r2_mod_m == nullptr || exponent == nullptr ||
      m == nullptr || m->sign || !is_odd(m) || r_mod_m->used > m->used ||
      r2_mod_m->used > m->used) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  if (exponent->sign) {
    zelk_error_hook(ZELK_E_NEGEXP);
    return nullptr;
  }
  // The base as a residue in [0, m).
  Owned b;
  if (zelk_bn_divmod(base, m, nullptr, b.slot()) == nullptr) return nullptr;
  if (b.p->sign && zelk_bn_add(b.p, m, b.slot()) == nullptr) return nullptr;
  // The order of these three exits matters: modulus 1 comes first because even x^0 is 0 there, and
  // the exponent comes before the base so that 0^0 gives 1.
  if (m->used == 1 && m->words[0] == 1) return set_u64(0, slot);
  if (is_zero(exponent)) return set_u64(1, slot);
  if (is_zero(b.p)) return set_u64(0, slot);
  return mont_modexp(b.p, exponent, m, slot);
}
