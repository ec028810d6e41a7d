// Decoding one "ZQ-ID" token, as the plug-in does for a request that carries it: the library
// against the same pipeline on OpenSSL's base64 and triple DES. Both set the key up once (the
// library when the key is loaded, OpenSSL in a cipher context kept for the thread) and read the
// DER with the same bridge.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "asn1/ssoasnapi.h"
#include "roded/roded_token.h"

namespace {

// Encodes one sample token under a fixed key and times its decoding two ways. Setup fills g_key
// and g_token once, however often the benchmark functions are called, and both then decode that
// same text and free the record in each iteration. Setup has to come before the first
// DecodeWithOpenSsl call, because the cipher context there takes g_key when it is built and keeps
// it.
uint8_t g_key[24];
std::string g_token;

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  // Gives the bytes 3, 10, 17 and so on up to 164, all within one byte.
  for (int i = 0; i < 24; ++i) g_key[i] = static_cast<uint8_t>(i * 7 + 3);
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(24));
  std::memcpy(copy, g_key, 24);
  if (roded_keytab_add_buffer("bench", copy, 24) != RODED_OK) std::abort();
  roded_authtok* tok = nullptr;
  roded_authtok_create("cn=Some User,ou=people,o=example", "realm", nullptr, &tok);
  char* text = nullptr;
  int length = 0;
  if (roded_token_encode(RODED_TYPE_AUTHTOK, "bench", RODED_FLAG_ENCRYPT, tok, &text, &length) !=
      RODED_OK)
    std::abort();
  g_token.assign(text, static_cast<size_t>(length));
  roded_free(text);
  roded_authtok_free(&tok);
}

void BM_zqid_decode_xdomtok(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    void* record = nullptr;
    if (roded_token_decode(RODED_TYPE_AUTHTOK, "bench", RODED_FLAG_ENCRYPT, g_token.data(),
                           static_cast<int>(g_token.size()), &record) != RODED_OK)
      state.SkipWithError("decode failed");
    roded_authtok* tok = static_cast<roded_authtok*>(record);
    benchmark::DoNotOptimize(tok);
    roded_authtok_free(&tok);
  }
}

roded_authtok* DecodeWithOpenSsl(const std::string& token) {
  // The prefix comes off before the next step, which would otherwise change its hyphen too.
  std::string b64 = token.compare(0, 6, "ZQ-ID=") == 0 ? token.substr(6) : token;
  // The token writes '-' where standard base64, which EVP_DecodeBlock expects, has '/'.
  for (char& c : b64)
    if (c == '-') c = '/';
  unsigned char raw[1024];
  // The limit is 341 * 4 = 1364 characters, which decode to at most 1023 bytes.
  if (b64.size() > sizeof raw / 3 * 4) return nullptr;
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n <= 0) return nullptr;
  // For example, 32 bytes travel as 44 characters with one '='; the call returns 33 and this
  // brings it back to 32.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --n;  // DecodeBlock keeps pad bytes
  if (n % 8 != 0) return nullptr;
  unsigned char plain[1024];
  int out = 0, fin = 0;
  struct Context {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Context() {
      EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, g_key, nullptr);
      // With padding off, nothing is checked or stripped at the end, so the output is as long as
      // the input.
      EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
  };
  // One context per thread: the key schedule is computed once and no two threads share cipher
  // state.
  static thread_local Context c;
  // All-null arguments restart the context with the cipher and key it already has.
  const bool ok = EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, nullptr) == 1 &&
                  EVP_DecryptUpdate(c.ctx, plain, &out, raw, n) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, plain + out, &fin) == 1;
  if (!ok) return nullptr;
  roded_authtok* tok = nullptr;
  if (roded_authtok_decode_der(static_cast<uint32_t>(out + fin), plain, &tok) != 1) return nullptr;
  return tok;
}

void BM_zqid_decode_openssl(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    roded_authtok* tok = DecodeWithOpenSsl(g_token);
    if (tok == nullptr) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tok);
    roded_authtok_free(&tok);
  }
}

}  // namespace

BENCHMARK(BM_zqid_decode_xdomtok)->Name("BM_zqid_decode/xdomtok");
BENCHMARK(BM_zqid_decode_openssl)->Name("BM_zqid_decode/openssl");

BENCHMARK_MAIN();
