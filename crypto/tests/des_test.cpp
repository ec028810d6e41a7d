// Checks the DES schedule and crypt functions against fixed vectors, against OpenSSL and against
// each other. Key bytes go through Schedule, the result through Crypt, and the output is compared
// with Oracle or with a second Crypt run. A null chaining pointer selects ECB; a non-null one
// selects CBC and is updated in place, so tests copy the IV before each run. Random inputs come
// from fixed seeds, so a failure repeats. The argument checks read error codes collected by the
// test hook, which has to be cleared before each group of calls.
#define OPENSSL_SUPPRESS_DEPRECATED 1  // single DES is only in the legacy low-level interface

#include "crypto/tests/test_hook.h"
#include "crypto/zelk_des.h"
#include "crypto/zelk_error.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0123" gives 0x01, 0x23. The bound i + 1 < size drops an odd last
// digit instead of reading past the end.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The key count comes from the length: 8, 16 or 24 bytes give 1, 2 or 3 keys. The function must
// hand back the very pointer it was given.
zelk_des_schedule_t Schedule(const Bytes& keys) {
  zelk_des_schedule_t s;
  EXPECT_EQ(&s, zelk_des_schedule(keys.data(), static_cast<uint32_t>(keys.size() / 8), &s));
  return s;
}

// Needs in.size() to be a multiple of 8, as other lengths are refused. With a non-null chain, the
// caller's eight bytes are overwritten, so pass a copy if the IV is needed again.
Bytes Crypt(int decrypt, const zelk_des_schedule_t& s, uint8_t* chain, const Bytes& in) {
  Bytes out(in.size());
  zelk_des_crypt(decrypt, &s, chain, in.data(), out.data(), static_cast<uint32_t>(in.size()));
  return out;
}

// OpenSSL's EVP for two and three keys, its low-level interface for one key.
Bytes Oracle(int decrypt, const Bytes& keys, const uint8_t* iv, const Bytes& in) {
  Bytes out(in.size());
  if (keys.size() == 8) {
    DES_key_schedule ks;
    DES_cblock key, block, result;
    std::memcpy(key, keys.data(), 8);
    // Random keys seldom have correct parity in all eight bytes, and the checking variant would
    // reject them.
    DES_set_key_unchecked(&key, &ks);
    if (iv == nullptr) {
      // DES_ecb_encrypt handles a single block per call, hence the loop.
      for (size_t i = 0; i < in.size(); i += 8) {
        std::memcpy(block, in.data() + i, 8);
        DES_ecb_encrypt(&block, &result, &ks, decrypt ? DES_DECRYPT : DES_ENCRYPT);
        std::memcpy(out.data() + i, result, 8);
      }
    } else {
      // DES_ncbc_encrypt writes the last cipher block back into its IV argument; the local copy
      // keeps the caller's IV intact.
      DES_cblock ivec;
      std::memcpy(ivec, iv, 8);
      DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &ks, &ivec,
                       decrypt ? DES_DECRYPT : DES_ENCRYPT);
    }
    return out;
  }
  // Sixteen bytes select the K1, K2, K1 form, 24 bytes three separate keys.
  const EVP_CIPHER* cipher = keys.size() == 16 ? (iv ? EVP_des_ede_cbc() : EVP_des_ede_ecb())
                                               : (iv ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, keys.data(), iv, decrypt ? 0 : 1));
  // With padding on, encryption would add a whole extra block and write 8 bytes past out, and
  // decryption would try to strip padding that was never added.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &m));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(DesTest, KnownAnswers) {
  struct Case {
    const char* keys;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      // single DES: the classic worked example and SP 800-20 variable-plaintext/-key entries
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      // SP 800-67 three-key sample ("The qufck brown fox jump")
      {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
       "5468652071756663" "6B2062726F776E20" "666F78206A756D70",
       "A826FD8CE53B855F" "CCE21C8112256FE6" "68D5C05DD9B6B900"},
  };
  // Each row is run in both directions in ECB mode. The length of the key text decides the key
  // count: 16 digits are one key, 48 are three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = Schedule(FromHex(c.keys));
    EXPECT_EQ(FromHex(c.cipher), Crypt(0, s, nullptr, FromHex(c.plain)));
    EXPECT_EQ(FromHex(c.plain), Crypt(1, s, nullptr, FromHex(c.cipher)));
  }
}

TEST(DesTest, MatchesOpenSslForEveryKeyCountAndMode) {
  std::mt19937 rng(4242);
  for (int trial = 0; trial < 300; ++trial) {
    // Key count changes every trial, the mode every 3 and the direction every 6, so 12 trials in a
    // row cover all 12 combinations and 300 cover them 25 times. Trial 10 has 1 + 10 % 3 = 2 keys,
    // 10 / 3 = 3 (odd, CBC) and 10 / 6 = 1 (decrypt).
    const size_t count = 1 + trial % 3;
    const auto keys = RandomBytes(rng, 8 * count);
    // Between 0 and 39 whole blocks, so empty input can occur as well.
    const auto data = RandomBytes(rng, 8 * (rng() % 40));
    const auto iv = RandomBytes(rng, 8);
    const bool cbc = (trial / 3) % 2 == 1;
    const int decrypt = (trial / 6) % 2;
    SCOPED_TRACE(testing::Message() << "keys " << count << (cbc ? " cbc" : " ecb")
                                    << (decrypt ? " decrypt " : " encrypt ") << data.size());
    const auto s = Schedule(keys);
    uint8_t chain[8];
    std::memcpy(chain, iv.data(), 8);
    const auto ours = Crypt(decrypt, s, cbc ? chain : nullptr, data);
    ASSERT_EQ(Oracle(decrypt, keys, cbc ? iv.data() : nullptr, data), ours);
    // Empty data has no last block, and size() - 8 would wrap around. The cipher text is the input
    // when decrypting and the output when encrypting.
    if (cbc && !data.empty()) {
      // The chaining block ends on the last cipher block, whichever way we went.
      const uint8_t* last = decrypt ? &data[data.size() - 8] : &ours[ours.size() - 8];
      EXPECT_EQ(0, std::memcmp(chain, last, 8));
    }
  }
}

TEST(DesTest, KeyEquivalences) {
  std::mt19937 rng(5);
  const auto k = RandomBytes(rng, 24);
  const auto data = RandomBytes(rng, 64);
  // Two keys mean K1, K2, K1, so spelling out the third key must change nothing. With three equal
  // keys the first two stages cancel, leaving single DES.
  Bytes k1k2(k.begin(), k.begin() + 16), k1k2k1 = k1k2, k1(k.begin(), k.begin() + 8);
  k1k2k1.insert(k1k2k1.end(), k.begin(), k.begin() + 8);
  Bytes k1k1k1 = k1;
  k1k1k1.insert(k1k1k1.end(), k1.begin(), k1.end());
  k1k1k1.insert(k1k1k1.end(), k1.begin(), k1.end());
  Bytes flipped = k;
  for (auto& b : flipped) b ^= 1;  // parity bits only

  EXPECT_EQ(Crypt(0, Schedule(k1k2), nullptr, data), Crypt(0, Schedule(k1k2k1), nullptr, data));
  EXPECT_EQ(Crypt(1, Schedule(k1k2), nullptr, data), Crypt(1, Schedule(k1k2k1), nullptr, data));
  EXPECT_EQ(Crypt(0, Schedule(k1), nullptr, data), Crypt(0, Schedule(k1k1k1), nullptr, data));
  EXPECT_EQ(Crypt(0, Schedule(k), nullptr, data), Crypt(0, Schedule(flipped), nullptr, data));

  // A heap schedule, and a plain copy of it, behave as the original.
  zelk_des_schedule_t* heap = zelk_des_schedule(k.data(), 3, nullptr);
  ASSERT_NE(nullptr, heap);
  zelk_des_schedule_t copy;
  // Copies the size reported for three keys, not sizeof copy, because a heap schedule may be
  // shorter than the full struct.
  std::memcpy(&copy, heap, zelk_des_schedule_size(3));
  EXPECT_EQ(Crypt(0, Schedule(k), nullptr, data), Crypt(0, copy, nullptr, data));
  // Heap schedules belong to the caller and are released with std::free.
  std::free(heap);
  // A one-key heap schedule is only 132 bytes; nothing past them is read.
  heap = zelk_des_schedule(k.data(), 1, nullptr);
  ASSERT_NE(nullptr, heap);
  // Crypt takes the schedule by reference, so *heap is never copied. A by-value parameter would
  // read a full struct out of the shorter block.
  EXPECT_EQ(Crypt(1, Schedule(k1), nullptr, data), Crypt(1, *heap, nullptr, data));
  std::free(heap);
}

TEST(DesTest, CbcContinuesAcrossCallsInPlaceAndWithoutOutput) {
  std::mt19937 rng(11);
  const auto s = Schedule(RandomBytes(rng, 24));
  const auto iv = RandomBytes(rng, 8);
  const auto data = RandomBytes(rng, 16);

  uint8_t chain_one[8], chain_two[8], chain_mac[8];
  std::memcpy(chain_one, iv.data(), 8);
  std::memcpy(chain_two, iv.data(), 8);
  std::memcpy(chain_mac, iv.data(), 8);
  const auto whole = Crypt(0, s, chain_one, data);
  Bytes parts(16);
  // The second call relies on the first having left its cipher block in chain_two; restarting from
  // the IV would give a different second block.
  zelk_des_crypt(0, &s, chain_two, data.data(), parts.data(), 8);
  zelk_des_crypt(0, &s, chain_two, data.data() + 8, parts.data() + 8, 8);
  EXPECT_EQ(whole, parts);
  EXPECT_EQ(0, std::memcmp(chain_one, chain_two, 8));
  EXPECT_EQ(0, std::memcmp(chain_one, whole.data() + 8, 8));

  // CBC-MAC: no output, the chaining block still advances.
  zelk_des_crypt(0, &s, chain_mac, data.data(), nullptr, 16);
  EXPECT_EQ(0, std::memcmp(chain_one, chain_mac, 8));

  // Decrypting in place must keep each cipher block before it is overwritten.
  Bytes buf = whole;
  // Starts again from the IV, since chain_one already holds the last cipher block.
  uint8_t chain_dec[8];
  std::memcpy(chain_dec, iv.data(), 8);
  zelk_des_crypt(1, &s, chain_dec, buf.data(), buf.data(), 16);
  EXPECT_EQ(data, buf);
  // Compared with whole because buf now holds plain text.
  EXPECT_EQ(0, std::memcmp(chain_dec, whole.data() + 8, 8));
}

TEST(DesTest, BadArgumentsAreReportedAndTouchNothing) {
  const Bytes keys(24, 0x5A);
  ClearHookCodes();
  zelk_des_schedule_t s;
  // Accepted counts are 1 to 3, so 0 and 4 fail on either side of the range, the latter with a
  // heap request; the third call fails on its null keys.
  EXPECT_EQ(nullptr, zelk_des_schedule(keys.data(), 0, &s));
  EXPECT_EQ(nullptr, zelk_des_schedule(keys.data(), 4, nullptr));
  EXPECT_EQ(nullptr, zelk_des_schedule(nullptr, 3, &s));
  EXPECT_EQ((std::vector<int32_t>{ZELK_E_ARG, ZELK_E_ARG, ZELK_E_ARG}), HookCodes());

  ASSERT_NE(nullptr, zelk_des_schedule(keys.data(), 3, &s));
  const Bytes in(16, 1);
  Bytes out(16, 0xEE);
  uint8_t chain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes untouched(16, 0xEE);
  const uint8_t chain_before[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  ClearHookCodes();
  // 12 bytes hold one full block and a half. The 0xEE fill checked below shows that not even the
  // full block is written.
  zelk_des_crypt(0, &s, chain, in.data(), out.data(), 12);
  zelk_des_schedule_t bad = s;
  // Changed after a valid setup, so the crypt call has to check the count itself.
  bad.count = 4;
  zelk_des_crypt(0, &bad, chain, in.data(), out.data(), 16);
  zelk_des_crypt(0, nullptr, chain, in.data(), out.data(), 16);
  EXPECT_EQ((std::vector<int32_t>{ZELK_E_ARG, ZELK_E_ARG, ZELK_E_ARG}), HookCodes());
  EXPECT_EQ(untouched, out);
  EXPECT_EQ(0, std::memcmp(chain, chain_before, 8));

  // Length 0 is not an error and leaves the chaining block as it was.
  ClearHookCodes();
  zelk_des_crypt(1, &s, chain, in.data(), out.data(), 0);
  EXPECT_TRUE(HookCodes().empty());
  EXPECT_EQ(0, std::memcmp(chain, chain_before, 8));
}

}  // namespace
