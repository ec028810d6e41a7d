// Private keys of the n, d form, which the engine factors once to take its CRT path, and both
// kernel choices for both key forms: every answer is x^d mod n as OpenSSL computes it.
#include "crypto/zelk_rsa.h"

#include "crypto/tests/bn_oracle.h"
#include "crypto/tests/test_hook.h"
#include "crypto/zelk_bn_internal.h"

#include <gtest/gtest.h>

using namespace bn_oracle;

namespace {

std::vector<uint8_t> Bytes(const BIGNUM* b, size_t len) {
  std::vector<uint8_t> out(len);
  BN_bn2binpad(b, out.data(), static_cast<int>(len));
  return out;
}

std::vector<uint8_t> Ours(const std::vector<uint8_t>& blob, std::vector<uint8_t> block) {
  uint32_t n = zelk_rsa_crypt(blob.data(), static_cast<uint32_t>(blob.size()), block.data(),
                              static_cast<uint32_t>(block.size()));
  if (n != block.size()) return {};
  return block;
}

struct KernelChoice {
  bool before;
  explicit KernelChoice(bool fast) : before(zelk_bn_internal::mont_set_fast_kernels(fast)) {}
  ~KernelChoice() { zelk_bn_internal::mont_set_fast_kernels(before); }
};

// A prime with gcd(p - 1, e) = 1, and p = rem mod add when add is given.
OBN Prime(int bits, const BIGNUM* e, BN_ULONG add = 0, BN_ULONG rem = 0) {
  OBN a(BN_new()), r(BN_new());
  BN_set_word(a.get(), add);
  BN_set_word(r.get(), rem);
  for (;;) {
    OBN p(BN_new()), pm1(BN_new()), g(BN_new());
    BN_generate_prime_ex(p.get(), bits, 0, add ? a.get() : nullptr, add ? r.get() : nullptr,
                         nullptr);
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_gcd(g.get(), pm1.get(), e, Ctx());
    if (BN_is_one(g.get())) return p;
  }
}

struct Key {
  OBN n, d;
  std::vector<OBN> primes;
  std::vector<uint8_t> plain, crt;  // crt only for two primes
  size_t len = 0;
};

// A key of the given primes' product; d is e^-1 modulo lcm(p_i - 1) or, with totient, modulo
// their product.
Key MakeKey(std::vector<OBN> primes, uint32_t e_word, bool totient) {
  Key k;
  OBN e(BN_new()), lam(BN_new()), t(BN_new()), g(BN_new());
  BN_set_word(e.get(), e_word);
  k.n.reset(BN_new());
  BN_one(k.n.get());
  BN_one(lam.get());
  for (const OBN& p : primes) {
    BN_mul(k.n.get(), k.n.get(), p.get(), Ctx());
    OBN pm1(BN_dup(p.get()));
    BN_sub_word(pm1.get(), 1);
    if (totient) {
      BN_mul(lam.get(), lam.get(), pm1.get(), Ctx());
    } else {
      BN_gcd(g.get(), lam.get(), pm1.get(), Ctx());
      BN_mul(t.get(), lam.get(), pm1.get(), Ctx());
      BN_div(lam.get(), nullptr, t.get(), g.get(), Ctx());
    }
  }
  k.d.reset(BN_mod_inverse(nullptr, e.get(), lam.get(), Ctx()));
  int bits = BN_num_bits(k.n.get());
  k.len = static_cast<size_t>((bits + 7) / 8);
  k.plain = {ZELK_RSA_PRIVATE, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  for (const BIGNUM* f : {k.n.get(), k.d.get()}) {
    std::vector<uint8_t> v = Bytes(f, k.len);
    k.plain.insert(k.plain.end(), v.begin(), v.end());
  }
  if (primes.size() == 2 && bits % 2 == 0) {
    if (BN_cmp(primes[0].get(), primes[1].get()) < 0) std::swap(primes[0], primes[1]);
    const BIGNUM *p = primes[0].get(), *q = primes[1].get();
    OBN pm1(BN_dup(p)), qm1(BN_dup(q)), dp(BN_new()), dq(BN_new());
    BN_sub_word(pm1.get(), 1);
    BN_sub_word(qm1.get(), 1);
    BN_mod(dp.get(), k.d.get(), pm1.get(), Ctx());
    BN_mod(dq.get(), k.d.get(), qm1.get(), Ctx());
    OBN qinv(BN_mod_inverse(nullptr, q, p, Ctx()));
    size_t L = static_cast<size_t>((bits + 15) / 16);
    k.crt = {ZELK_RSA_PRIVATE_CRT, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    for (const BIGNUM* f : {p, q, static_cast<const BIGNUM*>(dp.get()),
                            static_cast<const BIGNUM*>(dq.get()),
                            static_cast<const BIGNUM*>(qinv.get())}) {
      std::vector<uint8_t> v = Bytes(f, L);
      k.crt.insert(k.crt.end(), v.begin(), v.end());
    }
  }
  k.primes = std::move(primes);
  return k;
}

// Inputs where a CRT split could go wrong: 0, 1, n - 1, multiples of one factor, random ones.
std::vector<OBN> Inputs(const Key& k) {
  std::vector<OBN> xs;
  xs.emplace_back(BN_new());
  xs.emplace_back(BN_dup(BN_value_one()));
  xs.emplace_back(BN_dup(k.n.get()));
  BN_sub_word(xs.back().get(), 1);
  for (const OBN& p : k.primes) {
    xs.emplace_back(BN_dup(p.get()));
    xs.emplace_back(BN_dup(p.get()));
    BN_lshift1(xs.back().get(), xs.back().get());
  }
  for (int i = 0; i < 4; ++i) {
    xs.emplace_back(BN_new());
    BN_rand_range(xs.back().get(), k.n.get());
  }
  return xs;
}

void ExpectPlainPower(const Key& k, const char* what) {
  for (const OBN& x : Inputs(k)) {
    OBN y(BN_new());
    BN_mod_exp(y.get(), x.get(), k.d.get(), k.n.get(), Ctx());
    const std::vector<uint8_t> in = Bytes(x.get(), k.len), want = Bytes(y.get(), k.len);
    for (bool fast : {false, true}) {
      KernelChoice choice(fast);
      EXPECT_EQ(Ours(k.plain, in), want) << what << ", fast " << fast;
      if (!k.crt.empty()) {
        EXPECT_EQ(Ours(k.crt, in), want) << what << " (CRT), fast " << fast;
      }
    }
  }
}

TEST(RsaNdKeys, AnswerThePlainPowerWhetherOrNotTheyFactor) {
  ClearHookCodes();
  struct Case {
    uint32_t e;
    bool totient;
    const char* what;
  };
  // Exponents the factoring knows, with d modulo either group exponent, and one it does not.
  for (const Case& c : {Case{65537, false, "e = 65537"}, Case{3, true, "e = 3, totient"},
                        Case{65539, false, "e = 65539"}}) {
    OBN e(BN_new());
    BN_set_word(e.get(), c.e);
    std::vector<OBN> primes;
    primes.push_back(Prime(512, e.get()));
    primes.push_back(Prime(512, e.get()));
    Key k = MakeKey(std::move(primes), c.e, c.totient);
    ExpectPlainPower(k, c.what);
  }
  // Three primes p q r with p - 1 divisible by 2^16 and q, r = 3 mod 4: the square root of 1
  // the search meets is -1 mod p and 1 mod q r, so the split is p against q r, of one limb
  // count. Only the primality check keeps that split from being taken for the factors.
  OBN e(BN_new());
  BN_set_word(e.get(), 65537);
  for (;;) {
    std::vector<OBN> three;
    three.push_back(Prime(512, e.get(), static_cast<BN_ULONG>(1) << 16, 1));
    three.push_back(Prime(256, e.get(), 4, 3));
    three.push_back(Prime(256, e.get(), 4, 3));
    Key k = MakeKey(std::move(three), 65537, false);
    if (BN_num_bits(k.n.get()) % 2 != 0) continue;  // the CRT form wants an even bit count
    ExpectPlainPower(k, "three primes");
    break;
  }
  EXPECT_TRUE(HookCodes().empty());
}

TEST(RsaNdKeys, AFactoredKeyStillServesAnotherAlternately) {
  ClearHookCodes();
  OBN e(BN_new());
  BN_set_word(e.get(), 65537);
  std::vector<OBN> pa, pb;
  for (int i = 0; i < 2; ++i) pa.push_back(Prime(256, e.get()));
  for (int i = 0; i < 2; ++i) pb.push_back(Prime(512, e.get()));
  Key a = MakeKey(std::move(pa), 65537, false), b = MakeKey(std::move(pb), 65537, false);
  for (int i = 0; i < 6; ++i) {
    const Key& k = i % 2 ? a : b;
    OBN x(BN_new()), y(BN_new());
    BN_rand_range(x.get(), k.n.get());
    BN_mod_exp(y.get(), x.get(), k.d.get(), k.n.get(), Ctx());
    EXPECT_EQ(Ours(k.plain, Bytes(x.get(), k.len)), Bytes(y.get(), k.len)) << i;
  }
  EXPECT_TRUE(HookCodes().empty());
}

}  // namespace
