// The converters on hand-assembled images of every layout, opened through the library's
// search, and the same images cut short so that their offsets point outside them.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/qnl_conv.h"
#include "i18n/qnl_steps.h"
#include "i18n/tests/qnl_test_util.h"

namespace {

using Units = std::vector<uint16_t>;

// Assembles a fixture: see data/converters/README.
std::string Assemble(const std::string& file) {
    std::ifstream f(std::string(QNL_FIXTURE_DIR) + "/" + file);
    EXPECT_TRUE(f.good()) << file;
    std::string img, line;
    while (std::getline(f, line)) {
        // A line without "#" stays whole, because find returns npos and substr then takes
        // everything. Blank lines and lines holding just a comment yield no first word and are
        // skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        std::string head;
        if (!(in >> head)) continue;
        // Base 0 takes offsets and counts in decimal or with an 0x prefix. Byte values go through
        // base 16 instead, so a plain "10" is 16 as a byte and ten as a count.
        auto num = [](const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); };
        std::string a, b, c;
        if (head == "size") {
            in >> a;
            // Replaces the whole image with zeros, so a size line has to come before the lines
            // that fill it; the writes through at() throw if they fall outside that size.
            img.assign(num(a), '\0');
        } else if (head == "fill") {
            in >> a >> b >> c;
            for (size_t i = 0; i < num(b); ++i) img.at(num(a) + i) = char(std::strtoul(c.c_str(), nullptr, 16));
        } else if (head == "fill16") {
            in >> a >> b >> c;
            // The 16-bit value is read with base 0, unlike the byte of a fill line, so hexadecimal
            // here needs its 0x. The offset advances two bytes per cell.
            for (size_t i = 0; i < num(b); ++i) qnltest::Put16(img, num(a) + 2 * i, uint16_t(num(c)));
        } else {
            // A first word that is no keyword is the offset of the bytes after it: "0x10 41 42"
            // puts 0x41 at 16 and 0x42 at 17.
            size_t off = num(head);
            while (in >> a) img.at(off++) = char(std::strtoul(a.c_str(), nullptr, 16));
        }
    }
    return img;
}

// One image and what it must do. The pair local and ucs2 is checked both ways, while the invalid
// and unmapped pairs run one way each, since a substitute cannot lead back to its source.
struct Fixture {
    const char* file;
    const char* name;
    uint16_t type;
    std::string local;  // decodes to ucs2 and back
    Units ucs2;
    std::string invalid;  // decodes to invalidUcs2
    Units invalidUcs2;
    Units unmapped;       // encodes to unmappedLocal
    std::string unmappedLocal;
};

// In the mixed row 0x0E opens a double-byte run, 44 81 and 40 40 give U+3042 and U+3000, and 0x0F
// closes it before the single byte 4A. Its invalid input needs three "?": 44 fails without
// swallowing the 0x0F, so each 45 is then read as a single byte. The strings are built from
// literals and would end at a zero byte.
const Fixture kFixtures[] = {
    {"sbcs.hex", "FIXSB", QNL_CS_SBCS, "A\x80\xE9", {'A', 0x20AC, 0xE9}, "\x81\xFF", {'?', '?'},
     {0x2030, 0x00FF, 0x4E00}, "???"},
    {"ebcdic.hex", "FIXEB", QNL_CS_EBCDIC_SBCS, "\xC1\x4A\x15", {'A', 0xA2, 0x0A}, "\x5A", {'?'},
     {0x20AC, 0x00A3}, "\x6F\x6F"},
    {"dbcs.hex", "FIXDB", QNL_CS_DBCS, "A\x81\x40\xA1", {'A', 0x4E00, 0xFF61}, "\x82\x81\x41\x81",
     {'?', '?', 'A'}, {0x4E01, 0xFF62}, "??"},
    {"mbcs.hex", "FIXMB", QNL_CS_MBCS, "\xA4\xA2\x8F\xB0\xA1\x8F\xB0\xA2", {0x3042, 0x4E02, 0x4E04},
     "\xFF\x8F\xB0\xA3\xA4\xA3", {'?', '?', '?'}, {0x4E03, 0x3043}, "??"},
    {"mixed.hex", "FIXMX", QNL_CS_EBCDIC_DBCS, "\xC1\x0E\x44\x81\x40\x40\x0F\x4A",
     {'A', 0x3042, 0x3000, 0xA2}, "\x0E\x44\x0F\x45\x45", {'?', '?', '?'}, {0x3043}, "\x6F"},
    {"gb18030.hex", "FIXGB", QNL_CS_GB18030, "\x81\x40\x81\x30\x81\x30\x81\x30\x81\x31",
     {0x4E02, 0x80, 0x81}, "\x81\x41\x81\x30\x81\x32", {'?', '?'}, {0x0082, 0x4E03}, "??"},
};

// QnlEnv already brings the test base class, so the parameter comes from WithParamInterface and
// not from TestWithParam, which would add a second one.
class TableFixtureTest : public qnltest::QnlEnv, public ::testing::WithParamInterface<Fixture> {};

TEST_P(TableFixtureTest, ConvertsThroughTheSearch) {
    const Fixture& f = GetParam();
    tmp.mkdirs("data/codeset");
    // The image is stored under the name later passed to the open call, in the codeset directory
    // below the one given to qnl_set_dir.
    qnltest::WriteFile(tmp / ("data/codeset/" + std::string(f.name)), Assemble(f.file));
    qnl_set_dir((tmp / "data").c_str());
    qnl_codeset_t* cs = qnl_codeset_open(f.name);
    ASSERT_NE(nullptr, cs) << f.file;
    EXPECT_EQ(f.type, cs->type);
    EXPECT_STREQ(f.name, qnl_codeset_name(cs));
    uint16_t u[32];
    char b[32];
    int32_t st = -1;
    int32_t n = qnl_to_ucs2_ex(cs, f.local.data(), int32_t(f.local.size()), u, 32, &st);
    EXPECT_EQ(f.ucs2, Units(u, u + n));
    EXPECT_EQ(QNL_CONV_DONE, st);
    n = qnl_from_ucs2_ex(cs, f.ucs2.data(), int32_t(f.ucs2.size()), b, 32, &st);
    EXPECT_EQ(f.local, std::string(b, size_t(n)));
    // The status is not compared, as the rows end differently: the dbcs input finishes with a lone
    // lead byte 0x81, which adds no unit.
    n = qnl_to_ucs2_ex(cs, f.invalid.data(), int32_t(f.invalid.size()), u, 32, &st);
    EXPECT_EQ(f.invalidUcs2, Units(u, u + n)) << "invalid input";
    n = qnl_from_ucs2_ex(cs, f.unmapped.data(), int32_t(f.unmapped.size()), b, 32, &st);
    EXPECT_EQ(f.unmappedLocal, std::string(b, size_t(n))) << "unmapped characters";
    // The UTF-8 framing agrees with the UCS-2 one.
    char utf8[64];
    n = qnl_to_utf8(cs, f.local.data(), int32_t(f.local.size()), utf8, 64);
    char back[64];
    const int32_t m = qnl_from_utf8(cs, utf8, n, back, 64);
    EXPECT_EQ(f.local, std::string(back, size_t(m)));
    if (f.type == QNL_CS_GB18030) {  // the supplementary planes by arithmetic, through UTF-8
        // Lead 0x90 is 15 steps above 0x81, and 15 * 12600 = 189000 is the index of U+10000, whose
        // UTF-8 form is F0 90 80 80.
        n = qnl_to_utf8(cs, "\x90\x30\x81\x30", 4, utf8, 64);
        EXPECT_EQ("\xF0\x90\x80\x80", std::string(utf8, size_t(n)));
        EXPECT_EQ("\x90\x30\x81\x30", std::string(back, size_t(qnl_from_utf8(cs, utf8, n, back, 64))));
    }
    qnl_codeset_close(cs);
}

// Cut anywhere past the fixed area, an image's rows, nodes and ranges point outside it: every
// read must answer "no mapping" (run under the address sanitizer to see it).
TEST_P(TableFixtureTest, OffsetsOutsideTheImageMapNothing) {
    const Fixture& f = GetParam();
    const std::string whole = Assemble(f.file);
    // An odd step makes the cuts fall on even and odd sizes alike, so two-byte cells are also
    // split in the middle.
    for (size_t size = QNL_UCV_MIN_SIZE; size < whole.size(); size += 97) {
        // A heap block of exactly the cut size lets the sanitizer catch a read one byte past it.
        // Once the codeset opens, the block goes with it to qnl_codeset_close; after a refusal it
        // is still the test's to free.
        uint8_t* img = static_cast<uint8_t*>(std::malloc(size));
        std::memcpy(img, whole.data(), size);
        qnl_codeset_t* cs = qnl_codeset_from_image(img, uint32_t(size));
        if (!cs) {
            std::free(img);  // refused outright (the GB18030 header is cut)
            continue;
        }
        uint16_t u[64];
        char b[64];
        std::string all;
        for (int i = 0; i < 256; ++i) all += char(i);
        all += f.local;
        qnl_to_ucs2(cs, all.data(), int32_t(all.size()), u, 64);
        qnl_to_utf8(cs, all.data(), int32_t(all.size()), b, 64);
        qnl_from_ucs2(cs, f.ucs2.data(), int32_t(f.ucs2.size()), b, 64);
        const Units probe = {0x20AC, 0xFFFF, 0x4E02, 0x3042, 0xFF61, 0x00A2};
        const int32_t n = qnl_from_ucs2(cs, probe.data(), int32_t(probe.size()), b, 64);
        // A unit whose mapping was cut away still produces a substitute, so the output cannot be
        // empty.
        EXPECT_GE(n, 1);
        qnl_codeset_close(cs);
    }
}

INSTANTIATE_TEST_SUITE_P(HandAssembled, TableFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });

}  // namespace
