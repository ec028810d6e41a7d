/*
 * Tests the big-number functions: text and byte forms, signed arithmetic, powers, single bits and
 * the slots that receive results. Tables fix the signs, special cases and error codes, while the
 * property tests compare seeded random operands with OpenSSL and python3. Errors are collected by
 * a hook; TakeCodes returns and clears them, so a check covers the calls made since the last
 * clearing. Numbers are mostly owned by Num, but those passed through a slot are raw pointers,
 * since a call may replace the block.
 */
#include "crypto/zelk_bn.h"

#include "crypto/tests/bn_oracle.h"
#include "crypto/tests/test_hook.h"
#include "crypto/zelk_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace bn_oracle;

namespace {

// A null buffer makes the function allocate the text, which is released here with free. A refused
// conversion comes back as "<null>", so it shows up as a failed comparison and not as a crash.
std::string Text(const zelk_bignum_t* a, int radix = 16) {
  char* t = zelk_bn_to_text(a, radix, nullptr);
  if (t == nullptr) return "<null>";
  std::string s(t);
  std::free(t);
  return s;
}

// The result is null when the text is refused, so callers check it before using it.
Num Parse(const char* text, int radix = 16) { return Num(zelk_bn_from_text(text, radix, nullptr)); }

// Clearing after the copy keeps the codes of one check out of the next.
std::vector<int32_t> TakeCodes() {
  std::vector<int32_t> c = HookCodes();
  ClearHookCodes();
  return c;
}

}  // namespace

TEST(BnText, FormsAndErrors) {
  ClearHookCodes();
  Num zero = Word(0);
  for (int radix = 2; radix <= 16; ++radix) EXPECT_EQ(Text(zero.get(), radix), "0");
  EXPECT_EQ(Text(Word(-255).get(), 16), "-FF");
  EXPECT_EQ(Text(Word(-255).get(), 2), "-11111111");
  // 2^32 is the smallest value that needs a second word.
  EXPECT_EQ(Text(Word(4294967296LL).get(), 10), "4294967296");
  EXPECT_TRUE(TakeCodes().empty());

  // Valid radixes run from 2 to 16, so 1 and 17 are the nearest values outside. Each refused call
  // reports one code.
  for (int radix : {1, 17, 0, -2}) {
    EXPECT_EQ(zelk_bn_to_text(zero.get(), radix, nullptr), nullptr);
    EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_RANGE}) << radix;
  }

  // Both letter cases and leading zeros are accepted: "-Ab" is -(10*16 + 11) = -171 and "777" in
  // radix 8 is 7*64 + 7*8 + 7 = 511. Minus zero loses its sign.
  struct Good {
    const char* text;
    int radix;
    int64_t value;
  } good[] = {{"00ff", 16, 255}, {"0", 10, 0},  {"-0", 10, 0}, {"-000", 16, 0},
              {"-Ab", 16, -171}, {"777", 8, 511}, {"1011", 2, 11}};
  for (const Good& g : good) {
    Num n = Parse(g.text, g.radix);
    ASSERT_NE(n, nullptr) << g.text;
    EXPECT_EQ(Dec(n.get()), std::to_string(g.value)) << g.text;
    EXPECT_EQ(n->sign, g.value < 0 ? 1u : 0u) << g.text;
  }
  // All are read in radix 2, so "12" fails on its second digit. Spaces, a plus sign and a "0x"
  // prefix are refused, unlike in strtol, and a minus sign needs a digit after it.
  const char* bad_texts[] = {"12", "", "-", "1 ", " 1", "+1", "0x1", "1-"};
  for (const char* t : bad_texts) {
    EXPECT_EQ(zelk_bn_from_text(t, 2, nullptr), nullptr) << '"' << t << '"';
    EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG}) << t;
  }
  EXPECT_EQ(zelk_bn_from_text("1", 17, nullptr), nullptr);
  EXPECT_EQ(zelk_bn_from_text("G", 16, nullptr), nullptr);
  // Only the number of reports is checked: one for the bad radix and one for the bad digit.
  EXPECT_EQ(TakeCodes().size(), 2u);
}

// The reported size must leave room for the sign and the terminator. A negative number of 500 bits
// in radix 16 takes 125 digits, one sign and one zero byte, 127 in all.
TEST(BnText, CallerBufferOfReportedSize) {
  std::mt19937_64 rng(7);
  for (int radix = 2; radix <= 16; ++radix) {
    for (uint32_t bits : {1u, 31u, 32u, 33u, 500u}) {
      Num a = Random(rng, bits);
      // Forced negative so that the longest form is the one that has to fit.
      a->sign = 1;
      size_t size = zelk_bn_text_size(a.get(), radix);
      // Filled with a non-zero byte, so the terminator that strlen finds must have been written by
      // the call.
      std::vector<char> buf(size, '\x7f');
      ASSERT_EQ(zelk_bn_to_text(a.get(), radix, buf.data()), buf.data());
      // Strictly less, because the size includes the terminator.
      EXPECT_LT(std::strlen(buf.data()), size);
      Num back = Parse(buf.data(), radix);
      EXPECT_EQ(zelk_bn_cmp(a.get(), back.get()), 0) << buf.data();
    }
  }
}

// The mode decides how bytes and sign relate. On reading, 0 means two's complement, a positive
// mode an unsigned value and a negative mode a magnitude that gets a minus sign: the byte FF gives
// -1, 255 and -255.
TEST(BnBytes, ModesAndPadding) {
  ClearHookCodes();
  const uint8_t ff = 0xFF;
  EXPECT_EQ(Dec(Num(zelk_bn_from_bytes(0, &ff, 1, nullptr)).get()), "-1");
  EXPECT_EQ(Dec(Num(zelk_bn_from_bytes(1, &ff, 1, nullptr)).get()), "255");
  EXPECT_EQ(Dec(Num(zelk_bn_from_bytes(-1, &ff, 1, nullptr)).get()), "-255");
  // FF 80 is 65408, and 65408 - 65536 = -128.
  const uint8_t neg128[] = {0xFF, 0x80};
  EXPECT_EQ(Dec(Num(zelk_bn_from_bytes(0, neg128, 2, nullptr)).get()), "-128");
  // No bytes at all is a valid zero, even with a null pointer; only a negative length is an error.
  Num empty(zelk_bn_from_bytes(0, nullptr, 0, nullptr));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->used, 0u);
  EXPECT_EQ(zelk_bn_from_bytes(1, &ff, -1, nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG});

  struct Case {
    int64_t value;
    // 0 asks for the natural size; a larger value fills up at the front.
    int32_t length;
    int mode;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {255, 4, 1, {0x00, 0x00, 0x00, 0xFF}},
      {255, 0, 1, {0xFF}},
      {255, 0, 0, {0x00, 0xFF}},          // one bit more for the sign
      {0, 0, 1, {}},
      {0, 0, 0, {0x00}},
      {-128, 0, 0, {0xFF, 0x80}},
      {-1, 4, 0, {0xFF, 0xFF, 0xFF, 0xFF}},  // a negative is sign-extended, not zero-padded
      {-1, 3, 1, {0xFF, 0xFF, 0xFF}},
      {-5, 2, -1, {0x00, 0x05}},          // negative mode: a negative's magnitude
      {5, 2, -1, {0xFF, 0xFB}},           // and a positive negated
      {0x12345678, 0, 1, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case& c : cases) {
    uint8_t buf[16];
    // The known filler lets the check on buf[n] below notice a write past the reported length.
    std::memset(buf, 0xAA, sizeof buf);
    int32_t n = zelk_bn_to_bytes(Word(c.value).get(), buf, c.length, c.mode);
    ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size())) << c.value << " mode " << c.mode;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << c.value << " mode " << c.mode;
    EXPECT_EQ(buf[n], 0xAA);
    // Reading back in the matching mode gives the value again.
    Num back(zelk_bn_from_bytes(c.mode < 0 ? -1 : (c.value < 0 ? 0 : 1), buf, n, nullptr));
    if (c.mode >= 0 && c.value >= 0) {
      EXPECT_EQ(Dec(back.get()), std::to_string(c.value));
    }
  }

  uint8_t small[2] = {0xAA, 0xAA};
  // 0x10000 needs three bytes and the buffer has two, so the call is refused before it writes
  // anything; 0x100 fills the two bytes exactly.
  EXPECT_EQ(zelk_bn_to_bytes_bounded(Word(0x10000).get(), small, 2, 0, 1), -1);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG});
  EXPECT_EQ(small[0], 0xAA);
  EXPECT_EQ(zelk_bn_to_bytes_bounded(Word(0x100).get(), small, 2, 0, 1), 2);
  EXPECT_EQ(small[0], 0x01);
}

// Division cuts toward zero and the remainder takes the sign of the dividend: -7 / 2 gives -3 and
// -1, as -3*2 - 1 = -7. The last case has a dividend of two words: 2^40 = 3 * 366503875925 + 1.
TEST(BnArith, DivisionSignsAndSpecialCases) {
  ClearHookCodes();
  struct Case {
    int64_t a, b, q, r;
  } cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1},
               {5, 5, 1, 0},    {-5, 5, -1, 0}, {3, 5, 0, 3},    {-3, 5, 0, -3},
               {0, 9, 0, 0},    {1LL << 40, 3, 366503875925LL, 1}};
  for (const Case& c : cases) {
    Num a = Word(c.a), b = Word(c.b);
    zelk_bignum_t* q = nullptr;
    zelk_bignum_t* r = nullptr;
    // With a remainder slot the remainder is the return value. GoogleTest takes r by reference, so
    // it is compared as it stands after the call and not as the null it held before.
    ASSERT_EQ(zelk_bn_divmod(a.get(), b.get(), &q, &r), r);
    EXPECT_EQ(Dec(q), std::to_string(c.q)) << c.a << "/" << c.b;
    EXPECT_EQ(Dec(r), std::to_string(c.r)) << c.a << "%" << c.b;
    zelk_bn_free(q);
    zelk_bn_free(r);
    // Without a remainder slot the quotient is the result.
    Num only_q(zelk_bn_divmod(a.get(), b.get(), nullptr, nullptr));
    EXPECT_EQ(Dec(only_q.get()), std::to_string(c.q));
  }
  EXPECT_TRUE(TakeCodes().empty());
  // Division by zero returns null and reports exactly one code.
  EXPECT_EQ(zelk_bn_divmod(Word(1).get(), Word(0).get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_DIVZERO});
}

// The order of the special cases matters: base 0 gives 0 even for exponent 0, and modulus 1 gives
// 0 even where the power is 1. The sign follows the base for odd exponents: (-3)^3 = -27 leaves -6
// modulo 7, while (-3)^2 = 9 leaves 2. In the case with modulus 1000, powers of 7 repeat every 20
// steps, 123456789 leaves 9, and 7^9 = 40353607 ends in 607.
TEST(BnArith, PowerSpecialCasesAndErrors) {
  ClearHookCodes();
  struct Case {
    int64_t base, exp, mod;  // mod 0: no modulus
    const char* expected;
  } cases[] = {
      {5, 0, 0, "1"},      {5, 0, 7, "1"},       {0, 0, 0, "0"},  // base 0 precedes exponent 0
      {0, 5, 7, "0"},      {0, 0, 7, "0"},       {1, 99, 7, "1"},
      {9, 1, 7, "2"},      {5, 0, 1, "0"},       {123, 77, 1, "0"},
      {-3, 3, 7, "-6"},    {-3, 2, 7, "2"},      {-10, 1, 7, "-3"},  // remainder keeps the sign
      {2, 10, 0, "1024"},  {-2, 3, 0, "-8"},     {-1, (1LL << 40) + 1, 0, "-1"},
      {3, 5, 8, "3"},      {7, 123456789, 1000, "607"},            // even moduli
      {2, 100, -7, "2"},                                           // a modulus's sign is ignored
  };
  for (const Case& c : cases) {
    Num m = Word(c.mod);
    // A 0 in the table means passing no modulus at all. A real modulus of zero is an error and is
    // tested further down.
    Num r(zelk_bn_modexp(Word(c.base).get(), Word(c.exp).get(), c.mod ? m.get() : nullptr, nullptr));
    ASSERT_NE(r, nullptr) << c.base << "^" << c.exp;
    EXPECT_EQ(Dec(r.get()), c.expected) << c.base << "^" << c.exp << " mod " << c.mod;
  }
  EXPECT_TRUE(TakeCodes().empty());

  // Each bad argument has its own code: a negative exponent, then a zero modulus.
  EXPECT_EQ(zelk_bn_modexp(Word(3).get(), Word(-1).get(), Word(7).get(), nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_NEGEXP});
  EXPECT_EQ(zelk_bn_modexp(Word(3).get(), Word(5).get(), Word(0).get(), nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_DIVZERO});
  // Results over the power size limit are refused before any work is done.
  EXPECT_EQ(zelk_bn_modexp(Word(3).get(), Word(1 << 21).get(), nullptr, nullptr), nullptr);
  // The base matters as well as the exponent: -1 with a slightly larger exponent was accepted
  // above, because its result stays one word long.
  EXPECT_EQ(zelk_bn_modexp(Word(3).get(), Word(1LL << 40).get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), (std::vector<int32_t>{ZELK_E_TOOBIG, ZELK_E_TOOBIG}));
  // 3^20000 has about 31700 bits and is still within the limit, so a large power without a modulus
  // is compared in full.
  Num big(zelk_bn_modexp(Word(3).get(), Word(20000).get(), nullptr, nullptr));
  OBN expect(BN_new());
  OBN three(BN_new()), e(BN_new());
  BN_set_word(three.get(), 3);
  BN_set_word(e.get(), 20000);
  BN_exp(expect.get(), three.get(), e.get(), Ctx());
  EXPECT_EQ(BN_cmp(ToBN(big.get()).get(), expect.get()), 0);
}

TEST(BnBits, SetTestShiftAndWords) {
  ClearHookCodes();
  // Released from its owner because set_bit returns the block to use from then on, which need not
  // be the one passed in.
  zelk_bignum_t* five = Word(5).release();
  five = zelk_bn_set_bit(five, 40, 1);
  EXPECT_EQ(Dec(five), std::to_string((1LL << 40) + 5));
  EXPECT_EQ(zelk_bn_test_bit(five, 40), 1);
  EXPECT_EQ(zelk_bn_test_bit(five, 1), 0);
  // A position far beyond the stored words reads as 0 and is not an error.
  EXPECT_EQ(zelk_bn_test_bit(five, 5000), 0);
  EXPECT_EQ(zelk_bn_lowest_bit(five), 0);
  five = zelk_bn_set_bit(five, 40, 0);
  EXPECT_EQ(Dec(five), "5");
  // Clearing the top bit must also drop the word that became zero, or used would break the normal
  // form that comparisons rely on.
  EXPECT_EQ(five->used, 1u);
  zelk_bn_free(five);

  // Zero has no set bit, so -1 is returned; 0 would mean that the lowest bit is set.
  EXPECT_EQ(zelk_bn_lowest_bit(Word(0).get()), -1);
  EXPECT_EQ(zelk_bn_lowest_bit(Word(1LL << 40).get()), 40);
  EXPECT_EQ(zelk_bn_bits(Word(0).get()), 0u);
  // The length is that of the magnitude: the sign is ignored, and 2^32 has 33 bits.
  EXPECT_EQ(zelk_bn_bits(Word(-(1LL << 32)).get()), 33u);

  // Shifts work on the magnitude, so -1 >> 1 is 0 and not the -1 of an arithmetic shift. The sign
  // must be cleared with it, because there is no negative zero.
  Num m1(zelk_bn_shr(Word(-1).get(), 1, nullptr));
  EXPECT_EQ(m1->used, 0u);
  EXPECT_EQ(m1->sign, 0u);
  EXPECT_EQ(Dec(Num(zelk_bn_shr(Word(-1000).get(), 3, nullptr)).get()), "-125");
  // The shift of 65 is two whole words and one bit: -3 * 2^65.
  EXPECT_EQ(Dec(Num(zelk_bn_shl(Word(-3).get(), 65, nullptr)).get()), "-110680464442257309696");

  Num w(zelk_bn_alloc(nullptr, 1));
  // The selector follows the byte modes: 0 reads the word as a signed int, 1 as unsigned, and -1
  // stores it negated. So FFFFFFFF is -1 with selector 0 and 4294967295 with selector 1, and zero
  // gets no sign in either case.
  struct SetCase {
    uint32_t value;
    int selector;
    int64_t expected;
  } sets[] = {{0xFFFFFFFFu, 0, -1}, {0xFFFFFFFFu, 1, 4294967295LL}, {7, -1, -7}, {0, -1, 0}, {5, 0, 5}};
  for (const SetCase& s : sets) {
    // The same block must come back, since one word is room enough for all these values.
    ASSERT_EQ(zelk_bn_set_word(w.get(), s.value, s.selector), w.get());
    EXPECT_EQ(Dec(w.get()), std::to_string(s.expected));
  }
  EXPECT_EQ(zelk_bn_to_int(Word(-7).get()), -7);
  // Only the low 32 bits survive: 0x1FFFFFFFF becomes FFFFFFFF, which is -1 as an int.
  EXPECT_EQ(zelk_bn_to_int(Word(0x1FFFFFFFFLL).get()), -1);
  EXPECT_EQ(zelk_bn_to_int(Word(0).get()), 0);
  // A block without room cannot hold a non-zero value: refused rather than made zero.
  Num none(zelk_bn_alloc(nullptr, 0));
  EXPECT_EQ(zelk_bn_set_word(none.get(), 9, 1), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG});
}

TEST(BnSlots, ReuseReplaceAndAliasing) {
  ClearHookCodes();
  Num a = Word(1000), b = Word(24);
  // A slot with room is reused; a slot too small is replaced (the old block is freed).
  zelk_bignum_t* roomy = zelk_bn_alloc(nullptr, 8);
  zelk_bignum_t* slot = roomy;
  EXPECT_EQ(zelk_bn_mul(a.get(), b.get(), &slot), roomy);
  EXPECT_EQ(Dec(slot), "24000");
  // A block of no words cannot hold 24000, so the call replaces it. After that tiny points to
  // freed memory and only slot may be used.
  zelk_bignum_t* tiny = zelk_bn_alloc(nullptr, 0);
  slot = tiny;
  zelk_bignum_t* r = zelk_bn_mul(a.get(), b.get(), &slot);
  EXPECT_EQ(r, slot);
  EXPECT_EQ(Dec(slot), "24000");
  zelk_bn_free(slot);
  // Still owned here: slot was pointed at another block in between, so this is not a second free.
  zelk_bn_free(roomy);

  // add, sub and shifts work in place, with and without room.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50; ++i) {
    Num x = Random(rng, 1 + rng() % 300), y = Random(rng, 1 + rng() % 300);
    OBN bx = ToBN(x.get()), by = ToBN(y.get());
    // The copy serves as operand and slot at once, and x itself stays unchanged. Each step below
    // continues from the previous result in s.
    zelk_bignum_t* s = zelk_bn_dup(x.get());
    ASSERT_NE(zelk_bn_add(s, y.get(), &s), nullptr);
    OBN sum(BN_new());
    BN_add(sum.get(), bx.get(), by.get());
    EXPECT_EQ(BN_cmp(ToBN(s).get(), sum.get()), 0);
    ASSERT_NE(zelk_bn_sub(y.get(), s, &s), nullptr);  // s = y - (x + y) = -x
    // From here on bx holds -x, the value that s must have.
    BN_set_negative(bx.get(), !BN_is_negative(bx.get()));
    EXPECT_EQ(BN_cmp(ToBN(s).get(), bx.get()), 0);
    uint32_t k = static_cast<uint32_t>(rng() % 100);
    OBN shifted(BN_new());
    BN_lshift(shifted.get(), bx.get(), static_cast<int>(k));
    ASSERT_NE(zelk_bn_shl(s, k, &s), nullptr);
    EXPECT_EQ(BN_cmp(ToBN(s).get(), shifted.get()), 0);
    // The right shift undoes the left one exactly, because the k bits that fall out are the zeros
    // shifted in before.
    ASSERT_NE(zelk_bn_shr(s, k, &s), nullptr);
    EXPECT_EQ(BN_cmp(ToBN(s).get(), bx.get()), 0);
    zelk_bn_free(s);
  }
  EXPECT_TRUE(TakeCodes().empty());

  // mul, divmod and modexp read their operands while writing: a slot holding one is refused
  // and left as it was.
  zelk_bignum_t* op = zelk_bn_dup(a.get());
  EXPECT_EQ(zelk_bn_mul(op, b.get(), &op), nullptr);
  EXPECT_EQ(zelk_bn_divmod(op, b.get(), nullptr, &op), nullptr);
  EXPECT_EQ(zelk_bn_divmod(b.get(), op, &op, nullptr), nullptr);
  zelk_bignum_t* other = nullptr;
  // Here the slot holds no operand, but quotient and remainder cannot share one slot, so this is
  // refused as well.
  EXPECT_EQ(zelk_bn_divmod(op, b.get(), &other, &other), nullptr);
  EXPECT_EQ(zelk_bn_modexp(op, b.get(), Word(7).get(), &op), nullptr);
  // One code for each of the five refused calls, in place of any crash or partial result.
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>(5, ZELK_E_ARG));
  EXPECT_EQ(Dec(op), "1000");
  zelk_bn_free(op);
}

// Arithmetic on random signed operands of many sizes against OpenSSL's BIGNUM.
TEST(BnProperty, ArithmeticMatchesOpenSSL) {
  ClearHookCodes();
  // A fixed seed, so a failing round can be repeated.
  std::mt19937_64 rng(20240601);
  OBN t(BN_new()), q(BN_new()), rem(BN_new());
  for (int i = 0; i < 400; ++i) {
    uint32_t abits = static_cast<uint32_t>(rng() % 2200);
    // In every third round b has fewer than 70 bits, at most three words, to get long quotients.
    // Zero bits are possible in both operands, so zero takes part too.
    uint32_t bbits = (i % 3 == 0) ? static_cast<uint32_t>(rng() % 70) : static_cast<uint32_t>(rng() % 2200);
    Num a = Random(rng, abits), b = Random(rng, bbits);
    OBN ba = ToBN(a.get()), bb = ToBN(b.get());
    // Prints both operands with any failure of this round.
    SCOPED_TRACE(Dec(ba.get()) + " , " + Dec(bb.get()));

    BN_add(t.get(), ba.get(), bb.get());
    EXPECT_EQ(BN_cmp(ToBN(Num(zelk_bn_add(a.get(), b.get(), nullptr)).get()).get(), t.get()), 0);
    BN_sub(t.get(), ba.get(), bb.get());
    EXPECT_EQ(BN_cmp(ToBN(Num(zelk_bn_sub(a.get(), b.get(), nullptr)).get()).get(), t.get()), 0);
    BN_mul(t.get(), ba.get(), bb.get(), Ctx());
    EXPECT_EQ(BN_cmp(ToBN(Num(zelk_bn_mul(a.get(), b.get(), nullptr)).get()).get(), t.get()), 0);
    BN_sqr(t.get(), ba.get(), Ctx());
    // The same number is both operands. That is allowed, as it is only read and the result goes to
    // a new block.
    EXPECT_EQ(BN_cmp(ToBN(Num(zelk_bn_mul(a.get(), a.get(), nullptr)).get()).get(), t.get()), 0);

    // Only the sign of the result is compared, so the size of a non-zero result is left open.
    EXPECT_EQ(zelk_bn_cmp(a.get(), b.get()) > 0, BN_cmp(ba.get(), bb.get()) > 0);
    EXPECT_EQ(zelk_bn_cmp(a.get(), b.get()) == 0, BN_cmp(ba.get(), bb.get()) == 0);
    EXPECT_EQ(zelk_bn_cmp_abs(a.get(), b.get()) > 0, BN_ucmp(ba.get(), bb.get()) > 0);

    // A random b may be zero, and division would then report an error that the final check on
    // codes would catch.
    if (b->used != 0) {
      zelk_bignum_t* zq = nullptr;
      zelk_bignum_t* zr = nullptr;
      ASSERT_NE(zelk_bn_divmod(a.get(), b.get(), &zq, &zr), nullptr);
      // BN_div also cuts toward zero, so quotient and remainder can be compared with their signs.
      BN_div(q.get(), rem.get(), ba.get(), bb.get(), Ctx());
      EXPECT_EQ(BN_cmp(ToBN(zq).get(), q.get()), 0);
      EXPECT_EQ(BN_cmp(ToBN(zr).get(), rem.get()), 0);
      zelk_bn_free(zq);
      zelk_bn_free(zr);
    }
    int k = static_cast<int>(rng() % 200);
    BN_rshift(t.get(), ba.get(), k);
    EXPECT_EQ(BN_cmp(ToBN(Num(zelk_bn_shr(a.get(), static_cast<uint32_t>(k), nullptr)).get()).get(), t.get()), 0);
    BN_lshift(t.get(), ba.get(), k);
    EXPECT_EQ(BN_cmp(ToBN(Num(zelk_bn_shl(a.get(), static_cast<uint32_t>(k), nullptr)).get()).get(), t.get()), 0);
    EXPECT_EQ(zelk_bn_bits(a.get()), static_cast<uint32_t>(BN_num_bits(ba.get())));
  }
  EXPECT_TRUE(TakeCodes().empty());
}

// Operands built from the word values that drive the quotient estimate of long division into
// its correction and add-back steps.
TEST(BnProperty, LongDivisionCornerOperands) {
  const uint32_t values[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  OBN q(BN_new()), rem(BN_new());
  // Both slots live through all rounds, so the divisions also test reuse with whatever the last
  // round left in them. They are freed once after the loops.
  zelk_bignum_t* zq = nullptr;
  zelk_bignum_t* zr = nullptr;
  int checked = 0;
  for (int u = 0; u < 625; ++u) {
    Num a(zelk_bn_alloc(nullptr, 4));
    // u is read as four digits in base 5, each picking a word value, so 625 = 5^4 covers every
    // combination. For u = 7 the digits are 2, 1, 0, 0: words[0] is 7FFFFFFF, words[1] is 1, and
    // used shrinks to 2.
    for (int i = 0, x = u; i < 4; ++i, x /= 5) a->words[i] = values[x % 5];
    a->used = 4;
    while (a->used > 0 && a->words[a->used - 1] == 0) --a->used;
    for (int v = 0; v < 125; ++v) {
      Num b(zelk_bn_alloc(nullptr, 3));
      for (int i = 0, x = v; i < 3; ++i, x /= 5) b->words[i] = values[x % 5];
      b->used = 3;
      while (b->used > 0 && b->words[b->used - 1] == 0) --b->used;
      // Leaves out the five divisors whose upper two words are zero, among them zero itself.
      if (b->used < 2) continue;
      ASSERT_NE(zelk_bn_divmod(a.get(), b.get(), &zq, &zr), nullptr);
      OBN ba = ToBN(a.get()), bb = ToBN(b.get());
      BN_div(q.get(), rem.get(), ba.get(), bb.get(), Ctx());
      ASSERT_EQ(BN_cmp(ToBN(zq).get(), q.get()), 0) << Dec(ba.get()) << " / " << Dec(bb.get());
      ASSERT_EQ(BN_cmp(ToBN(zr).get(), rem.get()), 0) << Dec(ba.get()) << " % " << Dec(bb.get());
      ++checked;
    }
  }
  zelk_bn_free(zq);
  zelk_bn_free(zr);
  // 625 dividends with 120 divisors make 75000 divisions; the bound makes sure that the loops did
  // not skip most of them.
  EXPECT_GT(checked, 50000);
}

TEST(BnProperty, PowerMatchesOpenSSL) {
  ClearHookCodes();
  std::mt19937_64 rng(99);
  OBN t(BN_new());
  for (int i = 0; i < 80; ++i) {
    // At least two bits, so the modulus is never 0 or 1.
    uint32_t mbits = 2 + static_cast<uint32_t>(rng() % 2100);
    Num m = Random(rng, mbits, false);
    if (i % 4 != 0) m->words[0] |= 1;  // mostly odd (Montgomery), some even (division)
    // The base may be up to 63 bits longer than the modulus, so it has to be reduced first. It is
    // never negative, because BN_mod_exp returns a non-negative remainder while this function
    // keeps the base's sign.
    Num base = Random(rng, 1 + static_cast<uint32_t>(rng() % (mbits + 64)), false);
    Num e = Random(rng, 1 + static_cast<uint32_t>(rng() % 1100), false);
    OBN bm = ToBN(m.get()), bb = ToBN(base.get()), be = ToBN(e.get());
    SCOPED_TRACE(Dec(bb.get()) + " ^ " + Dec(be.get()) + " mod " + Dec(bm.get()));
    Num r(zelk_bn_modexp(base.get(), e.get(), m.get(), nullptr));
    ASSERT_NE(r, nullptr);
    BN_mod_exp(t.get(), bb.get(), be.get(), bm.get(), Ctx());
    EXPECT_EQ(BN_cmp(ToBN(r.get()).get(), t.get()), 0);
  }
  EXPECT_TRUE(TakeCodes().empty());
}

TEST(BnProperty, TextAndBytesMatchOpenSSL) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200; ++i) {
    Num a = Random(rng, static_cast<uint32_t>(rng() % 1500));
    OBN ba = ToBN(a.get());
    EXPECT_EQ(Text(a.get(), 10), Dec(ba.get()));
    char* hex = BN_bn2hex(ba.get());
    std::string h(hex);
    OPENSSL_free(hex);
    // OpenSSL pads to whole bytes.
    size_t at = h[0] == '-' ? 1 : 0;
    while (h.size() > at + 1 && h[at] == '0') h.erase(at, 1);
    EXPECT_EQ(Text(a.get(), 16), h);
    for (int radix = 2; radix <= 16; ++radix) {
      Num back = Parse(Text(a.get(), radix).c_str(), radix);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(zelk_bn_cmp(back.get(), a.get()), 0) << radix;
    }
    // Mode 0 needs bits / 8 + 1 bytes at most, for example 2 for 8 bits and a sign; one more is
    // kept spare.
    std::vector<uint8_t> mine(static_cast<size_t>(zelk_bn_bits(a.get()) / 8 + 2));
    // The mode follows the sign, so the magnitude is written in both cases, which is what
    // BN_bn2bin gives. For zero both results are empty.
    int32_t n = zelk_bn_to_bytes(a.get(), mine.data(), 0, a->sign ? -1 : 1);
    std::vector<uint8_t> theirs(static_cast<size_t>(BN_num_bytes(ba.get())));
    BN_bn2bin(ba.get(), theirs.data());
    EXPECT_EQ(std::vector<uint8_t>(mine.begin(), mine.begin() + n), theirs);
    for (int mode : {0, 1, -1}) {
      int32_t len = zelk_bn_to_bytes(a.get(), mine.data(), 0, mode);
      ASSERT_LE(static_cast<size_t>(len), mine.size());
      Num back(zelk_bn_from_bytes(mode, mine.data(), len, nullptr));
      // Mode 0 is two's complement both ways; the unsigned modes keep only the magnitude of the
      // matching sign.
      if (mode == 0 || (mode > 0) == (a->sign == 0) || a->used == 0) {
        EXPECT_EQ(zelk_bn_cmp(back.get(), a.get()), 0) << "mode " << mode;
      }
    }
  }
}

// The signed rules (truncating division, two's-complement bytes, text in every radix, the sign
// of a power of a negative base) against python3's integers.
TEST(BnProperty, SignedRulesMatchPython) {
  std::mt19937_64 rng(77);
  std::ostringstream in;
  // Counts the lines sent, to compare with the number python reports as checked.
  int lines = 0;
  for (int i = 0; i < 300; ++i) {
    Num a = Random(rng, static_cast<uint32_t>(rng() % 400));
    // At least one bit, so the divisor is never zero.
    Num b = Random(rng, 1 + static_cast<uint32_t>(rng() % 300));
    zelk_bignum_t* q = nullptr;
    zelk_bignum_t* r = nullptr;
    ASSERT_NE(zelk_bn_divmod(a.get(), b.get(), &q, &r), nullptr);
    in << "div " << Text(a.get()) << ' ' << Text(b.get()) << ' ' << Text(q) << ' ' << Text(r) << '\n';
    zelk_bn_free(q);
    zelk_bn_free(r);
    int radix = 2 + static_cast<int>(rng() % 15);
    in << "text " << radix << ' ' << Text(a.get()) << ' ' << Text(a.get(), radix) << '\n';
    uint8_t buf[80];
    // The buffer is large enough for both limits: a has at most 399 bits, which is 50 bytes with
    // the sign, and the requested length is at most 69. A requested length below the need must not
    // cut the value off.
    int32_t n = zelk_bn_to_bytes(a.get(), buf, static_cast<int32_t>(rng() % 70), 0);
    in << "bytes " << Text(a.get()) << ' ';
    for (int32_t k = 0; k < n; ++k) {
      char hx[3];
      std::snprintf(hx, sizeof hx, "%02X", buf[k]);
      in << hx;
    }
    in << '\n';
    // Two bits or more and never negative, so the modulus is at least 2.
    Num m = Random(rng, 2 + static_cast<uint32_t>(rng() % 300), false);
    Num e = Random(rng, 1 + static_cast<uint32_t>(rng() % 100), false);
    Num p(zelk_bn_modexp(a.get(), e.get(), m.get(), nullptr));
    ASSERT_NE(p, nullptr);
    in << "pow " << Text(a.get()) << ' ' << Text(e.get()) << ' ' << Text(m.get()) << ' ' << Text(p.get()) << '\n';
    lines += 4;
  }
  // Each line names an operation, its operands and the result to check, with numbers in radix 16
  // except for the text under test. Python's // rounds down, giving -4 for -7 // 2, so
  // trunc_divmod divides the magnitudes and sets the sign afterwards. In the same way "pow" raises
  // the magnitude and negates the result for a negative base with an odd exponent. "bytes" also
  // checks that there is room for a sign bit.
  const char* program = R"PY(
import sys
def trunc_divmod(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b
def to_radix(v, r):
    if v == 0:
        return "0"
    s, m = "", abs(v)
    while m:
        s = "0123456789ABCDEF"[m % r] + s
        m //= r
    return ("-" if v < 0 else "") + s
bad, n = 0, 0
for line in open(sys.argv[1]):
    f = line.split()
    n += 1
    if f[0] == "div":
        a, b, q, r = (int(x, 16) for x in f[1:])
        ok = (q, r) == trunc_divmod(a, b)
    elif f[0] == "text":
        ok = f[3] == to_radix(int(f[2], 16), int(f[1]))
    elif f[0] == "bytes":
        a = int(f[1], 16)
        raw = bytes.fromhex(f[2]) if len(f) > 2 else b""
        need = (abs(a).bit_length() + 1 + 7) // 8
        ok = int.from_bytes(raw, "big", signed=True) == a and len(raw) >= need
    elif f[0] == "pow":
        a, e, m, p = (int(x, 16) for x in f[1:])
        mag = pow(abs(a), e, m)
        ok = p == (-mag if a < 0 and e % 2 == 1 else mag)
    else:
        ok = False
    if not ok:
        bad += 1
        print("mismatch:", line.strip())
print("checked", n, "bad", bad)
)PY";
  std::string out = RunPython(program, in.str());
  // The whole output must match, 1200 lines checked and none bad, so a mismatch line or a
  // traceback also fails the test.
  EXPECT_EQ(out, "checked " + std::to_string(lines) + " bad 0\n");
}
