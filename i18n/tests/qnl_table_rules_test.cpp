// The rules of the table converters on the generated files: invalid and unmappable input per
// type, GB18030 at the edges of its ranges, EBCDIC mixed shift state across calls, and whole
// characters only when the output is short.
#include <iconv.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/qnl_conv.h"
#include "i18n/tests/qnl_test_util.h"

namespace {

using Units = std::vector<uint16_t>;

class TableRulesTest : public qnltest::QnlEnv {
protected:
    void SetUp() override {
        qnltest::QnlEnv::SetUp();
        qnl_set_dir(QNL_CONVERTER_DIR);
    }
    void TearDown() override {
        for (qnl_codeset_t* cs : opened_) qnl_codeset_close(cs);
        qnltest::QnlEnv::TearDown();
    }
    qnl_codeset_t* Open(const char* name) {
        qnl_codeset_t* cs = qnl_codeset_open(name);
        EXPECT_NE(nullptr, cs) << name;
        if (cs) opened_.push_back(cs);
        return cs;
    }
    std::vector<qnl_codeset_t*> opened_;
};

Units ToUcs2(qnl_codeset_t* cs, const std::string& in, int32_t* st) {
    uint16_t out[64];
    const int32_t n = qnl_to_ucs2_ex(cs, in.data(), int32_t(in.size()), out, 64, st);
    return Units(out, out + n);
}

std::string FromUcs2(qnl_codeset_t* cs, const Units& in, int32_t* st) {
    char out[64];
    const int32_t n = qnl_from_ucs2_ex(cs, in.data(), int32_t(in.size()), out, 64, st);
    return std::string(out, size_t(n));
}

TEST_F(TableRulesTest, DecodesInvalidInputPerType) {
    struct Row {
        const char* cs;
        std::string in;
        Units want;
        int32_t status;
    };
    const Row rows[] = {
        {"CP1252", "\x80\x81", {0x20AC, '?'}, QNL_CONV_DONE},           // 0x81 has no character
        {"CP932", "\x82\xA0", {0x3042}, QNL_CONV_DONE},
        {"CP932", "A\x82", {'A'}, QNL_CONV_INCOMPLETE},                 // lone lead at the end
        {"CP932", "\x82\x0A", {'?', 0x0A}, QNL_CONV_DONE},              // ASCII is never a trail
        {"BIG5", "\xA4\x40", {0x4E00}, QNL_CONV_DONE},
        {"EUCJP", "\xA4\xA2", {0x3042}, QNL_CONV_DONE},
        {"EUCJP", "\x8F\xB0", {}, QNL_CONV_INCOMPLETE},                 // three bytes needed
        {"EUCJP", "\x8F\xB0\x22", {'?', '?', 0x22}, QNL_CONV_DONE},  // B0 is a lead too
        {"EUCJP", "\xA4\x41", {'?', 'A'}, QNL_CONV_DONE},
        {"EUCJP", "\xFF", {'?'}, QNL_CONV_DONE},
        {"GB18030", "\x80\xFF", {'?', '?'}, QNL_CONV_DONE},
        {"GB18030", "\x81", {}, QNL_CONV_INCOMPLETE},
        {"GB18030", "\x81\x30\x81", {}, QNL_CONV_INCOMPLETE},
        {"GB18030", "\x81\x0A", {'?', 0x0A}, QNL_CONV_DONE},
        {"GB18030", "\x81\x30\x20\x30", {'?', '0', ' ', '0'}, QNL_CONV_DONE},
        // A second byte 3A-3F would alias 82 30 81 30; the lead alone is invalid.
        {"GB18030", "\x81\x3A\x81\x30", {'?', ':'}, QNL_CONV_INCOMPLETE},
        {"CP939", "\x0E\x42\x0F\xC1", {'?', 'A'}, QNL_CONV_DONE},       // the shift-in is kept
    };
    for (const Row& r : rows) {
        qnl_codeset_t* cs = Open(r.cs);
        ASSERT_NE(nullptr, cs);
        const Units& want = r.want;
        int32_t st = -1;
        EXPECT_EQ(want, ToUcs2(cs, r.in, &st)) << r.cs << " " << testing::PrintToString(r.in);
        EXPECT_EQ(r.status, st) << r.cs;
    }
}

TEST_F(TableRulesTest, Gb18030RangeEdges) {
    qnl_codeset_t* cs = Open("GB18030");
    ASSERT_NE(nullptr, cs);
    struct Row {
        std::string bytes;
        Units units;
    };
    const Row both[] = {
        {"\x81\x30\x81\x30", {0x0080}},          // combined index 24067, the first four-byte code
        {"\x84\x31\xA4\x39", {0xFFFF}},          // the last BMP four-byte code
        {"\x81\x40", {0x4E02}},                   // combined index 1
    };
    for (const Row& r : both) {
        int32_t st = -1;
        EXPECT_EQ(r.units, ToUcs2(cs, r.bytes, &st)) << testing::PrintToString(r.bytes);
        EXPECT_EQ(QNL_CONV_DONE, st);
        EXPECT_EQ(r.bytes, FromUcs2(cs, r.units, &st));
        EXPECT_EQ(QNL_CONV_DONE, st);
    }
    // The supplementary planes: "?" in UCS-2 (reported), as for UTF-8 input; the character
    // itself in UTF-8, and a UTF-16 pair still encodes to its code.
    const Row supplementary[] = {
        {"\x90\x30\x81\x30", {0xD800, 0xDC00}},  // index 213067: U+10000
        {"\xE3\x32\x9A\x35", {0xDBFF, 0xDFFF}},  // index 1261642: U+10FFFF
    };
    const char* utf8[] = {"\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
    for (size_t i = 0; i < 2; ++i) {
        const Row& r = supplementary[i];
        int32_t st = -1;
        EXPECT_EQ((Units{'x', '?', 'y'}), ToUcs2(cs, "x" + r.bytes + "y", &st));
        EXPECT_EQ(QNL_CONV_SUBSTITUTED, st);
        char out[16];
        int32_t n = qnl_to_utf8_ex(cs, r.bytes.data(), 4, out, 16, &st);
        EXPECT_EQ(utf8[i], std::string(out, size_t(n)));
        EXPECT_EQ(QNL_CONV_DONE, st);
        EXPECT_EQ(r.bytes, FromUcs2(cs, r.units, &st));
        EXPECT_EQ(QNL_CONV_DONE, st);
    }
    // Indexes without a character: past the BMP codes, 0xFFFE and 0xFFFF, past U+10FFFF.
    for (const char* in : {"\x84\x31\xA5\x30", "\x84\x32\xF3\x37", "\x84\x32\xF3\x38",
                           "\x8F\x39\xFE\x39", "\xE3\x32\x9A\x36", "\xFE\x39\xFE\x39"}) {
        int32_t st = -1;
        EXPECT_EQ(Units{'?'}, ToUcs2(cs, in, &st)) << testing::PrintToString(std::string(in));
    }
    // Surrogates on the way in: a lone high one is "?" and the next unit stands alone.
    int32_t st = -1;
    EXPECT_EQ("?A", FromUcs2(cs, {0xD800, 'A'}, &st));
    EXPECT_EQ("?", FromUcs2(cs, {0xDC00}, &st));
    EXPECT_EQ("", FromUcs2(cs, {0xD800}, &st));
    EXPECT_EQ(QNL_CONV_INCOMPLETE, st);
}

// Every code that decodes to a character encodes back to the same bytes: through UCS-2 for
// the two-byte codes and the four-byte codes of the BMP, through UTF-8 for the supplementary
// planes (a spread of them).
TEST_F(TableRulesTest, Gb18030BytesRoundTrip) {
    qnl_codeset_t* cs = Open("GB18030");
    ASSERT_NE(nullptr, cs);
    std::vector<std::string> codes;
    for (int b1 = 0x81; b1 <= 0xFE; ++b1) {
        for (int b2 = 0x40; b2 <= 0xFE; ++b2) {
            if (b2 != 0x7F) codes.push_back({char(b1), char(b2)});
        }
    }
    auto four = [](uint32_t lin) {
        return std::string{char(0x81 + lin / 12600), char(0x30 + (lin / 1260) % 10),
                           char(0x81 + (lin / 10) % 126), char(0x30 + lin % 10)};
    };
    for (uint32_t lin = 0; lin < 39420; ++lin) codes.push_back(four(lin));
    const size_t bmpCodes = codes.size();
    for (uint32_t lin = 189000; lin < 189000 + 1048576; lin += 4099) codes.push_back(four(lin));
    codes.push_back(four(189000 + 1048575));
    int roundTrips = 0, failures = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        const std::string& code = codes[i];
        int32_t st = -1;
        std::string back;
        if (i < bmpCodes) {
            const Units u = ToUcs2(cs, code, &st);
            if (u.size() != 1 || u[0] == '?') continue;  // no character there
            back = FromUcs2(cs, u, &st);
        } else {
            char utf8[8];
            const int32_t n = qnl_to_utf8_ex(cs, code.data(), 4, utf8, 8, &st);
            if (n != 4) {
                ++failures;
                continue;
            }
            char bytes[8];
            back.assign(bytes, size_t(qnl_from_utf8_ex(cs, utf8, n, bytes, 8, &st)));
        }
        ++roundTrips;
        if ((back != code || st != QNL_CONV_DONE) && ++failures <= 10) {
            ADD_FAILURE() << testing::PrintToString(code) << " came back as "
                          << testing::PrintToString(back);
        }
    }
    EXPECT_EQ(0, failures);
    EXPECT_GT(roundTrips, 60000);
}

TEST_F(TableRulesTest, UnmappableCharactersGiveTheSubstitute) {
    struct Row {
        const char* cs;
        Units in;
        std::string want;
    };
    const Row rows[] = {
        {"CP1252", {0x0100, 0x20AC}, "?\x80"},     // the row's SUB byte is not written
        {"CP1252", {0xD800}, "?"},                 // surrogates map through the rows
        {"CP932", {0x0100, 0x3042}, "?\x82\xA0"},
        {"EUCJP", {0x4E02}, "\x8F\xB0\xA1"},       // through a prefix node
        {"EUCJP", {0xFFFD}, "?"},
        {"CP037", {0x20AC, 'A'}, "\x6F\xC1"},      // EBCDIC question mark
        {"CP1047", {0x0A, 0x85}, "\x15\x15"},
        {"CP939", {0x20AC}, "\x6F"},
    };
    for (const Row& r : rows) {
        qnl_codeset_t* cs = Open(r.cs);
        ASSERT_NE(nullptr, cs);
        int32_t st = -1;
        EXPECT_EQ(r.want, FromUcs2(cs, r.in, &st)) << r.cs;
    }
    for (const char* name : {"CP037", "CP1047"}) {
        int32_t st = -1;
        EXPECT_EQ((Units{0x0A, 0x0A}), ToUcs2(Open(name), "\x15\x25", &st)) << name;
    }
}

TEST_F(TableRulesTest, Utf8InputPerMember) {
    for (const char* name : {"CP1252", "CP037", "CP932", "EUCJP", "CP939", "GB18030"}) {
        qnl_codeset_t* cs = Open(name);
        ASSERT_NE(nullptr, cs);
        char out[16];
        int32_t st = -1;
        EXPECT_EQ(1, qnl_from_utf8_ex(cs, "A\xC3", 2, out, 16, &st)) << name;
        EXPECT_EQ(QNL_CONV_INCOMPLETE, st) << name;
        // A four-byte character: one substitute in the BMP-only members, its code in GB18030.
        const int32_t n = qnl_from_utf8_ex(cs, "\xF0\x9F\x98\x80", 4, out, 16, &st);
        const std::string got(out, size_t(n));
        if (std::string(name) == "GB18030") {
            EXPECT_EQ("\x94\x39\xFC\x36", got);
        } else {
            EXPECT_EQ(1, n) << name;
        }
        // Overlong and ill-formed sequences are never read as the ASCII they hide.
        EXPECT_EQ(std::string::npos, std::string(out, size_t(qnl_from_utf8(cs, "\xC0\xAF", 2, out, 16))).find('/'));
    }
}

TEST_F(TableRulesTest, EbcdicMixedStateAcrossCalls) {
    qnl_codeset_t* cs = Open("CP939");
    ASSERT_NE(nullptr, cs);
    // The reference is iconv's reading of the whole stream.
    const std::string stream = "\xC1\x0E\x44\x81\x45\x41\x0F\xC1\x0E\x40\x40\x0F\x81\x0E\x45\x42\x0F";
    iconv_t cd = iconv_open("UTF-16LE", "IBM939");
    ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd);
    char* ip = const_cast<char*>(stream.data());
    size_t il = stream.size();
    uint16_t ref[32];
    char* op = reinterpret_cast<char*>(ref);
    size_t ol = sizeof ref;
    ASSERT_NE(static_cast<size_t>(-1), iconv(cd, &ip, &il, &op, &ol));
    iconv_close(cd);
    const Units want(ref, ref + (sizeof ref - ol) / 2);
    int32_t st = -1;
    EXPECT_EQ(want, ToUcs2(cs, stream, &st));
    // Fed in two pieces cut anywhere, the steps keep the state and the cut double byte.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        cs->decState = 0;
        Units got;
        std::string pending;
        for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
            pending += piece;
            const char* in = pending.data();
            uint32_t inCount = uint32_t(pending.size());
            uint16_t out[32];
            uint16_t* o = out;
            uint32_t outCount = 32;
            const int32_t r = qnl_conv_local_to_ucs2(cs, &in, &inCount, &o, &outCount);
            EXPECT_NE(QNL_CONV_FULL, r);
            got.insert(got.end(), out, o);
            pending = pending.substr(pending.size() - inCount);
        }
        EXPECT_TRUE(pending.empty()) << cut;
        EXPECT_EQ(want, got) << "cut at " << cut;
    }
    // The encoder closes its run only on the null-input call, and only with room for it.
    cs->encState = 0;
    const uint16_t text[] = {'A', 0x3000, 'A', 0x3000};
    const uint16_t* in = text;
    uint32_t inCount = 4;
    char out[16];
    char* o = out;
    uint32_t outCount = 9;
    EXPECT_EQ(QNL_CONV_DONE, qnl_conv_ucs2_to_local(cs, &in, &inCount, &o, &outCount));
    EXPECT_EQ(std::string("\xC1\x0E\x40\x40\x0F\xC1\x0E\x40\x40", 9), std::string(out, o));
    EXPECT_EQ(1, cs->encState);
    EXPECT_EQ(QNL_CONV_FULL, qnl_conv_ucs2_to_local(cs, nullptr, nullptr, &o, &outCount));
    outCount = 1;
    EXPECT_EQ(QNL_CONV_DONE, qnl_conv_ucs2_to_local(cs, nullptr, nullptr, &o, &outCount));
    EXPECT_EQ('\x0F', o[-1]);
    EXPECT_EQ(0, cs->encState);
}

TEST_F(TableRulesTest, ShortOutputTakesWholeCharactersOnly) {
    struct Row {
        const char* cs;
        std::string in;
        uint32_t room;     // UCS-2 units or UTF-8 bytes
        bool utf8;
        uint32_t consumed;
    };
    const Row rows[] = {
        {"CP932", "A\x82\xA0", 3, true, 1},           // あ needs three UTF-8 bytes
        {"CP1252", "A\x80", 3, true, 1},
        {"EUCJP", "\x8F\xB0\xA1", 2, true, 0},
        {"GB18030", "\x90\x30\x81\x30", 3, true, 0},
        {"CP939", "\x0E\x40\x40", 2, true, 1},        // the shift is taken, the character not
    };
    for (const Row& r : rows) {
        qnl_codeset_t* cs = Open(r.cs);
        ASSERT_NE(nullptr, cs);
        const char* in = r.in.data();
        uint32_t inCount = uint32_t(r.in.size());
        uint32_t outCount = r.room;
        int32_t res;
        if (r.utf8) {
            char buf[8];
            char* o = buf;
            res = qnl_conv_local_to_utf8(cs, &in, &inCount, &o, &outCount);
        } else {
            uint16_t buf[8];
            uint16_t* o = buf;
            res = qnl_conv_local_to_ucs2(cs, &in, &inCount, &o, &outCount);
        }
        EXPECT_EQ(QNL_CONV_FULL, res) << r.cs;
        EXPECT_EQ(r.consumed, r.in.size() - inCount) << r.cs;
        cs->decState = 0;
    }
    // Encoders too: a shifted double byte needs three bytes, a GB18030 four-byte code four.
    qnl_codeset_t* mixed = Open("CP939");
    const uint16_t text[] = {'A', 0x3000};
    const uint16_t* in = text;
    uint32_t inCount = 2, outCount = 3;
    char buf[8];
    char* o = buf;
    EXPECT_EQ(QNL_CONV_FULL, qnl_conv_ucs2_to_local(mixed, &in, &inCount, &o, &outCount));
    EXPECT_EQ(1u, inCount);
    EXPECT_EQ(0, mixed->encState);
    const uint16_t pair[] = {0xD83D, 0xDE00};
    in = pair;
    inCount = 2;
    outCount = 3;
    o = buf;
    EXPECT_EQ(QNL_CONV_FULL, qnl_conv_ucs2_to_local(Open("GB18030"), &in, &inCount, &o, &outCount));
    EXPECT_EQ(2u, inCount);
}

}  // namespace
