/*
 * Checks how a key file becomes a key object: property lookup in the text, password decryption of
 * the secret values, and assembly of the RSA blob. Whole files are compared through ExpectKeys
 * with the fixture's constants or the oracle's fields, and the failing files are mostly the fixed
 * one with a single property altered by Replace. The decryption and blob steps are also called
 * directly with handmade bytes. Reading with a null result pointer sets a default shared by the
 * process, so the test that does this deletes it again.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "qev_auth/plugin/vexa/tests/vexa_fixture.h"
#include "qev_auth/plugin/vexa/tests/vexa_test_support.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

// Builds the blob the module should produce: three header bytes, then modulus and exponent, each
// filled with zeros in front to 128 bytes, 3 + 128 + 128 = 259 in all. A 127-byte exponent gets
// one zero. Neither number may exceed 128 bytes, because the unsigned subtraction would wrap.
std::vector<unsigned char> ExpectedBlob(const std::string& nHex, const std::string& dHex) {
  std::vector<unsigned char> blob = {0x11, 0x04, 0x00};
  auto n = FromHex(nHex), d = FromHex(dHex);
  blob.insert(blob.end(), 128 - n.size(), 0);
  blob.insert(blob.end(), n.begin(), n.end());
  blob.insert(blob.end(), 128 - d.size(), 0);
  blob.insert(blob.end(), d.begin(), d.end());
  return blob;
}

void ExpectKeys(const vexa_keys* keys, const std::string& n, const std::string& d,
                const std::string& des, const char* realm) {
  // A failed ASSERT leaves only this helper, not the calling test; it is here to keep the lines
  // below from reading through a null pointer or past a short key.
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(keys->rsa_key_length, 259);
  EXPECT_EQ(std::vector<unsigned char>(keys->rsa_key, keys->rsa_key + 259), ExpectedBlob(n, d));
  ASSERT_EQ(keys->des_key_length, 24);
  EXPECT_EQ(std::vector<unsigned char>(keys->des_key, keys->des_key + 24), FromHex(des));
  EXPECT_STREQ(keys->realm, realm);
  EXPECT_STREQ(keys->version, "1.0");
}

// Changes the first match only. If the pattern is absent the text comes back unaltered, so a
// mistyped pattern would test the unmodified file.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(VexaKeyFile, ReadsTheFixedKeyFile) {
  TempDir dir;
  WriteFile(dir.file("k"), kFixedKeyFile);
  vexa_keys* keys = ReadKeys(dir.file("k"), kFixedPassword);
  ExpectKeys(keys, kFixedN, kFixedD, kFixedDes, "ldap.example\\:389");
  vexa_delete_keys(keys);
}

// Both spellings of the private exponent: 128 bytes, and 129 with a leading zero byte, which
// the blob drops.
TEST(VexaKeyFile, ReadsOracleKeyFilesOfBothExponentForms) {
  for (const char* form : {"short", "long"}) {
    TempDir dir;
    OracleKeys made = MakeOracleKeys(dir.path(), "pässword", "host:389:x", form);
    ASSERT_FALSE(made.n.empty()) << form;
    vexa_keys* keys = ReadKeys(made.keyFile, "pässword");
    // Of the two colons in the realm given to the oracle, only the first is expected back with a
    // backslash.
    ExpectKeys(keys, made.n, made.d, made.des, "host\\:389:x");
    vexa_delete_keys(keys);
  }
}

// Each row is a whole key file with the code it must give. The row with RealmX shows that lookup
// matches the start of a key: RealmX=first comes earlier and answers for Realm. In the short
// public key row the inserted line break leaves 8 base64 characters, 6 bytes, as the value. The
// shortened 3DES value has 28 characters, 21 bytes, which is no multiple of 8.
TEST(VexaKeyFile, PropertyLookupTable) {
  const std::string base = kFixedKeyFile;
  const std::string realmLine = "com.kestrane.lindqvar.vexa.Realm=ldap.example\\:389\n";
  std::string crlf;
  for (char c : base) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string big = base;
  // The long comment line pushes the properties past the part of the file that is read. With keys
  // and version both out of reach the code is 3, not the 2 of a missing version alone.
  big.insert(big.find("com.kestrane"), std::string(5100, '#') + "\n");
  struct Case {
    const char* what;
    std::string text;
    int rc;
    const char* realm;
  } cases[] = {
      {"crlf line ends", crlf, 0, "ldap.example\\:389"},
      {"one line only", "com.kestrane.lindqvar.vexa.Realm=x", 3, nullptr},
      {"longer key first", Replace(base, realmLine, "com.kestrane.lindqvar.vexa.RealmX=first\n" + realmLine), 0, "first"},
      {"backslashes removed", Replace(base, realmLine, "com.kestrane.lindqvar.vexa.Realm=a\\b\\=c\n"), 0, "ab=c"},
      {"comment line skipped", Replace(base, realmLine, "#com.kestrane.lindqvar.vexa.Realm=no\n" + realmLine), 0, "ldap.example\\:389"},
      {"realm empty", Replace(base, realmLine, "com.kestrane.lindqvar.vexa.Realm=\n"), 3, nullptr},
      {"realm missing", Replace(base, realmLine, ""), 3, nullptr},
      {"realm too long", Replace(base, realmLine, "com.kestrane.lindqvar.vexa.Realm=" + std::string(512, 'r') + "\n"), 3, nullptr},
      {"realm of 511", Replace(base, realmLine, "com.kestrane.lindqvar.vexa.Realm=" + std::string(511, 'r') + "\n"), 0, nullptr},
      {"version missing", Replace(base, "com.kestrane.lindqvar.vexa.version=1.0\n", ""), 2, nullptr},
      {"version 1.0.2", Replace(base, "version=1.0\n", "version=1.0.2\n"), 0, nullptr},
      {"version 2.0", Replace(base, "version=1.0\n", "version=2.0\n"), 2, nullptr},
      {"public key missing", Replace(base, "PublicKey=", "PublicKex="), 3, nullptr},
      {"public key not base64", Replace(base, "PublicKey=AMT/", "PublicKey=AM*/"), 3, nullptr},
      {"public key short", Replace(base, "PublicKey=AMT/", "PublicKey=AMT/qB5D\nX="), 3, nullptr},
      {"3DES key length not a multiple of 8", Replace(base, "3DESKey=UhuXlhRmfoMpKFn4594J3EkAnlJApdBnZJ68V+9P45U\\=", "3DCVYmo=JumJkeAisfQgFKy6145A9LnEtuJF"), 7, nullptr},
      {"beyond the first 5012 bytes", big, 3, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.file("k"), c.text);
    // No row expects -1, so a code that was never written shows up as a failure.
    int rc = -1;
    vexa_keys* keys = ReadKeys(dir.file("k"), kFixedPassword, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    // A null realm in a row means that the realm is not compared, even where reading succeeds.
    if (keys != nullptr && c.realm != nullptr) {
      EXPECT_STREQ(keys->realm, c.realm) << c.what;
    }
    vexa_delete_keys(keys);
  }
}

TEST(VexaKeyFile, PasswordAndFileErrors) {
  TempDir dir;
  WriteFile(dir.file("k"), kFixedKeyFile);
  WriteFile(dir.file("empty"), "");
  int rc = -1;
  EXPECT_EQ(ReadKeys(dir.file("k"), "wrong password", &rc), nullptr);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(ReadKeys(dir.file("k"), "", &rc), nullptr);
  // An empty password fails in the conversion to UTF-8, which refuses empty text, and so gives the
  // conversion code and not the wrong-password code 4.
  EXPECT_EQ(rc, 12);
  EXPECT_EQ(ReadKeys(dir.file("missing"), kFixedPassword, &rc), nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadKeys(dir.file("empty"), kFixedPassword, &rc), nullptr);
  EXPECT_EQ(rc, 1);
  // Missing arguments are errors, not a stop of the process.
  vexa_keys* keys = reinterpret_cast<vexa_keys*>(0x1);
  // The pointer value 0x1 is a marker that is never followed; finding it unchanged afterwards
  // shows that the failed calls did not write to the result.
  EXPECT_EQ(vexa_read_key_file(nullptr, "x", &keys), 5);
  EXPECT_EQ(vexa_read_key_file(dir.file("k").c_str(), nullptr, &keys), 5);
  EXPECT_EQ(keys, reinterpret_cast<vexa_keys*>(0x1));
}

// The password's key (SHA-1 of its UTF-8 bytes and four zero bytes) encrypted with
// OpenSSL; only the last pad byte decides.
TEST(VexaKeyFile, PasswordDecryptionChecksThePadByte) {
  unsigned char key[24] = {0};
  SHA1(reinterpret_cast<const unsigned char*>("pw"), 2, key);
  struct {
    unsigned char last;
    int rc;
    size_t plain;
  } cases[] = {{0, 4, 0}, {9, 4, 0}, {1, 0, 15}, {8, 0, 8}};
  // A last byte from 1 to 8 is taken as the pad length, so 1 leaves 16 - 1 = 15 bytes and 8 leaves
  // 8. The values 0 and 9 lie just outside that range and give the wrong-password code. The bytes
  // before the last stay 'k', so they are seen not to matter.
  for (const auto& c : cases) {
    std::vector<unsigned char> buf(16, 'k');
    buf[15] = c.last;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
    // With OpenSSL's own padding off, 16 bytes encrypt to exactly 16 and the last byte stays the
    // one under test.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    size_t n = 0;
    EXPECT_EQ(vexa_decrypt_key(buf.data(), 16, "pw", &n), c.rc) << int(c.last);
    if (c.rc == 0) {
      EXPECT_EQ(n, c.plain);
    }
  }
  std::vector<unsigned char> buf(16, 'k');
  size_t n = 0;
  // 15 is no multiple of the 8-byte block, and an empty buffer is refused with the same code.
  EXPECT_EQ(vexa_decrypt_key(buf.data(), 15, "pw", &n), 7);
  EXPECT_EQ(vexa_decrypt_key(buf.data(), 0, "pw", &n), 7);
  EXPECT_EQ(vexa_decrypt_key(buf.data(), 16, "", &n), 12);
}

TEST(VexaKeyFile, RsaBlobFromKeyBytes) {
  std::vector<unsigned char> pub(129, 0xAA);
  pub[0] = 0;
  // A big-endian length word of 129, then a zero byte and the 128 exponent bytes 0 to 127. The
  // blob drops that zero, so the last blob byte, at index 258, is 127.
  std::vector<unsigned char> priv = {0, 0, 0, 129, 0};
  for (int i = 0; i < 128; ++i) priv.push_back(static_cast<unsigned char>(i));
  unsigned char* blob = nullptr;
  ASSERT_EQ(vexa_build_rsa_key(pub.data(), pub.size(), priv.data(), priv.size(), &blob), 0);
  EXPECT_EQ(blob[0], 0x11);
  EXPECT_EQ(blob[3], 0xAA);
  EXPECT_EQ(blob[3 + 128], 0);  // the exponent's leading zero dropped
  EXPECT_EQ(blob[3 + 128 + 127], 127);
  std::free(blob);
  struct {
    std::vector<unsigned char> pub, priv;
    int rc;
  } bad[] = {
      {pub, {0, 0, 0, 127}, 4},                                      // length word not 128/129
      {pub, {0, 0, 0, 129, 1, 2, 3}, 4},                             // shorter than announced
      {std::vector<unsigned char>(128, 1), priv, 3},                 // modulus cut
      {pub, {0, 0}, 4},
  };
  for (auto& b : bad) {
    // Reset for each row, so that the null check below speaks for this call alone.
    blob = nullptr;
    EXPECT_EQ(vexa_build_rsa_key(b.pub.data(), b.pub.size(), b.priv.data(), b.priv.size(), &blob),
              b.rc);
    EXPECT_EQ(blob, nullptr);
  }
}

TEST(VexaKeyFile, DefaultKeys) {
  TempDir dir;
  WriteFile(dir.file("k"), kFixedKeyFile);
  WriteFile(dir.file("bad"), Replace(kFixedKeyFile, "version=1.0", "version=3.0"));
  // A null result pointer makes the loaded keys the process default, which is what a null key
  // argument stands for in the encode and delete calls below.
  ASSERT_EQ(vexa_read_key_file(dir.file("k").c_str(), kFixedPassword, nullptr), 0);
  vexa_keys* first = vexa_default_keys();
  ASSERT_NE(first, nullptr);
  // A failure before the key object is made leaves the default as it was.
  EXPECT_EQ(vexa_read_key_file(dir.file("bad").c_str(), kFixedPassword, nullptr), 2);
  EXPECT_EQ(vexa_default_keys(), first);
  char* token = nullptr;
  int length = 0;
  EXPECT_EQ(vexa_token_encode(nullptr, "alice", 60, &token, &length), 0);
  vexa_free(token);
  // Deleting null deletes the default, so the pointer in first must not be used from here on.
  EXPECT_EQ(vexa_delete_keys(nullptr), 0);
  EXPECT_EQ(vexa_default_keys(), nullptr);
  token = nullptr;
  // With no default left, a null key object counts as a missing argument.
  EXPECT_EQ(vexa_token_encode(nullptr, "alice", 60, &token, &length), 5);
  EXPECT_EQ(token, nullptr);
}

// Code 0 and codes outside the table, such as 14 and -1, share one fallback text.
TEST(VexaKeyFile, MessageTexts) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "An unknown error occured"},   {1, "Failed to open the key file"},
      {4, "Key file password is incorrect"}, {12, "ICONV error occured"},
      {13, "Token signature is not valid"}, {14, "An unknown error occured"},
      {-1, "An unknown error occured"},
  };
  for (const auto& c : cases) EXPECT_STREQ(vexa_get_message(c.code), c.text) << c.code;
}

// The limit is on the text: CRLF line ends read as much as LF ones.
TEST(VexaKeyFile, CrlfFileHoldsAsMuchTextAsAnLfFile) {
  std::string text = kFixedKeyFile;
  // A comment line after the first fills the text up to just under the limit.
  const size_t at = text.find('\n') + 1;
  // The added line is its filler plus two characters, which brings the text to kVexaKeyFileMax - 1
  // bytes.
  text.insert(at, "#" + std::string(kVexaKeyFileMax - 3 - text.size(), 'x') + "\n");
  ASSERT_LT(text.size(), kVexaKeyFileMax);
  std::string crlf;
  // Eight line ends add eight bytes, so the CRLF file is 7 bytes over the limit. Counting raw
  // bytes would cut it inside the version line at the end.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_GT(crlf.size(), kVexaKeyFileMax);
  TempDir dir;
  for (const std::string* content : {&text, &crlf}) {
    WriteFile(dir.file("k"), *content);
    vexa_keys* keys = ReadKeys(dir.file("k"), kFixedPassword);
    ExpectKeys(keys, kFixedN, kFixedD, kFixedDes, "ldap.example\\:389");
    vexa_delete_keys(keys);
  }
}

// A text the converter cannot carry exactly is an error, never "?": two users would share
// one token.
TEST(VexaKeyFile, LossyConversionsAreErrors) {
  // The last literal is split because "\xffb" would be read as one hex escape.
  for (const char* text : {"\xff", "\xfe", "a\xff" "b"}) {
    EXPECT_EQ(vexa_to_utf8(text), nullptr) << text;
    EXPECT_EQ(vexa_from_utf8(text), nullptr) << text;
  }
  TempDir dir;
  WriteFile(dir.file("k"), kFixedKeyFile);
  vexa_keys* keys = ReadKeys(dir.file("k"), kFixedPassword);
  ASSERT_NE(keys, nullptr);
  for (const char* user : {"\xff", "\xfe"}) {
    char* token = nullptr;
    int length = 0;
    EXPECT_EQ(vexa_token_encode(keys, user, 60, &token, &length), 12) << user;
    EXPECT_EQ(token, nullptr);
  }
  vexa_delete_keys(keys);
}

TEST(VexaKeyFile, ConversionsRefuseEmptyText) {
  EXPECT_EQ(vexa_to_utf8(""), nullptr);
  EXPECT_EQ(vexa_from_utf8(""), nullptr);
  EXPECT_EQ(vexa_from_utf8("\xC3"), nullptr);  // cut sequence
  // The test support sets the local code set to UTF-8, so valid text passes through unchanged.
  char* s = vexa_to_utf8("caf\xC3\xA9");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "caf\xC3\xA9");
  vexa_free(s);
}

}  // namespace
