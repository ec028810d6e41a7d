/*
 * Checks the 3DES key class through its whole life: construction, encryption, signing, generation,
 * saving and loading. Expected ciphertexts come from a separate OpenSSL calculation over the same
 * key bytes and zero-padded data, so both sides must agree on padding as well as on the cipher.
 * Output blocks come back through a pointer and a length, and Out copies and frees them. The keys
 * share one digest object, while each key releases its own byte block. The file tests work in a
 * temporary directory and check its listing for leftovers.
 */
#include "roded/RODEDKey.h"

#include <dirent.h>
#include <csignal>
#include <cstring>
#include <regex>
#include <sys/resource.h>

#include "crypto/zelk_random.h"
#include "roded/tests/test_support.h"

namespace {

// Built on first use, after the library's own default digest object.
XDomSHAHash& Sha() {
  // One object serves each key in these tests, and a key is given its address, so it has to
  // outlive them.
  static XDomSHAHash sha;
  return sha;
}

// Takes over the block: the bytes are copied and p is freed, so the caller must not use it again.
// A length of 0 gives an empty vector but still frees the block.
Bytes Out(uint8_t* p, uint32_t n) {
  Bytes b(p, p + n);
  std::free(p);
  return b;
}

// The bytes that CountingKey(offset) is expected to hold: 24 values counting up, so offset 7 gives
// 7 to 30.
Bytes KeyBytes(uint8_t offset = 0) {
  Bytes k(24);
  for (uint8_t i = 0; i < 24; ++i) k[i] = static_cast<uint8_t>(i + offset);
  return k;
}

// A directory that cannot be opened gives an empty list, just like an empty one. The order is
// whatever readdir returns, so the tests compare at most one name or just the number of entries.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST(RODED3DESKeyTest, EncryptsZeroPaddedEcbLikeOpenSsl) {
  RODED3DESKey key(24, CountingKey(), &Sha());
  EXPECT_STREQ("3DES", key.name());
  struct Case {
    // The output length is the input length rounded up to whole 8-byte blocks: 20 becomes 24 and
    // 61 becomes 64, while 16 and 0 stay as they are with no extra block.
    uint32_t in, out;
  } cases[] = {{0, 0}, {1, 8}, {16, 16}, {20, 24}, {61, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes plain(c.in);
    // The pattern holds no zero byte for these lengths, so zeros at the end of the decrypted data
    // can come from the padding alone.
    for (uint32_t i = 0; i < c.in; ++i) plain[i] = static_cast<uint8_t>(0xA5 ^ i);
    // Starts at a value that no case expects, so the empty input also shows that encrypt writes
    // the length.
    uint32_t n = 99;
    uint8_t* cipher = nullptr;
    ASSERT_EQ(0, key.encrypt(c.in, plain.data(), &n, &cipher));
    ASSERT_NE(nullptr, cipher);
    const Bytes got = Out(cipher, n);
    ASSERT_EQ(c.out, got.size());
    EXPECT_EQ(OpenSslDes3(KeyBytes(), PadZero8(plain), false), got);

    uint8_t* back = nullptr;
    ASSERT_EQ(0, key.decrypt(n, got.data(), &n, &back));
    EXPECT_EQ(PadZero8(plain), Out(back, n));  // the padding stays
  }
  uint32_t n = 0;
  uint8_t* out = nullptr;
  const Bytes odd(23);
  // 23 bytes are not whole 8-byte blocks, so decrypt refuses them and hands out no block.
  EXPECT_EQ(1, key.decrypt(23, odd.data(), &n, &out));
  EXPECT_EQ(nullptr, out);
}

TEST(RODED3DESKeyTest, KeysOfOtherLengthsAreRefusedByEveryOperation) {
  for (uint32_t length : {0u, 8u, 16u, 23u, 25u, 32u}) {
    SCOPED_TRACE(length);
    // The key takes over this block, which is why the loop does not free it; length 0 goes with a
    // null block.
    uint8_t* bytes = length ? static_cast<uint8_t*>(std::calloc(1, length)) : nullptr;
    RODED3DESKey key(length, bytes, &Sha());
    const Bytes data(16, 7);
    uint32_t n = 0;
    uint8_t* out = nullptr;
    EXPECT_EQ(nullptr, key.make_schedule());
    EXPECT_EQ(1, key.encrypt(16, data.data(), &n, &out));
    EXPECT_EQ(1, key.decrypt(16, data.data(), &n, &out));
    EXPECT_EQ(1, key.sign(16, data.data(), &n, &out));
    // 24 is the length of a proper signature, so the signature's size gives no reason to refuse.
    EXPECT_EQ(1, key.verify(16, data.data(), 24, Bytes(24).data()));
    EXPECT_EQ(nullptr, out);
  }
  RODED3DESKey good(24, CountingKey(), nullptr);
  zelk_des_schedule_t* schedule = good.make_schedule();
  ASSERT_NE(nullptr, schedule);
  // The 24 key bytes are three DES keys of 8 bytes, one schedule for each. The schedule belongs to
  // the caller and is released with free.
  EXPECT_EQ(3u, schedule->count);
  std::free(schedule);
}

TEST(RODED3DESKeyTest, SignsTheEncryptedDigestOfThePaddedData) {
  RODED3DESKey key(24, CountingKey(), &Sha());
  const Bytes data = {'h', 'e', 'l', 'l', 'o', ' ', 't', 'o', 'k', 'e', 'n'};
  uint32_t n = 0;
  uint8_t* sig = nullptr;
  ASSERT_EQ(0, key.sign(static_cast<uint32_t>(data.size()), data.data(), &n, &sig));
  const Bytes signature = Out(sig, n);
  ASSERT_EQ(24u, signature.size());
  // The 11 data bytes are padded to 16 before hashing. The 20-byte SHA-1 digest is then padded to
  // 24 and encrypted, which gives the signature its length.
  EXPECT_EQ(OpenSslDes3(KeyBytes(), PadZero8(Sha1(PadZero8(data))), false), signature);

  EXPECT_EQ(0, key.verify(11, data.data(), 24, signature.data()));
  // Zeros within the same 8-byte block do not change the signed bytes.
  Bytes longer = data;
  longer.push_back(0);
  EXPECT_EQ(0, key.verify(12, longer.data(), 24, signature.data()));

  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(1, key.verify(11, other.data(), 24, signature.data()));
  Bytes tampered = signature;
  tampered[3] ^= 0x10;
  EXPECT_EQ(1, key.verify(11, data.data(), 24, tampered.data()));
  // 23 bytes are not whole blocks; the 16 below are whole blocks but cannot hold a 20-byte digest.
  EXPECT_EQ(1, key.verify(11, data.data(), 23, signature.data()));
  EXPECT_EQ(1, key.verify(11, data.data(), 16, signature.data()));  // shorter than the digest

  // Without a digest object, signing and verifying give 2, which sets this case apart from the 1
  // of a bad key or a wrong signature.
  RODED3DESKey bare(24, CountingKey(), nullptr);
  EXPECT_EQ(2, bare.sign(11, data.data(), &n, &sig));
  EXPECT_EQ(2, bare.verify(11, data.data(), 24, signature.data()));
}

TEST(RODED3DESKeyTest, GenerateGivesFreshKeysThatRoundTripThroughTheKeyFile) {
  TempDir dir;
  const std::string path = dir.file("roded.keys");
  RODED3DESKey a(nullptr), b(nullptr);
  ASSERT_EQ(0, a.generate());
  ASSERT_EQ(0, b.generate());
  ASSERT_EQ(24u, a.length());
  EXPECT_NE(0, std::memcmp(a.bytes(), b.bytes(), 24));

  ASSERT_EQ(0, a.saveKeyFile(path.c_str()));
  const std::string text = ReadFile(path);
  // 24 bytes make exactly 32 base64 characters, so no "=" is needed. The match covers the whole
  // text, so a line end after the key would fail here.
  EXPECT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9+-]{32}"))) << text;
  EXPECT_EQ(0600u, FileMode(path));
  EXPECT_EQ(std::vector<std::string>{"roded.keys"}, Entries(dir.path()));  // no temporary left

  // Blanks and line ends after the key text must not change the loaded bytes.
  for (const char* tail : {"", "\n", "\r\n", "  \n"}) {
    SCOPED_TRACE(tail);
    WriteFile(path, text + tail);
    RODED3DESKey loaded(&Sha());
    ASSERT_EQ(0, loaded.loadKeyFile(path.c_str()));
    ASSERT_EQ(24u, loaded.length());
    EXPECT_EQ(0, std::memcmp(a.bytes(), loaded.bytes(), 24));
  }

  // A second save replaces the key and keeps the file private.
  chmod(path.c_str(), 0644);
  ASSERT_EQ(0, b.saveKeyFile(path.c_str()));
  RODED3DESKey loaded(nullptr);
  ASSERT_EQ(0, loaded.loadKeyFile(path.c_str()));
  EXPECT_EQ(0, std::memcmp(b.bytes(), loaded.bytes(), 24));
  EXPECT_EQ(0600u, FileMode(path));
  // One given to its group (the service's) stays the group's to read.
  chmod(path.c_str(), 0640);
  ASSERT_EQ(0, a.saveKeyFile(path.c_str()));
  EXPECT_EQ(0640u, FileMode(path));
}

TEST(RODED3DESKeyTest, KeyFileReadingFailsCleanlyAndReadsAtMost512Bytes) {
  TempDir dir;
  // Starts with a loaded key to show that a failed load empties it, unlike a failed generate,
  // which keeps the old bytes.
  RODED3DESKey key(24, CountingKey(), nullptr);
  EXPECT_EQ(1, key.loadKeyFile(dir.file("missing").c_str()));
  EXPECT_EQ(0u, key.length());
  EXPECT_EQ(nullptr, key.bytes());

  // Of the 600 characters 512 are read, and 512 * 6 / 8 gives 384 bytes: loading accepts a length
  // that the cipher operations refuse. One character carries 6 bits, too few for a byte. In the
  // last row the 32 characters before "=" give 24 bytes and the rest is ignored.
  const struct {
    const char* name;
    std::string text;
    int rc;
    uint32_t length;
  } cases[] = {
      {"empty", "", 1, 0},
      {"blanks", " \r\n\t", 1, 0},
      {"one character", "Q", 1, 0},
      {"600 characters", std::string(600, 'A'), 0, 384},
      {"stops at =", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX=AAAA", 0, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.file("k"), c.text);
    RODED3DESKey k(nullptr);
    EXPECT_EQ(c.rc, k.loadKeyFile(dir.file("k").c_str()));
    EXPECT_EQ(c.length, k.length());
  }
  EXPECT_EQ(1, key.loadKeyFile(nullptr));
}

TEST(RODED3DESKeyTest, FailedSaveCreatesNothingAndKeepsThePreviousKey) {
  TempDir dir;
  RODED3DESKey key(24, CountingKey(), nullptr);
  EXPECT_EQ(1, key.saveKeyFile(nullptr));
  EXPECT_EQ(1, key.saveKeyFile(dir.file("no/such/folder/roded.keys").c_str()));
  RODED3DESKey empty(nullptr);
  // A key without bytes is refused, and the listing below shows that no file was made for it.
  EXPECT_EQ(1, empty.saveKeyFile(dir.file("empty.keys").c_str()));
  EXPECT_TRUE(Entries(dir.path()).empty());

  // The target is a folder: the rename fails and the temporary file goes again.
  mkdir(dir.file("taken").c_str(), 0700);
  WriteFile(dir.file("taken/x"), "x");
  EXPECT_EQ(1, key.saveKeyFile(dir.file("taken").c_str()));
  EXPECT_EQ(std::vector<std::string>{"taken"}, Entries(dir.path()));

  // A write that fails part-way (file size limit) leaves the old key file as it was.
  const std::string path = dir.file("roded.keys");
  WriteFile(path, "old key text");
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 10 bytes are fewer than the 32 characters of the key text. Only the soft limit is lowered,
  // since an ordinary process could not raise the hard limit again.
  small.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked after the limit and the signal handler are restored, so the
  // test's own output is not cut by the limit.
  const int rc = key.saveKeyFile(path.c_str());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("old key text", ReadFile(path));
  // The two entries are the folder "taken" and the old key file, so no temporary file is left.
  EXPECT_EQ(2u, Entries(dir.path()).size());
}

// Stands in for the kernel's random source and reports failure without writing to the buffer.
int32_t FailingOsRandom(uint8_t*, uint32_t) { return -1; }

TEST(RODED3DESKeyTest, GenerateFailsAndKeepsTheKeyWithoutTheKernelsRandomBytes) {
  RODED3DESKey key(24, CountingKey(7), nullptr);
  zelk_os_random_fn saved = zelk_set_os_random(&FailingOsRandom);
  const int rc = key.generate();
  // The source is put back before the checks, so a failing check cannot leave later tests without
  // random bytes. The second generate below needs it too.
  zelk_set_os_random(saved);
  EXPECT_EQ(1, rc);
  ASSERT_EQ(24u, key.length());
  EXPECT_EQ(KeyBytes(7), Bytes(key.bytes(), key.bytes() + 24));
  EXPECT_EQ(0, key.generate());
  EXPECT_NE(KeyBytes(7), Bytes(key.bytes(), key.bytes() + 24));
}

TEST(RODED3DESKeyTest, SetBytesKeepsLengthAndBlockTogether) {
  // A 16-byte block can only be set as 16 bytes: the key is then unusable instead of a
  // schedule read past the block (the sanitizer build checks).
  RODED3DESKey key(16, static_cast<uint8_t*>(std::malloc(16)), nullptr);
  const Bytes data(8, 1);
  uint32_t n = 0;
  uint8_t* out = nullptr;
  EXPECT_EQ(1, key.encrypt(8, data.data(), &n, &out));
  // A key with a refused length becomes usable again once 24 bytes are set.
  key.set_bytes(24, CountingKey());
  EXPECT_EQ(24u, key.length());
  ASSERT_EQ(0, key.encrypt(8, data.data(), &n, &out));
  EXPECT_EQ(OpenSslDes3(KeyBytes(), data, false), Out(out, n));
  key.set_bytes(16, static_cast<uint8_t*>(std::calloc(16, 1)));
  EXPECT_EQ(1, key.encrypt(8, data.data(), &n, &out));
  key.set_bytes(24, nullptr);
  EXPECT_EQ(0u, key.length()) << "no block, no length";
}

TEST(RODED3DESKeyTest, SettersAndClearReleaseTheOldBytesAndNeverTheHash) {
  RODED3DESKey key(24, CountingKey(), &Sha());
  key.set_bytes(24, CountingKey(1));  // the old block is released (the sanitizer build checks)
  EXPECT_EQ(1, key.bytes()[0]);
  EXPECT_EQ(0, key.generate());  // replaces the loaded bytes
  key.clear();
  EXPECT_EQ(0u, key.length());
  EXPECT_EQ(nullptr, key.bytes());
  EXPECT_EQ(&Sha(), key.hash());
  // Using the digest after clear shows that the key dropped its own bytes but left the shared
  // object alive.
  EXPECT_STREQ("SHA", Sha().name());
}

}  // namespace
