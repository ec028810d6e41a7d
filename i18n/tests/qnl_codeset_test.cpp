#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "i18n/qnl_codeset.h"
#include "i18n/qnl_steps.h"
#include "i18n/tests/qnl_test_util.h"

using qnltest::MakeImage;
using qnltest::QnlEnv;
using qnltest::WriteFile;

namespace {

std::string Canonical(const char* name, size_t size = 128) {
    char buf[256];
    qnl_codeset_canonical_name(name, buf, size);
    return buf;
}

class CodesetTest : public QnlEnv {};

TEST_F(CodesetTest, CanonicalNamesFollowTheRules) {
    const std::string n127(127, 'a'), n128(128, 'a'), n200(200, 'a');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"utf-8", "UTF8"},         {"ISO8859-1", "ISO88591"}, {"KESTRANE-943", "943"},
        {"kestrane943", "943"},    {"dos", "437"},            {"Dos", "437"},
        {"DOS", "437"},            {"OS", "1252"},            {"win", "1252"},
        {"d-o-s", "DOS"},          {n127, std::string(127, 'A')},
        {n128, ""},                {n200, ""},                {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, Canonical(c.in.c_str())) << c.in;
    EXPECT_EQ("UT", Canonical("utf-8", 3));
    char buf[4] = "x";
    EXPECT_EQ(1, qnl_codeset_canonical_name("utf-8", buf, 0));
    EXPECT_EQ(1, qnl_os_codepage("DOS", buf, 0));
    EXPECT_EQ(nullptr, qnl_codeset_open(n200.c_str()));
}

TEST_F(CodesetTest, AliasesFileRules) {
    tmp.mkdirs("nls/codeset");
    qnl_set_dir((tmp / "nls").c_str());
    WriteFile(tmp / "nls/codeset/aliases",
              "# comment line\n"
              "#COMMENTED X\n"
              "  IBM850\tCP850 trailing words\n"
              "NOSECOND\n"
              "NOSECOND   \n"
              "NOSECOND FOUND\n"
              "TWICE FIRST\n"
              "TWICE SECOND\n"
              "lower lowered\n"
              "RAW utf-8\n"
              "LAST NEVER");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"IBM850", "CP850"},       // leading blanks, first token exact
        {"#COMMENTED", "#COMMENTED"},
        {"NOSECOND", "FOUND"},     // lines without a usable second token are passed over
        {"TWICE", "FIRST"},        // the first usable match wins
        {"LOWER", "LOWER"},        // case-sensitive
        {"RAW", "utf-8"},          // not made canonical again
        {"LAST", "LAST"},          // a last line without its line end is not applied
        {"ABSENT", "ABSENT"},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(0, qnl_codeset_alias(buf, sizeof buf)) << c.in;
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    char name[16] = "IBM850";
    EXPECT_EQ(0, qnl_codeset_alias(name, 4));
    EXPECT_STREQ("CP8", name);
    // Canonicalisation applies the alias to its result.
    EXPECT_EQ("CP850", Canonical("ibm-850"));
}

TEST_F(CodesetTest, AliasesFilePathChoice) {
    char name[16] = "X";
    EXPECT_EQ(1, qnl_codeset_alias(name, sizeof name));  // no file anywhere
    EXPECT_STREQ("X", name);
    WriteFile(tmp / "aliases", "X FROMCWD\n");
    EXPECT_EQ(0, qnl_codeset_alias(name, sizeof name));  // no data directory: ./aliases
    EXPECT_STREQ("FROMCWD", name);
    // With a data directory only D/codeset/aliases is read, even when it is missing.
    qnl_set_dir((tmp / "nls").c_str());
    std::snprintf(name, sizeof name, "X");
    EXPECT_EQ(1, qnl_codeset_alias(name, sizeof name));
    EXPECT_STREQ("X", name);
}

TEST_F(CodesetTest, StartChoosesTheProcessCodeSet) {
    tmp.mkdirs("nls/codeset");
    qnl_set_dir((tmp / "nls").c_str());
    // Type 9 images stand for any converter here: their size tells which file was opened.
    WriteFile(tmp / "nls/codeset/1252", MakeImage("ANSI", QNL_CS_OS, 1800));
    WriteFile(tmp / "nls/codeset/DEFAULT", MakeImage("DEF", QNL_CS_OS, 1900));
    uint32_t size = 0;
    EXPECT_NE(nullptr, qnl_codeset_table(nullptr, &size));
    EXPECT_EQ(1800u, size);  // unset QNL_CODESET: the ANSI code page

    qnl_term();
    setenv("QNL_CODESET", "", 1);  // empty counts as unset
    ::remove((tmp / "nls/codeset/1252").c_str());
    qnl_codeset_table(nullptr, &size);
    EXPECT_EQ(1900u, size);  // then "DEFAULT"

    qnl_term();
    ::remove((tmp / "nls/codeset/DEFAULT").c_str());
    EXPECT_EQ(qnl_builtin_os(), qnl_codeset_current());
    EXPECT_STREQ("OS", qnl_codeset_name(nullptr));

    qnl_term();  // a restart reads QNL_CODESET again
    setenv("QNL_CODESET", "utf-8", 1);
    EXPECT_EQ(QNL_CS_UTF8, qnl_codeset_current()->type);
    EXPECT_STREQ("UTF8", qnl_codeset_name(nullptr));

    qnl_term();  // a UTF-8 system needs no converter file
    unsetenv("QNL_CODESET");
    KwinSetLocaleOverride(0x0409, 65001, 65001);
    EXPECT_EQ(QNL_CS_UTF8, qnl_codeset_current()->type);
}

// The library starts itself on first use; threads that all make that first call at once must
// start it once and see one process code set (ThreadSanitizer checks the rest).
TEST_F(CodesetTest, ConcurrentFirstCallsStartOnce) {
    tmp.mkdirs("nls/codeset");
    qnl_set_dir((tmp / "nls").c_str());
    WriteFile(tmp / "nls/codeset/1252", MakeImage("ANSI", QNL_CS_OS, 1800));
    for (int round = 0; round < 20; ++round) {
        qnl_term();
        std::atomic<bool> go{false};
        std::vector<const qnl_codeset_t*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                uint32_t size = 0;
                if (qnl_codeset_table(nullptr, &size) != nullptr && size == 1800) {
                    seen[t] = qnl_codeset_current();
                }
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        for (const qnl_codeset_t* cs : seen) {
            ASSERT_NE(nullptr, cs) << round;
            EXPECT_EQ(seen[0], cs) << round;
        }
    }
}

TEST_F(CodesetTest, CloseFallsBackToOs) {
    qnl_codeset_t* utf8 = qnl_codeset_open("UTF-8");
    ASSERT_NE(nullptr, utf8);
    EXPECT_EQ(0, qnl_codeset_set_current(utf8));
    EXPECT_EQ(utf8, qnl_codeset_current());
    EXPECT_EQ(0, qnl_codeset_close(utf8));
    EXPECT_EQ(qnl_builtin_os(), qnl_codeset_current());
    EXPECT_EQ(0, qnl_codeset_close(qnl_builtin_os()));
    EXPECT_EQ(0, qnl_codeset_close(qnl_builtin_utf8()));
    EXPECT_EQ(0, qnl_codeset_close(nullptr));
    EXPECT_STREQ("OS", qnl_codeset_name(qnl_builtin_os()));
    qnl_codeset_set_current(nullptr);
    EXPECT_EQ(qnl_builtin_os(), qnl_codeset_current());

    // Current and start-up are the same object: the stop frees it once (ASan checks).
    qnl_term();
    setenv("QNL_CODESET", "UTF8", 1);
    EXPECT_NE(qnl_builtin_utf8(), qnl_codeset_current());
    qnl_term();
    qnl_term();
}

TEST_F(CodesetTest, SettingsKeepTheirLimits) {
    EXPECT_STREQ("", qnl_get_dir());
    EXPECT_STREQ("", qnl_get_nlspath());
    setenv("QNLDIR", "/env/dir", 1);
    setenv("NLSPATH", "/env/%N", 1);
    EXPECT_STREQ("/env/dir", qnl_get_dir());
    EXPECT_STREQ("/env/%N", qnl_get_nlspath());
    qnl_set_dir(std::string(300, 'd').c_str());
    EXPECT_EQ(std::string(254, 'd'), qnl_get_dir());
    qnl_set_nlspath(std::string(5000, 'p').c_str());
    EXPECT_EQ(std::string(4095, 'p'), qnl_get_nlspath());
    qnl_set_nlspath("a");
    qnl_prepend_nlspath("b");
    EXPECT_STREQ("b:a", qnl_get_nlspath());
    qnl_set_nlspath("");
    qnl_prepend_nlspath("c");  // the previous path is NLSPATH when there is no override
    EXPECT_STREQ("c:/env/%N", qnl_get_nlspath());
}

TEST_F(CodesetTest, NameByType) {
    std::string img = MakeImage("IBM-1252", QNL_CS_SBCS);
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(img.size()));
    std::memcpy(copy, img.data(), img.size());
    qnl_codeset_t* cs = qnl_codeset_from_image(copy, static_cast<uint32_t>(img.size()));
    ASSERT_NE(nullptr, cs);
    EXPECT_STREQ("IBM-1252", qnl_codeset_name(cs));
    cs->type = 5;
    EXPECT_STREQ("UNKNOWN", qnl_codeset_name(cs));
    qnl_codeset_close(cs);
    EXPECT_STREQ("UTF8", qnl_codeset_name(qnl_builtin_utf8()));
}

}  // namespace
