// Every generated converter file against the C library's iconv, over the code set's whole
// repertoire in both directions and both framings; opened through the library's own search.
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/qnl_conv.h"
#include "i18n/qnl_steps.h"
#include "i18n/tests/qnl_test_util.h"

namespace {

// Selects which byte sequences are generated for a code set and which of iconv's answers are
// adjusted before the comparison.
enum Layout { kSbcs, kEbcdic, kDbcs, kMbcs, kMixed, kGb };

struct Case {
    const char* name;    // converter file name, as the library opens it
    const char* iconv;   // iconv's name for the same code set
    Layout layout;
    uint16_t type;
};

// The first name also becomes the test's name, so it must be unique and free of hyphens; iconv's
// spelling has no such limit.
const Case kCases[] = {
    {"CP1252", "CP1252", kSbcs, QNL_CS_SBCS},
    {"ISO88591", "ISO-8859-1", kSbcs, QNL_CS_SBCS},
    {"ISO885915", "ISO-8859-15", kSbcs, QNL_CS_SBCS},
    {"CP437", "CP437", kSbcs, QNL_CS_SBCS},
    {"CP850", "CP850", kSbcs, QNL_CS_SBCS},
    {"CP037", "IBM037", kEbcdic, QNL_CS_EBCDIC_SBCS},
    {"CP1047", "IBM1047", kEbcdic, QNL_CS_EBCDIC_SBCS},
    {"CP932", "CP932", kDbcs, QNL_CS_DBCS},
    {"GBK", "GBK", kDbcs, QNL_CS_DBCS},
    {"BIG5", "BIG5", kDbcs, QNL_CS_DBCS},
    {"EUCKR", "EUC-KR", kDbcs, QNL_CS_DBCS},
    {"EUCJP", "EUC-JP", kMbcs, QNL_CS_MBCS},
    {"CP939", "IBM939", kMixed, QNL_CS_EBCDIC_DBCS},
    {"GB18030", "GB18030", kGb, QNL_CS_GB18030},
};

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;

// Owns one conversion descriptor for one direction. The tests check ok() before the first Run, and
// helpers take the object by reference, because the destructor closes the descriptor.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // The whole input converted and the shift closed, or false.
    bool Run(const void* in, size_t len, Bytes* out) {
        // Returns the descriptor to its initial state, so that a shift or partial character left
        // by an earlier, failed sequence does not affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* ip = static_cast<char*>(const_cast<void*>(in));
        uint8_t buf[64];
        char* op = reinterpret_cast<char*>(buf);
        size_t il = len, ol = sizeof buf;
        // Invalid input, an incomplete character and a full buffer all return -1, so a lone lead
        // byte counts as "not a character". A positive result counts inexact conversions and is
        // accepted.
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il) return false;
        // The null-input call writes the bytes that end a stateful encoding: U+3000 in IBM939
        // becomes 0E 40 40 and gets its closing 0F here.
        if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
        out->assign(buf, buf + (sizeof buf - ol));
        return true;
    }

private:
    iconv_t cd_;
};

Units AsUnits(const Bytes& le) {
    Units u(le.size() / 2);
    // Joins the bytes low one first whatever the host's order: AC 20 becomes 0x20AC.
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint16_t>(le[2 * i] | (le[2 * i + 1] << 8));
    return u;
}

std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// Every byte sequence worth asking about: all single bytes, all pairs after a byte that is
// not a character alone, the three-byte codes of such pairs, and for GB18030 the two-byte
// codes, the four-byte codes of the Basic Multilingual Plane and a spread of the rest.
std::vector<Bytes> Sequences(const Case& c, Iconv& toUtf16) {
    std::vector<Bytes> seqs;
    Bytes scratch;
    if (c.layout == kGb) {
        for (int b1 = 0x81; b1 <= 0xFE; ++b1) {
            for (int b2 = 0x40; b2 <= 0xFE; ++b2) {
                if (b2 != 0x7F) seqs.push_back({uint8_t(b1), uint8_t(b2)});
            }
        }
        // lin numbers the four-byte codes in order, the bytes having 126, 10, 126 and 10 values,
        // hence the weights 12600, 1260 and 10. Index 39419 gives 84 31 A4 39, the code of U+FFFF,
        // and the 2000 after it lie beyond the BMP.
        for (uint32_t lin = 0; lin < 39420 + 2000; ++lin) {  // past U+FFFF's code
            seqs.push_back({uint8_t(0x81 + lin / 12600), uint8_t(0x30 + (lin / 1260) % 10),
                            uint8_t(0x81 + (lin / 10) % 126), uint8_t(0x30 + lin % 10)});
        }
        // Index 189000 is U+10000, and 1048576 characters follow from there. The step 97 shares no
        // factor with 10 or 126, so the last two bytes still take all their values.
        for (uint32_t lin = 189000; lin < 189000 + 1048576; lin += 97) {
            seqs.push_back({uint8_t(0x81 + lin / 12600), uint8_t(0x30 + (lin / 1260) % 10),
                            uint8_t(0x81 + (lin / 10) % 126), uint8_t(0x30 + lin % 10)});
        }
        return seqs;
    }
    for (int b = 0; b < 256; ++b) {
        // The shift bytes change the state and are no characters by themselves.
        if (c.layout == kMixed && (b == 0x0E || b == 0x0F)) continue;
        seqs.push_back({uint8_t(b)});
    }
    if (c.layout == kMixed) {
        for (int b = 0x40; b <= 0xFE; ++b) {
            // Run resets the state before each sequence, so every pair has to bring its own
            // shift-out.
            for (int t = 0x40; t <= 0xFE; ++t) seqs.push_back({0x0E, uint8_t(b), uint8_t(t)});
        }
        return seqs;
    }
    if (c.layout == kSbcs || c.layout == kEbcdic) return seqs;
    for (int b = 0x80; b < 256; ++b) {
        const Bytes lead{uint8_t(b)};
        // A byte that converts alone is no lead. Bytes that are simply invalid pass this test too;
        // their pairs do no harm, since the decoding test skips what iconv refuses.
        if (toUtf16.Run(lead.data(), 1, &scratch)) continue;
        for (int t = 0; t < 256; ++t) {
            const Bytes pair{uint8_t(b), uint8_t(t)};
            seqs.push_back(pair);
            // A pair that fails may be the start of a three-byte code: 8F B0 is refused, and 8F B0
            // A1 is then among the sequences.
            if (c.layout == kMbcs && t >= 0x80 && !toUtf16.Run(pair.data(), 2, &scratch)) {
                for (int u = 0x80; u < 256; ++u) seqs.push_back({uint8_t(b), uint8_t(t), uint8_t(u)});
            }
        }
    }
    return seqs;
}

bool IsEbcdic(const Case& c) { return c.layout == kEbcdic || c.layout == kMixed; }

class TableIconvTest : public qnltest::QnlEnv, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        qnltest::QnlEnv::SetUp();
        qnl_set_dir(QNL_CONVERTER_DIR);
        cs_ = qnl_codeset_open(GetParam().name);
        // A fatal failure here skips the test body but not TearDown, which then sees cs_ still
        // null.
        ASSERT_NE(nullptr, cs_) << GetParam().name;
    }
    void TearDown() override {
        qnl_codeset_close(cs_);
        qnltest::QnlEnv::TearDown();
    }
    qnl_codeset_t* cs_ = nullptr;
};

TEST_P(TableIconvTest, OpensThroughTheSearchWithItsType) {
    EXPECT_EQ(GetParam().type, cs_->type);
    EXPECT_STREQ(GetParam().name, qnl_codeset_name(cs_));
}

TEST_P(TableIconvTest, DecodesLikeIconv) {
    const Case& c = GetParam();
    Iconv toUtf16("UTF-16LE", c.iconv), toUtf8("UTF-8", c.iconv);
    ASSERT_TRUE(toUtf16.ok() && toUtf8.ok());
    int checked = 0, failures = 0;
    for (const Bytes& seq : Sequences(c, toUtf16)) {
        Bytes want16, want8;
        // What iconv refuses is left out, so this test covers valid sequences alone. The UTF-8 run
        // below reads the same input, which has just been accepted.
        if (!toUtf16.Run(seq.data(), seq.size(), &want16)) continue;
        toUtf8.Run(seq.data(), seq.size(), &want8);
        Units want = AsUnits(want16);
        if (IsEbcdic(c) && seq.back() == 0x15 && seq.size() == 1) {
            want = {0x000A};  // both line-end bytes read as a line feed
            want8 = {0x0A};
        }
        // Has to come before the surrogate check: it leaves a single unit in want, so the status
        // expected for these two-byte codes stays QNL_CONV_DONE.
        if (c.layout == kGb && seq.size() == 2 && want.size() == 2) {
            want = {'?'};  // converter files hold two-byte codes of the BMP only
            want8 = {'?'};
        }
        // UCS-2 holds no character beyond U+FFFF: "?", with the substitution reported.
        int32_t wantStatus = QNL_CONV_DONE;
        // For 90 30 81 30 iconv gives D800 DC00, so UCS-2 expects "?" and the substituted status.
        // want8 keeps F0 90 80 80, because UTF-8 can hold the character.
        if (want.size() == 2 && want[0] >= 0xD800 && want[0] <= 0xDBFF) {
            want = {'?'};
            wantStatus = QNL_CONV_SUBSTITUTED;
        }
        uint16_t got[8];
        int32_t st = -1;
        const int32_t n = qnl_to_ucs2_ex(cs_, reinterpret_cast<const char*>(seq.data()),
                                         int32_t(seq.size()), got, 8, &st);
        char got8[16];
        int32_t st8 = -1;
        const int32_t n8 = qnl_to_utf8_ex(cs_, reinterpret_cast<const char*>(seq.data()),
                                          int32_t(seq.size()), got8, 16, &st8);
        ++checked;
        const bool ok = st == wantStatus && Units(got, got + n) == want &&
                        st8 == QNL_CONV_DONE && Bytes(got8, got8 + n8) == want8;
        // Reports the first ten mismatches in detail and merely counts the rest.
        if (!ok && ++failures <= 10) ADD_FAILURE() << c.name << " decoding " << Hex(seq);
    }
    EXPECT_EQ(0, failures);
    // Guards against passing because nearly everything was skipped. The bound is low since a
    // single-byte set has at most 256 sequences.
    EXPECT_GT(checked, 100);
}

TEST_P(TableIconvTest, EncodesLikeIconvAndRoundTrips) {
    const Case& c = GetParam();
    Iconv fromUtf16(c.iconv, "UTF-16LE"), toUtf16("UTF-16LE", c.iconv);
    ASSERT_TRUE(fromUtf16.ok() && toUtf16.ok());
    const uint8_t sub = IsEbcdic(c) ? 0x6F : '?';
    std::vector<uint32_t> cps;
    for (uint32_t cp = 0; cp < 0x10000; ++cp) {
        if (cp < 0xD800 || cp > 0xDFFF) cps.push_back(cp);
    }
    if (c.layout == kGb) {
        for (uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 101) cps.push_back(cp);
        // The stride stops 94 short of the last code point, so that one is added by hand.
        cps.push_back(0x10FFFF);
    }
    int failures = 0, mapped = 0;
    for (uint32_t cp : cps) {
        Units u;
        if (cp >= 0x10000) {
            // U+10FFFF less 0x10000 is 0xFFFFF; its upper and lower ten bits are both 0x3FF, which
            // gives DBFF DFFF.
            u = {uint16_t(0xD800 + ((cp - 0x10000) >> 10)), uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF))};
        } else {
            u = {uint16_t(cp)};
        }
        Bytes want;
        // The units are handed over as they lie in memory, which is UTF-16LE on a little-endian
        // host. The length is in bytes.
        const bool has = fromUtf16.Run(u.data(), 2 * u.size(), &want);
        if (!has) want = {sub};
        // The adjustments from here on override iconv's answer and the substitute alike, so they
        // must follow both.
        if (IsEbcdic(c) && cp == 0x0A) want = {0x15};
        // In the mixed type the shift controls are themselves: U+000E opens a run that the
        // closing shift-in ends.
        if (c.layout == kMixed && cp == 0x0E) want = {0x0E, 0x0F};
        if (c.layout == kMixed && cp == 0x0F) want = {0x0F};
        if (c.layout == kGb && cp >= 0x10000 && want.size() == 2) {
            // U+1F600 has index 62976 + 189000 = 251976, which gives 94 39 FC 36.
            const uint32_t lin = cp - 0x10000 + 189000;  // the arithmetic four-byte code
            want = {uint8_t(0x81 + lin / 12600), uint8_t(0x30 + (lin / 1260) % 10),
                    uint8_t(0x81 + (lin / 10) % 126), uint8_t(0x30 + lin % 10)};
        }
        char got[16];
        int32_t st = -1;
        const int32_t n = qnl_from_ucs2_ex(cs_, u.data(), int32_t(u.size()), got, 16, &st);
        uint8_t utf8[4];
        const size_t ulen = qnl_utf8_encode(cp, utf8);
        char got8[16];
        int32_t st8 = -1;
        const int32_t n8 = qnl_from_utf8_ex(cs_, reinterpret_cast<const char*>(utf8),
                                            int32_t(ulen), got8, 16, &st8);
        bool ok = st == QNL_CONV_DONE && Bytes(got, got + n) == want && st8 == QNL_CONV_DONE &&
                  Bytes(got8, got8 + n8) == want;
        // Round trip: reading the bytes back gives what iconv reads back from them (the
        // character itself, or the one a many-to-one mapping prefers).
        Bytes back;
        // The shift controls are left out of the round trip, because read back they switch the
        // state and give no character.
        const bool shift = c.layout == kMixed && (cp == 0x0E || cp == 0x0F);
        if (ok && has && !shift && toUtf16.Run(got, size_t(n), &back)) {
            ++mapped;
            uint16_t again[4];
            int32_t sb = -1;
            const int32_t m = qnl_to_ucs2_ex(cs_, got, n, again, 4, &sb);
            Units expect = AsUnits(back);
            // In CP1047, for one, U+000A and U+0085 both encode to 0x15, and the library reads
            // that byte back as a line feed. The length check keeps double-byte results out.
            if (IsEbcdic(c) && n == 1 && uint8_t(got[0]) == 0x15) expect = {0x0A};
            if (cp >= 0x10000) {
                // Beyond UCS-2: the round trip goes through UTF-8 instead.
                char again8[8];
                // Overwrites sb, since the UCS-2 call above can only substitute for such a
                // character.
                const int32_t m8 = qnl_to_utf8_ex(cs_, got, n, again8, 8, &sb);
                ok = sb == QNL_CONV_DONE && Bytes(again8, again8 + m8) == Bytes(utf8, utf8 + ulen);
            } else {
                ok = sb == QNL_CONV_DONE && Units(again, again + m) == expect;
            }
        }
        if (!ok && ++failures <= 10) {
            ADD_FAILURE() << c.name << " encoding U+" << std::hex << cp << ": want " << Hex(want)
                          << "got " << Hex(Bytes(got, got + n)) << "/ " << Hex(Bytes(got8, got8 + n8));
        }
    }
    EXPECT_EQ(0, failures);
    // Substituted characters never reach the counter, so this shows that real mappings made the
    // round trip.
    EXPECT_GT(mapped, 100);
}

INSTANTIATE_TEST_SUITE_P(Generated, TableIconvTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
