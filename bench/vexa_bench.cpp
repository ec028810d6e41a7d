// The Vexa token pipeline against the same steps on OpenSSL: base64, 3DES-ECB, SHA-1 and the
// RSA-1024 private operation without CRT (the key blob has only n and d), which is the cost.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/zelk_rsa.h"
#include "qev_auth/plugin/vexa/tests/vexa_fixture.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

// Times token encoding, decoding and the bare RSA step, by the library and by OpenSslVexa, from
// the same fixture key material. The library's keys come through a real key file: it is written
// and closed first so that its content is on disk, read once, removed, and the result kept for the
// whole process. On the OpenSSL side, Encode builds the text, Sign adds a signature, and Crypt and
// base64 wrap the whole; Decode undoes this and signs the text again to compare.
vexa_keys* Keys() {
  static vexa_keys* keys = [] {
    char path[] = "/tmp/vexa_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    FILE* f = fdopen(fd, "w");
    std::fputs(kFixedKeyFile, f);
    std::fclose(f);
    vexa_keys* k = nullptr;
    if (vexa_read_key_file(path, kFixedPassword, &k) != 0) std::abort();
    std::remove(path);
    return k;
  }();
  return keys;
}

// Works by pairs and drops an odd last digit: "0AF" gives the single byte 0x0A.
std::vector<unsigned char> Hex(const char* hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char b[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<unsigned char>(std::strtoul(b, nullptr, 16)));
  }
  return out;
}

// The same token on OpenSSL primitives.
struct OpenSslVexa {
  // Both start null so that BN_hex2bn allocates them.
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  BIGNUM* half = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  // Depends only on n, so the constructor prepares it once and every exponentiation reuses it.
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  std::vector<unsigned char> des = Hex(kFixedDes);
  OpenSslVexa() {
    BN_hex2bn(&n, kFixedN);
    BN_hex2bn(&d, kFixedD);
    BN_rshift1(half, n);
    BN_MONT_CTX_set(mont, n, ctx);
  }
  std::string Sign(const std::string& text) {
    // The digest covers the text before the first '%', or all of it if there is none. Encode and
    // Decode therefore get the same digest from the same text.
    size_t cut = text.find('%');
    unsigned char digest[20], block[128];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()),
         cut == std::string::npos ? text.size() : cut, digest);
    vexa_iso9796_pad(digest, block);
    BIGNUM* x = BN_bin2bn(block, 128, nullptr);
    BIGNUM* s = BN_new();
    BN_mod_exp_mont(s, x, d, n, ctx, mont);
    // Keeps the smaller of s and n - s. With n = 33, half is 16, so 20 becomes 13 and 16 stays.
    if (BN_cmp(s, half) > 0) BN_sub(s, n, s);
    // Pads with leading zeros, so the signature is 128 bytes even when the number is shorter.
    BN_bn2binpad(s, block, 128);
    BN_free(x);
    BN_free(s);
    // 128 bytes encode to 172 characters plus a terminating zero.
    unsigned char b64[180];
    int len = EVP_EncodeBlock(b64, block, 128);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
  }
  std::string Crypt(const std::string& in, bool decrypt) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_des_ede3_ecb(), nullptr, des.data(), nullptr, decrypt ? 0 : 1);
    // OpenSSL's default padding adds one to eight bytes when encrypting, which the extra 16 cover.
    std::string out(in.size() + 16, '\0');
    int a = 0, b = 0;
    EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(&out[0]), &a,
                     reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(&out[a]), &b);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(a + b));
    return out;
  }
  std::string Encode(const std::string& user, long long expiry) {
    // "alice$cn=alice" with expiry 1800000000 gives
    // "qltuser:alice$u:user\:ldap.example\:389/cn=alice%1800000000000%". Without a '$', npos + 1
    // wraps to 0, so nothing precedes "u:" and the whole name follows the slash.
    std::string text = "qltuser:" + user.substr(0, user.find('$') + 1) + "u:user\\:" +
                       "ldap.example\\:389/" + user.substr(user.find('$') + 1) + "%" +
                       std::to_string(expiry) + "000%";
    std::string enc = Crypt(text + Sign(text), false);
    // The spare 8 hold a last partial group of four and the terminating zero.
    std::string b64(enc.size() / 3 * 4 + 8, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]),
                              reinterpret_cast<const unsigned char*>(enc.data()),
                              static_cast<int>(enc.size()));
    b64.resize(static_cast<size_t>(len));
    return b64;
  }
  bool Decode(const std::string& token, std::string* name) {
    std::string raw(token.size(), '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                              reinterpret_cast<const unsigned char*>(token.data()),
                              static_cast<int>(token.size()));
    if (len < 0) return false;
    // The decoded length counts the padding as zero bytes; whole cipher blocks remain.
    raw.resize(static_cast<size_t>(len) / 8 * 8);
    std::string text = Crypt(raw, true);
    // Base64 has no '%', so the last one ends the text and the signature follows it.
    size_t last = text.rfind('%');
    if (last == std::string::npos) return false;
    // Signing is deterministic, so equal text gives an equal string; the check costs a full
    // private operation, as encoding does.
    if (Sign(text.substr(0, last + 1)) != text.substr(last + 1)) return false;
    // The name lies between the first '/' and the first '%', here "cn=alice".
    size_t slash = text.find('/');
    *name = text.substr(slash + 1, text.find('%') - slash - 1);
    return true;
  }
};

void BM_vexa_encode(benchmark::State& state) {
  vexa_keys* keys = Keys();
  for (auto _ : state) {
    char* token = nullptr;
    int length = 0;
    if (vexa_token_encode(keys, "alice$cn=alice", 3600, &token, &length) != 0)
      state.SkipWithError("encode");
    benchmark::DoNotOptimize(token);
    vexa_free(token);
  }
}
BENCHMARK(BM_vexa_encode);

void BM_vexa_decode(benchmark::State& state) {
  vexa_keys* keys = Keys();
  char* token = nullptr;
  int length = 0;
  vexa_token_encode(keys, "alice$cn=alice", 3600, &token, &length);
  for (auto _ : state) {
    char *name = nullptr, *user = nullptr, *realm = nullptr;
    int reserved = 0, version = 0;
    int64_t expiry = 0;
    if (vexa_token_decode(keys, token, length, &name, &user, &realm, &reserved, &expiry,
                          &version, 1) != 0)
      state.SkipWithError("decode");
    vexa_free(name);
    vexa_free(user);
    vexa_free(realm);
  }
  vexa_free(token);
}
BENCHMARK(BM_vexa_decode);

void BM_openssl_encode(benchmark::State& state) {
  // Built outside the loop, so key parsing and Montgomery set-up are not timed.
  OpenSslVexa o;
  for (auto _ : state) benchmark::DoNotOptimize(o.Encode("alice$cn=alice", 1800000000));
}
BENCHMARK(BM_openssl_encode);

void BM_openssl_decode(benchmark::State& state) {
  OpenSslVexa o;
  std::string token = o.Encode("alice$cn=alice", 1800000000);
  std::string name;
  for (auto _ : state)
    if (!o.Decode(token, &name)) state.SkipWithError("decode");
}
BENCHMARK(BM_openssl_decode);

// The RSA step alone on both sides, to show how much of the pipeline it is.
void BM_vexa_rsa_only(benchmark::State& state) {
  vexa_keys* keys = Keys();
  unsigned char block[128] = {0x40, 1, 2, 3};
  for (auto _ : state) {
    // Puts the top byte back whatever the last call left in the block; 0x40 keeps the number below
    // a 1024-bit modulus, whose top byte is at least 0x80.
    block[0] = 0x40;
    benchmark::DoNotOptimize(zelk_rsa_crypt(keys->rsa_key, kVexaBlobBytes, block, 128));
  }
}
BENCHMARK(BM_vexa_rsa_only);

void BM_openssl_rsa_only(benchmark::State& state) {
  OpenSslVexa o;
  unsigned char block[128] = {0x40, 1, 2, 3};
  BIGNUM* x = BN_bin2bn(block, 128, nullptr);
  BIGNUM* s = BN_new();
  // Only the exponentiation is timed: x stays the same, and hashing, padding and the choice of the
  // smaller root are left out.
  for (auto _ : state) BN_mod_exp_mont(s, x, o.d, o.n, o.ctx, o.mont);
  BN_free(x);
  BN_free(s);
}
BENCHMARK(BM_openssl_rsa_only);

}  // namespace

BENCHMARK_MAIN();
