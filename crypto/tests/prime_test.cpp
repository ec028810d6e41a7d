/*
 * Checks the small-prime table, primality tests, prime search, bounded random numbers, extended
 * Euclid and Montgomery exponentiation against fixed answers, a sieve and OpenSSL. Operands are
 * built as library numbers and converted with ToBN or FromBN where OpenSSL supplies the answer.
 * Refused calls report codes to a shared hook, so a test clears it first and then takes the codes
 * after each group of calls, in order. DetSource is shared too, and most tests that draw from it
 * seed it first.
 */
#include "crypto/zelk_prime.h"

#include "crypto/tests/bn_oracle.h"
#include "crypto/tests/test_hook.h"
#include "crypto/zelk_error.h"

#include <gtest/gtest.h>

using namespace bn_oracle;

namespace {

// Reading also empties the hook, so the next check sees only codes reported after this one.
std::vector<int32_t> TakeCodes() {
  std::vector<int32_t> c = HookCodes();
  ClearHookCodes();
  return c;
}

// BN_check_prime can also return -1 on error; comparing with 1 counts that as not prime.
bool OpenSSLPrime(const zelk_bignum_t* n) {
  return BN_check_prime(ToBN(n).get(), Ctx(), nullptr) == 1;
}

// The temporary start lives until the call has returned. A null result becomes an empty Num, which
// the callers compare with nullptr.
Num NextPrime(int64_t start, int32_t test, int safe, const zelk_bignum_t* limit = nullptr) {
  return Num(zelk_bn_next_prime(Word(start).get(), limit, test, safe, DetSource, nullptr));
}

// Counts the bytes drawn through CountingSource; the test resets it before each measured call.
uint64_t g_draws = 0;
uint8_t CountingSource() {
  ++g_draws;
  return DetSource();
}

// Never yields a non-zero byte, to show that drawing a base cannot loop forever.
uint8_t ZeroSource() { return 0; }

}  // namespace

TEST(PrimeTable, HoldsTheOddPrimesUpTo8171) {
  // A sieve with one slot per number up to and including 8171. When i is reached, each smaller
  // prime has already marked its multiples, so an unmarked i is prime. 2 marks its multiples but
  // is left out of the list, as the table holds odd primes only.
  std::vector<bool> composite(8172, false);
  std::vector<uint16_t> expected;
  for (int i = 2; i <= 8171; ++i) {
    if (composite[i]) continue;
    if (i > 2) expected.push_back(static_cast<uint16_t>(i));
    for (int j = 2 * i; j <= 8171; j += i) composite[j] = true;
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(ZELK_SMALL_PRIME_COUNT));
  EXPECT_EQ(std::vector<uint16_t>(zelk_small_primes, zelk_small_primes + ZELK_SMALL_PRIME_COUNT),
            expected);
}

TEST(PrimeTests, KnownPrimesCarmichaelAndSafePrimes) {
  ClearHookCodes();
  SeedSource(1);
  // Primes with long runs of factors 2 in n - 1, where every squaring step must be taken.
  for (const char* p : {"3", "5", "65537", "7340033", "2013265921", "3221225473",
                        "170141183460469231731687303715884105727"}) {
    Num n = FromDec(p);
    EXPECT_EQ(zelk_bn_miller_rabin(n.get(), 80, DetSource), 1) << p;
    EXPECT_EQ(zelk_bn_fermat(n.get(), 2), 1) << p;
  }
  // Carmichael numbers fool Fermat for every coprime base but not Miller-Rabin.
  for (const char* c : {"561", "1105", "1729", "2465", "2821", "6601", "8911", "41041", "825265",
                        "321197185", "5394826801", "232250619601", "9746347772161"}) {
    Num n = FromDec(c);
    EXPECT_EQ(zelk_bn_miller_rabin(n.get(), 80, DetSource), 0) << c;
    // Base 2 is coprime to each of these odd numbers, so Fermat must be fooled: 561 = 3 * 11 * 17,
    // and 2^560 mod 561 is 1.
    EXPECT_EQ(zelk_bn_fermat(n.get(), 2), 1) << c;
  }
  // Zero, one, composites and negative numbers are plain "not prime" answers, not errors; the
  // empty code list further down confirms it.
  for (int64_t v : {0, 1, 4, 9, 15, 1000000}) {
    EXPECT_EQ(zelk_bn_miller_rabin(Word(v).get(), 10, DetSource), 0) << v;
  }
  EXPECT_EQ(zelk_bn_miller_rabin(Word(2).get(), 10, DetSource), 1);
  EXPECT_EQ(zelk_bn_miller_rabin(Word(-7).get(), 10, DetSource), 0);
  // A 1536-bit safe prime: p and (p - 1) / 2 both pass.
  OBN safe(BN_get_rfc3526_prime_1536(nullptr));
  Num p = FromBN(safe.get());
  // p is odd, so the shift drops its low 1 bit and gives exactly (p - 1) / 2.
  Num q(zelk_bn_shr(p.get(), 1, nullptr));
  EXPECT_EQ(zelk_bn_miller_rabin(p.get(), 12, DetSource), 1);
  EXPECT_EQ(zelk_bn_miller_rabin(q.get(), 12, DetSource), 1);
  Num p_plus_2(zelk_bn_add(p.get(), Word(2).get(), nullptr));
  EXPECT_EQ(zelk_bn_miller_rabin(p_plus_2.get(), 12, DetSource), OpenSSLPrime(p_plus_2.get()));
  EXPECT_TRUE(TakeCodes().empty());

  // A refusal returns 0, the same as "composite", so only the code tells them apart. Base 1 is
  // refused because 1^(n-1) is 1 for any n, the number 1 is refused by Fermat, and Miller-Rabin
  // needs a source.
  EXPECT_EQ(zelk_bn_fermat(Word(7).get(), 1), 0);
  EXPECT_EQ(zelk_bn_fermat(Word(1).get(), 2), 0);
  EXPECT_EQ(zelk_bn_miller_rabin(Word(7).get(), 1, nullptr), 0);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>(3, ZELK_E_ARG));
}

TEST(PrimeTests, MillerRabinRoundsByStrength) {
  // A four-word prime: each round draws one base of four words, 16 bytes.
  Num p = FromDec("170141183460469231731687303715884105727");
  // The rounds are half the strength, rounded up, and at least one: 13 gives 7 rounds and so 112
  // bytes, while 0 and -5 still give one round.
  for (auto [strength, rounds] : {std::pair{80, 40}, {12, 6}, {13, 7}, {1, 1}, {0, 1}, {-5, 1}}) {
    g_draws = 0;
    EXPECT_EQ(zelk_bn_miller_rabin(p.get(), strength, CountingSource), 1);
    EXPECT_EQ(g_draws, static_cast<uint64_t>(16 * rounds)) << strength;
  }
  // A source stuck at zero never gives a base in range; the test still ends.
  EXPECT_EQ(zelk_bn_miller_rabin(p.get(), 4, ZeroSource), 1);
  // Ending must not mean passing: the composite 561 still has to be rejected without a usable
  // random base.
  EXPECT_EQ(zelk_bn_miller_rabin(Word(561).get(), 4, ZeroSource), 0);
}

TEST(PrimeTests, RandomOddNumbersAgreeWithOpenSSL) {
  std::mt19937_64 rng(3);
  SeedSource(3);
  int primes = 0;
  for (int i = 0; i < 300; ++i) {
    Num n = Random(rng, 64 + static_cast<uint32_t>(rng() % 200), false);
    // Forces the number odd, since an even one would be rejected trivially.
    n->words[0] |= 1;
    bool expected = OpenSSLPrime(n.get());
    primes += expected;
    EXPECT_EQ(zelk_bn_miller_rabin(n.get(), 20, DetSource), expected ? 1 : 0) << Dec(n.get());
  }
  // Guards against a run in which only the composite answer was compared.
  EXPECT_GT(primes, 0);
}

TEST(PrimeSearch, TableCasesLimitsAndErrors) {
  ClearHookCodes();
  SeedSource(5);
  // The start itself counts if it is prime, as 2 and 8171 show. 8171 and 8172 lie on either side
  // of the table's end. For safe primes, 100 skips 101 and 103, because 50 and 51 are not prime,
  // and stops at 107, whose half is 53.
  struct Case {
    int64_t start;
    int32_t test;
    int safe;
    const char* expected;
  } cases[] = {
      {8000, 0, 0, "8009"}, {2, 0, 0, "2"},     {-50, 0, 0, "2"},   {0, -20, 0, "2"},
      {8171, 0, 0, "8171"}, {8172, -20, 0, "8179"}, {9000, 2, 0, "9001"}, {9000, -20, 0, "9001"},
      {1000000, -20, 1, "1000667"},
      // With the safe flag a small start still gets a safe prime, not the next table prime.
      {100, -20, 1, "107"}, {0, -20, 1, "5"},  {24, -20, 1, "47"},
  };
  for (const Case& c : cases) {
    Num r = NextPrime(c.start, c.test, c.safe);
    ASSERT_NE(r, nullptr) << c.start;
    EXPECT_EQ(Dec(r.get()), c.expected) << c.start << " safe " << c.safe;
  }
  EXPECT_TRUE(TakeCodes().empty());

  // A prime not below the limit gives zero; bad limits and starts are refused.
  Num limit = Word(9007);
  // The limit is exclusive: the next prime from 9002 is 9007 itself, so the answer is zero, a
  // valid number and not a null. From 8992 the prime 8999 lies below it.
  EXPECT_EQ(Dec(NextPrime(9002, -20, 0, limit.get()).get()), "0");
  EXPECT_EQ(Dec(NextPrime(8992, -20, 0, limit.get()).get()), "8999");
  EXPECT_EQ(Dec(NextPrime(8175, -20, 0, Word(8179).get()).get()), "0");
  EXPECT_TRUE(TakeCodes().empty());
  EXPECT_EQ(NextPrime(10, -20, 0, Word(1).get()), nullptr);
  EXPECT_EQ(NextPrime(10, -20, 0, Word(-100).get()), nullptr);
  EXPECT_EQ(NextPrime(10, -20, 0, Word(0).get()), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>(3, ZELK_E_ARG));
  // A start equal to the limit is a range error, although 9007 is prime; a limit of 1 or less is
  // an argument error.
  EXPECT_EQ(NextPrime(9007, -20, 0, limit.get()), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_RANGE});
  // Fermat base 1 would fail every candidate forever.
  EXPECT_EQ(NextPrime(10000, 1, 0), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG});

  // The slot may hold the start.
  zelk_bignum_t* s = Word(8000000).release();
  // The call may put another pointer in s, so ownership is taken from the Num beforehand and
  // whatever s holds afterwards is freed by hand.
  ASSERT_NE(zelk_bn_next_prime(s, nullptr, -20, 0, DetSource, &s), nullptr);
  EXPECT_EQ(Dec(s), "8000009");
  zelk_bn_free(s);
}

TEST(PrimeSearch, RandomStartsAgreeWithOpenSSL) {
  std::mt19937_64 rng(8);
  SeedSource(8);
  OBN cur(BN_new());
  for (int i = 0; i < 20; ++i) {
    // Every fifth start looks for a safe prime. Those are much rarer, as two numbers must be prime
    // at once, so their starts stay below 80 bits to keep the stepping short.
    int safe = i % 5 == 0;
    Num start = Random(rng, safe ? 40 + static_cast<uint32_t>(rng() % 40)
                                 : 40 + static_cast<uint32_t>(rng() % 400), false);
    Num r(zelk_bn_next_prime(start.get(), nullptr, -20, safe, DetSource, nullptr));
    ASSERT_NE(r, nullptr);
    // The smallest prime (or safe prime) at least start, found by stepping with OpenSSL.
    BN_copy(cur.get(), ToBN(start.get()).get());
    for (;;) {
      bool ok = BN_check_prime(cur.get(), Ctx(), nullptr) == 1;
      if (ok && safe) {
        // The candidate is already known to be an odd prime here, so halving gives (cur - 1) / 2.
        OBN half(BN_dup(cur.get()));
        BN_rshift1(half.get(), half.get());
        ok = BN_check_prime(half.get(), Ctx(), nullptr) == 1;
      }
      if (ok) break;
      BN_add_word(cur.get(), 1);
    }
    EXPECT_EQ(BN_cmp(ToBN(r.get()).get(), cur.get()), 0) << Dec(start.get());
  }
}

TEST(PrimeRandom, BelowBoundWithItsSign) {
  ClearHookCodes();
  SeedSource(9);
  for (int i = 0; i < 200; ++i) {
    // Zero is the only value below 1, and zero is stored with no words in use.
    Num r(zelk_bn_random_below(Word(1).get(), DetSource, nullptr));
    ASSERT_EQ(r->used, 0u);
  }
  std::mt19937_64 rng(9);
  std::vector<Num> bounds;
  bounds.push_back(Word(0x100000000LL));           // top word 1
  bounds.push_back(Word(0xFFFFFFFFFFFFFFFFLL >> 1));
  Num ones(zelk_bn_alloc(nullptr, 3));
  ones->words[0] = ones->words[1] = ones->words[2] = 0xFFFFFFFFu;
  ones->used = 3;
  bounds.push_back(std::move(ones));                // top word 0xFFFFFFFF
  for (int i = 0; i < 5; ++i) bounds.push_back(Random(rng, 1 + static_cast<uint32_t>(rng() % 300)));
  bounds.push_back(Word(-1000));
  for (const Num& b : bounds) {
    bool saw_top_half = false;
    for (int i = 0; i < 300; ++i) {
      Num r(zelk_bn_random_below(b.get(), DetSource, nullptr));
      ASSERT_NE(r, nullptr);
      ASSERT_LT(zelk_bn_cmp_abs(r.get(), b.get()), 0) << Dec(r.get()) << " / " << Dec(b.get());
      // The result takes the bound's sign, so -1000 gives values from -999 to 0. Zero is exempt
      // from the sign check.
      if (r->used != 0) {
        EXPECT_EQ(r->sign, b->sign);
      }
      // Tests 2|r| >= |b|, so for 1000 a draw of 500 or more counts. Staying below the bound alone
      // would also be met by a generator that never reaches the upper half.
      Num twice(zelk_bn_shl(r.get(), 1, nullptr));
      saw_top_half |= zelk_bn_cmp_abs(twice.get(), b.get()) >= 0;
    }
    EXPECT_TRUE(saw_top_half) << Dec(b.get());
  }
  // No magnitude is below zero, so the call is refused instead of drawing forever.
  EXPECT_EQ(zelk_bn_random_below(Word(0).get(), DetSource, nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_RANGE});
}

TEST(PrimeEuclid, GcdInverseAndIdentity) {
  ClearHookCodes();
  // 3 * 5 = 15 = 2 * 7 + 1. For -3, which is 4 mod 7, the answer is 2, as 4 * 2 = 8; the result is
  // the non-negative residue. Modulo 1 the only residue is 0.
  EXPECT_EQ(Dec(Num(zelk_bn_modinv(Word(3).get(), Word(7).get(), nullptr)).get()), "5");
  EXPECT_EQ(Dec(Num(zelk_bn_modinv(Word(-3).get(), Word(7).get(), nullptr)).get()), "2");
  EXPECT_EQ(Dec(Num(zelk_bn_modinv(Word(10).get(), Word(1).get(), nullptr)).get()), "0");
  EXPECT_TRUE(TakeCodes().empty());
  // No inverse exists when the gcd is not 1: it is 2 for 2 and 4, and 7 for 0 and 7. A zero
  // modulus has its own code.
  EXPECT_EQ(zelk_bn_modinv(Word(2).get(), Word(4).get(), nullptr), nullptr);
  EXPECT_EQ(zelk_bn_modinv(Word(0).get(), Word(7).get(), nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>(2, ZELK_E_NOINV));
  EXPECT_EQ(zelk_bn_modinv(Word(3).get(), Word(0).get(), nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_DIVZERO});

  std::mt19937_64 rng(10);
  OBN t(BN_new()), u(BN_new());
  for (int i = 0; i < 100; ++i) {
    Num a = Random(rng, static_cast<uint32_t>(rng() % 600));
    Num b = Random(rng, static_cast<uint32_t>(rng() % 600));
    OBN ba = ToBN(a.get()), bb = ToBN(b.get());
    // The call fills these null slots and the test owns the results. x and y are not unique, so
    // they are checked through the identity and not compared with another library's coefficients.
    zelk_bignum_t *x = nullptr, *y = nullptr, *g = nullptr;
    ASSERT_EQ(zelk_bn_ext_gcd(a.get(), b.get(), &x, &y, &g), 0);
    BN_gcd(t.get(), ba.get(), bb.get(), Ctx());
    EXPECT_EQ(BN_cmp(ToBN(g).get(), t.get()), 0);
    // g = a x + b y
    BN_mul(t.get(), ba.get(), ToBN(x).get(), Ctx());
    BN_mul(u.get(), bb.get(), ToBN(y).get(), Ctx());
    BN_add(t.get(), t.get(), u.get());
    EXPECT_EQ(BN_cmp(t.get(), ToBN(g).get()), 0) << Dec(ba.get()) << ", " << Dec(bb.get());
    zelk_bn_free(x);
    zelk_bn_free(y);
    zelk_bn_free(g);
    // Zero-bit operands can occur, and a zero modulus would only repeat the error tested above.
    if (b->used == 0) continue;
    // OpenSSL gets |b| while the library gets b with its sign, so a negative modulus must give the
    // inverse modulo its absolute value.
    BN_set_negative(bb.get(), 0);
    Num inv(zelk_bn_modinv(a.get(), b.get(), nullptr));
    BIGNUM* expect = BN_mod_inverse(nullptr, ba.get(), bb.get(), Ctx());
    if (expect == nullptr) {
      EXPECT_EQ(inv, nullptr);
    } else if (BN_is_one(bb.get())) {
      EXPECT_EQ(inv->used, 0u);
    } else {
      EXPECT_EQ(BN_cmp(ToBN(inv.get()).get(), expect), 0);
    }
    BN_free(expect);
  }
  // Pairs with a common factor reported ZELK_E_NOINV in the loop; those codes are expected and are
  // dropped here.
  TakeCodes();
}

TEST(PrimeMontgomery, MatchesModexpOnOddModuli) {
  ClearHookCodes();
  std::mt19937_64 rng(12);
  for (int i = 0; i < 30; ++i) {
    Num m = Random(rng, 2 + static_cast<uint32_t>(rng() % 1100), false);
    m->words[0] |= 1;
    Num base = Random(rng, 1 + static_cast<uint32_t>(rng() % 1200));
    Num e = Random(rng, static_cast<uint32_t>(rng() % 300), false);
    uint32_t inv = 0;
    zelk_bignum_t *r = nullptr, *r2 = nullptr;
    ASSERT_EQ(zelk_bn_mont_setup(m.get(), &inv, &r, &r2), 0);
    // The unsigned product wraps modulo 2^32, where -1 is FFFFFFFF. For a low word of 3, inv is
    // 55555555 in hex.
    EXPECT_EQ(inv * m->words[0], 0xFFFFFFFFu);  // -m^-1 mod 2^32
    Num got(zelk_bn_mont_exp(inv, r, base.get(), r2, e.get(), m.get(), nullptr));
    // modexp keeps a negative base's sign; Montgomery works on residues in [0, m).
    zelk_bignum_t* rem = nullptr;
    zelk_bn_divmod(base.get(), m.get(), nullptr, &rem);
    // The remainder can be negative, so m is added once: -3 modulo 7 becomes 4. The sum goes back
    // into the same slot.
    if (rem->sign) zelk_bn_add(rem, m.get(), &rem);
    Num want(zelk_bn_modexp(rem, e.get(), m.get(), nullptr));
    zelk_bn_free(rem);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(zelk_bn_cmp(got.get(), want.get()), 0) << Dec(m.get());
    zelk_bn_free(r);
    zelk_bn_free(r2);
  }
  EXPECT_TRUE(TakeCodes().empty());
  uint32_t inv;
  // An even modulus has no inverse modulo 2^32, so setup must refuse it, and zero as well.
  EXPECT_EQ(zelk_bn_mont_setup(Word(10).get(), &inv, nullptr, nullptr), -1);
  EXPECT_EQ(zelk_bn_mont_setup(Word(0).get(), &inv, nullptr, nullptr), -1);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>(2, ZELK_E_ARG));
}
