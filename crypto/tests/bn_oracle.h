// Test helpers for the number tests: conversions to and from OpenSSL's BIGNUM that read the
// words directly (so they do not depend on the byte and text code under test), random operands,
// byte sources and a python3 runner.
#pragma once
#include "crypto/zelk_bn.h"
#include "crypto/zelk_prime.h"

#include <openssl/bn.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bn_oracle {

// With owning pointers the numbers are freed even when an ASSERT leaves the test early.
struct BnFree {
  void operator()(zelk_bignum_t* a) const { zelk_bn_free(a); }
};
using Num = std::unique_ptr<zelk_bignum_t, BnFree>;

struct BNFree {
  void operator()(BIGNUM* a) const { BN_free(a); }
};
using OBN = std::unique_ptr<BIGNUM, BNFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// One scratch context per thread, reused by all calls, because a BN_CTX must not be shared between
// threads. The caller must not free it.
inline BN_CTX* Ctx() {
  static thread_local std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  return ctx.get();
}

// Lays the words out as little-endian bytes, so 0x12345678 becomes 78 56 34 12. The extra zero
// byte does not change the value and keeps the buffer non-empty when used is 0. Words above used
// are ignored.
inline OBN ToBN(const zelk_bignum_t* a) {
  std::vector<unsigned char> le(size_t{a->used} * 4 + 1, 0);
  for (uint32_t i = 0; i < a->used; ++i) {
    for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<unsigned char>(a->words[i] >> (8 * b));
  }
  OBN r(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  BN_set_negative(r.get(), a->sign ? 1 : 0);
  return r;
}

// The bytes carry only the magnitude; the sign is copied at the end. A 5-byte number gives (5 + 3)
// / 4 = 2 words and a 12-byte buffer, which BN_bn2lebinpad fills up with zeros.
inline Num FromBN(const BIGNUM* b) {
  int len = BN_num_bytes(b);
  uint32_t words = static_cast<uint32_t>((len + 3) / 4);
  std::vector<unsigned char> le(size_t{words} * 4 + 4, 0);
  BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size()));
  Num r(zelk_bn_alloc(nullptr, words));
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    // Goes from the highest byte down, since the buffer is little-endian.
    for (int k = 3; k >= 0; --k) w = (w << 8) | le[4 * i + k];
    r->words[i] = w;
  }
  r->used = words;
  while (r->used > 0 && r->words[r->used - 1] == 0) --r->used;
  // Keeps the normal form: no zero word at the top, and zero is never negative.
  r->sign = (r->used != 0 && BN_is_negative(b)) ? 1 : 0;
  return r;
}

inline std::string Dec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string out(s);
  // The text comes from OpenSSL's allocator and must go back to it.
  OPENSSL_free(s);
  return out;
}
inline std::string Dec(const zelk_bignum_t* a) { return Dec(ToBN(a).get()); }

inline Num FromDec(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  // BN_dec2bn allocates the number because b is null; hold frees it after FromBN has copied the
  // words.
  OBN hold(b);
  return FromBN(b);
}

inline Num Word(int64_t v) {
  Num r(zelk_bn_alloc(nullptr, 2));
  // Negated as unsigned, since -v would overflow for the smallest int64_t.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  r->words[0] = static_cast<uint32_t>(m);
  r->words[1] = static_cast<uint32_t>(m >> 32);
  // 2^32 gives words {0, 1} and used 2; zero has used 0.
  r->used = m == 0 ? 0 : (r->words[1] != 0 ? 2 : 1);
  r->sign = (v < 0) ? 1 : 0;
  return r;
}

// Random operands with the shapes that break carries and quotient estimates: runs of all-ones
// and all-zero words next to random ones.
inline Num Random(std::mt19937_64& rng, uint32_t bits, bool allow_negative = true) {
  // The result has exactly the given number of bits. For 33 bits there are two words; the top one
  // is masked to one bit, which is then set. For 0 bits there are no words, and the guards below
  // keep words - 1 from wrapping.
  uint32_t words = (bits + 31) / 32;
  Num r(zelk_bn_alloc(nullptr, words));
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w = static_cast<uint32_t>(rng());
    switch (rng() % 8) {
      case 0: w = 0xFFFFFFFFu; break;
      case 1: w = 0; break;
      default: break;
    }
    r->words[i] = w;
  }
  // Skipped for multiples of 32, where the mask would be (1 << 0) - 1 = 0 and would clear the
  // whole top word.
  if (words != 0 && bits % 32 != 0) r->words[words - 1] &= (1u << (bits % 32)) - 1;
  if (words != 0) r->words[words - 1] |= 1u << ((bits - 1) % 32);
  r->used = words;
  // With allow_negative false no random value is drawn here, so the flag also shifts the sequence
  // that later calls see.
  r->sign = (allow_negative && (rng() & 1)) ? 1 : 0;
  while (r->used > 0 && r->words[r->used - 1] == 0) --r->used;
  if (r->used == 0) r->sign = 0;
  return r;
}

// A deterministic byte source for reproducible key generation and prime tests.
inline uint64_t& SourceState() {
  static thread_local uint64_t state = 0x9E3779B97F4A7C15ull;
  return state;
}
// The state must not be zero, because shifts and exclusive-ors of zero stay zero. The price is
// that seeds 2 and 3 give the same bytes.
inline void SeedSource(uint64_t seed) { SourceState() = seed | 1; }
inline uint8_t DetSource() {
  uint64_t& x = SourceState();
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<uint8_t>(x >> 32);
}
// Tries again until one byte has arrived, so an interrupted call is not taken for data.
inline uint8_t OsSource() {
  uint8_t b = 0;
  while (getrandom(&b, 1, 0) != 1) {
  }
  return b;
}

// Runs a python3 program with the given input file; returns its standard output.
inline std::string RunPython(const std::string& program, const std::string& input) {
  // If the folder cannot be made, the error text is returned as the output, and the caller's
  // comparison then fails.
  char dir[] = "/tmp/bn_oracle_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  std::string prog = std::string(dir) + "/check.py";
  std::string data = std::string(dir) + "/input.txt";
  FILE* f = std::fopen(prog.c_str(), "w");
  std::fputs(program.c_str(), f);
  std::fclose(f);
  f = std::fopen(data.c_str(), "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  // Error output is merged in, so a Python traceback reaches the caller as part of the result.
  std::string cmd = "python3 " + prog + " " + data + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::remove(prog.c_str());
  std::remove(data.c_str());
  // rmdir removes only an empty folder, so both files have to go first.
  rmdir(dir);
  return out;
}

}  // namespace bn_oracle
