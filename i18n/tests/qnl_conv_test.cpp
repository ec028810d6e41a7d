/*
 * Checks conversion between UTF-8, UCS-2 and the built-in byte code set, using iconv as an
 * independent judge for the whole Basic Multilingual Plane and for malformed input. Small helpers
 * wrap the whole-buffer calls and trim the result to the returned count, while other tests drive
 * the step functions directly, whose pointers and counts move on as input is used. Statuses tell
 * apart finished, full output, input cut inside a character and characters replaced for lack of
 * room in UCS-2. Most step tests work on a copy of the built-in code set, because the steps keep
 * state in it.
 */
#include <iconv.h>

#include <string>
#include <vector>

#include "i18n/qnl_conv.h"
#include "i18n/qnl_steps.h"
#include "i18n/tests/qnl_test_util.h"

using qnltest::QnlEnv;

namespace {

using U16 = std::vector<uint16_t>;

// glibc iconv over a whole buffer; false when it rejects the input.
bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as the value -1 cast to its handle type, not as null.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Four output bytes for each input byte are more than these conversions need, so a failure
    // below means bad input and not a full buffer.
    std::string buf(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = &buf[0];
    size_t ol = buf.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // Covers both invalid input and input that ends inside a character; iconv returns -1 for
    // either.
    if (r == static_cast<size_t>(-1)) return false;
    // iconv lowers ol by what it writes, so the difference is the length of the output.
    buf.resize(buf.size() - ol);
    *out = buf;
    return true;
}

// Joins byte pairs by value, so the result does not depend on the byte order of the host: AC 20
// read as little-endian gives 0x20AC. An odd last byte is ignored.
U16 UnitsFromBytes(const std::string& b, bool bigEndian) {
    U16 u;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        const uint8_t x = static_cast<uint8_t>(b[i]), y = static_cast<uint8_t>(b[i + 1]);
        u.push_back(bigEndian ? static_cast<uint16_t>(x << 8 | y) : static_cast<uint16_t>(y << 8 | x));
    }
    return u;
}

U16 ToUcs2(qnl_codeset_t* cs, const std::string& in, int32_t* status = nullptr) {
    // A byte gives at most one unit, even when each bad byte turns into its own "?", so the output
    // cannot fill up here.
    U16 out(in.size() + 8);
    // The length is explicit, so no terminator is converted and n counts text units only.
    const int32_t n = qnl_to_ucs2_ex(cs, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                     static_cast<int32_t>(out.size()), status);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string FromUcs2(qnl_codeset_t* cs, const U16& in, int32_t* status = nullptr) {
    // One unit needs at most three bytes of UTF-8, and a surrogate pair needs four for two units.
    std::string out(in.size() * 4 + 8, '\0');
    const int32_t n = qnl_from_ucs2_ex(cs, in.data(), static_cast<int32_t>(in.size()), &out[0],
                                       static_cast<int32_t>(out.size()), status);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Runs UTF-8 through the converter with UTF-8 as the target too. That is a checked copy: bad
// sequences come out as "?", so it serves to test validation without UCS-2.
std::string Utf8Copy(const std::string& in, int32_t* status = nullptr) {
    std::string out(in.size() + 8, '\0');
    const int32_t n = qnl_from_utf8_ex(qnl_builtin_utf8(), in.data(), static_cast<int32_t>(in.size()),
                                       &out[0], static_cast<int32_t>(out.size()), status);
    out.resize(static_cast<size_t>(n));
    return out;
}

class ConvTest : public QnlEnv {};

TEST_F(ConvTest, WholeBmpAgreesWithIconv) {
    std::string utf8;
    U16 units;
    for (uint32_t c = 1; c <= 0xFFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form; iconv would reject the whole
        // text over one of them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        uint8_t b[4];
        // The encoder fills b and returns its length while the arguments are evaluated, so the
        // bytes are in place when append reads them.
        utf8.append(reinterpret_cast<char*>(b), qnl_utf8_encode(c, b));
        units.push_back(static_cast<uint16_t>(c));
    }
    qnl_codeset_t* cs = qnl_builtin_utf8();
    std::string le, be, back;
    ASSERT_TRUE(Iconv("UCS-2LE", "UTF-8", utf8, &le));
    ASSERT_TRUE(Iconv("UCS-2BE", "UTF-8", utf8, &be));
    // Starts at a value that is none of the expected ones, so a call that never sets the status
    // cannot pass.
    int32_t status = -1;
    const U16 ours = ToUcs2(cs, utf8, &status);
    EXPECT_EQ(QNL_CONV_DONE, status);
    // iconv's two byte orders must lead to the same units, which also confirms that UnitsFromBytes
    // joins them correctly.
    EXPECT_EQ(UnitsFromBytes(le, false), ours);
    EXPECT_EQ(UnitsFromBytes(be, true), ours);
    ASSERT_TRUE(Iconv("UTF-8", "UCS-2LE", le, &back));
    EXPECT_EQ(back, FromUcs2(cs, units, &status));
    EXPECT_EQ(QNL_CONV_DONE, status);
    EXPECT_EQ(utf8, Utf8Copy(utf8));
}

// UCS-2 has no room for characters beyond the Basic Multilingual Plane: each becomes one "?"
// there, and the _ex form says so, while a UTF-8 copy keeps it.
TEST_F(ConvTest, CharactersBeyondTheBmpAreNotUcs2) {
    // The first is U+1F600, the second U+10FFFF, the last code point there is.
    for (const std::string in : {"\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
        int32_t status = -1;
        // Four bytes give one "?" and not four, because the sequence itself is valid and only has
        // no place in UCS-2.
        EXPECT_EQ(U16({'a', '?', 'b'}), ToUcs2(qnl_builtin_utf8(), "a" + in + "b", &status));
        EXPECT_EQ(QNL_CONV_SUBSTITUTED, status);
        EXPECT_EQ(in, Utf8Copy(in, &status));
        EXPECT_EQ(0, status);
    }
    int32_t status = -1;
    ToUcs2(qnl_builtin_utf8(), "a\xC3\xA9\xE2\x82\xAC", &status);
    EXPECT_EQ(QNL_CONV_DONE, status) << "BMP text substitutes nothing";
    ToUcs2(qnl_builtin_utf8(), "a\xF0\x9F\x98", &status);
    EXPECT_EQ(QNL_CONV_INCOMPLETE, status);
}

// A "?" replaces the longest start that could still have become a character. E2 82 followed by "("
// is one such start, so it gives one "?" and the bracket survives. In E0 80 AF the second byte can
// never follow E0, so each of the three bytes counts alone. The status stays 0 for these; 2 means
// that the input ended inside a character, whose bytes then give no output.
TEST_F(ConvTest, InvalidUtf8BecomesOneSubstitutionPerSequence) {
    struct Case {
        const char* what;
        std::string in;
        U16 units;  // UTF-8 to UCS-2; the UTF-8 copy gives the same text
        int32_t status;
    } cases[] = {
        {"overlong slash", "\xC0\xAF", {'?', '?'}, 0},
        {"overlong three-byte", "\xE0\x80\xAF", {'?', '?', '?'}, 0},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", {'?', '?', '?', '?'}, 0},
        {"encoded surrogate", "\xED\xA0\x80", {'?', '?', '?'}, 0},
        {"lead eats no quote", "\xC3\x22", {'?', '"'}, 0},
        {"bad third byte", "\xE2\x82(", {'?', '('}, 0},
        {"stray continuation", "a\x80z", {'a', '?', 'z'}, 0},
        {"five-byte form", "\xF8\x88\x80\x80\x80", {'?', '?', '?', '?', '?'}, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {'?', '?', '?', '?'}, 0},
        {"invalid lead FF", "\xFF" "A", {'?', 'A'}, 0},
        {"lone C3 at the end", "A\xC3", {'A'}, 2},
        {"cut three-byte at the end", "A\xE2\x82", {'A'}, 2},
    };
    for (const Case& c : cases) {
        int32_t status = -1;
        EXPECT_EQ(c.units, ToUcs2(qnl_builtin_utf8(), c.in, &status)) << c.what;
        EXPECT_EQ(c.status, status) << c.what;
        std::string expect;
        if (c.units.size() && c.units[0] >= 0xD800) {
            expect = c.in;
        } else {
            // The expected units here are all ASCII, so one byte each is their UTF-8 form.
            for (uint16_t u : c.units) expect += static_cast<char>(u);
        }
        EXPECT_EQ(expect, Utf8Copy(c.in, &status)) << c.what;
        EXPECT_EQ(c.status, status) << c.what;
        std::string ignored;
        if (c.units.size() && c.units[0] < 0xD800 && c.status == 0) {
            // A cross-check of the table itself: input listed as invalid must be refused by iconv
            // as well.
            EXPECT_FALSE(Iconv("UTF-16LE", "UTF-8", c.in, &ignored)) << "iconv accepts " << c.what;
        }
    }
}

// A pair is joined into one character: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A
// lone half becomes "?", except for a high one at the very end, which may still get its partner
// and so is reported as incomplete.
TEST_F(ConvTest, SurrogatesTowardsUtf8) {
    struct Case {
        U16 in;
        std::string out;
        int32_t status;
    } cases[] = {
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", 0},
        {{0xD83D, 'A'}, "?A", 0},  // the unit after a lone high surrogate survives
        {{0xDE00, 'B'}, "?B", 0},
        {{'C', 0xD83D}, "C", 2},
        {{0x00E9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC", 0},
    };
    for (const Case& c : cases) {
        int32_t status = -1;
        EXPECT_EQ(c.out, FromUcs2(qnl_builtin_utf8(), c.in, &status));
        EXPECT_EQ(c.status, status);
    }
}

TEST_F(ConvTest, FullOutputLeavesTheWholeCharacter) {
    // A copy, so that state left behind by a step does not reach the shared built-in object.
    qnl_codeset_t cs = *qnl_builtin_utf8();
    const char* text = "\xE2\x82\xAC\xC3\xA9";
    const char* in = text;
    uint32_t inCount = 5;
    uint16_t units[2];
    uint16_t* out = units;
    uint32_t outCount = 1;
    // There is room for one unit: the euro sign uses it and its three bytes are consumed, while
    // both bytes of the next character stay in the input.
    EXPECT_EQ(QNL_CONV_FULL, qnl_conv_local_to_ucs2(&cs, &in, &inCount, &out, &outCount));
    EXPECT_EQ(text + 3, in);
    EXPECT_EQ(2u, inCount);
    EXPECT_EQ(0u, outCount);
    // Only the room is renewed; in, inCount and out go on from where the first call left them.
    outCount = 1;
    EXPECT_EQ(QNL_CONV_DONE, qnl_conv_local_to_ucs2(&cs, &in, &inCount, &out, &outCount));
    EXPECT_EQ(text + 5, in);
    EXPECT_EQ(0u, inCount);
    EXPECT_EQ(units + 2, out);
    EXPECT_EQ(0u, outCount);

    // UCS-2 to UTF-8: each room from 0 to 2 bytes stops before "é" is cut.
    for (uint32_t room = 0; room < 2; ++room) {
        const uint16_t e[] = {0x00E9};
        const uint16_t* p = e;
        uint32_t pc = 1;
        char buf[4];
        char* o = buf;
        // The character needs two bytes, so with room for 0 or 1 neither the input nor the output
        // pointer may move.
        uint32_t oc = room;
        EXPECT_EQ(QNL_CONV_FULL, qnl_conv_ucs2_to_local(&cs, &p, &pc, &o, &oc));
        EXPECT_EQ(e, p);
        EXPECT_EQ(buf, o);
    }
    // The UTF-8 copy, 3-byte character into 2 bytes.
    const char* euro = "x\xE2\x82\xAC";
    const char* ip = euro;
    uint32_t ic = 4;
    char buf[2];
    char* op = buf;
    uint32_t oc = 2;
    // The x fits and leaves one free byte, which is too little for the three of the euro sign. The
    // input therefore stops at its lead byte, and the spare byte is not used.
    EXPECT_EQ(QNL_CONV_FULL, qnl_conv_utf8_to_local(&cs, &ip, &ic, &op, &oc));
    EXPECT_EQ(euro + 1, ip);
    EXPECT_EQ(3u, ic);
    EXPECT_EQ(1u, oc);
}

// Splits an 11-byte text at each position from 0 to 11 and converts it in two calls. The joined
// output must equal that of a single call, wherever the cut falls within a character.
TEST_F(ConvTest, StepsResumeAcrossEveryCut) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const U16 whole = ToUcs2(qnl_builtin_utf8(), text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        qnl_codeset_t cs = *qnl_builtin_utf8();
        U16 got(16);
        uint16_t* out = got.data();
        uint32_t outCount = 16;
        const char* in = text.data();
        // The first call is told of cut bytes only, so a character that crosses the cut looks
        // unfinished to it.
        uint32_t inCount = static_cast<uint32_t>(cut);
        const int32_t r1 = qnl_conv_local_to_ucs2(&cs, &in, &inCount, &out, &outCount);
        EXPECT_TRUE(r1 == QNL_CONV_DONE || r1 == QNL_CONV_INCOMPLETE) << cut;
        // What was left unconsumed goes again with the rest.
        uint32_t rest = static_cast<uint32_t>(text.data() + text.size() - in);
        // The rest is counted from where in stopped and not from the cut, so bytes that the first
        // call left over are read again.
        EXPECT_EQ(QNL_CONV_DONE, qnl_conv_local_to_ucs2(&cs, &in, &rest, &out, &outCount));
        got.resize(static_cast<size_t>(out - got.data()));
        EXPECT_EQ(whole, got) << cut;
    }
}

TEST_F(ConvTest, BufferFormsOverAllDirections) {
    qnl_codeset_t* os = qnl_builtin_os();
    char out[8];
    uint16_t wout[8];
    const uint16_t wempty[] = {0};
    // Terminated empty input: size 1 holds the terminator alone; size 0 writes nothing.
    std::memset(out, 'x', sizeof out);
    // A length of -1 means terminated input, and the terminator counts in the result, so the empty
    // string gives 1.
    EXPECT_EQ(1, qnl_to_utf8(os, "", -1, out, 1));
    EXPECT_EQ('\0', out[0]);
    EXPECT_EQ(1, qnl_from_utf8(qnl_builtin_utf8(), "", -1, out, 1));
    EXPECT_EQ(1, qnl_from_ucs2(os, wempty, -1, out, 1));
    // Preset to a value other than 0, so that the terminator is seen to be written.
    wout[0] = 0xFFFF;
    EXPECT_EQ(1, qnl_to_ucs2(os, "", -1, wout, 1));
    EXPECT_EQ(0, wout[0]);
    out[0] = 'x';
    EXPECT_EQ(0, qnl_to_utf8(os, "", -1, out, 0));
    EXPECT_EQ(0, qnl_to_ucs2(os, "", -1, wout, 0));
    EXPECT_EQ('x', out[0]);

    // The pass-through leaves any byte as it is.
    std::string all;
    // Zero is left out because the terminated form below would stop at it.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::string got(300, '\0');
    EXPECT_EQ(255, qnl_to_utf8(os, all.data(), 255, &got[0], 300));
    EXPECT_EQ(all, got.substr(0, 255));
    // The same 255 bytes give 256 here, because the terminator is converted and counted.
    EXPECT_EQ(256, qnl_from_utf8(os, all.c_str(), -1, &got[0], 300));
    EXPECT_EQ(all, std::string(got.c_str()));
    const U16 widened = ToUcs2(os, all);
    ASSERT_EQ(255u, widened.size());
    EXPECT_EQ(0xFFu, widened.back());
    // Units without a byte do not turn into other characters (U+012F is not "/").
    EXPECT_EQ(std::string("\xE9?A?"), FromUcs2(os, {0x00E9, 0x012F, 'A', 0xFF1B}));

    // Truncation: 4 bytes into 2, reported to the caller that asks.
    int32_t status = -1;
    // With an explicit length nothing is terminated, so both bytes hold text and the check uses
    // memcmp.
    EXPECT_EQ(2, qnl_to_utf8_ex(os, "abcd", 4, out, 2, &status));
    EXPECT_EQ(QNL_CONV_FULL, status);
    EXPECT_EQ(0, std::memcmp(out, "ab", 2));
    // Here the terminator needs one of the three bytes, which leaves two for text although more of
    // it would have fitted.
    EXPECT_EQ(3, qnl_from_utf8_ex(qnl_builtin_utf8(), "abcd", -1, out, 3, &status));
    EXPECT_STREQ("ab", out);  // terminated input keeps its terminator
    EXPECT_EQ(QNL_CONV_FULL, status);
    // The 2 is the letter a and the terminator; the lone lead byte gives no output and shows only
    // in the status.
    EXPECT_EQ(2, qnl_from_utf8_ex(qnl_builtin_utf8(), "a\xC3", -1, out, 8, &status));
    EXPECT_EQ(QNL_CONV_INCOMPLETE, status);

    // A null code set is the current one, which starts the library.
    setenv("QNL_CODESET", "UTF-8", 1);
    EXPECT_EQ(1, qnl_to_ucs2(nullptr, "\xC3\xA9", 2, wout, 8));
    EXPECT_EQ(0xE9, wout[0]);
}

TEST_F(ConvTest, NullInputStepResetsAndConvertsNothing) {
    qnl_codeset_t cs = *qnl_builtin_utf8();
    // Set to something other than 0, so that the reset can be observed.
    cs.encState = 1;
    cs.decState = 1;
    const uint16_t* none = nullptr;
    // A count left over from earlier must be ignored when the input pointer is null.
    uint32_t count = 5;
    char buf[4];
    char* out = buf;
    uint32_t outCount = 4;
    EXPECT_EQ(QNL_CONV_DONE, qnl_conv_ucs2_to_local(&cs, &none, &count, &out, &outCount));
    EXPECT_EQ(0, cs.encState);
    EXPECT_EQ(buf, out);
    EXPECT_EQ(4u, outCount);
    // The other form of a reset passes null for every pointer, so none may be dereferenced before
    // that is checked.
    EXPECT_EQ(QNL_CONV_DONE, qnl_conv_local_to_ucs2(&cs, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, cs.decState);
}

TEST_F(ConvTest, AllocatingForms) {
    int32_t n = -1;
    // The length counts bytes: five letters, one of them two bytes long, make 6.
    char* p = qnl_to_utf8_alloc(qnl_builtin_utf8(), "h\xC3\xA9llo", 6, &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(6, n);
    EXPECT_STREQ("h\xC3\xA9llo", p);  // a zero byte follows the output
    // The caller owns the returned buffer and gives it back with qnl_free.
    qnl_free(p);
    p = qnl_from_utf8_alloc(qnl_builtin_os(), "", 0, &n);
    // Empty input still returns a buffer, so null stays free to mean a refused call.
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, n);
    qnl_free(p);
    n = 7;
    // These forms take no -1 length: the call returns null and sets the count to 0, replacing the
    // 7 put there before.
    EXPECT_EQ(nullptr, qnl_from_utf8_alloc(qnl_builtin_os(), "abc", -1, &n));
    EXPECT_EQ(0, n);
    int32_t status = -1;
    p = qnl_from_utf8_alloc_ex(qnl_builtin_utf8(), "ab\xE2\x82", 4, &n, &status);
    EXPECT_EQ(2, n);
    EXPECT_EQ(QNL_CONV_INCOMPLETE, status);
    qnl_free(p);
}

}  // namespace
