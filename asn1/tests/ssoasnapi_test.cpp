// The token types and their bridges: exact bytes, round trips, and decodes that must fail
// quietly.
#include "asn1/ssoasnapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "asn1/tests/ossl_der.h"

namespace {

using ossl::Bytes;
using ossl::Int;
using ossl::Oct;
using ossl::Seq;

// Records are built from string literals, encoded, and compared with known bytes or OpenSSL's DER,
// or decoded into new records that are checked member by member. S only lends a literal to a
// non-const member, so such records must not be released, while decoded ones go through
// ReleaseRecord and encoded blocks through free. Four envelope bytes come before the DER, which is
// why comparisons with OpenSSL start at offset 4. The failure tests preset their out parameters to
// show that nothing was written.
char* S(const char* text) { return const_cast<char*>(text); }
// Makes null visible, so that a null text and an empty one compare as different.
std::string Str(const char* text) { return text == nullptr ? "<null>" : std::string(text); }

// The attribute list as text: name=value,value;...
std::string Describe(const roded_attr_list* list) {
  if (list == nullptr) return "<no list>";
  std::string s;
  for (int32_t i = 0; i < list->count; ++i) {
    s += Str(list->items[i]->name) + "=";
    for (int32_t j = 0; j < list->items[i]->count; ++j)
      s += (j ? "," : "") + Str(list->items[i]->values[j]);
    s += ";";
  }
  return s;
}

// The content is 31 bytes (1F): three INTEGERs of 3, one of 6, the user of 7, the empty text of 2
// and the attribute list of 7.
const Bytes kAliceDer = {0x30, 0x1F, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00,
                         0x02, 0x04, 0x3C, 0x00, 0x00, 0x00, 0x04, 0x05, 0x61, 0x6C, 0x69,
                         0x63, 0x65, 0x04, 0x00, 0x30, 0x05, 0x02, 0x01, 0x01, 0x30, 0x00};

// The version can be chosen so that a test can build an envelope that must be refused.
Bytes Enveloped(const Bytes& der, unsigned char version = 1) {
  Bytes b(4 + der.size());
  b[0] = 0x04;
  b[1] = version;
  b[2] = 0xAC;
  b[3] = 0xDC;
  std::copy(der.begin(), der.end(), b.begin() + 4);
  return b;
}

Bytes EncodeAuthtok(const roded_authtok& r) {
  uint32_t length = 0;
  unsigned char* bytes = nullptr;
  EXPECT_EQ(1, roded_authtok_encode_der(&r, &length, &bytes));
  // After a failed encode the pointer is still null and the length 0, so this gives an empty
  // vector and the test fails without a crash.
  Bytes b(bytes, bytes + length);
  std::free(bytes);
  return b;
}

// The caller must release the result, and check it first, since a failed decode gives null.
roded_authtok* DecodeAuthtok(const Bytes& b) {
  roded_authtok* r = nullptr;
  EXPECT_EQ(1, roded_authtok_decode_der(static_cast<uint32_t>(b.size()), b.data(), &r));
  return r;
}

TEST(SsoAsnApi, AuthtokEncodesToTheKnownBytesAndOpenSslsDer) {
  roded_attr_list empty{0, nullptr};
  const roded_authtok alice{1, 0, S("alice"), S(""), 0x3C000000, &empty};
  const Bytes ours = EncodeAuthtok(alice);
  // Four envelope bytes, two for the outer header and 31 of content.
  ASSERT_EQ(37u, ours.size());
  EXPECT_EQ(Enveloped(kAliceDer), ours);
  EXPECT_EQ(ossl::Der(Seq({Int(1), Int(1), Int(0), Int(0x3C000000), Oct("alice"), Oct(""),
                           Seq({Int(1), Seq({})})})),
            Bytes(ours.begin() + 4, ours.end()));
}

TEST(SsoAsnApi, AttributeListEncodesToTheKnownBytes) {
  char* values[] = {S("x")};
  roded_attr attr{S("a"), 1, values};
  roded_attr* items[] = {&attr};
  roded_attr_list list{1, items};
  const roded_authtok r{1, 0, S("u"), S(""), 0, &list};
  const Bytes ours = EncodeAuthtok(r);
  // Names and values carry their NUL, so "a" is 04 02 61 00. From the inside, the value list holds
  // 4 bytes, the attribute 3 + 4 + 6 = 13 (0D), the list of attributes 15 (0F) and the whole 3 +
  // 17 = 20 (14).
  const Bytes attrs = {0x30, 0x14, 0x02, 0x01, 0x01, 0x30, 0x0F, 0x30, 0x0D, 0x02, 0x01,
                       0x01, 0x04, 0x02, 0x61, 0x00, 0x30, 0x04, 0x04, 0x02, 0x78, 0x00};
  ASSERT_GE(ours.size(), attrs.size());
  // The attribute list is the last member of this token, so comparing the tail is enough.
  EXPECT_EQ(attrs, Bytes(ours.end() - static_cast<long>(attrs.size()), ours.end()));
}

TEST(SsoAsnApi, TextsRoundTrip) {
  // {user as written, user as read, attribute name, name as read, value, value as read}
  struct Case {
    // Null and empty texts cannot be told apart after a round trip: both read back as null.
    const char* user;
    const char* user_back;
    const char* name;
    const char* name_back;
    const char* value;
    const char* value_back;
  } cases[] = {
      {"alice", "alice", "group", "group", "admins", "admins"},
      {"a", "a", "n", "n", "x", "x"},  // one character: plain and NUL texts alike
      {"", nullptr, nullptr, nullptr, "", nullptr},
      {nullptr, nullptr, "", nullptr, "yz", "yz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Str(c.user));
    // The fixed second value shows that a first value read back as null does not end the list.
    char* values[] = {S(c.value), S("second")};
    roded_attr attr{S(c.name), 2, values};
    roded_attr* items[] = {&attr};
    roded_attr_list list{1, items};
    // Negative numbers and INT_MIN check that the sign survives.
    const roded_authtok r{7, -3, S(c.user), S("ab"), INT_MIN, &list};
    roded_authtok* back = DecodeAuthtok(EncodeAuthtok(r));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(7, back->version);
    EXPECT_EQ(-3, back->extra);
    EXPECT_EQ(INT_MIN, back->created);
    EXPECT_EQ(Str(c.user_back), Str(back->user));
    EXPECT_EQ("ab", Str(back->second));
    EXPECT_EQ(Str(c.name_back) + "=" + Str(c.value_back) + ",second;", Describe(back->attrs));
    ReleaseRecord(back);
  }
}

TEST(SsoAsnApi, EmptyAndMissingListsReadBackEmpty) {
  roded_attr no_values{S("solo"), 0, nullptr};
  roded_attr* items[] = {&no_values};
  roded_attr_list one{1, items};
  for (roded_attr_list* list : {static_cast<roded_attr_list*>(nullptr), &one}) {
    const roded_authtok r{1, 0, S("bob"), S("x"), 1, list};
    roded_authtok* back = DecodeAuthtok(EncodeAuthtok(r));
    ASSERT_NE(nullptr, back);
    ASSERT_NE(nullptr, back->attrs);
    // A null list does not come back as null but as a list record with a count of 0.
    if (list == nullptr) {
      EXPECT_EQ(0, back->attrs->count);
      EXPECT_EQ(nullptr, back->attrs->items);
    } else {
      EXPECT_EQ("solo=;", Describe(back->attrs));
      EXPECT_EQ(nullptr, back->attrs->items[0]->values);
    }
    ReleaseRecord(back);
  }
}

TEST(SsoAsnApi, EccAndVftRoundTrip) {
  char* values[] = {S("v1"), S("v2")};
  roded_attr a1{S("one"), 0, nullptr}, a2{S("two"), 2, values};
  roded_attr* items[] = {&a1, &a2};
  roded_attr_list list{2, items};

  const roded_ecc ecc{S("f1"), S(""), S("t"), -5, &list};
  uint32_t length = 0;
  unsigned char* bytes = nullptr;
  ASSERT_EQ(1, roded_ecc_encode_der(&ecc, &length, &bytes));
  roded_ecc* ecc_back = nullptr;
  ASSERT_EQ(1, roded_ecc_decode_der(length, bytes, &ecc_back));
  // The same pointer and length serve the next encode, so the block has to be freed before it is
  // overwritten.
  std::free(bytes);
  EXPECT_EQ("f1", Str(ecc_back->first));
  EXPECT_EQ(nullptr, ecc_back->second);
  EXPECT_EQ("t", Str(ecc_back->third));
  EXPECT_EQ(-5, ecc_back->created);
  EXPECT_EQ("one=;two=v1,v2;", Describe(ecc_back->attrs));
  ReleaseRecord(ecc_back);

  // The status comes first in the record but last in the encoding.
  const roded_vft vft{7, S(""), S("s"), S("third"), INT_MAX, nullptr};
  ASSERT_EQ(1, roded_vft_encode_der(&vft, &length, &bytes));
  // The members of the ECC type, then the status.
  EXPECT_EQ(ossl::Der(Seq({Int(1), Int(INT_MAX), Oct(""), Oct("s"), Oct("third"),
                           Seq({Int(1), Seq({})}), Int(7)})),
            Bytes(bytes + 4, bytes + length));
  roded_vft* vft_back = nullptr;
  ASSERT_EQ(1, roded_vft_decode_der(length, bytes, &vft_back));
  std::free(bytes);
  EXPECT_EQ(7, vft_back->status);
  EXPECT_EQ(nullptr, vft_back->first);
  EXPECT_EQ("third", Str(vft_back->third));
  EXPECT_EQ(INT_MAX, vft_back->created);
  ReleaseRecord(vft_back);
}

TEST(SsoAsnApi, WrapperRoundTripsWithAndWithoutSignature) {
  unsigned char sig[24], data[10];
  // The bytes wrap from FF to 00 at the seventeenth, and the data starts with 00, so both blocks
  // must be carried by length and not as text.
  for (int i = 0; i < 24; ++i) sig[i] = static_cast<unsigned char>(0xF0 + i);
  for (int i = 0; i < 10; ++i) data[i] = static_cast<unsigned char>(i);
  const roded_wrapped_token signed_token{372, 2, 1, 24, sig, 10, data};
  const roded_wrapped_token plain_token{372, 5, 0, 0, nullptr, 10, data};
  for (const roded_wrapped_token* in : {&signed_token, &plain_token}) {
    uint32_t length = 0;
    unsigned char* bytes = nullptr;
    ASSERT_EQ(1, roded_token_encode_der(in, &length, &bytes));
    roded_wrapped_token* back = nullptr;
    ASSERT_EQ(1, roded_token_decode_der(length, bytes, &back));
    std::free(bytes);
    EXPECT_EQ(372, back->kind);
    EXPECT_EQ(in->encrypted, back->encrypted);
    EXPECT_EQ(in->is_signed, back->is_signed);
    ASSERT_EQ(in->signature_length, back->signature_length);
    // An unsigned token hands out a null pointer, not an empty block.
    if (in->signature_length == 0)
      EXPECT_EQ(nullptr, back->signature);
    else
      EXPECT_EQ(Bytes(sig, sig + 24), Bytes(back->signature, back->signature + 24));
    ASSERT_EQ(10u, back->data_length);
    EXPECT_EQ(Bytes(data, data + 10), Bytes(back->data, back->data + 10));
    ReleaseRecord(back);
  }
}

TEST(SsoAsnApi, PaddingAndPeersBerDecodeToTheSameRecord) {
  Bytes padded = Enveloped(kAliceDer);
  // The outer length ends the value, so the 16 zero bytes behind it must not matter.
  padded.resize(padded.size() + 16, 0);
  // Indefinite lengths, a constructed user name and a non-minimal length.
  const Bytes ber = {0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x81, 0x01, 0x00,
                     0x02, 0x04, 0x3C, 0x00, 0x00, 0x00, 0x24, 0x80, 0x04, 0x02, 'a',  'l',
                     0x04, 0x03, 'i',  'c',  'e',  0x00, 0x00, 0x04, 0x00, 0x30, 0x80, 0x02,
                     0x01, 0x01, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // In the peer's form 02 81 01 00 is the INTEGER 0 with a long-form length, and the six closing
  // zeros end the empty list, the attribute list and the token, in that order.
  for (const Bytes& input : {padded, Enveloped(ber)}) {
    roded_authtok* r = DecodeAuthtok(input);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("alice", Str(r->user));
    EXPECT_EQ(nullptr, r->second);
    EXPECT_EQ(0x3C000000, r->created);
    EXPECT_EQ(1, r->version);
    EXPECT_EQ(0, r->extra);
    EXPECT_EQ("", Describe(r->attrs));
    r->second = S("");
    // Whatever form was read, writing the record again gives the one DER form.
    EXPECT_EQ(Enveloped(kAliceDer), EncodeAuthtok(*r));
    // The literal lent above must be taken out again, or the release would free memory that malloc
    // never gave.
    r->second = nullptr;
    ReleaseRecord(r);
  }
}

TEST(SsoAsnApi, BadTokensFailQuietly) {
  // OpenSSL builds the tokens, so the DER itself is well formed and just the named defect can
  // cause the failure.
  const auto token = [](std::vector<ossl::Node> members) {
    return Enveloped(ossl::Der(Seq(std::move(members))));
  };
  const ossl::Node attrs = Seq({Int(1), Seq({})});
  Bytes truncated = Enveloped(kAliceDer);
  // 20 bytes leave 16 of DER, while the outer header still announces 31 bytes of content.
  truncated.resize(20);
  // The long created value 0x13C000000 has 0x3C000000 as its low 32 bits, so cutting it would
  // yield a believable number. In the bad attribute value the last NUL is allowed, and the one
  // between v and w is what must fail.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"envelope version 2", Enveloped(kAliceDer, 2)},
      {"last member missing",
       token({Int(1), Int(1), Int(0), Int(1), Oct("alice"), Oct("")})},
      {"one member too many",
       token({Int(1), Int(1), Int(0), Int(1), Oct("alice"), Oct(""), attrs, Int(0)})},
      {"created longer than 32 bits",
       token({Int(1), Int(1), Int(0), Int(0x13C000000LL), Oct("alice"), Oct(""), attrs})},
      {"NUL inside the user", token({Int(1), Int(1), Int(0), Int(1), Oct(Bytes{'a', 0, 'b'}),
                                     Oct(""), attrs})},
      {"NUL inside a value",
       token({Int(1), Int(1), Int(0), Int(1), Oct("alice"), Oct(""),
              Seq({Int(1), Seq({Seq({Int(1), Oct(Bytes{'n', 0}),
                                     Seq({Oct(Bytes{'v', 0, 'w', 0})})})})})})},
      {"cut short", truncated},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This pointer is never followed; it is a mark that must still be there after the failure.
    roded_authtok* r = reinterpret_cast<roded_authtok*>(0x1);
    // The capture has to start before the call, because printing nothing is part of what is
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, roded_authtok_decode_der(static_cast<uint32_t>(c.bytes.size()), c.bytes.data(), &r));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(reinterpret_cast<roded_authtok*>(0x1), r);
  }
}

TEST(SsoAsnApi, MalformedAttributeListsAreNotEncoded) {
  roded_attr null_values{S("n"), 1, nullptr};
  roded_attr* with_null_values[] = {&null_values};
  roded_attr* with_null_item[] = {nullptr};
  // A count of -1 would look like an empty list to a plain counting loop, so it needs a refusal of
  // its own. The other three promise one entry and have a null in its place, at the item array,
  // the item and the value array.
  roded_attr_list cases[] = {
      {-1, nullptr},
      {1, nullptr},
      {1, with_null_item},
      {1, with_null_values},
  };
  for (roded_attr_list& list : cases) {
    const roded_authtok r{1, 0, S("u"), S(""), 0, &list};
    // 99 and null are marks again: a refused list must change neither, and so there is nothing to
    // free.
    uint32_t length = 99;
    unsigned char* bytes = nullptr;
    EXPECT_EQ(0, roded_authtok_encode_der(&r, &length, &bytes));
    EXPECT_EQ(99u, length);
    EXPECT_EQ(nullptr, bytes);
  }
}

}  // namespace
