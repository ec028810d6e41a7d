// The private operation's blinded, fixed-window path: known answers, OpenSSL as the oracle over
// many messages (across redraws of the blinding pair and changes of key), the random source it
// draws from, and keys the path leaves to the number API.
#include "crypto/zelk_rsa.h"

#include "crypto/tests/bn_oracle.h"
#include "crypto/tests/test_hook.h"
#include "crypto/zelk_error.h"
#include "crypto/zelk_random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace bn_oracle;

namespace {

// A 512-bit key made by OpenSSL; x^d mod n computed by python3's pow.
const char* kP = "db6763d0cd7dd4db07c4fc05a7b88959ce0e85393b5c3d8cebf3724beebc7c2d";
const char* kQ = "c345bcf010d289db4b84419303ee4c2a86b9da48c66221755191243ee1b93181";
const char* kD =
    "98eca39bde594dc11278d614dff9272e9c40dc30b8aa76b610f954361207844ace1f46d9f4bec87f58477043b62296"
    "cf12e441667d3a35aeff8d95fc3e7f5a01";
const char* kX =
    "80e47136143a97bc8835f348430796876142acbbcbbe18fff512645c0994de448fce2f9336a8bcead90518981d792c"
    "c0190674ea1f90b7739cf30dca76c399ae";
const char* kY =
    "3c4e424d3674c9989d8e7828770f6c7637ff74c8bb63f7475dca0d28197dc16ce84647ba025ddf0efda86ef67a7db8"
    "7ba8d79a6aa8582c35e8e1dc84b76d5e6a";

OBN Hex(const char* h) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, h);
  return OBN(b);
}

std::vector<uint8_t> Bytes(const BIGNUM* b, size_t len) {
  std::vector<uint8_t> out(len);
  BN_bn2binpad(b, out.data(), static_cast<int>(len));
  return out;
}

struct Blobs {
  OBN n, d;
  std::vector<uint8_t> crt, plain;
};

// Both blob types of a key from p > q and d; qinv_delta skews the CRT coefficient.
Blobs Make(const BIGNUM* p, const BIGNUM* q, const BIGNUM* d, int qinv_delta = 0) {
  Blobs b;
  int bits = BN_num_bits(p) + BN_num_bits(q);
  size_t L = static_cast<size_t>((bits + 15) / 16), N = static_cast<size_t>((bits + 7) / 8);
  b.n.reset(BN_new());
  BN_mul(b.n.get(), p, q, Ctx());
  b.d.reset(BN_dup(d));
  OBN pm1(BN_dup(p)), qm1(BN_dup(q)), dp(BN_new()), dq(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  BN_mod(dp.get(), d, pm1.get(), Ctx());
  BN_mod(dq.get(), d, qm1.get(), Ctx());
  OBN qinv(BN_mod_inverse(nullptr, q, p, Ctx()));
  if (qinv_delta > 0) BN_add_word(qinv.get(), static_cast<BN_ULONG>(qinv_delta));
  uint8_t hdr[3] = {0, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  b.crt.assign(hdr, hdr + 3);
  b.crt[0] = ZELK_RSA_PRIVATE_CRT;
  for (const BIGNUM* f : {p, q, static_cast<const BIGNUM*>(dp.get()), static_cast<const BIGNUM*>(dq.get()), static_cast<const BIGNUM*>(qinv.get())}) {
    std::vector<uint8_t> v = Bytes(f, L);
    b.crt.insert(b.crt.end(), v.begin(), v.end());
  }
  b.plain.assign(hdr, hdr + 3);
  b.plain[0] = ZELK_RSA_PRIVATE;
  for (const BIGNUM* f : {static_cast<const BIGNUM*>(b.n.get()), d}) {
    std::vector<uint8_t> v = Bytes(f, N);
    b.plain.insert(b.plain.end(), v.begin(), v.end());
  }
  return b;
}

Blobs KnownKey() {
  OBN p = Hex(kP), q = Hex(kQ), d = Hex(kD);
  return Make(p.get(), q.get(), d.get());
}

std::vector<uint8_t> Ours(const std::vector<uint8_t>& blob, std::vector<uint8_t> block) {
  uint32_t n = zelk_rsa_crypt(blob.data(), static_cast<uint32_t>(blob.size()), block.data(),
                              static_cast<uint32_t>(block.size()));
  if (n != block.size()) return {};
  return block;
}

std::vector<uint8_t> Power(const BIGNUM* x, const BIGNUM* d, const BIGNUM* n, size_t len) {
  OBN y(BN_new());
  BN_mod_exp(y.get(), x, d, n, Ctx());
  return Bytes(y.get(), len);
}

// An operating-system source for the test: counts the bytes asked for, and fails on demand.
std::atomic<uint64_t> g_drawn{0};
std::atomic<bool> g_fail{false};
std::atomic<uint64_t> g_stream{1};
int32_t CountingSource(uint8_t* out, uint32_t n) {
  if (g_fail) return -1;
  g_drawn += n;
  uint64_t s = g_stream.fetch_add(n) * 0x9E3779B97F4A7C15ull;
  for (uint32_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out[i] = static_cast<uint8_t>(s);
  }
  return 0;
}

struct SourceScope {
  zelk_os_random_fn old;
  SourceScope() : old(zelk_set_os_random(CountingSource)) {
    g_fail = false;
    g_drawn = 0;
  }
  ~SourceScope() {
    zelk_set_os_random(old);
    g_fail = false;
  }
};

// Runs f on a new thread, whose blinding pair and generator start empty.
template <class F>
void OnFreshThread(F f) {
  std::thread t(f);
  t.join();
}

TEST(RsaBlinding, KnownAnswersForBothKeyForms) {
  ClearHookCodes();
  Blobs k = KnownKey();
  std::vector<uint8_t> x = Bytes(Hex(kX).get(), 64), y = Bytes(Hex(kY).get(), 64);
  for (int round = 0; round < 3; ++round) {  // a fresh pair, then a reused and squared one
    EXPECT_EQ(Ours(k.crt, x), y) << round;
    EXPECT_EQ(Ours(k.plain, x), y) << round;
  }
  // An input at or above n is taken modulo n first.
  OBN big(BN_new());
  BN_add(big.get(), Hex(kX).get(), k.n.get());
  if (BN_num_bytes(big.get()) <= 64) {
    EXPECT_EQ(Ours(k.plain, Bytes(big.get(), 64)), y);
  }
  std::vector<uint8_t> ones(64, 0xFF);
  OBN o(BN_bin2bn(ones.data(), 64, nullptr));
  EXPECT_EQ(Ours(k.crt, ones), Power(o.get(), k.d.get(), k.n.get(), 64));
  EXPECT_EQ(Ours(k.plain, ones), Power(o.get(), k.d.get(), k.n.get(), 64));
  // 0, 1 and n - 1 are fixed points of the map or their own answers.
  OBN nm1(BN_dup(k.n.get()));
  BN_sub_word(nm1.get(), 1);
  for (const BIGNUM* v : {BN_value_one(), static_cast<const BIGNUM*>(nm1.get())}) {
    std::vector<uint8_t> in = Bytes(v, 64);
    EXPECT_EQ(Ours(k.crt, in), Power(v, k.d.get(), k.n.get(), 64));
  }
  EXPECT_EQ(Ours(k.crt, std::vector<uint8_t>(64, 0)), std::vector<uint8_t>(64, 0));
  EXPECT_TRUE(HookCodes().empty());
}

TEST(RsaBlinding, AgreesWithOpenSSLAcrossRedrawsAndKeys) {
  ClearHookCodes();
  Blobs a = KnownKey();
  OBN p(BN_new()), q(BN_new()), e(BN_new()), d(BN_new());
  BN_set_word(e.get(), 65537);
  // A 1024-bit key of OpenSSL's primes, d from them.
  BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr);
  BN_generate_prime_ex(q.get(), 512, 0, nullptr, nullptr, nullptr);
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
  OBN pm1(BN_dup(p.get())), qm1(BN_dup(q.get())), phi(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  BN_mul(phi.get(), pm1.get(), qm1.get(), Ctx());
  d.reset(BN_mod_inverse(nullptr, e.get(), phi.get(), Ctx()));
  ASSERT_NE(d, nullptr);
  Blobs b = Make(p.get(), q.get(), d.get());
  // 80 messages: more than two pairs' worth of uses, with the key switched in between.
  for (int i = 0; i < 80; ++i) {
    const Blobs& k = i % 3 == 2 ? a : b;
    size_t len = static_cast<size_t>(BN_num_bytes(k.n.get()));
    OBN x(BN_new());
    BN_rand_range(x.get(), k.n.get());
    std::vector<uint8_t> in = Bytes(x.get(), len), want = Power(x.get(), k.d.get(), k.n.get(), len);
    EXPECT_EQ(Ours(k.crt, in), want) << i;
    EXPECT_EQ(Ours(k.plain, in), want) << i;
  }
  EXPECT_TRUE(HookCodes().empty());
}

TEST(RsaBlinding, DrawsFromTheRandomSourceAndAnswersAlike) {
  Blobs k = KnownKey();
  std::vector<uint8_t> x = Bytes(Hex(kX).get(), 64), y = Bytes(Hex(kY).get(), 64);
  SourceScope scope;
  // Two threads with different random streams: the pairs differ, the answers do not.
  for (uint64_t stream : {1ull, 977ull}) {
    g_stream = stream;
    g_drawn = 0;
    std::vector<uint8_t> got;
    OnFreshThread([&] { got = Ours(k.crt, x); });
    EXPECT_EQ(got, y);
    EXPECT_GT(g_drawn.load(), 0u) << "no random bytes drawn for the pair";
  }
  // A pair serves a bounded number of operations, then a new one is drawn.
  OnFreshThread([&] {
    EXPECT_EQ(Ours(k.plain, x), y);
    uint64_t after_first = g_drawn;
    for (int i = 0; i < 31; ++i) EXPECT_EQ(Ours(k.plain, x), y);
    EXPECT_EQ(g_drawn.load(), after_first);
    EXPECT_EQ(Ours(k.plain, x), y);
    EXPECT_GT(g_drawn.load(), after_first);
  });
}

TEST(RsaBlinding, FailingRandomSourceFailsTheOperation) {
  Blobs k = KnownKey();
  std::vector<uint8_t> x = Bytes(Hex(kX).get(), 64);
  SourceScope scope;
  g_fail = true;
  for (const auto* blob : {&k.crt, &k.plain}) {
    OnFreshThread([&] {
      ClearHookCodes();
      std::vector<uint8_t> block = x;
      EXPECT_EQ(zelk_rsa_crypt(blob->data(), static_cast<uint32_t>(blob->size()), block.data(),
                               static_cast<uint32_t>(block.size())),
                0u);
      EXPECT_EQ(HookCodes(), std::vector<int32_t>{ZELK_E_RANDOM});
      EXPECT_EQ(block, x);
    });
  }
}

TEST(RsaBlinding, KeysOffThePathKeepTheirAnswers) {
  ClearHookCodes();
  OBN p = Hex(kP), q = Hex(kQ), d = Hex(kD);
  std::vector<uint8_t> x = Bytes(Hex(kX).get(), 64);
  // A CRT coefficient that is not q^-1 mod p: the answer stays the formula's.
  Blobs skew = Make(p.get(), q.get(), d.get(), 1);
  OBN xb = Hex(kX), m1(BN_new()), m2(BN_new()), h(BN_new()), t(BN_new());
  OBN pm1(BN_dup(p.get())), qm1(BN_dup(q.get())), dp(BN_new()), dq(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  BN_mod(dp.get(), d.get(), pm1.get(), Ctx());
  BN_mod(dq.get(), d.get(), qm1.get(), Ctx());
  OBN qinv(BN_mod_inverse(nullptr, q.get(), p.get(), Ctx()));
  BN_add_word(qinv.get(), 1);
  BN_mod_exp(m1.get(), xb.get(), dq.get(), q.get(), Ctx());
  BN_mod_exp(m2.get(), xb.get(), dp.get(), p.get(), Ctx());
  BN_sub(h.get(), m2.get(), m1.get());
  BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), Ctx());  // non-negative residue
  BN_mul(t.get(), h.get(), q.get(), Ctx());
  BN_add(t.get(), t.get(), m1.get());
  EXPECT_EQ(Ours(skew.crt, x), Bytes(t.get(), 64));
  // Factors in the wrong order.
  Blobs swapped = Make(q.get(), p.get(), d.get());
  EXPECT_EQ(Ours(swapped.crt, x), Bytes(Hex(kY).get(), 64));
  // An even modulus in the plain form: x^d mod n by the number API.
  std::vector<uint8_t> even = KnownKey().plain;
  even[3 + 63] &= 0xFE;
  OBN n(BN_bin2bn(even.data() + 3, 64, nullptr));
  EXPECT_EQ(Ours(even, x), Power(xb.get(), d.get(), n.get(), 64));
  EXPECT_TRUE(HookCodes().empty());
}

}  // namespace
