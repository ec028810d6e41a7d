// Signed multi-precision integers: storage, comparison, arithmetic, division, bits, text, bytes.
#include "crypto/zelk_bn.h"

#include "crypto/zelk_bn_internal.h"
#include "crypto/zelk_error.h"

#include <cstdlib>
#include <cstring>

namespace zelk_bn_internal {

// Header and words share one malloc block, and the words start uninitialised. Null means too many
// words or no memory; nothing is reported here, so callers invoke the hook themselves.
zelk_bignum_t* raw_alloc(uint32_t words) {
  if (words > ZELK_BN_MAX_WORDS) return nullptr;
  size_t size = sizeof(zelk_bignum_t) + size_t{words} * sizeof(uint32_t);
  auto* a = static_cast<zelk_bignum_t*>(std::malloc(size));
  if (a == nullptr) return nullptr;
  a->capacity = words;
  a->sign = 0;
  a->used = 0;
  return a;
}

// Restores the canonical form: the top used word is non-zero, and zero has used 0 and sign 0.
// Words {5, 0, 0} end with used 1. cmp_words and zelk_bn_bits are right only for such values.
void normalize(zelk_bignum_t* a) {
  uint32_t n = a->used;
  while (n > 0 && a->words[n - 1] == 0) --n;
  a->used = n;
  if (n == 0) a->sign = 0;
}

// First half of the output protocol: reuses the slot's block if it has room, otherwise allocates
// one and leaves *slot alone. An operand sharing the slot thus stays readable until out_end, and a
// failed allocation keeps the old value.
zelk_bignum_t* out_begin(zelk_bignum_t** slot, uint32_t words) {
  if (slot != nullptr && *slot != nullptr && (*slot)->capacity >= words) return *slot;
  zelk_bignum_t* fresh = raw_alloc(words);
  if (fresh == nullptr) zelk_error_hook(ZELK_E_NOMEM);
  return fresh;
}

// Second half: stores the result and frees the block it replaces, so an operand that lived in the
// slot must not be read afterwards. With a null slot the caller owns the returned block.
zelk_bignum_t* out_end(zelk_bignum_t** slot, zelk_bignum_t* block) {
  if (slot != nullptr && *slot != block) {
    std::free(*slot);
    *slot = block;
  }
  return block;
}

// Undoes out_begin after a failure, but spares a block that is the slot's own, since the slot
// still refers to it.
void out_abort(zelk_bignum_t** slot, zelk_bignum_t* block) {
  if (block != nullptr && (slot == nullptr || *slot != block)) std::free(block);
}

zelk_bignum_t* assign(const zelk_bignum_t* a, zelk_bignum_t** slot) {
  if (holds(slot, a)) return *slot;
  zelk_bignum_t* r = out_begin(slot, a->used);
  if (r == nullptr) return nullptr;
  if (a->used != 0) std::memcpy(r->words, a->words, a->used * sizeof(uint32_t));
  r->used = a->used;
  r->sign = a->sign;
  return out_end(slot, r);
}

zelk_bignum_t* set_u64(uint64_t value, zelk_bignum_t** slot) {
  zelk_bignum_t* r = out_begin(slot, 2);
  if (r == nullptr) return nullptr;
  r->words[0] = static_cast<uint32_t>(value);
  r->words[1] = static_cast<uint32_t>(value >> 32);
  r->used = 2;
  r->sign = 0;
  normalize(r);
  return out_end(slot, r);
}

// Needs normalized input: without leading zero words the longer number is the larger, and equal
// lengths are decided at the highest differing word.
int cmp_words(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  if (na != nb) return na > nb ? 1 : -1;
  for (uint32_t i = na; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// Schoolbook product. r needs na + nb words and must not overlap a or b, because it is cleared
// before they are read.
void mul_words(uint32_t* r, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  std::memset(r, 0, (size_t{na} + nb) * sizeof(uint32_t));
  for (uint32_t i = 0; i < na; ++i) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    uint32_t* ri = r + i;
    for (uint32_t j = 0; j < nb; ++j) {
      // This cannot overflow: the largest case, (2^32-1)^2 + 2(2^32-1), is exactly 2^64-1.
      uint64_t t = ai * b[j] + ri[j] + carry;
      ri[j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    // Assignment is enough, as earlier rows reached no further than r[i + nb - 1] and this word is
    // still zero.
    ri[nb] = static_cast<uint32_t>(carry);
  }
}

void sqr_words(uint32_t* r, const uint32_t* a, uint32_t na) {
  size_t n2 = size_t{na} * 2;
  std::memset(r, 0, n2 * sizeof(uint32_t));
  // Cross products once, then doubled, then the squares on the diagonal.
  for (uint32_t i = 0; i + 1 < na; ++i) {
    uint64_t carry = 0;
    uint64_t ai = a[i];
    for (uint32_t j = i + 1; j < na; ++j) {
      uint64_t t = ai * a[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    r[i + na] = static_cast<uint32_t>(carry);
  }
  // Doubles the cross products by moving each word's top bit into the next word. No bit is lost at
  // the end, since the doubled sum never exceeds the full square, which fits in 2 * na words.
  uint32_t top = 0;
  for (size_t i = 0; i < n2; ++i) {
    uint32_t w = r[i];
    r[i] = (w << 1) | top;
    top = w >> 31;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < na; ++i) {
    // The square of word i belongs at words 2i and 2i + 1. For {3, 2} the cross product 6 has
    // become 12 in r[1]; adding 9 at r[0] and 4 at r[2] gives {9, 12, 4, 0}.
    uint64_t sq = uint64_t{a[i]} * a[i];
    uint64_t t = uint64_t{r[2 * i]} + static_cast<uint32_t>(sq) + carry;
    r[2 * i] = static_cast<uint32_t>(t);
    t = uint64_t{r[2 * i + 1]} + (sq >> 32) + (t >> 32);
    r[2 * i + 1] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
}

// Works from the top word down and returns the remainder; d must be non-zero. As rem < d, each
// partial quotient fits in a word. a[i] is read before q[i] is written, so q may be a itself, as
// in zelk_bn_to_text.
uint32_t divmod_word(uint32_t* q, const uint32_t* a, uint32_t na, uint32_t d) {
  uint64_t rem = 0;
  for (uint32_t i = na; i-- > 0;) {
    uint64_t cur = (rem << 32) | a[i];
    if (q != nullptr) q[i] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<uint32_t>(rem);
}

namespace {
inline int clz32(uint32_t x) { return __builtin_clz(x); }
}  // namespace

// Knuth's Algorithm D in base 2^32. It needs n >= 2, m >= n and a non-zero top word in v; q takes
// m - n + 1 words, r takes n, and either may be null. It fails only for lack of scratch memory,
// before q or r is written.
bool knuth_divide(const uint32_t* u, uint32_t m, const uint32_t* v, uint32_t n, uint32_t* q,
                  uint32_t* r) {
  Scratch work(size_t{m} + 1 + n);
  uint32_t* un = work.get();
  if (un == nullptr) return false;
  uint32_t* vn = un + m + 1;
  // Shifting both operands until the divisor's top bit is set leaves the quotient unchanged and
  // keeps each estimated digit close to the true one. A zero shift has its own branch because
  // shifting a 32-bit word by 32 is undefined.
  int s = clz32(v[n - 1]);
  if (s == 0) {
    std::memcpy(vn, v, n * sizeof(uint32_t));
    std::memcpy(un, u, m * sizeof(uint32_t));
    un[m] = 0;
  } else {
    for (uint32_t i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (v[i - 1] >> (32 - s));
    vn[0] = v[0] << s;
    un[m] = u[m - 1] >> (32 - s);
    for (uint32_t i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (u[i - 1] >> (32 - s));
    un[0] = u[0] << s;
  }
  const uint64_t base = uint64_t{1} << 32;
  const uint64_t vtop = vn[n - 1];
  const uint64_t vnext = vn[n - 2];
  for (uint32_t j = m - n + 1; j-- > 0;) {
    uint64_t num = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
    // Estimates a quotient digit from the top two remainder words and the top divisor word; the
    // loop below uses one further word of each to lower it if too large. Testing qhat >= base
    // first ensures that qhat * vnext fits in 64 bits when it is computed.
    uint64_t qhat = num / vtop;
    uint64_t rhat = num % vtop;
    while (qhat >= base || qhat * vnext > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vtop;
      // With rhat at 2^32 or more the correction test can no longer hold, and rhat << 32 would
      // overflow.
      if (rhat >= base) break;
    }
    // Multiply and subtract; the borrow of the last step says whether qhat was one too large.
    int64_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i];
      int64_t t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
    }
    int64_t t = static_cast<int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    if (t < 0) {
      // Adding the divisor back once repairs the remainder. The carry out of the top word is
      // dropped because it cancels the borrow.
      --qhat;
      uint64_t carry = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
    }
    if (q != nullptr) q[j] = static_cast<uint32_t>(qhat);
  }
  if (r != nullptr) {
    // The remainder carries the same scaling as the operands and must be shifted back, while the
    // quotient is unaffected by it.
    if (s == 0) {
      std::memcpy(r, un, n * sizeof(uint32_t));
    } else {
      for (uint32_t i = 0; i < n - 1; ++i) r[i] = (un[i] >> s) | (un[i + 1] << (32 - s));
      r[n - 1] = un[n - 1] >> s;
    }
  }
  return true;
}

int divmod_abs(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** q,
               zelk_bignum_t** r) {
  // Callers guarantee b != 0, |a| >= |b|, and that no slot holds a or b.
  uint32_t m = a->used, n = b->used;
  zelk_bignum_t* qb = nullptr;
  zelk_bignum_t* rb = nullptr;
  // Both outputs are obtained before dividing, so a failed allocation leaves the values in both
  // slots as they were.
  if (q != nullptr) {
    qb = out_begin(q, m - n + 1);
    if (qb == nullptr) return -1;
  }
  if (r != nullptr) {
    rb = out_begin(r, n);
    if (rb == nullptr) {
      out_abort(q, qb);
      return -1;
    }
  }
  // knuth_divide reads the divisor's second word, so one-word divisors must go this way.
  if (n == 1) {
    uint32_t rem = divmod_word(qb != nullptr ? qb->words : nullptr, a->words, m, b->words[0]);
    if (rb != nullptr) rb->words[0] = rem;
  } else if (!knuth_divide(a->words, m, b->words, n, qb != nullptr ? qb->words : nullptr,
                           rb != nullptr ? rb->words : nullptr)) {
    out_abort(q, qb);
    out_abort(r, rb);
    zelk_error_hook(ZELK_E_NOMEM);
    return -1;
  }
  if (qb != nullptr) {
    qb->used = m - n + 1;
    qb->sign = 0;
    normalize(qb);
    out_end(q, qb);
  }
  if (rb != nullptr) {
    rb->used = n;
    rb->sign = 0;
    normalize(rb);
    out_end(r, rb);
  }
  return 0;
}

}  // namespace zelk_bn_internal

using namespace zelk_bn_internal;

namespace {

// Reports ZELK_E_ARG if either pointer is null. The default for b is a non-null address that is
// only compared, so one-argument calls test a alone.
bool bad_args(const void* a, const void* b = reinterpret_cast<const void*>(1)) {
  if (a != nullptr && b != nullptr) return false;
  zelk_error_hook(ZELK_E_ARG);
  return true;
}

// |a| + |b| or |a| - |b| (|a| >= |b| for the latter) with the given sign. Word-aligned reads
// before writes make r == a or r == b safe.
zelk_bignum_t* add_magnitudes(const zelk_bignum_t* a, const zelk_bignum_t* b, uint32_t sign,
                              zelk_bignum_t** slot) {
  if (a->used < b->used) {
    const zelk_bignum_t* t = a;
    a = b;
    b = t;
  }
  uint32_t na = a->used, nb = b->used;
  // The extra word takes the last carry: {0xFFFFFFFF} + {1} gives {0, 1}.
  zelk_bignum_t* r = out_begin(slot, na + 1);
  if (r == nullptr) return nullptr;
  uint64_t carry = 0;
  uint32_t i = 0;
  for (; i < nb; ++i) {
    uint64_t t = uint64_t{a->words[i]} + b->words[i] + carry;
    r->words[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  for (; i < na; ++i) {
    uint64_t t = uint64_t{a->words[i]} + carry;
    r->words[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  r->words[na] = static_cast<uint32_t>(carry);
  r->used = na + 1;
  r->sign = sign;
  normalize(r);
  return out_end(slot, r);
}

// Needs |a| >= |b|, so that no borrow is left at the end; signed_add orders the operands
// accordingly.
zelk_bignum_t* sub_magnitudes(const zelk_bignum_t* a, const zelk_bignum_t* b, uint32_t sign,
                              zelk_bignum_t** slot) {
  uint32_t na = a->used, nb = b->used;
  zelk_bignum_t* r = out_begin(slot, na);
  if (r == nullptr) return nullptr;
  int64_t borrow = 0;
  uint32_t i = 0;
  for (; i < nb; ++i) {
    int64_t t = static_cast<int64_t>(a->words[i]) - b->words[i] - borrow;
    r->words[i] = static_cast<uint32_t>(t);
    borrow = t < 0 ? 1 : 0;
  }
  for (; i < na; ++i) {
    int64_t t = static_cast<int64_t>(a->words[i]) - borrow;
    r->words[i] = static_cast<uint32_t>(t);
    borrow = t < 0 ? 1 : 0;
  }
  r->used = na;
  r->sign = sign;
  normalize(r);
  return out_end(slot, r);
}

// a + (negate_b ? -b : b) on signed values.
zelk_bignum_t* signed_add(const zelk_bignum_t* a, const zelk_bignum_t* b, bool negate_b,
                          zelk_bignum_t** slot) {
  uint32_t sa = a->sign;
  uint32_t sb = b->used == 0 ? 0 : (b->sign ^ (negate_b ? 1u : 0u));
  if (sa == sb) return add_magnitudes(a, b, sa, slot);
  // With unlike signs the smaller magnitude is taken from the larger, whose sign wins: for 3 +
  // (-5), c < 0, so 5 - 3 = 2 gets sign 1. Equal magnitudes give zero, whose sign normalize
  // clears.
  int c = cmp_words(a->words, a->used, b->words, b->used);
  if (c >= 0) return sub_magnitudes(a, b, sa, slot);
  return sub_magnitudes(b, a, sb, slot);
}

const char kDigits[] = "0123456789ABCDEF";

// 99 lies above every accepted radix, so a single >= radix test rejects both foreign characters
// and digits too large for the radix.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 99;
}

// The largest power of radix that fits in a word, and its exponent.
void radix_chunk(uint32_t radix, uint32_t* power, int* digits) {
  // The 64-bit product keeps the loop test from wrapping. Radix 10 gives 10^9 and 9 digits; radix
  // 16 stops at 16^7 and 7 digits, because 16^8 is 2^32 and no longer fits.
  uint64_t p = radix;
  int k = 1;
  while (p * radix <= 0xFFFFFFFFu) {
    p *= radix;
    ++k;
  }
  *power = static_cast<uint32_t>(p);
  *digits = k;
}

int floor_log2(uint32_t x) { return 31 - __builtin_clz(x); }

}  // namespace

// Yields zero with room for at least the given number of words; a value already in the slot is
// discarded even when its block is reused.
zelk_bignum_t* zelk_bn_alloc(zelk_bignum_t** slot, uint32_t words) {
  zelk_bignum_t* r = out_begin(slot, words);
  if (r == nullptr) return nullptr;
  r->used = 0;
  r->sign = 0;
  return out_end(slot, r);
}

zelk_bignum_t* zelk_bn_dup(const zelk_bignum_t* a) {
  if (bad_args(a)) return nullptr;
  // The copy gets the full capacity, so it can grow in place as far as the source, though only the
  // used words are copied.
  zelk_bignum_t* r = raw_alloc(a->capacity);
  if (r == nullptr) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  std::memcpy(r, a, sizeof(zelk_bignum_t) + size_t{a->used} * sizeof(uint32_t));
  r->capacity = a->capacity;
  return r;
}

void zelk_bn_free(zelk_bignum_t* a) { std::free(a); }

int zelk_bn_cmp_abs(const zelk_bignum_t* a, const zelk_bignum_t* b) {
  if (bad_args(a, b)) return 0;
  return cmp_words(a->words, a->used, b->words, b->used);
}

int zelk_bn_cmp(const zelk_bignum_t* a, const zelk_bignum_t* b) {
  if (bad_args(a, b)) return 0;
  // Unlike signs settle the order at once, which relies on zero having sign 0. For two negatives
  // the magnitude order is reversed.
  if (a->sign != b->sign) return a->sign ? -1 : 1;
  int c = cmp_words(a->words, a->used, b->words, b->used);
  return a->sign ? -c : c;
}

zelk_bignum_t* zelk_bn_add(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot) {
  if (bad_args(a, b)) return nullptr;
  return signed_add(a, b, false, slot);
}

zelk_bignum_t* zelk_bn_sub(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot) {
  if (bad_args(a, b)) return nullptr;
  return signed_add(a, b, true, slot);
}

zelk_bignum_t* zelk_bn_mul(const zelk_bignum_t* a, const zelk_bignum_t* b, zelk_bignum_t** slot) {
  if (bad_args(a, b)) return nullptr;
  // The multiplication routines clear their output before reading the operands, so a slot holding
  // an operand is refused here, whereas add and sub can work in place.
  if (holds(slot, a) || holds(slot, b)) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  uint64_t words = uint64_t{a->used} + b->used;
  if (words > ZELK_BN_MAX_WORDS) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  zelk_bignum_t* r = out_begin(slot, static_cast<uint32_t>(words));
  if (r == nullptr) return nullptr;
  if (a->used == 0 || b->used == 0) {
    r->used = 0;
  } else if (a == b) {
    sqr_words(r->words, a->words, a->used);
    r->used = static_cast<uint32_t>(words);
  } else {
    mul_words(r->words, a->words, a->used, b->words, b->used);
    r->used = static_cast<uint32_t>(words);
  }
  r->sign = a->sign ^ b->sign;
  normalize(r);
  return out_end(slot, r);
}

// Truncating division: the quotient rounds toward zero and the remainder takes the sign of a, so
// -7 by 2 gives -3 and -1. The remainder is returned if a slot for it was passed, otherwise the
// quotient.
zelk_bignum_t* zelk_bn_divmod(const zelk_bignum_t* a, const zelk_bignum_t* b,
                              zelk_bignum_t** quotient, zelk_bignum_t** remainder) {
  if (bad_args(a, b)) return nullptr;
  if (b->used == 0) {
    zelk_error_hook(ZELK_E_DIVZERO);
    return nullptr;
  }
  if (holds(quotient, a) || holds(quotient, b) || holds(remainder, a) || holds(remainder, b) ||
      (quotient != nullptr && quotient == remainder) ||
      (quotient != nullptr && remainder != nullptr && *quotient != nullptr &&
       *quotient == *remainder)) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  // With no slot at all the quotient is the result, in a new block.
  zelk_bignum_t* q_local = nullptr;
  zelk_bignum_t** q = quotient;
  if (quotient == nullptr && remainder == nullptr) q = &q_local;
  uint32_t qsign = a->sign ^ b->sign;
  uint32_t rsign = a->sign;
  int c = cmp_words(a->words, a->used, b->words, b->used);
  // Equal magnitudes give 1 and 0, and a smaller a gives 0 and a itself. Only |a| > |b| goes on to
  // divmod_abs, which satisfies its precondition.
  if (c <= 0) {
    if (q != nullptr && set_u64(c == 0 ? 1 : 0, q) == nullptr) return nullptr;
    if (remainder != nullptr) {
      zelk_bignum_t* r = c == 0 ? set_u64(0, remainder) : assign(a, remainder);
      if (r == nullptr) return nullptr;
    }
  } else if (divmod_abs(a, b, q, remainder) != 0) {
    return nullptr;
  }
  if (q != nullptr && (*q)->used != 0) (*q)->sign = qsign;
  if (remainder != nullptr && (*remainder)->used != 0) (*remainder)->sign = rsign;
  if (remainder != nullptr) return *remainder;
  return *q;
}

// An upper bound, since rounding log2(radix) down can only overestimate the digits. In radix 10,
// 255 has 8 bits: 8 / 3 + 1 = 3 digits, and 5 bytes in all. Bad arguments give 0 without calling
// the hook.
size_t zelk_bn_text_size(const zelk_bignum_t* a, int radix) {
  if (a == nullptr || radix < 2 || radix > 16) return 0;
  size_t bits = zelk_bn_bits(a);
  size_t digits = bits / static_cast<size_t>(floor_log2(static_cast<uint32_t>(radix))) + 1;
  return digits + 2;  // sign and terminator
}

// A supplied buffer must have zelk_bn_text_size() bytes, as its length is not checked; a null
// buffer makes the function malloc one for the caller to free. Digits come out lowest first and
// are reversed at the end.
char* zelk_bn_to_text(const zelk_bignum_t* a, int radix, char* buffer) {
  if (radix < 2 || radix > 16) {
    zelk_error_hook(ZELK_E_RANGE);
    return nullptr;
  }
  if (bad_args(a)) return nullptr;
  size_t size = zelk_bn_text_size(a, radix);
  char* out = buffer;
  if (out == nullptr) {
    out = static_cast<char*>(std::malloc(size));
    if (out == nullptr) {
      zelk_error_hook(ZELK_E_NOMEM);
      return nullptr;
    }
  }
  // The repeated division overwrites its input with the quotient, so it runs on a copy.
  Scratch copy(a->used);
  if (copy.get() == nullptr) {
    if (buffer == nullptr) std::free(out);
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  uint32_t* w = copy.get();
  uint32_t n = a->used;
  if (n != 0) std::memcpy(w, a->words, n * sizeof(uint32_t));
  uint32_t power;
  int per_chunk;
  radix_chunk(static_cast<uint32_t>(radix), &power, &per_chunk);
  size_t len = 0;
  while (n != 0) {
    // Each pass peels off one chunk of digits. For 1000000005 in radix 10 the first chunk is 5
    // with quotient 1, so 5 and eight zeros are written; the second pass writes just 1.
    uint32_t chunk = divmod_word(w, w, n, power);
    while (n != 0 && w[n - 1] == 0) --n;
    // Inner chunks are full width; the last one stops at its top non-zero digit.
    for (int k = 0; k < per_chunk && (n != 0 || chunk != 0); ++k) {
      out[len++] = kDigits[chunk % static_cast<uint32_t>(radix)];
      chunk /= static_cast<uint32_t>(radix);
    }
  }
  if (len == 0) out[len++] = '0';
  if (a->sign && a->used != 0) out[len++] = '-';
  for (size_t i = 0, j = len - 1; i < j; ++i, --j) {
    char t = out[i];
    out[i] = out[j];
    out[j] = t;
  }
  out[len] = '\0';
  return out;
}

// Accepts an optional '-' and then digits, with no '+', spaces or prefix. All of the text is
// checked before the slot is touched, so bad input leaves the old value.
zelk_bignum_t* zelk_bn_from_text(const char* text, int radix, zelk_bignum_t** slot) {
  if (text == nullptr || radix < 2 || radix > 16 || text[0] == '\0') {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  const char* p = text;
  uint32_t sign = 0;
  if (*p == '-') {
    sign = 1;
    ++p;
  }
  if (*p == '\0') {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  while (*p == '0') ++p;
  size_t digits = 0;
  for (const char* s = p; *s != '\0'; ++s, ++digits) {
    if (digit_value(static_cast<unsigned char>(*s)) >= radix) {
      zelk_error_hook(ZELK_E_ARG);
      return nullptr;
    }
  }
  // Counting whole bits for the largest digit gives a size that suffices: radix 10 uses 4 bits, so
  // 3 digits reserve (12 + 31) / 32 + 1 = 2 words.
  int bits_per_digit = floor_log2(static_cast<uint32_t>(radix - 1)) + 1;
  uint64_t words = (uint64_t{digits} * static_cast<uint64_t>(bits_per_digit) + 31) / 32 + 1;
  if (words > ZELK_BN_MAX_WORDS) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  zelk_bignum_t* r = out_begin(slot, static_cast<uint32_t>(words));
  if (r == nullptr) return nullptr;
  uint32_t power;
  int per_chunk;
  radix_chunk(static_cast<uint32_t>(radix), &power, &per_chunk);
  uint32_t n = 0;
  const char* s = p;
  size_t left = digits;
  while (left != 0) {
    // The last chunk may be shorter and then scales by its own power: 12345678901 in radix 10
    // becomes 123456789, then 123456789 * 100 + 1.
    int take = left < static_cast<size_t>(per_chunk) ? static_cast<int>(left) : per_chunk;
    uint32_t chunk = 0;
    uint64_t scale = 1;
    for (int k = 0; k < take; ++k, ++s) {
      chunk = chunk * static_cast<uint32_t>(radix) +
              static_cast<uint32_t>(digit_value(static_cast<unsigned char>(*s)));
      scale *= static_cast<uint32_t>(radix);
    }
    left -= static_cast<size_t>(take);
    // r = r * radix^take + chunk
    uint64_t carry = chunk;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t t = r->words[i] * scale + carry;
      r->words[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) r->words[n++] = static_cast<uint32_t>(carry);
  }
  r->used = n;
  r->sign = sign;
  normalize(r);
  return out_end(slot, r);
}

// Length of the magnitude, counted from its non-zero top word: {0, 1} gives 2 * 32 - 31 = 33.
uint32_t zelk_bn_bits(const zelk_bignum_t* a) {
  if (a == nullptr || a->used == 0) return 0;
  return a->used * 32 - static_cast<uint32_t>(__builtin_clz(a->words[a->used - 1]));
}

int32_t zelk_bn_lowest_bit(const zelk_bignum_t* a) {
  if (a == nullptr || a->used == 0) return -1;
  for (uint32_t i = 0; i < a->used; ++i) {
    if (a->words[i] != 0) return static_cast<int32_t>(i * 32 + __builtin_ctz(a->words[i]));
  }
  return -1;
}

// Selector 0 reads value as a signed 32-bit number; a negative selector makes it a negative
// magnitude, a positive one a positive magnitude. So 0xFFFFFFFF becomes -1, -4294967295 or
// 4294967295.
zelk_bignum_t* zelk_bn_set_word(zelk_bignum_t* a, uint32_t value, int selector) {
  if (bad_args(a)) return nullptr;
  uint32_t sign = 0;
  uint32_t magnitude = value;
  if (selector == 0) {
    if (value & 0x80000000u) {
      sign = 1;
      magnitude = 0u - value;
    }
  } else if (selector < 0) {
    sign = 1;
  }
  a->used = 0;
  a->sign = 0;
  if (magnitude == 0) return a;
  if (a->capacity == 0) {
    // A block without room cannot hold the value; zero would be a silent wrong answer.
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  a->words[0] = magnitude;
  a->used = 1;
  a->sign = sign;
  return a;
}

// Returns the low 32 bits of the signed value in two's complement; higher words are ignored, so
// 2^32 + 5 gives 5.
int32_t zelk_bn_to_int(const zelk_bignum_t* a) {
  if (a == nullptr || a->used == 0) return 0;
  uint32_t w = a->words[0];
  if (a->sign) w = 0u - w;
  return static_cast<int32_t>(w);
}

// Reads big-endian bytes: two's complement in mode 0, a plain magnitude in positive modes, and a
// magnitude with a minus sign in negative modes. Length 0 gives zero and allows null bytes.
zelk_bignum_t* zelk_bn_from_bytes(int mode, const uint8_t* bytes, int32_t length,
                                  zelk_bignum_t** slot) {
  if (length < 0 || (length > 0 && bytes == nullptr)) {
    zelk_error_hook(ZELK_E_ARG);
    return nullptr;
  }
  uint32_t len = static_cast<uint32_t>(length);
  uint32_t words = (len + 3) / 4;
  zelk_bignum_t* r = out_begin(slot, words);
  if (r == nullptr) return nullptr;
  bool negative = false;
  bool twos = false;
  if (mode == 0 && len > 0 && (bytes[0] & 0x80)) {
    negative = true;
    twos = true;
  } else if (mode < 0) {
    negative = true;
  }
  std::memset(r->words, 0, words * sizeof(uint32_t));
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t pos = len - 1 - i;  // byte index from the least significant end
    // In mode 0 the bytes FF 7F invert to 00 80, which is 128; the one added below makes 129, so
    // the result is -129.
    uint8_t b = twos ? static_cast<uint8_t>(~bytes[i]) : bytes[i];
    r->words[pos / 4] |= uint32_t{b} << (8 * (pos % 4));
  }
  r->used = words;
  if (twos) {
    // The magnitude of a two's-complement negative is its complement plus one.
    for (uint32_t i = 0; i < words; ++i) {
      if (++r->words[i] != 0) break;
    }
    // Inverting the bytes left the unused high bytes of the top word at zero, as they must be;
    // a carry out of them cannot occur because the top bit of the value was set.
  }
  r->sign = negative ? 1 : 0;
  normalize(r);
  return out_end(slot, r);
}

namespace {

// The shared writer; capacity is the room in buffer (UINT32_MAX when unknown).
int32_t write_bytes(const zelk_bignum_t* a, uint8_t* buffer, uint64_t capacity, uint32_t length,
                    int mode) {
  uint32_t bits = zelk_bn_bits(a);
  // Mode 0 reserves a sign bit: 128 needs 9 bits and is written as 00 80, while the other modes
  // use one byte. Zero takes one byte in mode 0 and none otherwise.
  uint64_t needed = (uint64_t{bits} + (mode == 0 ? 1 : 0) + 7) / 8;
  // length is a minimum that pads at the front. A count that does not fit fails before any byte is
  // written.
  uint64_t count = length > needed ? length : needed;
  if (count > capacity || count > 0x7FFFFFFF || (count > 0 && buffer == nullptr)) {
    zelk_error_hook(ZELK_E_ARG);
    return -1;
  }
  bool negative = a->used != 0 && a->sign != 0;
  // Two's complement is written for negatives in modes >= 0 and for positives in modes < 0.
  bool twos = a->used != 0 && (mode >= 0 ? negative : !negative);
  // The plus one of the two's complement ripples up from the lowest byte. For -129 in mode 0, 81
  // becomes 7F and 00 becomes FF; further padding also becomes FF, which extends the sign.
  uint32_t carry = 1;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t pos = i;  // from the least significant end
    uint8_t b = 0;
    if (pos / 4 < a->used) b = static_cast<uint8_t>(a->words[pos / 4] >> (8 * (pos % 4)));
    if (twos) {
      uint32_t t = uint32_t{static_cast<uint8_t>(~b)} + carry;
      b = static_cast<uint8_t>(t);
      carry = t >> 8;
    }
    buffer[count - 1 - i] = b;
  }
  return static_cast<int32_t>(count);
}

}  // namespace

// With no capacity to check against, buffer must have room for the larger of length and the size
// the value needs. A negative length counts as 0.
int32_t zelk_bn_to_bytes(const zelk_bignum_t* a, uint8_t* buffer, int32_t length, int mode) {
  if (bad_args(a)) return -1;
  return write_bytes(a, buffer, UINT32_MAX, length < 0 ? 0 : static_cast<uint32_t>(length), mode);
}

int32_t zelk_bn_to_bytes_bounded(const zelk_bignum_t* a, uint8_t* buffer, uint32_t capacity,
                                 uint32_t length, int mode) {
  if (bad_args(a)) return -1;
  return write_bytes(a, buffer, capacity, length, mode);
}

// Shifts the magnitude, so negative values round toward zero: -5 shifted by 1 gives -2.
zelk_bignum_t* zelk_bn_shr(const zelk_bignum_t* a, uint32_t count, zelk_bignum_t** slot) {
  if (bad_args(a)) return nullptr;
  uint32_t skip = count / 32, s = count % 32;
  uint32_t sign = a->sign;
  if (skip >= a->used) return set_u64(0, slot);
  uint32_t n = a->used - skip;
  zelk_bignum_t* r = out_begin(slot, n);
  if (r == nullptr) return nullptr;
  // Upward order reads each source word before it can be overwritten when r == a.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t lo = a->words[i + skip];
    uint32_t hi = (s != 0 && i + skip + 1 < a->used) ? a->words[i + skip + 1] : 0;
    r->words[i] = s == 0 ? lo : (lo >> s) | (hi << (32 - s));
  }
  r->used = n;
  r->sign = sign;
  normalize(r);
  return out_end(slot, r);
}

zelk_bignum_t* zelk_bn_shl(const zelk_bignum_t* a, uint32_t count, zelk_bignum_t** slot) {
  if (bad_args(a)) return nullptr;
  if (a->used == 0) return set_u64(0, slot);
  uint32_t skip = count / 32, s = count % 32;
  uint64_t words = uint64_t{a->used} + skip + 1;
  if (words > ZELK_BN_MAX_WORDS) {
    zelk_error_hook(ZELK_E_NOMEM);
    return nullptr;
  }
  uint32_t na = a->used, sign = a->sign;
  zelk_bignum_t* r = out_begin(slot, static_cast<uint32_t>(words));
  if (r == nullptr) return nullptr;
  // Downward order for r == a: each destination lies at or above its sources.
  r->words[na + skip] = s == 0 ? 0 : a->words[na - 1] >> (32 - s);
  for (uint32_t i = na; i-- > 0;) {
    uint32_t lo = (s != 0 && i > 0) ? a->words[i - 1] >> (32 - s) : 0;
    r->words[i + skip] = s == 0 ? a->words[i] : (a->words[i] << s) | lo;
  }
  // Cleared last, because with r == a these low words are sources for the loop above.
  for (uint32_t i = 0; i < skip; ++i) r->words[i] = 0;
  r->used = static_cast<uint32_t>(words);
  r->sign = sign;
  normalize(r);
  return out_end(slot, r);
}

// Looks at the magnitude only, ignoring the sign; bits beyond the top word read as 0.
int zelk_bn_test_bit(const zelk_bignum_t* a, uint32_t index) {
  if (a == nullptr || index / 32 >= a->used) return 0;
  return static_cast<int>((a->words[index / 32] >> (index % 32)) & 1u);
}

// May free a and return a larger block, so callers must carry on with the returned pointer; if
// allocation fails, a is kept unchanged. The sign is preserved unless clearing a bit leaves zero.
zelk_bignum_t* zelk_bn_set_bit(zelk_bignum_t* a, uint32_t index, int value) {
  uint32_t w = index / 32;
  uint32_t used = a != nullptr ? a->used : 0;
  if (value == 0) {
    if (a == nullptr) return zelk_bn_alloc(nullptr, 1);
    if (w < used) {
      a->words[w] &= ~(1u << (index % 32));
      normalize(a);
    }
    return a;
  }
  if (a == nullptr || w >= a->capacity) {
    zelk_bignum_t* grown = raw_alloc(w + 1);
    if (grown == nullptr) {
      zelk_error_hook(ZELK_E_NOMEM);
      return nullptr;
    }
    if (used != 0) std::memcpy(grown->words, a->words, used * sizeof(uint32_t));
    grown->used = used;
    grown->sign = a != nullptr ? a->sign : 0;
    std::free(a);
    a = grown;
  }
  // Words above used may hold stale data and must be zeroed before used grows over them. The top
  // word is then non-zero, so no normalize is needed.
  for (uint32_t i = a->used; i <= w; ++i) a->words[i] = 0;
  if (w >= a->used) a->used = w + 1;
  a->words[w] |= 1u << (index % 32);
  return a;
}
