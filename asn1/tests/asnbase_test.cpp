// The ASN.1 classes: DER encodings against OpenSSL, BER decoding, presence, defaults and caches,
// and hostile input.
#include "asn1/asnbase.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "asn1/tests/ossl_der.h"

namespace {

using ossl::Bytes;

// Objects are filled or decoded through two small helpers and then compared with literal bytes or
// with DER made by OpenSSL. Encode runs into a fresh buffer and checks the return code itself, so
// a test that wants a failure passes the expected code; Decode returns its code for the caller to
// check. Composite types register their members in the constructor, and that order is the order of
// the encoding. Tests that care where a decode stops build their own reader, because the one
// inside Decode is gone when it returns.
Bytes Encode(asn_object& o, uint32_t expect_rc = 0) {
  buffer_t out;
  EXPECT_EQ(expect_rc, o.encode(out));
  return Bytes(out.data(), out.data() + out.length());
}

uint32_t Decode(asn_object& o, const Bytes& bytes) {
  read_buffer_t reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return o.decode(reader);
}

// Encode takes a non-const reference, so the value needs a named object.
Bytes EncodeInt(int32_t v) {
  asn_integer i(v);
  return Encode(i);
}

// The string is built from the count, so a NUL in the content does not cut it.
std::string Text(const asn_octetstring& o) {
  const unsigned char* bytes = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(0u, o.get_value(&bytes, &count));
  return std::string(reinterpret_cast<const char*>(bytes), count);
}

// A SEQUENCE of an INTEGER and an OCTET STRING, optionally followed by an optional INTEGER.
struct pair_t : asn_sequence {
  asn_integer number;
  asn_octetstring text;
  asn_integer extra;
  // Without the flag the extra member still exists but is not registered, so it takes no part in
  // the encoding or the decoding.
  explicit pair_t(bool with_optional = false) {
    register_child(&number);
    register_child(&text);
    if (with_optional) {
      extra.set_optional(1);
      register_child(&extra);
    }
  }
};

struct strings_t : asn_sequenceof_t<asn_octetstring> {};

TEST(AsnInteger, EncodesLikeOpenSslAndDecodesBack) {
  // The values sit on both sides of the points where the content grows by a byte: 127 and 128,
  // -128 and -129, 32767 and 32768, and so on up to the 32-bit limits.
  const int32_t values[] = {0,      1,      -1,      127,     128,     -128,     -129,
                            255,    256,    372,     -32768,  -32769,  32767,    32768,
                            0x7FFFFF, 0x800000, -0x800000, -0x800001, INT_MAX, INT_MIN};
  for (int32_t v : values) {
    SCOPED_TRACE(v);
    asn_integer i(v);
    const Bytes expected = ossl::Der(ossl::Int(v));
    EXPECT_EQ(expected, Encode(i));
    asn_integer back;
    ASSERT_EQ(0u, Decode(back, expected));
    int32_t got = 0;
    ASSERT_EQ(0u, back.get_value(&got));
    EXPECT_EQ(v, got);
  }
  // The values listed for this type, byte for byte.
  EXPECT_EQ((Bytes{0x02, 0x01, 0x00}), EncodeInt(0));
  EXPECT_EQ((Bytes{0x02, 0x01, 0x7F}), EncodeInt(127));
  // The top bit of the first byte is the sign, so 128 needs a leading 00, and -129 needs FF before
  // 7F.
  EXPECT_EQ((Bytes{0x02, 0x02, 0x00, 0x80}), EncodeInt(128));
  EXPECT_EQ((Bytes{0x02, 0x01, 0x80}), EncodeInt(-128));
  EXPECT_EQ((Bytes{0x02, 0x02, 0xFF, 0x7F}), EncodeInt(-129));
  EXPECT_EQ((Bytes{0x02, 0x02, 0x01, 0x74}), EncodeInt(372));
}

TEST(AsnInteger, DecodesBerContents) {
  // The code in a row is that of get_value, not of the decode, which must accept all of these.
  // Empty content reads as 0, and 80 00 00 is sign-extended to -0x800000. Five content bytes are
  // kept but have no 32-bit value.
  struct Case {
    Bytes der;
    uint32_t get_rc;
    int32_t value;
  } cases[] = {
      {{0x02, 0x01, 0x80}, 0, -128},
      {{0x02, 0x04, 0x00, 0x00, 0x00, 0x80}, 0, 128},  // not minimal, still read
      {{0x02, 0x00}, 0, 0},
      {{0x02, 0x02, 0xFF, 0xFF}, 0, -1},
      {{0x02, 0x03, 0x80, 0x00, 0x00}, 0, -0x800000},
      {{0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, ASN_E_INT_TOO_LONG, 0},
  };
  for (const auto& c : cases) {
    asn_integer i;
    ASSERT_EQ(0u, Decode(i, c.der));
    EXPECT_TRUE(i.is_present());
    int32_t value = 12345;
    EXPECT_EQ(c.get_rc, i.get_value(&value));
    if (c.get_rc == 0) {
      EXPECT_EQ(c.value, value);
    }
    // Whatever was read re-encodes unchanged, including the content too long for a value.
    EXPECT_EQ(c.der, Encode(i));
  }
}

TEST(AsnOctetString, LengthOctetsMatchOpenSsl) {
  // The sizes straddle the steps of the length octets: 127 takes one octet, 128 takes 81 80, 256
  // takes 82 01 00 and 65536 takes 83 01 00 00.
  for (uint32_t size : {0u, 1u, 127u, 128u, 200u, 255u, 256u, 300u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    Bytes value(size);
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats, and a
    // shifted or shortened copy shows up.
    for (uint32_t i = 0; i < size; ++i) value[i] = static_cast<unsigned char>(i * 7);
    asn_octetstring o;
    ASSERT_EQ(0u, o.set_value(value.data(), size));
    const Bytes expected = ossl::Der(ossl::Oct(value));
    const Bytes ours = Encode(o);
    EXPECT_EQ(expected, ours);
    asn_octetstring back;
    ASSERT_EQ(0u, Decode(back, ours));
    const unsigned char* bytes = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0u, back.get_value(&bytes, &count));
    ASSERT_EQ(size, count);
    EXPECT_EQ(value, Bytes(bytes, bytes + count));
    EXPECT_EQ(0, bytes[count]);  // kept NUL-terminated for text readers
  }
  asn_octetstring o200, o300;
  // The temporary vector is gone when its statement ends, so the encodes below rely on set_value
  // having taken a copy.
  o200.set_value(Bytes(200).data(), 200);
  o300.set_value(Bytes(300).data(), 300);
  const Bytes der200 = Encode(o200), der300 = Encode(o300);
  // 200 is above 127 and needs the long form with one octet, C8. 300 is 1 * 256 + 44 and needs
  // two, 01 2C.
  EXPECT_EQ((Bytes{0x04, 0x81, 0xC8}), Bytes(der200.begin(), der200.begin() + 3));
  EXPECT_EQ((Bytes{0x04, 0x82, 0x01, 0x2C}), Bytes(der300.begin(), der300.begin() + 4));
}

TEST(AsnOctetString, ConstructedFormsAreConcatenatedAndReencodedPrimitive) {
  // 24 is the OCTET STRING tag 04 with the constructed bit 20. In the nested row the first 00 00
  // closes the inner string and the second closes the outer one.
  struct Case {
    const char* what;
    Bytes ber;
    std::string value;
  } cases[] = {
      {"definite", {0x24, 0x08, 0x04, 0x02, 'a', 'b', 0x04, 0x02, 'c', 'd'}, "abcd"},
      {"indefinite", {0x24, 0x80, 0x04, 0x01, 'a', 0x04, 0x02, 'b', 'c', 0x00, 0x00}, "abc"},
      {"nested indefinite",
       {0x24, 0x80, 0x04, 0x01, 'a', 0x24, 0x80, 0x04, 0x01, 'b', 0x00, 0x00, 0x00, 0x00},
       "ab"},
      {"empty indefinite", {0x24, 0x80, 0x00, 0x00}, ""},
      {"empty definite", {0x24, 0x00}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asn_octetstring o;
    ASSERT_EQ(0u, Decode(o, c.ber));
    EXPECT_TRUE(o.decoded_constructed());
    EXPECT_EQ(c.value, Text(o));
    // The object remembers that it was read in constructed form, yet writes the joined content as
    // one primitive string: the first row comes out as 04 04 and then abcd.
    EXPECT_EQ(ossl::Der(ossl::Oct(c.value)), Encode(o));
  }
}

// Wraps the string "z" in the given number of constructed strings, working from the inside out;
// zero levels give the plain string. A definite wrap adds two bytes, so the outermost length is 3
// + 2 * (levels - 1). That reaches 127 at 63 levels, and one more would write 81, which starts a
// long form instead.
Bytes NestedStrings(int levels, bool indefinite) {
  Bytes inner = {0x04, 0x01, 'z'};
  for (int i = 0; i < levels; ++i) {
    Bytes outer;
    if (indefinite) {
      outer = {0x24, 0x80};
      outer.insert(outer.end(), inner.begin(), inner.end());
      outer.push_back(0x00);
      outer.push_back(0x00);
    } else {
      outer = {0x24, static_cast<unsigned char>(inner.size())};  // stays below 128 here
      outer.insert(outer.end(), inner.begin(), inner.end());
    }
    // The finished wrap becomes the content of the next one.
    inner.swap(outer);
  }
  return inner;
}

TEST(AsnOctetString, NestingIsLimited) {
  // Both forms must meet the same limit: exactly ASN_MAX_STRING_NESTING wraps still decode, and
  // one more is refused with nothing left in the object.
  for (bool indefinite : {false, true}) {
    SCOPED_TRACE(indefinite);
    asn_octetstring ok;
    ASSERT_EQ(0u, Decode(ok, NestedStrings(static_cast<int>(ASN_MAX_STRING_NESTING), indefinite)));
    EXPECT_EQ("z", Text(ok));
    asn_octetstring deep;
    EXPECT_EQ(ASN_E_NO_CONSTRUCTED,
              Decode(deep, NestedStrings(static_cast<int>(ASN_MAX_STRING_NESTING) + 1, indefinite)));
    EXPECT_FALSE(deep.is_present());
  }
}

TEST(AsnSequence, EncodesLikeOpenSslAndDecodesItsOutput) {
  pair_t p;
  p.number.set_value(-129);
  p.text.set_value("hello", 5);
  const Bytes expected = ossl::Der(ossl::Seq({ossl::Int(-129), ossl::Oct("hello")}));
  EXPECT_EQ(expected, Encode(p));

  // The INTEGER takes 5 bytes and the string 4 + 300, so the SEQUENCE itself needs a two-octet
  // length, 309 or 01 35.
  const Bytes theirs = ossl::Der(ossl::Seq({ossl::Int(65537), ossl::Oct(Bytes(300, 'q'))}));
  pair_t back;
  ASSERT_EQ(0u, Decode(back, theirs));
  int32_t n = 0;
  ASSERT_EQ(0u, back.number.get_value(&n));
  EXPECT_EQ(65537, n);
  EXPECT_EQ(std::string(300, 'q'), Text(back.text));
  EXPECT_EQ(theirs, Encode(back));
  // Both objects have been encoded by now, so the comparison must follow the current values,
  // before and after they change.
  EXPECT_FALSE(p.equals(back));
  p.number.set_value(65537);
  p.text.set_value(std::string(300, 'q').data(), 300);
  EXPECT_TRUE(p.equals(back));
}

TEST(AsnSequence, DecodesIndefiniteLengthsAndOptionalMembers) {
  pair_t p(true);
  // The end marker comes where the optional INTEGER could stand. It must close the SEQUENCE and
  // not be taken for a member or an error.
  ASSERT_EQ(0u, Decode(p, {0x30, 0x80, 0x02, 0x01, 0x07, 0x04, 0x01, 'x', 0x00, 0x00}));
  EXPECT_TRUE(p.is_present());
  EXPECT_FALSE(p.extra.is_present());
  EXPECT_EQ((Bytes{0x30, 0x06, 0x02, 0x01, 0x07, 0x04, 0x01, 'x'}), Encode(p));

  // The same object is decoded again, now with the optional member, so nothing of the first decode
  // may get in the way.
  ASSERT_EQ(0u, Decode(p, {0x30, 0x09, 0x02, 0x01, 0x07, 0x04, 0x01, 'x', 0x02, 0x01, 0x09}));
  int32_t extra = 0;
  ASSERT_EQ(0u, p.extra.get_value(&extra));
  EXPECT_EQ(9, extra);
}

TEST(AsnSequence, MandatoryMemberUnsetFailsAndLeavesTheBufferAlone) {
  pair_t p;
  p.number.set_value(1);
  EXPECT_FALSE(p.is_present());
  buffer_t out;
  // The buffer already holds text and one member has a value, so a failing encode may leave no
  // partial SEQUENCE behind the four bytes.
  out.append_text("keep");
  EXPECT_EQ(ASN_E_ABSENT, p.encode(out));
  EXPECT_EQ(Bytes({'k', 'e', 'e', 'p'}), Bytes(out.data(), out.data() + out.length()));
}

TEST(AsnSequence, ChangeAfterEncodeDropsTheCache) {
  pair_t p;
  p.number.set_value(1);
  p.text.set_value("a", 1);
  EXPECT_EQ((Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 'a'}), Encode(p));
  EXPECT_TRUE(p.is_enc_valid());
  EXPECT_TRUE(p.check_cache());
  // The change is made on the member, not on the SEQUENCE, so it has to reach the parent. A stale
  // cache there would write the old "a" again.
  p.text.set_value("bc", 2);
  EXPECT_FALSE(p.is_enc_valid());
  EXPECT_EQ((Bytes{0x30, 0x07, 0x02, 0x01, 0x01, 0x04, 0x02, 'b', 'c'}), Encode(p));
  // Once a mandatory member is cleared, the earlier encoding must not be handed out in place of
  // the error.
  p.number.clear();
  EXPECT_FALSE(p.is_present());
  Encode(p, ASN_E_ABSENT);
}

TEST(AsnSequenceOf, ElementsPresenceAndOptionalEmptyList) {
  strings_t list;
  // A list without elements is a complete value, 30 00, unlike a SEQUENCE with an unset mandatory
  // member.
  EXPECT_TRUE(list.is_present());
  EXPECT_EQ((Bytes{0x30, 0x00}), Encode(list));

  asn_octetstring* a = list.add();
  ASSERT_NE(nullptr, a);
  EXPECT_FALSE(list.is_present());  // an element without a value
  a->set_value("a", 1);
  list.add()->set_value("b", 1);
  // The new element goes in front, so index 0 is now the one to fill, and the order becomes 0, a,
  // b.
  list.add_first_element();
  static_cast<asn_octetstring*>(list.get_child(0))->set_value("0", 1);
  EXPECT_EQ((Bytes{0x30, 0x09, 0x04, 0x01, '0', 0x04, 0x01, 'a', 0x04, 0x01, 'b'}), Encode(list));
  // Valid indexes are 0 to 2 here, so 3 is just past the end and must remove nothing.
  EXPECT_EQ(ASN_E_INDEX, list.remove_element(3));
  ASSERT_EQ(0u, list.remove_element(1));
  EXPECT_EQ((Bytes{0x30, 0x06, 0x04, 0x01, '0', 0x04, 0x01, 'b'}), Encode(list));

  strings_t decoded;
  // The second element is itself an indefinite string: the first 00 00 ends it and the last 00 00
  // ends the list.
  ASSERT_EQ(0u, Decode(decoded, {0x30, 0x80, 0x04, 0x01, 'x', 0x24, 0x80, 0x04, 0x01, 'y', 0x00,
                                 0x00, 0x00, 0x00}));
  ASSERT_EQ(2u, decoded.get_child_count());
  EXPECT_EQ("y", Text(*decoded.element(1)));

  // Made optional, an empty list is left out of its SEQUENCE.
  struct holder_t : asn_sequence {
    asn_integer n{5};
    strings_t list;
    holder_t() {
      register_child(&n);
      list.set_optional(1);
      register_child(&list);
    }
  } h;
  EXPECT_EQ((Bytes{0x30, 0x03, 0x02, 0x01, 0x05}), Encode(h));
  // The holder was encoded just before, so adding to the nested list must also drop the outer
  // cache. The content grows from 3 to 3 + 5 = 8 bytes.
  h.list.add()->set_value("q", 1);
  EXPECT_EQ((Bytes{0x30, 0x08, 0x02, 0x01, 0x05, 0x30, 0x03, 0x04, 0x01, 'q'}), Encode(h));
}

TEST(AsnObject, DefaultValuesAreLeftOutAndReadBack) {
  struct defaults_t : asn_sequence {
    asn_integer version;
    asn_integer n;
    defaults_t() {
      version.set_class(ASN_CLASS_CONTEXT);  // [0], so that it cannot be taken for `n`
      version.set_tag(0);
      version.set_default(new asn_integer(0));
      register_child(&version);
      register_child(&n);
    }
  } d;
  // The version was never set, but its default makes that legal, so the encode succeeds without
  // it.
  d.n.set_value(3);
  EXPECT_EQ((Bytes{0x30, 0x03, 0x02, 0x01, 0x03}), Encode(d));
  // A value set explicitly but equal to the default is left out as well; DER demands this so that
  // equal values have equal bytes.
  d.version.set_value(0);
  EXPECT_EQ((Bytes{0x30, 0x03, 0x02, 0x01, 0x03}), Encode(d));
  d.version.set_value(2);
  EXPECT_EQ((Bytes{0x30, 0x06, 0x80, 0x01, 0x02, 0x02, 0x01, 0x03}), Encode(d));

  defaults_t back;
  ASSERT_EQ(0u, Decode(back, {0x30, 0x03, 0x02, 0x01, 0x03}));
  // Absent and unreadable are different things: the member was not in the input, yet get_value
  // succeeds and replaces the 9 with the default 0.
  EXPECT_FALSE(back.version.is_present());
  int32_t v = 9;
  ASSERT_EQ(0u, back.version.get_value(&v));
  EXPECT_EQ(0, v);
}

TEST(AsnObject, HighTagNumbersRoundTrip) {
  // Class and tag replace the usual 02 of an INTEGER, and the content stays as it was. Tag 31 is
  // the first that needs the long form, since five set bits are its marker: 80 | 1F = 9F.
  asn_integer i(5);
  i.set_class(ASN_CLASS_CONTEXT);
  i.set_tag(31);
  EXPECT_EQ((Bytes{0x9F, 0x1F, 0x01, 0x05}), Encode(i));
  // 200 is 1 * 128 + 72, hence the groups 81 48. The object was encoded with tag 31 before, so a
  // new tag must change the output too.
  i.set_tag(200);
  const Bytes der = Encode(i);
  EXPECT_EQ((Bytes{0x9F, 0x81, 0x48, 0x01, 0x05}), der);
  asn_integer back;
  // The reading object must be given the same class and tag, because the bytes no longer say that
  // this is an INTEGER.
  back.set_class(ASN_CLASS_CONTEXT);
  back.set_tag(200);
  ASSERT_EQ(0u, Decode(back, der));
  EXPECT_EQ(5, [&] { int32_t v = 0; back.get_value(&v); return v; }());
}

TEST(AsnObject, DumpFlagsShowsTheState) {
  pair_t p;
  p.set_name("pair_t");
  p.number.set_value(1);
  buffer_t out;
  // The number has a value but was not encoded yet, so it is valid while enc_valid is N. The unset
  // text makes the SEQUENCE invalid.
  p.dump_flags(out, 0);
  EXPECT_EQ(
      "pair_t(valid=N, present=N, optional=N, defaultable=N, enc_valid=N)\n"
      "  INTEGER(valid=Y, present=Y, optional=N, defaultable=N, enc_valid=N)\n"
      "  OCTETSTRING(valid=N, present=N, optional=N, defaultable=N, enc_valid=N)\n",
      std::string(reinterpret_cast<const char*>(out.data()), out.length()));
  // A primitive type has no children, and asking for their count throws instead of returning a
  // code.
  EXPECT_THROW(p.number.get_child_count(), asn_exception);
}

// Refusals and hostile shapes; a failed decode leaves the reader where it was.
TEST(AsnDecode, HostileInputIsRefused) {
  Bytes deep_indefinite;
  // The strings are opened 2000 times and never closed. The expected code is the one for nesting,
  // not for exhausted input, so the limit must stop the decode long before the bytes run out.
  for (int i = 0; i < 2000; ++i) deep_indefinite.insert(deep_indefinite.end(), {0x24, 0x80});
  // 60 levels lie above the nesting limit but below the 63 that NestedStrings can write with
  // single length octets.
  Bytes deep_definite = NestedStrings(60, false);

  // The codes tell the causes apart. In the row with the long member, the INTEGER claims 5 bytes
  // and its SEQUENCE has 1 left; the bytes behind the SEQUENCE must not be borrowed. In the row
  // with one byte too many, the members use 6 of 7 bytes, which gives ASN_E_LENGTH.
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t rc;
    int target;  // 0 pair_t, 1 octet string, 2 integer, 3 list of strings
  } cases[] = {
      {"empty input", {}, ASN_E_EXHAUSTED, 0},
      {"sequence length past the end", {0x30, 0x05, 0x02, 0x01, 0x01}, ASN_E_EXHAUSTED, 0},
      {"member length past its sequence", {0x30, 0x03, 0x02, 0x05, 0x01, 0x04, 0x00},
       ASN_E_EXHAUSTED, 0},
      {"huge length", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, ASN_E_EXHAUSTED, 0},
      {"five length octets", {0x30, 0x85, 0, 0, 0, 0, 3, 0x02, 0x01, 0x01}, ASN_E_EXHAUSTED, 0},
      {"length octets cut short", {0x30, 0x82, 0x01}, ASN_E_EXHAUSTED, 0},
      {"one byte too many", {0x30, 0x07, 0x02, 0x01, 0x01, 0x04, 0x01, 'a', 0x00}, ASN_E_LENGTH, 0},
      {"last member missing", {0x30, 0x03, 0x02, 0x01, 0x01}, ASN_E_EXHAUSTED, 0},
      {"wrong member tag", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, ASN_E_TAG, 0},
      {"indefinite sequence without end", {0x30, 0x80, 0x02, 0x01, 0x01, 0x04, 0x00},
       ASN_E_ENC_INVALID, 0},
      {"indefinite sequence, one end byte", {0x30, 0x80, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00},
       ASN_E_ENC_INVALID, 0},
      {"primitive sequence", {0x10, 0x00}, ASN_E_NO_PRIMITIVE, 0},
      {"indefinite string without end", {0x24, 0x80, 0x04, 0x01, 'a'}, ASN_E_EXHAUSTED, 1},
      {"indefinite primitive string", {0x04, 0x80, 'a', 0x00, 0x00}, ASN_E_NO_INDEFINITE, 1},
      {"deep indefinite strings", deep_indefinite, ASN_E_NO_CONSTRUCTED, 1},
      {"deep definite strings", deep_definite, ASN_E_NO_CONSTRUCTED, 1},
      {"integer inside a string", {0x24, 0x03, 0x02, 0x01, 0x01}, ASN_E_TAG, 1},
      {"part longer than its string", {0x24, 0x03, 0x04, 0x05, 'a'}, ASN_E_EXHAUSTED, 1},
      {"constructed integer", {0x22, 0x03, 0x02, 0x01, 0x01}, ASN_E_NO_CONSTRUCTED, 2},
      {"integer from a string", {0x04, 0x01, 0x01}, ASN_E_TAG, 2},
      {"high tag cut short", {0x1F, 0x81}, ASN_E_EXHAUSTED, 2},
      {"indefinite list without end", {0x30, 0x80, 0x04, 0x01, 'a'}, ASN_E_EXHAUSTED, 3},
      {"list element of the wrong type", {0x30, 0x03, 0x02, 0x01, 0x01}, ASN_E_TAG, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh objects per row keep an earlier result from hiding a failure.
    pair_t pair;
    asn_octetstring octets;
    asn_integer integer;
    strings_t list;
    asn_object* targets[] = {&pair, &octets, &integer, &list};
    asn_object& target = *targets[c.target];
    read_buffer_t reader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(c.rc, target.decode(reader));
    EXPECT_EQ(c.bytes.data(), reader.cursor);
    EXPECT_EQ(c.bytes.size(), reader.remaining);
    // Some rows fail after a first member was read, such as the one without its last member; the
    // whole must still count as absent.
    EXPECT_FALSE(target.is_present());
  }
}

TEST(AsnDecode, OptionalValueWithOtherTagOrNoDataStaysAbsent) {
  // The same bytes 04 01 01 give ASN_E_TAG for a mandatory INTEGER in the table above. An optional
  // one reports success and consumes nothing, so that the next member can try the same bytes.
  for (const Bytes& bytes : {Bytes{0x04, 0x01, 0x01}, Bytes{}}) {
    asn_integer i;
    i.set_optional(1);
    read_buffer_t reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(0u, i.decode(reader));
    EXPECT_FALSE(i.is_present());
    EXPECT_EQ(bytes.size(), reader.remaining);
  }
}

TEST(AsnDecode, BytesAfterTheValueAreLeftUnread) {
  const Bytes bytes = {0x02, 0x01, 0x05, 0x00, 0x00, 0x00};
  asn_integer i;
  read_buffer_t reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_EQ(0u, i.decode(reader));
  // The value takes 3 of the 6 bytes. The rest is the caller's to judge, which lets padded input
  // decode.
  EXPECT_EQ(3u, reader.remaining);
}

}  // namespace
