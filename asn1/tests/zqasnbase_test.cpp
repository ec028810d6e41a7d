// The versioned envelope: its layout, its refusals and what it lets through.
#include "asn1/zqasnbase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A SEQUENCE holding a single INTEGER. The constructor registers n because the sequence reaches
// its fields through its registered children.
struct one_t : asn_sequence {
  asn_integer n;
  one_t() { register_child(&n); }
};

// Header length 4, version 1 and the mark, then the DER: 30 03 opens a sequence of three content
// bytes, and 02 01 05 is the integer 5.
const Bytes kSaved = {0x04, 0x01, 0xAC, 0xDC, 0x30, 0x03, 0x02, 0x01, 0x05};

uint32_t Load(one_t& o, int version, const Bytes& b) {
  return zq_asnbase::loadObject(o, version, zq_asn_data{static_cast<uint32_t>(b.size()), b.data()});
}

// Uses EXPECT because ASSERT macros return void and can't stand in a function with a result. A
// failed read is reported here and v is still initialised.
int32_t Value(const one_t& o) {
  int32_t v = 0;
  EXPECT_EQ(0u, o.n.get_value(&v));
  return v;
}

TEST(ZqAsnBase, SaveWritesHeaderThenDer) {
  one_t o;
  o.n.set_value(5);
  zq_asn_encoding out{0, nullptr};
  ASSERT_EQ(0u, zq_asnbase::saveEncoding(o, 1, &out));
  EXPECT_EQ(kSaved, Bytes(out.bytes, out.bytes + out.length));
  std::free(out.bytes);
}

TEST(ZqAsnBase, SaveOfAnIncompleteObjectReturnsItsError) {
  one_t o;
  // n is never set, so encoding fails. The length 7 is a marker that shows `out` was left as it
  // came.
  zq_asn_encoding out{7, nullptr};
  EXPECT_EQ(ASN_E_ABSENT, zq_asnbase::saveEncoding(o, 1, &out));
  EXPECT_EQ(7u, out.length);
  EXPECT_EQ(nullptr, out.bytes);
}

TEST(ZqAsnBase, LoadRefusesWhatIsNoEnvelopeOfTheVersion) {
  // Each row should trip the envelope test. "four bytes" has a good header but nothing behind it;
  // "header past the end" claims 10 header bytes in an input of 9.
  struct Case {
    const char* what;
    Bytes bytes;
    int version;
  } cases[] = {
      {"other version", kSaved, 2},
      {"byte 3 is DD", {0x04, 0x01, 0xAC, 0xDD, 0x30, 0x03, 0x02, 0x01, 0x05}, 1},
      {"byte 2 is AB", {0x04, 0x01, 0xAB, 0xDC, 0x30, 0x03, 0x02, 0x01, 0x05}, 1},
      {"four bytes", {0x04, 0x01, 0xAC, 0xDC}, 1},
      {"nothing", {}, 1},
      {"header length 0", {0x00, 0x01, 0xAC, 0xDC, 0x30, 0x03, 0x02, 0x01, 0x05}, 1},
      {"header length 3", {0x03, 0x01, 0xAC, 0xDC, 0x30, 0x03, 0x02, 0x01, 0x05}, 1},
      {"header past the end", {0x0A, 0x01, 0xAC, 0xDC, 0x30, 0x03, 0x02, 0x01, 0x05}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    one_t o;
    try {
      Load(o, c.version, c.bytes);
      ADD_FAILURE() << "no exception";
    } catch (const asn_versionerror& e) {
      EXPECT_EQ(ASN_E_VERSION, e.code());
      EXPECT_STREQ("zq_asnbase::loadObject() version error.", e.message());
    }
  }
}

TEST(ZqAsnBase, LoadSkipsLongerHeadersAndIgnoresTrailingBytes) {
  one_t plain;
  ASSERT_EQ(0u, Load(plain, 1, kSaved));
  EXPECT_EQ(5, Value(plain));

  Bytes padded = kSaved;
  // Nine bytes grow to 25. The sequence's own length of 3 ends the value at offset 9, so the zeros
  // are not decoded.
  padded.resize(padded.size() + 16, 0);
  one_t from_padded;
  ASSERT_EQ(0u, Load(from_padded, 1, padded));
  EXPECT_EQ(5, Value(from_padded));

  // Header length 6 moves the DER to offset 6, past the two EE bytes.
  const Bytes longer = {0x06, 0x01, 0xAC, 0xDC, 0xEE, 0xEE, 0x30, 0x03, 0x02, 0x01, 0x05};
  one_t from_longer;
  ASSERT_EQ(0u, Load(from_longer, 1, longer));
  EXPECT_EQ(5, Value(from_longer));

  // An envelope with nothing after the header is an envelope; its DER is what fails.
  const Bytes empty = {0x05, 0x01, 0xAC, 0xDC, 0x00};
  // Length 5 with header length 5 passes the envelope test and leaves a reader of zero bytes, so
  // the error is returned, not thrown.
  one_t from_empty;
  EXPECT_EQ(ASN_E_EXHAUSTED, Load(from_empty, 1, empty));
}

}  // namespace
