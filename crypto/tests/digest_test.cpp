/*
 * Checks MD5 and SHA-1 against published digests and against OpenSSL, comparing lowercase hex
 * text. Both functions share one calling pattern: a null context hashes the data in one call, a
 * null digest absorbs whole blocks into the context, and a call with both finishes from the
 * context without changing it. Streaming therefore means init, absorbs in multiples of 64 bytes,
 * then one finishing call with the remainder. The SHA-1 hardware switch is global state, which
 * ForEachSha1Path flips around a test body and leaves on.
 */
#include "crypto/tests/test_hook.h"
#include "crypto/zelk_error.h"
#include "crypto/zelk_md5.h"
#include "crypto/zelk_sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// High nibble first, so 0xA9 becomes "a9".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The null context makes this a one-call hash of the entire vector.
std::string Md5Hex(const std::vector<uint8_t>& d) {
  uint8_t out[16];
  zelk_md5(nullptr, d.data(), static_cast<uint32_t>(d.size()), out);
  return Hex(out, 16);
}

std::string Sha1Hex(const std::vector<uint8_t>& d) {
  uint8_t out[20];
  zelk_sha1(nullptr, d.data(), static_cast<uint32_t>(d.size()), out);
  return Hex(out, 20);
}

// OpenSSL reports the digest length in n, so one helper serves both the 16-byte and the 20-byte
// digest.
std::string OracleHex(const EVP_MD* md, const std::vector<uint8_t>& d) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(1, EVP_Digest(d.data(), d.size(), out, &n, md, nullptr));
  return Hex(out, n);
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Runs a test body with the processor's SHA instructions on and off, so both SHA-1 paths are
// checked on machines that have them.
template <typename Body>
void ForEachSha1Path(Body body) {
  for (int hw : {1, 0}) {
    // The trace label uses the returned state, not the requested one: where the instructions are
    // absent, both passes are labelled portable.
    const int active = zelk_sha1_use_hardware(hw);
    SCOPED_TRACE(active ? "sha1 hardware" : "sha1 portable");
    body();
  }
  // Still reached after a failed ASSERT in the body, because that returns from the lambda only.
  // Later tests thus start with hardware enabled.
  zelk_sha1_use_hardware(1);
}

TEST(DigestTest, PublishedVectors) {
  struct Case {
    std::string input;
    const char* md5;
  };
  const std::vector<Case> md5_cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
           "1234567890" + "1234567890" + "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : md5_cases) EXPECT_EQ(c.md5, Md5Hex(Bytes(c.input))) << c.input;

  struct ShaCase {
    std::string input;
    const char* sha1;
  };
  // The 56-byte message needs 56 + 1 + 8 = 65 bytes with its marker and length, so padding spills
  // into a second block. A million bytes are exactly 15625 blocks, so there the padding forms a
  // block of its own.
  const std::vector<ShaCase> sha_cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  ForEachSha1Path([&] {
    // Prints the length, as the longest input is a million characters.
    for (const auto& c : sha_cases) EXPECT_EQ(c.sha1, Sha1Hex(Bytes(c.input))) << c.input.size();
  });

  // The empty digest through a freshly initialised context, too.
  zelk_md5_ctx_t m;
  zelk_sha1_ctx_t s;
  uint8_t out[20];
  zelk_md5(zelk_md5_init(&m), "", 0, out);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(out, 16));
  zelk_sha1(zelk_sha1_init(&s), "", 0, out);
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Hex(out, 20));
}

TEST(DigestTest, MatchesOpenSslOnRandomInputsOfManyLengths) {
  std::mt19937 rng(20240601);
  std::vector<size_t> lengths;
  // Covers every remainder modulo 64 several times, including the step from 55, where marker and
  // length still fit in the block, to 56, where they need another.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {447, 448, 511, 512, 513, 1000, 4095, 4096, 65537, 1 << 20}) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 20000);
  ForEachSha1Path([&] {
    for (size_t n : lengths) {
      // The generator carries on between passes, so the two SHA-1 paths see different data; each
      // is checked against OpenSSL, not against the other.
      const auto data = RandomBytes(rng, n);
      ASSERT_EQ(OracleHex(EVP_md5(), data), Md5Hex(data)) << n;
      ASSERT_EQ(OracleHex(EVP_sha1(), data), Sha1Hex(data)) << n;
    }
  });
}

TEST(DigestTest, AbsorbKeepsOnlyWholeBlocks) {
  std::mt19937 rng(7);
  const auto data = RandomBytes(rng, 138);
  const std::vector<uint8_t> first64(data.begin(), data.begin() + 64);
  uint8_t a[20], b[20];

  zelk_md5_ctx_t m;
  zelk_md5_init(&m);
  // Of 100 bytes only the first 64 are absorbed. The other 36 are not buffered, so a caller must
  // pass them again in a later call.
  zelk_md5(&m, data.data(), 100, nullptr);
  EXPECT_EQ(64u, m.count);
  // Finishing with no further data gives the digest of just the absorbed block.
  zelk_md5(&m, nullptr, 0, a);
  EXPECT_EQ(OracleHex(EVP_md5(), first64), Hex(a, 16));

  zelk_sha1_ctx_t s;
  zelk_sha1_init(&s);
  zelk_sha1(&s, data.data(), 100, nullptr);
  EXPECT_EQ(64u, s.count);
  zelk_sha1(&s, nullptr, 0, a);
  EXPECT_EQ(OracleHex(EVP_sha1(), first64), Hex(a, 20));

  // 128 absorbed plus 10 in the finishing call equals one call over 138; finishing twice gives
  // the same digest and leaves the context as it was.
  zelk_md5_init(&m);
  zelk_md5(&m, data.data(), 128, nullptr);
  // Snapshot for the byte comparison below, which covers the whole context and not only its count.
  const zelk_md5_ctx_t m_before = m;
  zelk_md5(&m, data.data() + 128, 10, a);
  zelk_md5(&m, data.data() + 128, 10, b);
  EXPECT_EQ(OracleHex(EVP_md5(), data), Hex(a, 16));
  EXPECT_EQ(Hex(a, 16), Hex(b, 16));
  EXPECT_EQ(0, std::memcmp(&m_before, &m, sizeof(m)));

  ForEachSha1Path([&] {
    zelk_sha1_init(&s);
    zelk_sha1(&s, data.data(), 128, nullptr);
    const zelk_sha1_ctx_t s_before = s;
    zelk_sha1(&s, data.data() + 128, 10, a);
    zelk_sha1(&s, data.data() + 128, 10, b);
    EXPECT_EQ(OracleHex(EVP_sha1(), data), Hex(a, 20));
    EXPECT_EQ(Hex(a, 20), Hex(b, 20));
    EXPECT_EQ(0, std::memcmp(&s_before, &s, sizeof(s)));
  });
}

TEST(DigestTest, StreamsOfBlocksMatchOpenSsl) {
  std::mt19937 rng(99);
  ForEachSha1Path([&] {
    for (int trial = 0; trial < 30; ++trial) {
      // The tail may reach 199 bytes, so the finishing call must itself cope with up to three
      // whole blocks plus 7 bytes.
      const size_t blocks = rng() % 40, tail = rng() % 200;
      const auto data = RandomBytes(rng, blocks * 64 + tail);
      zelk_md5_ctx_t m;
      zelk_sha1_ctx_t s;
      zelk_md5_init(&m);
      zelk_sha1_init(&s);
      for (size_t done = 0; done < blocks;) {
        // Picks 1 to blocks - done, so the loop always advances and lands exactly on blocks. With
        // 5 blocks and 3 done, the step is 1 or 2. Zero blocks skip the loop, which also avoids a
        // modulo by zero.
        const size_t step = 1 + rng() % (blocks - done);
        zelk_md5(&m, data.data() + done * 64, static_cast<uint32_t>(step * 64), nullptr);
        zelk_sha1(&s, data.data() + done * 64, static_cast<uint32_t>(step * 64), nullptr);
        done += step;
      }
      uint8_t a[16], b[20];
      zelk_md5(&m, data.data() + blocks * 64, static_cast<uint32_t>(tail), a);
      zelk_sha1(&s, data.data() + blocks * 64, static_cast<uint32_t>(tail), b);
      ASSERT_EQ(OracleHex(EVP_md5(), data), Hex(a, 16));
      ASSERT_EQ(OracleHex(EVP_sha1(), data), Hex(b, 20));
    }
  });
}

TEST(DigestTest, HeapContextsAndRefusedInputs) {
  zelk_md5_ctx_t* m = zelk_md5_init(nullptr);
  zelk_sha1_ctx_t* s = zelk_sha1_init(nullptr);
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, s);
  // A null argument makes init allocate the context; the starting words show that it is also
  // initialised.
  EXPECT_EQ(0x67452301u, m->state[0]);
  EXPECT_EQ(0xc3d2e1f0u, s->state[4]);
  EXPECT_EQ(0u, m->count);

  // Neither context nor digest: nothing happens, nothing is reported.
  ClearHookCodes();
  zelk_md5(nullptr, "abc", 3, nullptr);
  zelk_sha1(nullptr, "abc", 3, nullptr);
  EXPECT_TRUE(HookCodes().empty());

  // Null data with a length, and absorbing past the 32-bit count, are refused untouched.
  uint8_t digest[20] = {0xAA};
  // Here the one-call form is refused, and below the absorbing form; the 0xAA marker shows that no
  // digest was written.
  zelk_md5(nullptr, nullptr, 5, digest);
  zelk_sha1(s, nullptr, 64, nullptr);
  EXPECT_EQ(0xAA, digest[0]);
  const uint8_t block[64] = {};
  // UINT32_MAX - 63 is 2^32 - 64, the largest multiple of 64 that the count can hold. One more
  // block would wrap it to 0.
  m->count = UINT32_MAX - 63;
  s->count = UINT32_MAX - 63;
  const zelk_md5_ctx_t m_before = *m;
  zelk_md5(m, block, 64, nullptr);
  zelk_sha1(s, block, 64, nullptr);
  EXPECT_EQ(0, std::memcmp(&m_before, m, sizeof(*m)));
  EXPECT_EQ(UINT32_MAX - 63, s->count);
  // One code for each of the four refused calls, in an exact comparison; the two silent calls
  // above must have added none.
  EXPECT_EQ((std::vector<int32_t>{ZELK_E_ARG, ZELK_E_ARG, ZELK_E_ARG, ZELK_E_ARG}), HookCodes());
  // Contexts allocated by init belong to the caller.
  std::free(m);
  std::free(s);
}

}  // namespace
