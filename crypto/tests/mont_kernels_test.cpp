// The engine's kernels for 8-limb moduli: the processor-specific product and square against
// the portable ones and against OpenSSL, at the carries' extremes (moduli up to 2^512 - 1,
// operands 0, 1, m - 1 and a second factor up to R - 1), and the fixed-window power on both.
#include "crypto/tests/bn_oracle.h"
#include "crypto/zelk_bn_internal.h"

#include <gtest/gtest.h>

#include <array>

using namespace bn_oracle;
using namespace zelk_bn_internal;

namespace {

using Limbs = std::array<uint64_t, 8>;

// Limb 0 is the least significant, which relies on a little-endian host because BN_bn2lebinpad
// writes bytes, not words. It pads with zeros to exactly 64 bytes. The return value is not
// checked, so the argument must be below 2^512; R itself does not fit, R - 1 does.
Limbs ToLimbs(const BIGNUM* b) {
  Limbs l{};
  BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(l.data()), 64);
  return l;
}

// Restores the kernel choice at scope end.
struct KernelChoice {
  // What mont_set_fast_kernels returned on entry; the destructor hands it back, so nested choices
  // must unwind in reverse order, as scopes do.
  bool before;
  explicit KernelChoice(bool fast) : before(mont_set_fast_kernels(fast)) {}
  ~KernelChoice() { mont_set_fast_kernels(before); }
};

// The portable path is always listed. The fast one is requested and then read back, so it is
// listed only if the request took effect. The probe restores the earlier setting on return.
std::vector<bool> Modes() {
  KernelChoice probe(true);
  std::vector<bool> modes{false};
  if (mont_fast_kernels()) modes.push_back(true);
  return modes;
}

// Every modulus is odd, since Montgomery reduction needs an inverse of m modulo 2^64, and has at
// least 449 bits, so its eighth limb is not zero.
std::vector<OBN> Moduli() {
  std::vector<OBN> out;
  // Near 2^512, where every carry is taken, and just above 2^511.
  for (const char* hex : {"1", "3", "8000000000000001", "FFFFFFFFFFFFFFFF"}) {
    // 2^512 - k leaves the upper seven limbs all ones and varies only the lowest: k = 1 gives all
    // ones there, k = 8000000000000001 gives 7FFFFFFFFFFFFFFF, and k = FFFFFFFFFFFFFFFF gives 1.
    OBN m(BN_new());
    BN_set_bit(m.get(), 512);
    BIGNUM* k = nullptr;
    BN_hex2bn(&k, hex);
    BN_sub(m.get(), m.get(), k);
    BN_free(k);
    BN_set_bit(m.get(), 0);
    out.push_back(std::move(m));
  }
  OBN low(BN_new());
  BN_set_bit(low.get(), 511);
  BN_add_word(low.get(), 1);
  out.push_back(std::move(low));
  // 449 is the shortest length that still reaches the eighth limb, as seven limbs hold 448 bits.
  for (int bits : {449, 480, 511, 512, 512, 512}) {
    OBN m(BN_new());
    BN_rand(m.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    out.push_back(std::move(m));
  }
  return out;
}

TEST(MontKernels8, ProductAndSquareAgreeWithOpenSSLOnBothPaths) {
  for (const OBN& m : Moduli()) {
    Limbs ml = ToLimbs(m.get());
    uint64_t t[16];
    MontCtx c{ml.data(), mont_minv(ml[0]), 8, t};
    OBN r(BN_new()), rinv(BN_new());
    BN_set_bit(r.get(), 512);
    // The oracle is a * b * R^-1 mod m with R = 2^512. The inverse exists because m is odd and R
    // is a power of two.
    ASSERT_NE(BN_mod_inverse(rinv.get(), r.get(), m.get(), Ctx()), nullptr);
    OBN mm1(BN_dup(m.get())), rm1(BN_dup(r.get()));
    BN_sub_word(mm1.get(), 1);
    BN_sub_word(rm1.get(), 1);
    std::vector<OBN> as, bs;
    for (const BIGNUM* v : {BN_value_one(), static_cast<const BIGNUM*>(mm1.get())}) {
      as.emplace_back(BN_dup(v));
    }
    as.emplace_back(BN_new());  // zero
    for (int i = 0; i < 6; ++i) {
      OBN a(BN_new());
      BN_rand_range(a.get(), m.get());
      as.push_back(std::move(a));
    }
    for (const OBN& a : as) bs.emplace_back(BN_dup(a.get()));
    // With a < m and b < R the product stays below R * m. Reduction then gives a value below 2m,
    // which one subtraction of m brings into range. Two factors of R - 1 would break that bound,
    // so they are never paired.
    bs.emplace_back(BN_dup(rm1.get()));  // the second factor may be anything below R
    // A first factor up to R - 1 is fine too when the second is below m.
    for (const OBN& b : as) {
      Limbs al = ToLimbs(rm1.get()), bl = ToLimbs(b.get());
      OBN w(BN_new());
      BN_mul(w.get(), rm1.get(), b.get(), Ctx());
      BN_mod_mul(w.get(), w.get(), rinv.get(), m.get(), Ctx());
      for (bool fast : Modes()) {
        KernelChoice choice(fast);
        Limbs out{};
        mont_mul(c, out.data(), al.data(), bl.data());
        EXPECT_EQ(out, ToLimbs(w.get())) << "product of R - 1, fast " << fast;
      }
    }
    for (const OBN& a : as) {
      Limbs al = ToLimbs(a.get());
      OBN want(BN_new());
      BN_mod_mul(want.get(), a.get(), a.get(), m.get(), Ctx());
      BN_mod_mul(want.get(), want.get(), rinv.get(), m.get(), Ctx());
      for (bool fast : Modes()) {
        KernelChoice choice(fast);
        Limbs out{};
        mont_sqr(c, out.data(), al.data());
        EXPECT_EQ(out, ToLimbs(want.get())) << "square, fast " << fast;
        // The kernels must allow the output to overlap an input. Work is done on copies, so al is
        // still intact for the next mode.
        Limbs inplace = al;
        mont_sqr(c, inplace.data(), inplace.data());
        EXPECT_EQ(inplace, out) << "square in place, fast " << fast;
      }
      for (const OBN& b : bs) {
        Limbs bl = ToLimbs(b.get());
        OBN w(BN_new());
        BN_mul(w.get(), a.get(), b.get(), Ctx());
        BN_mod_mul(w.get(), w.get(), rinv.get(), m.get(), Ctx());
        for (bool fast : Modes()) {
          KernelChoice choice(fast);
          Limbs out{};
          mont_mul(c, out.data(), al.data(), bl.data());
          EXPECT_EQ(out, ToLimbs(w.get())) << "product, fast " << fast;
          Limbs x = al, y = bl;
          mont_mul(c, x.data(), x.data(), bl.data());
          mont_mul(c, y.data(), al.data(), y.data());
          EXPECT_EQ(x, out) << "product into a, fast " << fast;
          EXPECT_EQ(y, out) << "product into b, fast " << fast;
        }
      }
    }
  }
}

TEST(MontKernels8, FixedWindowPowerIsTheSameOnBothPaths) {
  std::vector<OBN> ms = Moduli();
  for (size_t k = 0; k < ms.size(); ++k) {
    const BIGNUM* m = ms[k].get();
    Limbs ml = ToLimbs(m);
    uint64_t t[16];
    MontCtx c{ml.data(), mont_minv(ml[0]), 8, t};
    OBN r(BN_new()), g(BN_new()), gm(BN_new()), one(BN_new());
    BN_set_bit(r.get(), 512);
    BN_rand_range(g.get(), m);
    // The power takes its base in Montgomery form, g * R mod m, and the form of 1, which is R mod
    // m. Its result stays in that form, so the expected value is g^e * R mod m.
    BN_mod_mul(gm.get(), g.get(), r.get(), m, Ctx());
    BN_mod(one.get(), r.get(), m, Ctx());
    Limbs gl = ToLimbs(gm.get()), onel = ToLimbs(one.get());
    // Exponents of the power's full length: random, all ones, a lone top bit.
    std::vector<OBN> es;
    for (int i = 0; i < 3; ++i) es.emplace_back(BN_new());
    // The random exponent may have leading zero bits, yet the call still passes a length of 512.
    // All ones puts the largest value in each window, and 2^511 leaves only zero windows after the
    // first.
    BN_rand(es[0].get(), 512, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_set_bit(es[1].get(), 512);
    BN_sub_word(es[1].get(), 1);
    BN_set_bit(es[2].get(), 511);
    for (const OBN& e : es) {
      Limbs el = ToLimbs(e.get());
      OBN want(BN_new());
      BN_mod_exp(want.get(), g.get(), e.get(), m, Ctx());
      BN_mod_mul(want.get(), want.get(), r.get(), m, Ctx());
      for (bool fast : Modes()) {
        KernelChoice choice(fast);
        // The size comes from the engine for 8 limbs and 512 exponent bits; a fresh buffer per run
        // keeps one path's leftovers from the other.
        std::vector<uint64_t> scratch(mont_exp_ct_scratch(8, 512));
        Limbs acc{};
        mont_exp_ct(c, acc.data(), gl.data(), onel.data(), el.data(), 512, scratch.data());
        EXPECT_EQ(acc, ToLimbs(want.get())) << "modulus " << k << ", fast " << fast;
      }
    }
  }
}

}  // namespace
