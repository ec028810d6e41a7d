/*
 * Tests RSA key generation, public key derivation, modulus extraction and the raw in-place
 * operation, with OpenSSL as the reference. Helpers cut a key blob into numbers, rebuild an
 * OpenSSL key or a second blob from them, and run the same block through both libraries. Failed
 * operations come back from the helpers as empty vectors, so a test has to confirm that a result
 * is non-empty before using it as the expected value. The hook's list of error codes is shared
 * between tests, so those that read it clear it first. Tests that generate keys from DetSource
 * call SeedSource beforehand.
 */
#include "crypto/zelk_rsa.h"

#include "crypto/tests/bn_oracle.h"
#include "crypto/tests/test_hook.h"
#include "crypto/zelk_error.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

using namespace bn_oracle;

namespace {

// Copies the codes before clearing them, so each check sees just what was raised since the
// previous call.
std::vector<int32_t> TakeCodes() {
  std::vector<int32_t> c = HookCodes();
  ClearHookCodes();
  return c;
}

// Exponent fields carry their own length: the first byte counts the big-endian bytes after it.
// Here 3 is followed by 01 00 01, which is 65537. The elen passed along includes the length byte,
// so it is 4 here and 2 for kE3.
const uint8_t kE65537[] = {3, 0x01, 0x00, 0x01};
const uint8_t kE3[] = {1, 3};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a big-endian number from the blob. There is no bounds check, so offset + len must lie
// within the blob.
OBN Field(const std::vector<uint8_t>& blob, size_t offset, size_t len) {
  return OBN(BN_bin2bn(blob.data() + offset, static_cast<int>(len), nullptr));
}

// Pads with leading zeros to exactly len bytes, which lets results be compared byte for byte with
// a block of the modulus's length. The number must fit in len bytes.
std::vector<uint8_t> Bytes(const BIGNUM* b, size_t len) {
  std::vector<uint8_t> out(len);
  BN_bn2binpad(b, out.data(), static_cast<int>(len));
  return out;
}

// A key's numbers, derived with OpenSSL from a CRT blob and e.
struct Key {
  // Taken from the blob header or set by the test, not measured from n.
  uint32_t bits = 0;
  OBN n, e, d, p, q, dp, dq, qinv;
};

// Takes the five CRT numbers as the blob states them but computes n and d afresh from p, q and e,
// so the blob's dp and dq can be checked against an independent d. The blob must hold at least 3 +
// 5L bytes. d is null when e has no inverse modulo (p - 1)(q - 1).
Key FromCrtBlob(const std::vector<uint8_t>& blob, const BIGNUM* e) {
  Key k;
  // The bit count is big-endian in bytes 1 and 2: 04 00 gives 1024.
  k.bits = (uint32_t{blob[1]} << 8) | blob[2];
  // Half the modulus length in bytes, rounded up: 1024 bits give 64, and 34 bits give 49 / 16 = 3,
  // enough for a 17-bit prime.
  size_t L = (k.bits + 15) / 16;
  k.p = Field(blob, 3, L);
  k.q = Field(blob, 3 + L, L);
  k.dp = Field(blob, 3 + 2 * L, L);
  k.dq = Field(blob, 3 + 3 * L, L);
  k.qinv = Field(blob, 3 + 4 * L, L);
  k.e.reset(BN_dup(e));
  k.n.reset(BN_new());
  BN_mul(k.n.get(), k.p.get(), k.q.get(), Ctx());
  OBN pm1(BN_dup(k.p.get())), qm1(BN_dup(k.q.get())), phi(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  BN_mul(phi.get(), pm1.get(), qm1.get(), Ctx());
  k.d.reset(BN_mod_inverse(nullptr, e, phi.get(), Ctx()));
  return k;
}

// The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them out, so k has
// to stay alive until then. The returned pointer is null if OpenSSL rejects the numbers.
Pkey ToOpenSSL(const Key& k, bool with_private) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, k.n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, k.e.get());
  if (with_private) {
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, k.d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv.get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// OpenSSL's raw RSA: the private operation through decrypt, the public one through encrypt.
std::vector<uint8_t> OpenSSLRaw(EVP_PKEY* key, bool private_op, const std::vector<uint8_t>& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // len tells OpenSSL the room available and comes back as the length written, to which out is
  // then cut.
  std::vector<uint8_t> out(in.size() + 16);
  size_t len = out.size();
  int ok = private_op ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx);
  // These calls can return negative values as well as 0 on failure, hence the comparisons with 0.
  // Each step runs only if the one before succeeded. Without padding, the input must be as long as
  // the modulus and below it in value.
  ok = ok > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0;
  ok = ok && (private_op ? EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())
                         : EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(len);
  return out;
}

// The operation overwrites its block, so block is taken by value and the caller's input survives
// for later comparisons.
std::vector<uint8_t> Ours(const std::vector<uint8_t>& blob, std::vector<uint8_t> block) {
  uint32_t n = zelk_rsa_crypt(blob.data(), static_cast<uint32_t>(blob.size()), block.data(),
                              static_cast<uint32_t>(block.size()));
  if (n != block.size()) return {};
  return block;
}

std::vector<uint8_t> Generate(int32_t bits, uint32_t kind, const uint8_t* e, uint32_t elen) {
  // The low seven bits of kind are the blob type; higher bits carry other choices and must not
  // reach the size calculation. For 16 | (2 << 8) = 528 the type is 16.
  std::vector<uint8_t> blob(zelk_rsa_blob_size(static_cast<uint8_t>(kind & 0x7F),
                                               static_cast<uint32_t>(bits), 0));
  uint8_t* r = zelk_rsa_keygen(bits, kind, e, elen, blob.data(), static_cast<uint32_t>(blob.size()),
                               DetSource);
  // Success is signalled by getting the caller's own buffer back.
  if (r != blob.data()) return {};
  return blob;
}

std::vector<uint8_t> PublicOf(const std::vector<uint8_t>& priv, const uint8_t* e, uint32_t elen) {
  // With a null output buffer the engine allocates the blob, and the caller releases it with
  // std::free.
  uint8_t* r = zelk_rsa_public_key(priv.data(), static_cast<uint32_t>(priv.size()), e, elen, nullptr, 0);
  if (r == nullptr) return {};
  // The call returns no length, so it is worked out: 3 header bytes, 1 exponent length byte, the
  // modulus and e[0] exponent bytes. A 1024-bit key with 65537 gives 4 + 128 + 3 = 135.
  std::vector<uint8_t> out(r, r + 4 + (priv.size() > 0 ? ((uint32_t{priv[1]} << 8 | priv[2]) + 7) / 8 : 0) + e[0]);
  std::free(r);
  return out;
}

// The type-17 blob of the same key.
std::vector<uint8_t> PlainBlob(const Key& k) {
  // Both n and d take the full modulus length N; d is smaller than n, so it fits after padding.
  size_t N = (k.bits + 7) / 8;
  std::vector<uint8_t> blob = {ZELK_RSA_PRIVATE, static_cast<uint8_t>(k.bits >> 8),
                               static_cast<uint8_t>(k.bits)};
  for (const BIGNUM* b : {k.n.get(), k.d.get()}) {
    std::vector<uint8_t> f = Bytes(b, N);
    blob.insert(blob.end(), f.begin(), f.end());
  }
  return blob;
}

// Staying below n matters for round trips: an input of n or more would come back reduced modulo n
// and differ from x.
std::vector<uint8_t> RandomBelow(const BIGNUM* n) {
  OBN x(BN_new());
  BN_rand_range(x.get(), n);
  return Bytes(x.get(), static_cast<size_t>(BN_num_bytes(n)));
}

}  // namespace

// Selector 0 lets the key size decide, with the change between 510 and 512 bits. Other selectors
// override the size: 2 and 11 come back positive as Fermat bases, while 12 and 40 come back
// negative as strengths, so the sign tells the two kinds of test apart.
TEST(RsaKeys, PrimeTestFollowsTheSelector) {
  EXPECT_EQ(zelk_rsa_prime_test(256, 0), -80);  // strength 80: 40 rounds
  EXPECT_EQ(zelk_rsa_prime_test(510, 0), -80);
  EXPECT_EQ(zelk_rsa_prime_test(512, 0), -12);  // strength 12: 6 rounds
  EXPECT_EQ(zelk_rsa_prime_test(2048, 0), -12);
  EXPECT_EQ(zelk_rsa_prime_test(512, 2), 2);    // Fermat base 2
  EXPECT_EQ(zelk_rsa_prime_test(512, 11), 11);
  EXPECT_EQ(zelk_rsa_prime_test(512, 12), -12);
  EXPECT_EQ(zelk_rsa_prime_test(512, 40), -40);
}

TEST(RsaKeys, GeneratedKeysHoldTheirInvariants) {
  ClearHookCodes();
  SeedSource(42);
  // kind holds the blob type in its low seven bits and a second number from bit 8 up, as in 16 |
  // (20 << 8). Sizes here must be multiples of 8, because the checks below slice fields with bits
  // / 8.
  struct Case {
    int32_t bits;
    uint32_t kind;
    const uint8_t* e;
    uint32_t elen;
  } cases[] = {
      {256, 16, kE65537, 4},        {512, 16, kE65537, 4},       {1024, 16, kE65537, 4},
      {384, 16 | (2 << 8), kE3, 2}, {320, 16 | (20 << 8), kE3, 2}, {256, 17, kE65537, 4},
      {1024, 17, kE3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " kind " + std::to_string(c.kind));
    std::vector<uint8_t> blob = Generate(c.bits, c.kind, c.e, c.elen);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(blob[0], c.kind & 0x7F);
    EXPECT_EQ((blob[1] << 8) | blob[2], c.bits);
    OBN e(BN_bin2bn(c.e + 1, c.e[0], nullptr));
    std::vector<uint8_t> pub = PublicOf(blob, c.e, c.elen);
    ASSERT_FALSE(pub.empty());
    OBN n = Field(pub, 3, static_cast<size_t>(c.bits / 8));
    // Primes of the right size do not guarantee this: 11 * 11 = 121 has 7 bits, while 11 * 13 =
    // 143 has 8, though both factors have 4.
    EXPECT_EQ(BN_num_bits(n.get()), c.bits);
    EXPECT_EQ(pub[0], ZELK_RSA_PUBLIC);
    // The public blob must end with the caller's exponent field unchanged, length byte included.
    EXPECT_EQ(std::vector<uint8_t>(pub.end() - c.elen, pub.end()), std::vector<uint8_t>(c.e, c.e + c.elen));

    if ((c.kind & 0x7F) == ZELK_RSA_PRIVATE_CRT) {
      Key k = FromCrtBlob(blob, e.get());
      ASSERT_NE(k.d, nullptr) << "gcd(e, phi) != 1";
      // The strict comparison also rules out p = q, for which q would have no inverse modulo p.
      EXPECT_GT(BN_cmp(k.p.get(), k.q.get()), 0);
      EXPECT_EQ(BN_num_bits(k.p.get()), c.bits / 2);
      EXPECT_EQ(BN_num_bits(k.q.get()), c.bits / 2);
      EXPECT_EQ(BN_check_prime(k.p.get(), Ctx(), nullptr), 1);
      EXPECT_EQ(BN_check_prime(k.q.get(), Ctx(), nullptr), 1);
      EXPECT_EQ(BN_cmp(k.n.get(), n.get()), 0);
      OBN t(BN_new()), pm1(BN_dup(k.p.get())), qm1(BN_dup(k.q.get()));
      BN_sub_word(pm1.get(), 1);
      BN_sub_word(qm1.get(), 1);
      // p - 1 divides the modulus under which d was computed, so each valid d leaves the same
      // remainder here. The comparison holds whichever d the generator worked with.
      BN_mod(t.get(), k.d.get(), pm1.get(), Ctx());
      EXPECT_EQ(BN_cmp(t.get(), k.dp.get()), 0);
      BN_mod(t.get(), k.d.get(), qm1.get(), Ctx());
      EXPECT_EQ(BN_cmp(t.get(), k.dq.get()), 0);
      BN_mod_mul(t.get(), k.qinv.get(), k.q.get(), k.p.get(), Ctx());
      EXPECT_TRUE(BN_is_one(t.get()));
    } else {
      // n and d: x^(e d) = x for random x.
      OBN d = Field(blob, 3 + c.bits / 8, static_cast<size_t>(c.bits / 8));
      // This form stores no factors to test for primality, so the key is judged by whether d
      // undoes e.
      for (int i = 0; i < 3; ++i) {
        OBN x(BN_new()), y(BN_new());
        BN_rand_range(x.get(), n.get());
        BN_mod_exp(y.get(), x.get(), e.get(), n.get(), Ctx());
        BN_mod_exp(y.get(), y.get(), d.get(), n.get(), Ctx());
        EXPECT_EQ(BN_cmp(x.get(), y.get()), 0);
      }
    }
  }
  EXPECT_TRUE(TakeCodes().empty());
}

TEST(RsaCrypt, RoundTripsAndAgreesWithOpenSSL) {
  ClearHookCodes();
  SeedSource(7);
  for (int32_t bits : {512, 1024, 2048}) {
    SCOPED_TRACE(bits);
    std::vector<uint8_t> crt = Generate(bits, ZELK_RSA_PRIVATE_CRT, kE65537, 4);
    ASSERT_FALSE(crt.empty());
    std::vector<uint8_t> pub = PublicOf(crt, kE65537, 4);
    OBN e(BN_new());
    BN_set_word(e.get(), 65537);
    // FromCrtBlob wants e as a plain number, not as the length-prefixed field given to the engine.
    Key k = FromCrtBlob(crt, e.get());
    std::vector<uint8_t> plain = PlainBlob(k);
    Pkey theirs = ToOpenSSL(k, true);
    ASSERT_NE(theirs, nullptr);
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> x = RandomBelow(k.n.get());
      std::vector<uint8_t> sig = Ours(crt, x);
      // Stops the test if the operation failed. Otherwise an empty sig could match another empty
      // result below and pass as agreement.
      ASSERT_EQ(sig.size(), x.size());
      EXPECT_EQ(Ours(plain, x), sig);                     // type 17 equals type 16
      EXPECT_EQ(OpenSSLRaw(theirs.get(), true, x), sig);  // and OpenSSL's private operation
      EXPECT_EQ(Ours(pub, sig), x);                       // private, then public
      std::vector<uint8_t> enc = Ours(pub, x);
      EXPECT_EQ(Ours(crt, enc), x);                       // public, then private
      EXPECT_EQ(OpenSSLRaw(theirs.get(), true, enc), x);  // ours encrypts, OpenSSL decrypts
      std::vector<uint8_t> their_enc = OpenSSLRaw(theirs.get(), false, x);
      // Without padding there is no randomness in encryption, so the two ciphertexts must be
      // identical.
      EXPECT_EQ(their_enc, enc);
      EXPECT_EQ(Ours(plain, their_enc), x);               // OpenSSL encrypts, ours decrypts
    }
  }
  EXPECT_TRUE(TakeCodes().empty());
}

TEST(RsaCrypt, KeysFromOpenSSLGiveItsResults) {
  Pkey key(EVP_RSA_gen(1024));
  ASSERT_NE(key, nullptr);
  Key k;
  k.bits = 1024;
  BIGNUM* v = nullptr;
  // v is reset to null so that OpenSSL allocates a new number on each call, which the returned OBN
  // then owns. Without the reset, the next call would write into a number already owned by an
  // earlier field.
  auto get = [&](const char* name) {
    v = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &v);
    return OBN(v);
  };
  k.n = get(OSSL_PKEY_PARAM_RSA_N);
  k.e = get(OSSL_PKEY_PARAM_RSA_E);
  k.d = get(OSSL_PKEY_PARAM_RSA_D);
  k.p = get(OSSL_PKEY_PARAM_RSA_FACTOR1);
  k.q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
  // The blob keeps p > q, with q^-1 mod p for that order.
  if (BN_cmp(k.p.get(), k.q.get()) < 0) std::swap(k.p, k.q);
  // The CRT numbers are computed here, after the possible swap, because OpenSSL's own exponents
  // and coefficient belong to its order of the factors.
  k.dp.reset(BN_new());
  k.dq.reset(BN_new());
  OBN t(BN_dup(k.p.get()));
  BN_sub_word(t.get(), 1);
  BN_mod(k.dp.get(), k.d.get(), t.get(), Ctx());
  BN_copy(t.get(), k.q.get());
  BN_sub_word(t.get(), 1);
  BN_mod(k.dq.get(), k.d.get(), t.get(), Ctx());
  k.qinv.reset(BN_mod_inverse(nullptr, k.q.get(), k.p.get(), Ctx()));
  // The header bytes 04 00 state 1024 bits, so each of the five fields appended below takes 64
  // bytes.
  std::vector<uint8_t> crt = {ZELK_RSA_PRIVATE_CRT, 0x04, 0x00};
  for (const BIGNUM* b : {k.p.get(), k.q.get(), k.dp.get(), k.dq.get(), k.qinv.get()}) {
    std::vector<uint8_t> f = Bytes(b, 64);
    crt.insert(crt.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> plain = PlainBlob(k);
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> x = RandomBelow(k.n.get());
    std::vector<uint8_t> expect = OpenSSLRaw(key.get(), true, x);
    EXPECT_EQ(Ours(crt, x), expect);
    EXPECT_EQ(Ours(plain, x), expect);
  }
}

TEST(RsaKeys, SmallKeysStayInTheirFields) {
  ClearHookCodes();
  SeedSource(1234);
  // Candidates near 2^h would give primes one bit too long without the search limit, and n a
  // byte longer than its field at these sizes.
  for (int i = 0; i < 300; ++i) {
    // Runs through the even sizes from 32 to 64 bits, including those with an odd half such as 34.
    // As 17 is odd and the type alternates with i, 34 rounds pair every size with both types.
    int32_t bits = 32 + 2 * (i % 17);
    uint32_t type = i % 2 ? ZELK_RSA_PRIVATE_CRT : ZELK_RSA_PRIVATE;
    std::vector<uint8_t> blob = Generate(bits, type, kE3, 2);
    ASSERT_FALSE(blob.empty()) << bits;
    uint8_t n[16];
    uint32_t len = zelk_rsa_modulus(blob.data(), static_cast<uint32_t>(blob.size()), n, sizeof n);
    // Sizes that do not fill whole bytes round up: 34 bits give 41 / 8 = 5.
    ASSERT_EQ(len, static_cast<uint32_t>((bits + 7) / 8));
    OBN bn(BN_bin2bn(n, static_cast<int>(len), nullptr));
    EXPECT_EQ(BN_num_bits(bn.get()), bits);
    std::vector<uint8_t> pub = PublicOf(blob, kE3, 2);
    std::vector<uint8_t> x = RandomBelow(bn.get());
    EXPECT_EQ(Ours(pub, Ours(blob, x)), x) << bits;
  }
  EXPECT_TRUE(TakeCodes().empty());
}

TEST(RsaErrors, BadBlobsAndBlocksAreRefused) {
  ClearHookCodes();
  SeedSource(3);
  std::vector<uint8_t> crt = Generate(256, ZELK_RSA_PRIVATE_CRT, kE65537, 4);
  std::vector<uint8_t> plain = Generate(256, ZELK_RSA_PRIVATE, kE65537, 4);
  std::vector<uint8_t> pub = PublicOf(crt, kE65537, 4);
  ASSERT_EQ(crt.size(), 3u + 5 * 16);
  ASSERT_EQ(plain.size(), 3u + 2 * 32);
  ASSERT_EQ(pub.size(), 4u + 32 + 3);
  // Drops anything raised during setup, so the first check below sees one code from one call.
  TakeCodes();

  std::vector<uint8_t> odd = crt;
  odd[1] = 0x00;  // 255 bits: L stays 16, so the length fits, but the bit count is odd
  odd[2] = 0xFF;
  std::vector<uint8_t> type19 = plain;
  type19[0] = 19;
  std::vector<uint8_t> zero_bits = plain;
  zero_bits[1] = zero_bits[2] = 0;
  std::vector<uint8_t> long_e = pub;
  long_e[3 + 32] = 4;  // claims one exponent byte more than the blob holds
  std::vector<uint8_t> zero_n = plain;
  // The header still claims 256 bits while the modulus itself is zero; the length check alone
  // would accept this blob.
  std::fill(zero_n.begin() + 3, zero_n.begin() + 3 + 32, 0);
  std::vector<uint8_t> zero_p = crt;
  std::fill(zero_p.begin() + 3, zero_p.begin() + 3 + 16, 0);
  std::vector<std::vector<uint8_t>> bad = {
      odd, type19, zero_bits, long_e, zero_n, zero_p,
      std::vector<uint8_t>(plain.begin(), plain.end() - 1),
      [&] { auto b = plain; b.push_back(0); return b; }(),
      std::vector<uint8_t>(crt.begin(), crt.end() - 1),
      std::vector<uint8_t>(pub.begin(), pub.begin() + 20),
      {16},
      {},
  };
  // 32 bytes suit the 256-bit keys, so a refusal has to come from the blob and not from the block.
  std::vector<uint8_t> block(32, 0x11);
  // Each blob must raise exactly one code and leave the block untouched. The last entry is empty,
  // so its data pointer may be null.
  for (const auto& b : bad) {
    std::vector<uint8_t> copy = block;
    EXPECT_EQ(zelk_rsa_crypt(b.data(), static_cast<uint32_t>(b.size()), copy.data(), 32), 0u);
    EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_BADKEY}) << b.size();
    EXPECT_EQ(copy, block);
  }
  // A block shorter than the modulus.
  std::vector<uint8_t> copy = block;
  // The key is valid and the block one byte short, so the code is the argument error and not the
  // bad key one.
  EXPECT_EQ(zelk_rsa_crypt(plain.data(), static_cast<uint32_t>(plain.size()), copy.data(), 31), 0u);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG});
  EXPECT_EQ(copy, block);

  uint8_t n[64];
  EXPECT_EQ(zelk_rsa_modulus(pub.data(), static_cast<uint32_t>(pub.size()), n, sizeof n), 0u);
  EXPECT_EQ(zelk_rsa_modulus(crt.data(), static_cast<uint32_t>(crt.size()), n, 31), 0u);
  // The odd blob that zelk_rsa_crypt reports as a bad key counts as a bad argument here.
  EXPECT_EQ(zelk_rsa_modulus(odd.data(), static_cast<uint32_t>(odd.size()), n, sizeof n), 0u);
  EXPECT_EQ(zelk_rsa_public_key(pub.data(), static_cast<uint32_t>(pub.size()), kE3, 2, nullptr, 0), nullptr);
  uint8_t small[30];
  // The public blob would need 3 + 32 + 2 = 37 bytes, more than the 30 offered.
  EXPECT_EQ(zelk_rsa_public_key(crt.data(), static_cast<uint32_t>(crt.size()), kE3, 2, small, sizeof small), nullptr);
  // One code for each of the five refused calls above.
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>(5, ZELK_E_ARG));
}

TEST(RsaErrors, KeygenRefusesWhatCouldNeverFinish) {
  ClearHookCodes();
  const uint8_t e_even[] = {1, 4};
  const uint8_t e_one[] = {1, 1};
  const uint8_t e_empty[] = {0};
  // Announces three exponent bytes, but with elen 3 only two follow the length byte.
  const uint8_t e_cut[] = {3, 1, 0};
  struct Case {
    int32_t bits;
    uint32_t kind;
    const uint8_t* e;
    uint32_t elen;
    // 400 is ample for 512-bit keys. The two tight cases are one byte short: type 16 needs 3 + 5 *
    // 32 = 163 and type 17 needs 3 + 2 * 64 = 131.
    uint32_t capacity;
  } cases[] = {
      {511, 16, kE65537, 4, 400},    {-512, 16, kE65537, 4, 400},  {30, 16, kE65537, 4, 400},
      {65536, 17, kE65537, 4, 400},  {512, 18, kE65537, 4, 400},   {512, 16 | 0x80, kE65537, 4, 400},
      {512, 16 | (1 << 16), kE65537, 4, 400}, {512, 16 | (1 << 8), kE65537, 4, 400},
      {512, 16, e_even, 2, 400},     {512, 16, e_one, 2, 400},     {512, 16, e_empty, 1, 400},
      {512, 16, e_cut, 3, 400},      {512, 16, nullptr, 0, 400},   {512, 16, kE65537, 4, 162},
      {512, 17, kE65537, 4, 130},
  };
  // Every case must be turned down before anything is written, which the unchanged 0x5A filling
  // shows. The size 65536 is one more than the header's 16-bit count can express.
  for (const Case& c : cases) {
    std::vector<uint8_t> blob(400, 0x5A);
    EXPECT_EQ(zelk_rsa_keygen(c.bits, c.kind, c.e, c.elen, blob.data(), c.capacity, DetSource),
              nullptr)
        << c.bits << " kind " << c.kind;
    EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG}) << c.bits << " kind " << c.kind;
    EXPECT_EQ(blob, std::vector<uint8_t>(400, 0x5A));
  }
  // Here the random source is null; a null blob with capacity 0 is acceptable by itself, as the
  // next call shows.
  EXPECT_EQ(zelk_rsa_keygen(512, 16, kE65537, 4, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(TakeCodes(), std::vector<int32_t>{ZELK_E_ARG});
  // A null blob gives a new one of the type's size.
  uint8_t* fresh = zelk_rsa_keygen(64, 17, kE3, 2, nullptr, 0, OsSource);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[0], ZELK_RSA_PRIVATE);
  // The leading zero byte keeps this block below a 64-bit modulus, whose top bit is set.
  uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(zelk_rsa_crypt(fresh, zelk_rsa_blob_size(17, 64, 0), block, sizeof block), 8u);
  // The blob allocated by the generator belongs to the caller.
  std::free(fresh);
}
