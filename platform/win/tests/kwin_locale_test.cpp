/*
 * Checks how a locale setting, taken from environment variables or from an explicit override,
 * turns into code pages, a language id and locale-info strings. The table tests set a variable,
 * ask, and compare, while the last test drives the override, whose non-zero parts win over the
 * environment. Both the override and the variables outlive a test, so the fixture clears them
 * before and after each one.
 */
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/win/kwin_locale.h"

namespace {

class KwinLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        KwinSetLocaleOverride(0, 0, 0);
        for (const char* v : {"QNL_CODESET", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) unsetenv(v);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(KwinLocaleTest, CodePagesFromTheEnvironment) {
    // A UTF-8 codeset gives 65001 for both pages, in either spelling, "utf8" or "utf-8".
    // ISO-8859-15 gives 28605 for ANSI while OEM stays 437, and the "@euro" suffix has no effect.
    struct Case {
        const char* var;
        const char* value;
        uint32_t ansi, oem;
    } cases[] = {
        {"LANG", "en_US.UTF-8", 65001, 65001},
        {"LANG", "de_DE.ISO-8859-15@euro", 28605, 437},
        {"LANG", "C", 1252, 437},
        {"LC_ALL", "fr_FR.utf8", 65001, 65001},
        {"LC_CTYPE", "ja_JP.CP932", 932, 437},
        {"QNL_CODESET", "utf-8", 65001, 65001},
        {"QNL_CODESET", "IBM-850", 850, 437},
    };
    for (const Case& c : cases) {
        setenv(c.var, c.value, 1);
        EXPECT_EQ(c.ansi, KwinGetACP()) << c.value;
        EXPECT_EQ(c.oem, KwinGetOEMCP()) << c.value;
        // The rows use different variables, so a leftover LANG or LC_ALL could decide the next
        // row's answer.
        unsetenv(c.var);
    }
    // LC_ALL wins over LANG.
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("LC_ALL", "en_US.ISO-8859-1", 1);
    EXPECT_EQ(28591u, KwinGetACP());
}

TEST_F(KwinLocaleTest, LanguageIdFromTheEnvironment) {
    EXPECT_EQ(0x0409, KwinGetUserDefaultLangID());
    struct Case {
        const char* value;
        uint16_t id;
    } cases[] = {{"de_DE.UTF-8", 0x0407}, {"pt_PT", 0x0816}, {"zh_TW", 0x0404},
                 {"zh_CN.GB18030", 0x0804}, {"fr", 0x040C}, {"english", 0x0409}};
    for (const Case& c : cases) {
        setenv("LANG", c.value, 1);
        EXPECT_EQ(c.id, KwinGetUserDefaultLangID()) << c.value;
        EXPECT_EQ(c.id, KwinGetUserDefaultLCID()) << c.value;
    }
}

TEST_F(KwinLocaleTest, OverrideAndLocaleInfo) {
    KwinSetLocaleOverride(0x041A, 1250, 852);
    EXPECT_EQ(0x041A, KwinGetUserDefaultLangID());
    char buf[8];
    // The count includes the terminating NUL: "1250" is 4 characters, so 5.
    EXPECT_EQ(5, KwinGetLocaleInfoA(KWIN_LOCALE_USER_DEFAULT, KWIN_LOCALE_IDEFAULTANSICODEPAGE, buf, 8));
    EXPECT_STREQ("1250", buf);
    EXPECT_EQ(4, KwinGetLocaleInfoA(0x041A, KWIN_LOCALE_IDEFAULTCODEPAGE, buf, 8));
    EXPECT_STREQ("852", buf);
    EXPECT_EQ(5, KwinGetLocaleInfoA(KWIN_LOCALE_USER_DEFAULT, KWIN_LOCALE_ILANGUAGE, buf, 8));
    EXPECT_STREQ("041a", buf);
    // A null buffer of size 0 asks for the room needed.
    EXPECT_EQ(4, KwinGetLocaleInfoA(KWIN_LOCALE_USER_DEFAULT, KWIN_LOCALE_IDEFAULTCODEPAGE, nullptr, 0));
    // "1250" needs 5 bytes, so 4 are refused with 0.
    EXPECT_EQ(0, KwinGetLocaleInfoA(KWIN_LOCALE_USER_DEFAULT, KWIN_LOCALE_IDEFAULTANSICODEPAGE, buf, 4));
    EXPECT_EQ(0, KwinGetLocaleInfoA(KWIN_LOCALE_USER_DEFAULT, 0x9999, buf, 8));
    EXPECT_EQ(0, KwinGetLocaleInfoA(0x0407, KWIN_LOCALE_IDEFAULTCODEPAGE, buf, 8));
    // Only the non-zero parts of an override replace the answer.
    KwinSetLocaleOverride(0, 0, 850);
    setenv("LANG", "en_US.UTF-8", 1);
    EXPECT_EQ(65001u, KwinGetACP());
    EXPECT_EQ(850u, KwinGetOEMCP());
}

}  // namespace
