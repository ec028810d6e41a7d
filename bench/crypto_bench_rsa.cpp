// The RSA private operation and a 1024-bit modular power, this library against OpenSSL, on one
// OpenSSL-generated key shared by both sides, in both of its forms: with its factors (the CRT
// blob) and as n and d alone (the plain blob; OpenSSL gets n, e and d). Each side's answer is checked once against the
// other's before timing, so that a wrong or skipped computation cannot pass as a fast one.
#include "crypto/zelk_bn.h"
#include "crypto/zelk_rsa.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <utility>
#include <vector>

namespace {

struct RsaFixture {
  EVP_PKEY* key = nullptr;
  EVP_PKEY* nd_key = nullptr;  // the same key as n, e and d alone, the form of the plain blob
  std::vector<uint8_t> crt_blob, plain_blob;
  std::vector<uint8_t> n, d, x;  // 128 bytes each
  std::vector<uint8_t> y;        // x^d mod n by OpenSSL
};

std::vector<uint8_t> Bytes(const BIGNUM* b, int len) {
  std::vector<uint8_t> out(static_cast<size_t>(len));
  BN_bn2binpad(b, out.data(), len);
  return out;
}

const RsaFixture& Fixture() {
  static const RsaFixture f = [] {
    RsaFixture r;
    r.key = EVP_RSA_gen(1024);
    auto get = [&](const char* name) {
      BIGNUM* v = nullptr;
      EVP_PKEY_get_bn_param(r.key, name, &v);
      return v;
    };
    BIGNUM* n = get(OSSL_PKEY_PARAM_RSA_N);
    BIGNUM* e = get(OSSL_PKEY_PARAM_RSA_E);
    BIGNUM* d = get(OSSL_PKEY_PARAM_RSA_D);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_fromdata_init(from);
    EVP_PKEY_fromdata(from, &r.nd_key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BIGNUM* p = get(OSSL_PKEY_PARAM_RSA_FACTOR1);
    BIGNUM* q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
    if (BN_cmp(p, q) < 0) std::swap(p, q);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* t = BN_new();
    BIGNUM* dp = BN_new();
    BIGNUM* dq = BN_new();
    BN_sub(t, p, BN_value_one());
    BN_mod(dp, d, t, ctx);
    BN_sub(t, q, BN_value_one());
    BN_mod(dq, d, t, ctx);
    BIGNUM* qinv = BN_mod_inverse(nullptr, q, p, ctx);
    r.crt_blob = {ZELK_RSA_PRIVATE_CRT, 0x04, 0x00};
    for (const BIGNUM* b : {p, q, dp, dq, qinv}) {
      std::vector<uint8_t> f = Bytes(b, 64);
      r.crt_blob.insert(r.crt_blob.end(), f.begin(), f.end());
    }
    r.n = Bytes(n, 128);
    r.d = Bytes(d, 128);
    r.plain_blob = {ZELK_RSA_PRIVATE, 0x04, 0x00};
    r.plain_blob.insert(r.plain_blob.end(), r.n.begin(), r.n.end());
    r.plain_blob.insert(r.plain_blob.end(), r.d.begin(), r.d.end());
    BN_rand_range(t, n);
    r.x = Bytes(t, 128);
    BIGNUM* y = BN_new();
    BN_mod_exp(y, t, d, n, ctx);
    r.y = Bytes(y, 128);
    BN_free(y);
    for (BIGNUM* b : {n, d, p, q, t, dp, dq, qinv}) BN_free(b);
    BN_CTX_free(ctx);
    return r;
  }();
  return f;
}

void RsaPrivateZelk(benchmark::State& state, bool crt) {
  const RsaFixture& f = Fixture();
  const std::vector<uint8_t>& blob = crt ? f.crt_blob : f.plain_blob;
  std::vector<uint8_t> block = f.x;
  if (zelk_rsa_crypt(blob.data(), static_cast<uint32_t>(blob.size()), block.data(), 128) != 128 ||
      block != f.y) {
    state.SkipWithError("zelk_rsa_crypt disagrees with OpenSSL");
    return;
  }
  for (auto _ : state) {
    block = f.x;
    uint32_t n = zelk_rsa_crypt(blob.data(), static_cast<uint32_t>(blob.size()), block.data(),
                                static_cast<uint32_t>(block.size()));
    if (n != 128) state.SkipWithError("zelk_rsa_crypt failed");
    benchmark::DoNotOptimize(block.data());
  }
}

void RsaPrivateOpenSsl(benchmark::State& state, bool crt) {
  const RsaFixture& f = Fixture();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(crt ? f.key : f.nd_key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  uint8_t out[128];
  size_t first = sizeof out;
  if (EVP_PKEY_decrypt(ctx, out, &first, f.x.data(), f.x.size()) <= 0 || first != 128 ||
      std::vector<uint8_t>(out, out + 128) != f.y) {
    state.SkipWithError("EVP_PKEY_decrypt disagrees with the modular power");
    EVP_PKEY_CTX_free(ctx);
    return;
  }
  for (auto _ : state) {
    size_t len = sizeof out;
    if (EVP_PKEY_decrypt(ctx, out, &len, f.x.data(), f.x.size()) <= 0) {
      state.SkipWithError("EVP_PKEY_decrypt failed");
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}

// x^d mod n with a full 1024-bit exponent and no CRT: the private operation of a type-17 blob.
void Modexp1024Zelk(benchmark::State& state) {
  const RsaFixture& f = Fixture();
  zelk_bignum_t* n = zelk_bn_from_bytes(1, f.n.data(), 128, nullptr);
  zelk_bignum_t* d = zelk_bn_from_bytes(1, f.d.data(), 128, nullptr);
  zelk_bignum_t* x = zelk_bn_from_bytes(1, f.x.data(), 128, nullptr);
  zelk_bignum_t* y = nullptr;
  uint8_t first[128];
  if (zelk_bn_modexp(x, d, n, &y) == nullptr || zelk_bn_to_bytes(y, first, 128, 1) != 128 ||
      std::vector<uint8_t>(first, first + 128) != f.y) {
    state.SkipWithError("zelk_bn_modexp disagrees with OpenSSL");
  }
  for (auto _ : state) {
    if (zelk_bn_modexp(x, d, n, &y) == nullptr) state.SkipWithError("zelk_bn_modexp failed");
    benchmark::DoNotOptimize(y);
  }
  for (zelk_bignum_t* b : {n, d, x, y}) zelk_bn_free(b);
}

}  // namespace

BENCHMARK_CAPTURE(RsaPrivateZelk, crt, true)
    ->Name("BM_rsa1024_private/zelk")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RsaPrivateZelk, plain, false)
    ->Name("BM_rsa1024_private_nocrt/zelk")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RsaPrivateOpenSsl, crt, true)
    ->Name("BM_rsa1024_private/openssl")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RsaPrivateOpenSsl, plain, false)
    ->Name("BM_rsa1024_private_nocrt/openssl")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Modexp1024Zelk)->Name("BM_modexp1024/zelk")->Unit(benchmark::kMicrosecond);
