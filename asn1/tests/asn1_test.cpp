// The BER identifier and length readers, with OpenSSL's ASN1_get_object as an oracle.
#include "asn1/asn1.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <vector>

#include "asn1/asn_exception.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Raw byte tables are fed to the identifier reader and then to the length reader, and finally both
// run in sequence on headers that OpenSSL parses too. A reader gets a cursor and a remaining
// count, and on success must move the two by the same number of bytes. On failure both must stay
// where they were and the output must keep the value it had before the call. The length reader
// starts where the identifier reader stopped, so the combined test depends on that order.
struct IdentifierCase {
  const char* what;
  Bytes bytes;
  uint32_t rc;
  uint32_t tag;
  int constructed;
  int tag_class;
  uint32_t consumed;
};

TEST(AsnParseIdentifier, ReadsLowAndHighTagForms) {
  // When the low five bits are all set, the tag follows in groups of seven bits: 1F 81 00 gives 1
  // * 128 + 0 = 128. A first group of 15 (8F) with four full groups after it gives exactly
  // 0xFFFFFFFF, while a first group of 16 (90) gives 2^32, which no longer fits.
  const IdentifierCase cases[] = {
      {"sequence", {0x30}, 0, 16, 1, ASN_CLASS_UNIVERSAL, 1},
      {"octet string", {0x04, 0x99}, 0, 4, 0, ASN_CLASS_UNIVERSAL, 1},
      {"context 31 primitive", {0x9F, 0x1F}, 0, 31, 0, ASN_CLASS_CONTEXT, 2},
      {"universal 128", {0x1F, 0x81, 0x00}, 0, 128, 0, ASN_CLASS_UNIVERSAL, 3},
      {"application constructed 5", {0x65}, 0, 5, 1, ASN_CLASS_APPLICATION, 1},
      {"private 30", {0xDE}, 0, 30, 0, ASN_CLASS_PRIVATE, 1},
      {"largest 32-bit tag", {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0xFFFFFFFFu, 0, 0, 6},
      {"tag of 2^32", {0x1F, 0x90, 0x80, 0x80, 0x80, 0x00}, ASN_E_EXHAUSTED, 0, 0, 0, 0},
      {"high tag cut short", {0x1F, 0x81}, ASN_E_EXHAUSTED, 0, 0, 0, 0},
      {"high tag with no group", {0x3F}, ASN_E_EXHAUSTED, 0, 0, 0, 0},
      {"nothing", {}, ASN_E_EXHAUSTED, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char* cursor = c.bytes.data();
    uint32_t remaining = static_cast<uint32_t>(c.bytes.size());
    // No row expects 77, so an output still holding it was not written.
    uint32_t tag = 77;
    int constructed = 77, tag_class = 77;
    EXPECT_EQ(c.rc, asn_parse_identifier(&cursor, &remaining, &tag, &constructed, &tag_class));
    // Failing rows leave their last columns at 0 as filler, so the loop moves on before those are
    // compared.
    if (c.rc != 0) {
      EXPECT_EQ(c.bytes.data(), cursor);
      EXPECT_EQ(c.bytes.size(), remaining);
      EXPECT_EQ(77u, tag);
      continue;
    }
    EXPECT_EQ(c.tag, tag);
    EXPECT_EQ(c.constructed, constructed);
    EXPECT_EQ(c.tag_class, tag_class);
    EXPECT_EQ(c.bytes.data() + c.consumed, cursor);
    EXPECT_EQ(c.bytes.size() - c.consumed, remaining);
  }
}

// The consumed column counts the length octets alone, not the contents they announce.
struct LengthCase {
  const char* what;
  Bytes bytes;
  uint32_t rc;
  int definite;
  uint32_t length;
  uint32_t consumed;
};

TEST(AsnParseLength, ReadsShortLongAndIndefiniteForms) {
  // 82 01 00 means two octets follow, 1 * 256 + 0 = 256. 82 00 05 is longer than needed but valid
  // BER, so it reads as 5. The five-octet row is refused for its octet count, although its value
  // would be just 1.
  const LengthCase cases[] = {
      {"zero", {0x00}, 0, 1, 0, 1},
      {"127", {0x7F}, 0, 1, 127, 1},
      {"128", {0x81, 0x80}, 0, 1, 128, 2},
      {"256", {0x82, 0x01, 0x00}, 0, 1, 256, 3},
      {"non-minimal 5", {0x82, 0x00, 0x05}, 0, 1, 5, 3},
      {"four octets", {0x84, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 1, 0xFFFFFFFFu, 5},
      {"indefinite", {0x80, 0x00}, 0, 0, 0, 1},
      {"long form cut short", {0x82, 0x01}, ASN_E_EXHAUSTED, 0, 0, 0},
      {"five octets", {0x85, 0, 0, 0, 0, 1}, ASN_E_EXHAUSTED, 0, 0, 0},
      {"reserved 0xFF", {0xFF, 1, 2, 3}, ASN_E_EXHAUSTED, 0, 0, 0},
      {"nothing", {}, ASN_E_EXHAUSTED, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char* cursor = c.bytes.data();
    uint32_t remaining = static_cast<uint32_t>(c.bytes.size());
    int definite = 77;
    uint32_t length = 77;
    EXPECT_EQ(c.rc, asn_parse_length(&cursor, &remaining, &definite, &length));
    if (c.rc != 0) {
      EXPECT_EQ(c.bytes.data(), cursor);
      EXPECT_EQ(c.bytes.size(), remaining);
      EXPECT_EQ(77u, length);
      continue;
    }
    EXPECT_EQ(c.definite, definite);
    EXPECT_EQ(c.length, length);
    EXPECT_EQ(c.bytes.size() - c.consumed, remaining);
  }
}

// Every single-octet identifier and a few high tags, each with short, long, non-minimal and
// (for constructed forms) indefinite lengths, read by both parsers.
TEST(AsnParseHeaders, AgreeWithOpenSsl) {
  std::vector<Bytes> identifiers;
  // Low five bits of 1F start a multi-byte tag, so those 8 values are left out here and 248
  // remain.
  for (int b = 0; b < 256; ++b)
    if ((b & 0x1F) != 0x1F) identifiers.push_back({static_cast<unsigned char>(b)});
  // These four are universal 31, context 128, application 7 * 128 + 104 = 1000 and private 65535.
  identifiers.push_back({0x1F, 0x1F});
  identifiers.push_back({0xBF, 0x81, 0x00});
  identifiers.push_back({0x7F, 0x87, 0x68});
  identifiers.push_back({0xDF, 0x83, 0xFF, 0x7F});
  const std::vector<Bytes> lengths = {{0x00},       {0x05},       {0x7F},       {0x81, 0x80},
                                      {0x81, 0xC8}, {0x82, 0x01, 0x2C}, {0x81, 0x05},
                                      {0x82, 0x00, 0x05}, {0x80}};
  int compared = 0;
  for (const Bytes& id : identifiers) {
    for (const Bytes& len : lengths) {
      const bool constructed_id = (id[0] & 0x20) != 0;
      // The indefinite form needs constructed contents, because only nested values can be followed
      // by an end marker.
      if (len[0] == 0x80 && !constructed_id) continue;  // not a valid BER header
      Bytes data = id;
      data.insert(data.end(), len.begin(), len.end());
      // The longest length listed is 300, so 400 bytes of filler keep OpenSSL from reporting
      // contents that run past the buffer.
      data.resize(data.size() + 400, 0);

      const unsigned char* p = data.data();
      long ossl_length = 0;
      int ossl_tag = 0, ossl_class = 0;
      const int ret = ASN1_get_object(&p, &ossl_length, &ossl_tag, &ossl_class,
                                      static_cast<long>(data.size()));
      // OpenSSL signals a bad header through bit 0x80 of the result.
      ASSERT_EQ(0, ret & 0x80);

      const unsigned char* cursor = data.data();
      uint32_t remaining = static_cast<uint32_t>(data.size());
      uint32_t tag = 0, length = 0;
      int constructed = 0, tag_class = 0, definite = 0;
      ASSERT_EQ(0u, asn_parse_identifier(&cursor, &remaining, &tag, &constructed, &tag_class));
      ASSERT_EQ(0u, asn_parse_length(&cursor, &remaining, &definite, &length));

      EXPECT_EQ(static_cast<uint32_t>(ossl_tag), tag);
      // OpenSSL leaves the class in the top two bits, 0x80 for context, where this library counts
      // 0 to 3.
      EXPECT_EQ(ossl_class, tag_class << 6);
      EXPECT_EQ((ret & V_ASN1_CONSTRUCTED) != 0, constructed == 1);
      EXPECT_EQ((ret & 0x01) != 0, definite == 0);
      EXPECT_EQ(static_cast<uint32_t>(ossl_length), length);
      EXPECT_EQ(p, cursor);
      ++compared;
    }
  }
  // 252 identifiers with 8 definite lengths make 2016 pairs, and 126 constructed ones add the
  // indefinite form, 2142 in all. The bound catches a skip that drops too much.
  EXPECT_GT(compared, 2000);
}

}  // namespace
