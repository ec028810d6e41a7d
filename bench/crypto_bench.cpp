// This library against OpenSSL on the same 16 KiB buffers, in one run.
#include "crypto/zelk_des.h"
#include "crypto/zelk_error.h"
#include "crypto/zelk_md5.h"
#include "crypto/zelk_sha1.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

// Ignores the code it is given. It stands outside the unnamed namespace to have external linkage.
void zelk_error_hook(int32_t) {}

namespace {

constexpr size_t kBufferSize = 16 * 1024;

const std::vector<uint8_t>& Buffer() {
  // Filled once, on the first call, and shared by all the benchmarks. The fixed seed gives the
  // same bytes in every run, and the callers fetch the buffer before their loops, so filling it is
  // not timed.
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBufferSize);
    std::mt19937 rng(1);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return buf;
}

// Three 8-byte DES keys in a row, used by both triple-DES benchmarks.
const uint8_t kKeys[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                           0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};

void Md5Zelk(benchmark::State& state) {
  const auto& buf = Buffer();
  uint8_t out[16];
  for (auto _ : state) {
    zelk_md5(nullptr, buf.data(), kBufferSize, out);
    benchmark::DoNotOptimize(out);
  }
  // Lets the report show throughput: 1000 iterations count as 16,384,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// Common body of the OpenSSL digests. EVP_Digest does setup, hashing and finish in one call, so
// each iteration includes that overhead. The output array fits the largest digest OpenSSL has.
void DigestOpenSsl(benchmark::State& state, const EVP_MD* md) {
  const auto& buf = Buffer();
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), kBufferSize, out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void Md5OpenSsl(benchmark::State& state) { DigestOpenSsl(state, EVP_md5()); }
void Sha1OpenSsl(benchmark::State& state) { DigestOpenSsl(state, EVP_sha1()); }

void Sha1Zelk(benchmark::State& state) {
  const auto& buf = Buffer();
  uint8_t out[20];
  for (auto _ : state) {
    zelk_sha1(nullptr, buf.data(), kBufferSize, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void Des3CbcZelk(benchmark::State& state) {
  const auto& buf = Buffer();
  std::vector<uint8_t> out(kBufferSize);
  zelk_des_schedule_t schedule;
  // The key schedule is built once outside the loop, as the OpenSSL side does with its context, so
  // key setup is not timed.
  zelk_des_schedule(kKeys, 3, &schedule);
  uint8_t chain[8] = {};
  for (auto _ : state) {
    zelk_des_crypt(0, &schedule, chain, buf.data(), out.data(), kBufferSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void Des3CbcOpenSsl(benchmark::State& state) {
  const auto& buf = Buffer();
  std::vector<uint8_t> out(kBufferSize);
  const uint8_t iv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Initialised once: each later update continues the CBC chain from the last block of the one
  // before.
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, kKeys, iv);
  // The buffer is 2048 whole blocks of 8 bytes, so no padding is needed and each update writes
  // exactly the size of `out`.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &n, buf.data(), static_cast<int>(kBufferSize));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// Both sides of a pair share the name before the slash, so a filter such as BM_md5 runs them
// together.
BENCHMARK(Md5Zelk)->Name("BM_md5/zelk");
BENCHMARK(Md5OpenSsl)->Name("BM_md5/openssl");
BENCHMARK(Sha1Zelk)->Name("BM_sha1/zelk");
BENCHMARK(Sha1OpenSsl)->Name("BM_sha1/openssl");
BENCHMARK(Des3CbcZelk)->Name("BM_3des_cbc/zelk");
BENCHMARK(Des3CbcOpenSsl)->Name("BM_3des_cbc/openssl");

}  // namespace

BENCHMARK_MAIN();
