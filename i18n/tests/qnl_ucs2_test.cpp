/*
 * Checks the string functions for zero-terminated arrays of 16-bit units in two ways. EdgeCases
 * compares fixed inputs with exact results, including the units just behind the written range. The
 * second test generates pairs of short random strings, each held both as 16-bit units and as wide
 * characters, and expects the same answer from both families. The tokenizing and copying functions
 * are covered only by the fixed cases.
 */
#include <cwchar>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/qnl_ucs2.h"

namespace {

using U16 = std::vector<uint16_t>;

// The terminator is part of the vector, so data() can be passed as a string and a comparison of
// vectors checks the terminator too.
U16 U(const char16_t* s) {
    U16 v;
    for (; *s; ++s) v.push_back(static_cast<uint16_t>(*s));
    v.push_back(0);
    return v;
}

TEST(Ucs2Test, EdgeCases) {
    // Leading, doubled and trailing commas must yield no empty tokens: only a and b come out.
    U16 text = U(u",a,,b,");
    const U16 comma = U(u",");
    uint16_t* save = nullptr;
    uint16_t* tok = qnl_ucs2_strtok_r(text.data(), comma.data(), &save);
    ASSERT_NE(nullptr, tok);
    // Two units are compared because the tokenizer overwrites the comma behind the token with
    // zero.
    EXPECT_EQ(U(u"a"), U16(tok, tok + 2));
    tok = qnl_ucs2_strtok_r(nullptr, comma.data(), &save);
    ASSERT_NE(nullptr, tok);
    EXPECT_EQ(U(u"b"), U16(tok, tok + 2));
    EXPECT_EQ(nullptr, qnl_ucs2_strtok_r(nullptr, comma.data(), &save));
    // A further call after the end must still return null, so the saved position has to stay
    // usable.
    EXPECT_EQ(nullptr, qnl_ucs2_strtok_r(nullptr, comma.data(), &save));

    const uint16_t hi[] = {0xD800, 0}, a[] = {0x0041, 0};
    // The result is the exact difference of unsigned units, 55296 - 65 = 55231. Units read as
    // signed would put 0xD800 below the letter.
    EXPECT_EQ(0xD800 - 0x41, qnl_ucs2_strncmp(hi, a, 1));
    EXPECT_LT(qnl_ucs2_strncmp(a, hi, 5), 0);
    EXPECT_EQ(0, qnl_ucs2_strncmp(hi, a, 0));

    const U16 five = U(u"abcde");
    EXPECT_EQ(3u, qnl_ucs2_strnlen(five.data(), 3));
    EXPECT_EQ(5u, qnl_ucs2_strnlen(five.data(), 9));

    // The nines show where writing stops: a short source is padded with zeros up to n, and the
    // units behind n stay untouched.
    uint16_t dst[6] = {9, 9, 9, 9, 9, 9};
    qnl_ucs2_strncpy(dst, U(u"xy").data(), 4);
    EXPECT_EQ(U16({'x', 'y', 0, 0, 9, 9}), U16(dst, dst + 6));
    qnl_ucs2_strncpy(dst, five.data(), 4);  // no terminator when the source is as long as n
    EXPECT_EQ(U16({'a', 'b', 'c', 'd', 9, 9}), U16(dst, dst + 6));

    EXPECT_EQ(five.data() + 5, qnl_ucs2_strchr(five.data(), 0));
    EXPECT_EQ(five.data() + 5, qnl_ucs2_strrchr(five.data(), 0));
    EXPECT_EQ(five.data(), qnl_ucs2_strstr(five.data(), U(u"").data()));
    EXPECT_EQ(five.data() + 2, qnl_ucs2_strstr(five.data(), U(u"cd").data()));
    EXPECT_EQ(nullptr, qnl_ucs2_strstr(five.data(), U(u"ce").data()));

    uint16_t buf[16] = {0};
    qnl_ucs2_strcpy(buf, U(u"ab").data());
    qnl_ucs2_strcat(buf, U(u"cd").data());
    // Only two of the four units are appended, followed by a terminator, which the seventh
    // compared unit checks.
    qnl_ucs2_strncat(buf, U(u"efgh").data(), 2);
    EXPECT_EQ(U(u"abcdef"), U16(buf, buf + 7));
}

// The wide-character functions on zero-extended units are the oracle, over a small alphabet
// that holds a surrogate and the largest unit so that collisions and unsigned order show.
TEST(Ucs2Test, AgreesWithWideStringFunctions) {
    const uint16_t alphabet[] = {'a', 0xD800, 0xFFFF};
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    auto make = [&](size_t maxLen, U16* u, std::vector<wchar_t>* w) {
        const size_t n = rng() % (maxLen + 1);
        u->clear();
        w->clear();
        for (size_t i = 0; i < n; ++i) {
            const uint16_t c = alphabet[rng() % 3];
            u->push_back(c);
            w->push_back(static_cast<wchar_t>(c));
        }
        u->push_back(0);
        w->push_back(0);
    };
    U16 s, t;
    std::vector<wchar_t> ws, wt;
    for (int iter = 0; iter < 2000; ++iter) {
        make(8, &s, &ws);
        // At most three units from an alphabet of three make matches frequent, and a length of
        // zero also tests the empty second string.
        make(3, &t, &wt);
        const size_t n = rng() % 10;
        // Only the sign is compared, since the C standard leaves the size of the wcsncmp result
        // open.
        auto sign = [](long v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(wcslen(ws.data()), qnl_ucs2_strlen(s.data()));
        EXPECT_EQ(sign(wcsncmp(ws.data(), wt.data(), n)), sign(qnl_ucs2_strncmp(s.data(), t.data(), n)));
        EXPECT_EQ(wcsspn(ws.data(), wt.data()), qnl_ucs2_strspn(s.data(), t.data()));
        EXPECT_EQ(wcscspn(ws.data(), wt.data()), qnl_ucs2_strcspn(s.data(), t.data()));
        // Pointers into different arrays are compared as distances in elements, and null becomes
        // -1. A match at index 2 is 4 bytes into the 16-bit array, and 4 / 2 gives 2.
        auto off = [](const void* p, const void* base, size_t unit) -> long {
            return p ? static_cast<long>((static_cast<const char*>(p) - static_cast<const char*>(base)) / unit) : -1;
        };
        EXPECT_EQ(off(wcsstr(ws.data(), wt.data()), ws.data(), sizeof(wchar_t)),
                  off(qnl_ucs2_strstr(s.data(), t.data()), s.data(), 2));
        EXPECT_EQ(off(wcspbrk(ws.data(), wt.data()), ws.data(), sizeof(wchar_t)),
                  off(qnl_ucs2_strpbrk(s.data(), t.data()), s.data(), 2));
        const uint16_t c = alphabet[rng() % 3];
        EXPECT_EQ(off(wcschr(ws.data(), c), ws.data(), sizeof(wchar_t)),
                  off(qnl_ucs2_strchr(s.data(), c), s.data(), 2));
        EXPECT_EQ(off(wcsrchr(ws.data(), c), ws.data(), sizeof(wchar_t)),
                  off(qnl_ucs2_strrchr(s.data(), c), s.data(), 2));
    }
}

}  // namespace
