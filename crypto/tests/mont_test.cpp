// The exported Montgomery product over 32-bit words, R = 2^(32k), against OpenSSL: odd word
// counts take the engine's 64-bit result back by one word.
#include "crypto/zelk_prime.h"

#include "crypto/tests/bn_oracle.h"
#include "crypto/tests/test_hook.h"

#include <gtest/gtest.h>

using namespace bn_oracle;

namespace {

TEST(MontgomeryProduct, EqualsXYTimesTheInverseOfR) {
  ClearHookCodes();
  std::mt19937_64 rng(36);
  for (int i = 0; i < 60; ++i) {
    uint32_t bits = 20 + static_cast<uint32_t>(rng() % 1100);
    Num m = Random(rng, bits, false);
    m->words[0] |= 1;
    uint32_t k = m->used;
    uint32_t inv = 0;
    ASSERT_EQ(zelk_bn_mont_setup(m.get(), &inv, nullptr, nullptr), 0);
    OBN bm = ToBN(m.get()), bx(BN_new()), by(BN_new());
    BN_rand_range(bx.get(), bm.get());
    BN_rand_range(by.get(), bm.get());
    std::vector<uint32_t> x(k, 0), y(k, 0), out(k, 0xA5A5A5A5);
    Num nx = FromBN(bx.get()), ny = FromBN(by.get());
    std::copy(nx->words, nx->words + nx->used, x.begin());
    std::copy(ny->words, ny->words + ny->used, y.begin());
    zelk_bn_mont_mul(out.data(), x.data(), y.data(), m->words, k, inv);
    // x y R^-1 mod m with R = 2^(32k).
    OBN r(BN_new()), rinv(BN_new()), want(BN_new());
    BN_set_bit(r.get(), static_cast<int>(32 * k));
    BN_mod_inverse(rinv.get(), r.get(), bm.get(), Ctx());
    BN_mod_mul(want.get(), bx.get(), by.get(), bm.get(), Ctx());
    BN_mod_mul(want.get(), want.get(), rinv.get(), bm.get(), Ctx());
    std::vector<uint32_t> expect(k, 0);
    Num nw = FromBN(want.get());
    std::copy(nw->words, nw->words + nw->used, expect.begin());
    EXPECT_EQ(out, expect) << "k = " << k;
    // The output may be one of the inputs.
    zelk_bn_mont_mul(x.data(), x.data(), y.data(), m->words, k, inv);
    EXPECT_EQ(x, expect) << "k = " << k;
  }
  EXPECT_TRUE(HookCodes().empty());
}

}  // namespace
