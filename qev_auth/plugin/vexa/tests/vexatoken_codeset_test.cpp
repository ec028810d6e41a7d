// The module's conversions with a single-byte local code set (CP1252), where one local byte
// can need three UTF-8 bytes: the whole text converts, never a cut one.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

// Set before anything starts the code-set library, which reads both once.
const bool g_environment = [] {
  setenv("QNL_CODESET", "CP1252", 1);
  setenv("QNLDIR", QNL_CONVERTER_DIR, 1);
  return true;
}();

TEST(VexaCodeSet, ThreeUtf8BytesForOneLocalByte) {
  const char euros[] = "\x80\x80\x80\x80";  // four euro signs in CP1252
  char* utf8 = vexa_to_utf8(euros);
  ASSERT_NE(utf8, nullptr);
  EXPECT_STREQ(utf8, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
  char* back = vexa_from_utf8(utf8);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, euros);
  vexa_free(utf8);
  vexa_free(back);
}

// A character the local code set lacks, and a byte it does not define, are errors.
TEST(VexaCodeSet, CharactersWithoutALocalFormAreErrors) {
  EXPECT_EQ(vexa_from_utf8("\xCE\xA9x"), nullptr);  // a capital omega
  EXPECT_EQ(vexa_from_utf8("\xFFx"), nullptr);      // no UTF-8 at all
  EXPECT_EQ(vexa_to_utf8("\x81x"), nullptr);        // undefined in CP1252
  char* kept = vexa_from_utf8("\xE2\x82\xACx");     // the euro sign has one
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept, "\x80x");
  vexa_free(kept);
}

// The password key is the SHA-1 of the password's UTF-8 bytes, whatever the local code set.
TEST(VexaCodeSet, PasswordKeyFromUtf8Bytes) {
  unsigned char key[24] = {0};
  const char utf8[] = "\xE2\x82\xAC" "pw";
  SHA1(reinterpret_cast<const unsigned char*>(utf8), std::strlen(utf8), key);
  std::vector<unsigned char> buf(16, 'k');
  buf[15] = 2;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  size_t n = 0;
  ASSERT_EQ(vexa_decrypt_key(buf.data(), 16, "\x80pw", &n), 0);
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(buf[0], 'k');
}

}  // namespace
