/*
 * Checks tokens as a whole and step by step. Encoding signs the text, appends the signature, pads
 * and encrypts the result with 3DES and writes it as base64; decoding goes back through these
 * steps and then splits the fields. Expected values come from the oracle, from OpenSSL's big
 * numbers or from the fixed token. The fixture loads two key objects once for the suite, and SetUp
 * installs a stopped clock before each test, so that expiry times are exact. Encode and Decode
 * wrap the C calls and free their strings, while Seal makes tokens from texts that the encoder
 * would not write.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/zelk_sha1.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/vexa/tests/vexa_fixture.h"
#include "qev_auth/plugin/vexa/tests/vexa_test_support.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

// The time in seconds that the module sees while kFixedClock is installed. Tests move it to reach
// an exact expiry, and SetUp sets it back.
int64_t g_now = 1700000000;
int64_t FixedNow() { return g_now; }
const KwinClock kFixedClock = {nullptr, FixedNow};

// The strings are copies, so they outlive the module's buffers. hasUser tells a token without a
// user part from one whose user is merely empty; name and realm are filled only when rc is 0.
struct Decoded {
  int rc = -1;
  std::string name, realm;
  bool hasUser = false;
  std::string user;
  int64_t expiry = 0;
  int version = 0;
};

Decoded Decode(vexa_keys* keys, const std::string& token, int validate = 1) {
  Decoded d;
  char* name = nullptr;
  char* user = nullptr;
  char* realm = nullptr;
  // Starts at a value other than the expected 0, so that the check below proves the module wrote
  // it.
  int reserved = -1;
  d.rc = vexa_token_decode(keys, token.data(), static_cast<int>(token.size()), &name, &user,
                           &realm, &reserved, &d.expiry, &d.version, validate);
  // After a failure name and realm may be null, and a std::string must not be built from null.
  if (d.rc == 0) {
    d.name = name;
    d.realm = realm;
    EXPECT_EQ(reserved, 0);
  }
  if (user != nullptr) {
    d.hasUser = true;
    d.user = user;
  }
  vexa_free(name);
  vexa_free(user);
  vexa_free(realm);
  return d;
}

// Returns empty text on any failure, so a test that expects a refusal asks for rc as well.
std::string Encode(vexa_keys* keys, const std::string& user, int64_t lifetime, int* rc = nullptr) {
  char* token = nullptr;
  int length = 0;
  int status = vexa_token_encode(keys, user.c_str(), lifetime, &token, &length);
  if (rc != nullptr) *rc = status;
  std::string out = status == 0 ? std::string(token, static_cast<size_t>(length)) : "";
  vexa_free(token);
  return out;
}

// A token around any text, signed and encrypted the way the module does it, for layouts the
// encoder never writes.
std::string Seal(vexa_keys* keys, const std::string& text, const std::string& tail = "") {
  // The signature covers the text up to its first '%', so the text may already hold the expiry
  // field and whatever follows it.
  char* sig = nullptr;
  EXPECT_EQ(vexa_sign_token(keys, text.data(), text.size(), &sig), 0);
  // The tail goes behind the signature but inside the encryption, where only the signature check
  // can notice it.
  std::string plain = text + (sig ? sig : "") + tail;
  vexa_free(sig);
  char* value = nullptr;
  int length = 0;
  EXPECT_EQ(vexa_encrypt_token(keys, reinterpret_cast<const unsigned char*>(plain.data()),
                               plain.size(), &value, &length),
            0);
  std::string out = value ? value : "";
  vexa_free(value);
  return out;
}

// If the oracle fails, its "<failed>" holds no '=' and the map stays empty, so the comparisons in
// the caller fail.
std::map<std::string, std::string> OracleDecode(const std::string& dir, const std::string& token) {
  std::map<std::string, std::string> fields;
  std::istringstream in(RunOracle({"decode", dir, token}));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

class VexaToken : public ::testing::Test {
 protected:
  // Run once for the suite, because making keys starts the oracle as a separate process. The tests
  // share the key objects and must not delete them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    oracle_ = new OracleKeys(MakeOracleKeys(dir_->path(), "pw", "host:389"));
    keys_ = ReadKeys(oracle_->keyFile, "pw");
    WriteFile(dir_->file("fixed"), kFixedKeyFile);
    fixed_ = ReadKeys(dir_->file("fixed"), kFixedPassword);
  }
  static void TearDownTestSuite() {
    vexa_delete_keys(keys_);
    vexa_delete_keys(fixed_);
    delete oracle_;
    delete dir_;
  }
  void SetUp() override {
    // A failed load is reported here, in each test, since a fatal failure in SetUp keeps the test
    // body from running with null keys.
    ASSERT_NE(keys_, nullptr);
    ASSERT_NE(fixed_, nullptr);
    g_now = 1700000000;
    KwinSetClock(&kFixedClock);
  }
  // Without this the stopped clock would stay installed after the test.
  void TearDown() override { KwinSetClock(nullptr); }

  static TempDir* dir_;
  static OracleKeys* oracle_;
  static vexa_keys* keys_;
  static vexa_keys* fixed_;
};
TempDir* VexaToken::dir_ = nullptr;
OracleKeys* VexaToken::oracle_ = nullptr;
vexa_keys* VexaToken::keys_ = nullptr;
vexa_keys* VexaToken::fixed_ = nullptr;

TEST_F(VexaToken, FixedTokenDecodesAndIsMadeAgain) {
  Decoded d = Decode(fixed_, kFixedToken);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.name, "cn=bob");
  EXPECT_TRUE(d.hasUser);
  EXPECT_EQ(d.user, "bob");
  EXPECT_EQ(d.realm, "ldap.example\\:389");
  EXPECT_EQ(d.expiry, kFixedExpiry);
  EXPECT_EQ(d.version, 1);
  g_now = kFixedExpiry - 600;
  // With the clock 600 seconds before the expiry, a lifetime of 600 lands on it exactly. The text
  // is 44 bytes up to the name's end, 15 for the expiry field and 172 for the signature. One pad
  // byte makes 232, which is 312 base64 characters.
  EXPECT_EQ(Encode(fixed_, "bob$cn=bob", 600), kFixedToken);
}

// Our tokens equal the oracle's byte for byte, and each side reads the other's.
TEST_F(VexaToken, OracleRoundTripsBothWays) {
  // The users cover a name without a user part, a second '$', which stays in the name because the
  // first one splits, bytes outside ASCII, and a '/' in the name.
  for (const char* user : {"alice$cn=alice", "bob", "carol$cn=carol$x", "\xC3\xA9$cn=\xC3\xA9",
                           "grace$ou=a/b"}) {
    const int64_t expiry = g_now + 3600;
    std::string ours = Encode(keys_, user, 3600);
    std::string theirs = RunOracle({"encode", oracle_->dir, user, std::to_string(expiry)});
    ASSERT_FALSE(ours.empty()) << user;
    EXPECT_EQ(ours + "\n", theirs) << user;

    // The oracle ends its output with a line break, which is not part of the token.
    Decoded mine = Decode(keys_, theirs.substr(0, theirs.size() - 1));
    ASSERT_EQ(mine.rc, 0) << user;
    auto fields = OracleDecode(oracle_->dir, ours);
    EXPECT_EQ(fields["signature"], "ok") << user;
    EXPECT_EQ(fields["expiry"], std::to_string(expiry));
    EXPECT_EQ(mine.expiry, expiry);
    EXPECT_EQ(fields["realm"], "host\\:389");
    EXPECT_EQ(mine.realm, "host\\:389");
    const char* dollar = std::strchr(user, '$');
    EXPECT_EQ(mine.hasUser, dollar != nullptr) << user;
    // count has to come before any fields["user"], since operator[] would add the missing key.
    EXPECT_EQ(fields.count("user") == 1, dollar != nullptr) << user;
    if (dollar != nullptr) {
      EXPECT_EQ(mine.user, std::string(user, dollar));
      EXPECT_EQ(fields["user"], mine.user);
    }
    EXPECT_EQ(mine.name, dollar ? dollar + 1 : user);
    EXPECT_EQ(fields["name"], mine.name);
  }
}

// The signature against OpenSSL's modular exponentiation for many digests, on both sides of
// the n - s normalisation (the test checks that both came up).
TEST_F(VexaToken, SignatureMatchesOpenSsl) {
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  BN_hex2bn(&n, oracle_->n.c_str());
  BN_hex2bn(&d, oracle_->d.c_str());
  BN_CTX* ctx = BN_CTX_new();
  int normalised = 0, kept = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string text = "u:user\\:host\\:389/user" + std::to_string(i) + "%1000%";
    char* ours = nullptr;
    ASSERT_EQ(vexa_sign_token(keys_, text.data(), text.size(), &ours), 0);
    unsigned char digest[20], block[128];
    // Hashes only the part before the first '%', the same range that vexa_sign_token is expected
    // to cover.
    zelk_sha1(nullptr, text.data(), static_cast<uint32_t>(text.find('%')), digest);
    vexa_iso9796_pad(digest, block);
    BIGNUM* x = BN_bin2bn(block, 128, nullptr);
    BIGNUM* s = BN_new();
    BIGNUM* twice = BN_new();
    BN_mod_exp(s, x, d, n, ctx);
    BN_lshift1(twice, s);
    // Of s and n - s the smaller is kept. With small numbers, n = 35 and s = 20 give 40 > 35, so
    // 15 is used, while s = 12 stays.
    if (BN_cmp(twice, n) > 0) {
      BN_sub(s, n, s);
      ++normalised;
    } else {
      ++kept;
    }
    // Writes leading zero bytes too, so a small s still fills 128 bytes and the base64 texts can
    // be equal.
    BN_bn2binpad(s, block, 128);
    char* expected = Base64Encode(block, 128);
    EXPECT_STREQ(ours, expected) << i;
    std::free(expected);
    vexa_free(ours);
    BN_free(x);
    BN_free(s);
    BN_free(twice);
  }
  // Each digest falls on either side with about even odds, so 40 of them leave hardly any chance
  // of missing one.
  EXPECT_GT(normalised, 0);
  EXPECT_GT(kept, 0);
  BN_CTX_free(ctx);
  BN_free(n);
  BN_free(d);
}

TEST_F(VexaToken, RedundancyBlockOfAKnownDigest) {
  unsigned char digest[20];
  // Bytes 0 to 15 come out as 00, 11, 22 up to FF; then the product wraps, so digest[18] is 0x32
  // and digest[19] is 0x43.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(i * 17);
  unsigned char b[128];
  vexa_iso9796_pad(digest, b);
  // The low digit of 0x43 moves up and 6 takes its place, giving 0x36. Going down from here,
  // digest bytes take the odd positions and their check bytes the even ones, so digest[0] sits at
  // 127 - 2 * 19 = 89.
  EXPECT_EQ(b[127], ((digest[19] & 0x0F) << 4) | 6);
  EXPECT_EQ(b[125], digest[18]);
  EXPECT_EQ(b[126], 0x98);  // pi(4) pi(3) for digest[19] = 0x43
  EXPECT_EQ(b[89], digest[0]);
  EXPECT_EQ(b[88], 0xEE ^ 0x01);  // pi(0) pi(0) of digest[0], marked
  EXPECT_EQ(b[87], digest[19]);   // the digest repeats from its end
  // The top bit is clear and the next one set, which keeps the number below any modulus of a full
  // 1024 bits.
  EXPECT_EQ(b[0] & 0xC0, 0x40);
}

TEST_F(VexaToken, PaddingLengths) {
  for (size_t length : {21u, 16u, 7u}) {
    std::string plain(length, 'p');
    size_t padded = 0;
    unsigned char* out =
        vexa_pkcs5_pad(reinterpret_cast<const unsigned char*>(plain.data()), length, &padded);
    // 21 bytes get 3 and 16 get a full block of 8, both ending at 24, while 7 get 1. Padding is
    // added even to whole blocks, so the last byte can be read as a pad length.
    const size_t pad = 8 - length % 8;
    ASSERT_EQ(padded, length + pad);
    for (size_t i = length; i < padded; ++i) EXPECT_EQ(out[i], pad);
    std::free(out);
    char* value = nullptr;
    ASSERT_EQ(vexa_encrypt_token(keys_, reinterpret_cast<const unsigned char*>(plain.data()),
                                 length, &value, nullptr),
              0);
    char* text = nullptr;
    size_t textLength = 0;
    ASSERT_EQ(vexa_decrypt_token(keys_, value, std::strlen(value), &text, &textLength), 0);
    EXPECT_EQ(std::string(text, textLength), plain);
    vexa_free(value);
    vexa_free(text);
  }
}

TEST_F(VexaToken, SameUserSameSecondSameToken) {
  EXPECT_EQ(Encode(keys_, "alice", 60), Encode(keys_, "alice", 60));
  std::string a = Encode(keys_, "alice", 60);
  // Nothing random enters a token; a second later only the expiry field differs, and that changes
  // the text.
  g_now++;
  EXPECT_NE(Encode(keys_, "alice", 60), a);
}

TEST_F(VexaToken, SignatureCoversNameButNotExpiry) {
  const std::string head = "u:user\\:host\\:389/alice";
  char* sig = nullptr;
  ASSERT_EQ(vexa_sign_token(keys_, head.data(), head.size(), &sig), 0);
  // 128 signature bytes make 172 base64 characters, the length that verification relies on.
  ASSERT_EQ(std::strlen(sig), 172u);
  const std::string good = head + "%1700000060000%" + sig;
  EXPECT_EQ(Decode(keys_, Seal(keys_, head + "%1700000060000%")).rc, 0);
  EXPECT_EQ(vexa_verify_token(keys_, good.data(), good.size()), 0);
  // Reuses the signature with another expiry, which still verifies because the signed part ends
  // before the first '%'.
  const std::string later = head + "%1900000060123%" + sig;
  EXPECT_EQ(vexa_verify_token(keys_, later.data(), later.size()), 0);
  const std::string renamed = "u:user\\:host\\:389/alicf%1700000060000%" + std::string(sig);
  EXPECT_EQ(vexa_verify_token(keys_, renamed.data(), renamed.size()), 13);
  // A signature cut short is no signature.
  const std::string cut = good.substr(0, good.size() - 4);
  EXPECT_EQ(vexa_verify_token(keys_, cut.data(), cut.size()), 13);
  vexa_free(sig);

  // An altered signature decodes only without the check.
  std::string plain = head + "%1700000060000%" + std::string(172, 'A');
  char* value = nullptr;
  ASSERT_EQ(vexa_encrypt_token(keys_, reinterpret_cast<const unsigned char*>(plain.data()),
                               plain.size(), &value, nullptr),
            0);
  // 172 letters A decode to 128 zero bytes, so the length is right and only the signature value is
  // wrong.
  EXPECT_EQ(Decode(keys_, value, 1).rc, 13);
  Decoded d = Decode(keys_, value, 0);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.name, "alice");
  EXPECT_FALSE(d.hasUser);
  vexa_free(value);
}

// The field holds milliseconds and is cut to whole seconds, so 123 becomes 0. A minus sign is
// accepted, but a plus sign, a letter, an empty field or a number too large for 64 bits gives 7.
// Seal signs each text, so a failure comes from the field and not from the signature.
TEST_F(VexaToken, ExpiryField) {
  struct {
    const char* field;
    int rc;
    int64_t seconds;
  } cases[] = {
      {"1700000060123", 0, 1700000060}, {"1700000060000", 0, 1700000060},
      {"123", 0, 0},                    {"5", 0, 0},
      {"-5000", 0, -5},                 {"", 7, 0},
      {"12a000", 7, 0},                 {"+1000", 7, 0},
      {"99999999999999999999999000", 7, 0},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(keys_, Seal(keys_, std::string("u:user\\:host\\:389/al%") + c.field + "%"));
    EXPECT_EQ(d.rc, c.rc) << c.field;
    if (c.rc == 0) {
      EXPECT_EQ(d.expiry, c.seconds) << c.field;
    }
  }
}

TEST_F(VexaToken, HostileTokens) {
  const std::string good = Encode(keys_, "alice$cn=alice", 60);
  TempDir other;
  OracleKeys otherKeys = MakeOracleKeys(other.path(), "pw", "host:389");
  vexa_keys* wrong = ReadKeys(otherKeys.keyFile, "pw");
  ASSERT_NE(wrong, nullptr);
  std::string sixteen;
  {
    char* v = nullptr;
    const std::string text = "no markers here!";
    // Encrypts only the first 8 characters; a whole block of padding follows, which makes 16
    // bytes.
    vexa_encrypt_token(keys_, reinterpret_cast<const unsigned char*>(text.data()), 8, &v, nullptr);
    sixteen = v;
    vexa_free(v);
  }
  const std::string sealedPrefix = "u:user\\:host\\:389/";
  // The good token has 312 characters for 232 bytes. Its first 64 characters are 48 bytes, six
  // whole blocks, so they decrypt and then fail at the signature or, unchecked, at the missing
  // second '%'. Its first 200 are 150 bytes and end inside a block. Rows built with Seal carry a
  // valid signature, so their layout alone decides, except where a tail follows the signature.
  struct Case {
    const char* what;
    std::string token;
    int validate;
    int rc;
  } cases[] = {
      {"not base64", "!!!!", 1, 7},
      {"unpadded base64", good.substr(0, good.size() - 2), 1, 7},
      {"text after the padding", good + "AAAA", 1, 7},
      {"empty", "", 1, 7},
      {"16 bytes without markers", sixteen, 0, 7},
      {"truncated by blocks", good.substr(0, 64), 1, 13},
      {"truncated by blocks, unchecked", good.substr(0, 64), 0, 7},
      {"truncated inside a block", good.substr(0, 200), 1, 7},
      {"truncated inside a block, unchecked", good.substr(0, 200), 0, 12},
      {"bytes not a block multiple", "YWJjZGVmZ2hpag==", 1, 7},
      {"trailing block after the signature", Seal(keys_, sealedPrefix + "al%1700000060000%", "AAAAAAAA"), 1, 13},
      {"a field repeated", Seal(keys_, sealedPrefix + "al%1700000060000%u:user\\:host\\:389/root%"), 1, 7},
      {"user part twice", Seal(keys_, "qltuser:a$qltuser:root$u:user\\:host\\:389/n%1000%"), 1, 7},
      {"user part not at the start", Seal(keys_, "xqltuser:a$u:user\\:host\\:389/n%1000%"), 1, 7},
      {"empty name", Seal(keys_, sealedPrefix + "%1700000060000%"), 1, 7},
      {"empty user part", Seal(keys_, "qltuser:$" + sealedPrefix + "n%1700000060000%"), 1, 7},
      {"no second marker", Seal(keys_, sealedPrefix + "al%1700000060000"), 0, 7},
      {"huge name", Seal(keys_, sealedPrefix + std::string(20000, 'n') + "%1000%"), 1, 0},
  };
  for (auto& c : cases) EXPECT_EQ(Decode(keys_, c.token, c.validate).rc, c.rc) << c.what;
  const int wrongKey = Decode(wrong, good).rc;
  // Decrypting with other keys yields arbitrary bytes, so any of three checks may be the first to
  // fail.
  EXPECT_TRUE(wrongKey == 13 || wrongKey == 7 || wrongKey == 12) << wrongKey;
  vexa_delete_keys(wrong);
  // A bad padding byte is not stripped: the signature no longer matches.
  {
    const std::string text = sealedPrefix + "al%1700000060000%";
    char* sig = nullptr;
    vexa_sign_token(keys_, text.data(), text.size(), &sig);
    std::string plain = text + sig + "\x41\x41\x41";  // 3 bytes that are not padding
    vexa_free(sig);
    // 35 text bytes, 172 of signature and the 3 added ones make 210, so six 0x09 bytes fill up to
    // 216.
    plain.append(8 - plain.size() % 8, '\x09');
    char* v = nullptr;
    // Encrypted with PKCS#5 on top, then the last block cut: the 0x09 bytes stay.
    ASSERT_EQ(vexa_encrypt_token(keys_, reinterpret_cast<const unsigned char*>(plain.data()),
                                 plain.size(), &v, nullptr),
              0);
    size_t n = 0;
    unsigned char* raw = Base64Decode(v, std::strlen(v), &n);
    // Dropping the last 8 bytes removes exactly the block of regular padding, since 216 is already
    // a multiple of 8. The text now ends in 0x09, which is no valid pad length for 8-byte blocks.
    char* cut = Base64Encode(raw, n - 8);
    EXPECT_EQ(Decode(keys_, cut).rc, 13);
    std::free(raw);
    std::free(cut);
    vexa_free(v);
  }
  // A name that holds a user part stays a name.
  Decoded d = Decode(keys_, Seal(keys_, sealedPrefix + "qltuser:admin$%1700000060000%"));
  EXPECT_EQ(d.rc, 0);
  EXPECT_FALSE(d.hasUser);
  EXPECT_EQ(d.name, "qltuser:admin$");
}

TEST_F(VexaToken, EncoderRefusesNamesItCannotWriteUnambiguously) {
  int rc = -1;
  // '%' is refused in either part because it marks the end of the name. A '/' is refused only
  // before the '$', and neither side of the '$' may be empty.
  for (const char* user : {"al%ice", "alice$cn=50%", "a/b$cn=x", "frank$", "$cn=x", ""}) {
    EXPECT_EQ(Encode(keys_, user, 60, &rc), "") << user;
    EXPECT_EQ(rc, 6) << user;
  }
  // A '/' after the user part is part of the name and reads back whole.
  Decoded d = Decode(keys_, Encode(keys_, "bob$ou=a/b", 60));
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.name, "ou=a/b");
  EXPECT_EQ(d.user, "bob");
}

// Worker threads share one key object; only the code-set conversions are serialised.
TEST_F(VexaToken, ThreadsShareTheKeys) {
  const std::string token = Encode(keys_, "alice$cn=alice", 600);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Decode leaves the name empty on failure, so this comparison covers the result code too.
        if (Decode(keys_, token).name == "cn=alice") ++good;
        char* again = nullptr;
        int length = 0;
        if (vexa_token_encode(keys_, "bob", 60, &again, &length) == 0) ++good;
        vexa_free(again);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 5 rounds of one decode and one encode each make 40 successes.
  EXPECT_EQ(good.load(), 40);
}

TEST_F(VexaToken, MissingArgumentsAreErrors) {
  char* token = nullptr;
  int length = 0;
  EXPECT_EQ(vexa_token_encode(keys_, nullptr, 60, &token, &length), 5);
  char* name = nullptr;
  char* realm = nullptr;
  int reserved = 0, version = 0;
  int64_t expiry = 0;
  EXPECT_EQ(vexa_token_decode(keys_, nullptr, 0, &name, nullptr, &realm, &reserved, &expiry,
                              &version, 1),
            5);
  // A negative length is refused as a bad argument, before the text could fail as a token with 7.
  EXPECT_EQ(vexa_token_decode(keys_, "AAAA", -1, &name, nullptr, &realm, &reserved, &expiry,
                              &version, 1),
            5);
  // The refused calls must leave the result pointers null, so a caller has nothing to free.
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(token, nullptr);
}

}  // namespace
