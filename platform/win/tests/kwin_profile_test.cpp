/*
 * Writes small profile files and checks the lookups made on them: which section and key match, how
 * a value is trimmed and unquoted, and what comes back when the file, the key or the room is
 * missing. The files are looked up by bare name, which resolves under the directory named by
 * KESTRANE_WINDIR, so that variable must point at the fixture's directory. KwinGetProfileString
 * returns a std::string and the line of a malformed entry, while KwinGetPrivateProfileString fills
 * a caller's buffer.
 */
#include <gtest/gtest.h>

#include "platform/win/kwin_profile.h"
#include "kwin_test_util.h"

namespace {

using KwinProfileTest = KwinTempDir;

// The file the configuration tool writes for the listing CGI, with some hand edits around it.
constexpr const char* kProfile =
    ";\r\n"
    ";\tdirquery.cfg\r\n"
    "  ; an indented comment\r\n"
    "[server]\r\n"
    "docroot=/srv/www\r\n"
    "  Spaced Key  =   padded value  \r\n"
    "quoted=\"  kept blanks  \"\r\n"
    "single='x'\r\n"
    "half=\"open\r\n"
    "empty=\r\n"
    "dup=first\r\n"
    "DUP=second\r\n"
    "inline=a ; not a comment\r\n"
    "eq=a=b\r\n"
    "[ Other ]\r\n"
    "docroot=/elsewhere\r\n"
    "[SERVER]\r\n"
    "late=never seen\r\n";

TEST_F(KwinProfileTest, ReadsWithTheProfileRules) {
    Write("dirquery.cfg", kProfile);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
        bool found;
    };
    // Blanks around names and values are trimmed first, then one matching pair of quotes comes
    // off, so blanks inside the quotes survive and a lone opening quote stays. Names compare
    // without case, and the first of two equal keys is the one read. Only the first = splits a
    // line, so "eq=a=b" gives "a=b".
    const Case cases[] = {
        {"server", "docroot", "/srv/www", true},
        {"SERVER", "DOCROOT", "/srv/www", true},
        {"server", "spaced key", "padded value", true},
        {"server", "quoted", "  kept blanks  ", true},
        {"server", "single", "x", true},
        {"server", "half", "\"open", true},
        {"server", "empty", "", true},
        {"server", "dup", "first", true},
        {"server", "inline", "a ; not a comment", true},
        {"server", "eq", "a=b", true},
        {"other", "docroot", "/elsewhere", true},
        {" Other ", "docroot", "/elsewhere", true},
        {"server", "late", "dflt", false},  // only the first [server] section is read
        {"server", "missing", "dflt", false},
        {"nosuch", "docroot", "dflt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        std::string out;
        // Starts as the opposite of the expected answer, and line as -1, so the checks fail if the
        // call leaves either one unset.
        bool found = !c.found;
        int32_t line = -1;
        EXPECT_EQ(KwinGetProfileString("dirquery.cfg", c.section, c.key, "dflt", &out, &found, &line), KWIN_OK);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(found, c.found);
        // 0 means that no line was malformed.
        EXPECT_EQ(line, 0);
    }
}

TEST_F(KwinProfileTest, BareNamesLiveInTheWindowsDirectory) {
    setenv("KESTRANE_WINDIR", (dir_ + "//").c_str(), 1);
    // Trailing slashes are stripped, so joining a file name adds exactly one.
    EXPECT_EQ(KwinWindowsDirectory(), dir_);
    EXPECT_EQ(KwinProfilePath("dirquery.cfg"), dir_ + "/dirquery.cfg");
    EXPECT_EQ(KwinProfilePath("/etc/x.cfg"), "/etc/x.cfg");
    char small[4];
    EXPECT_EQ(KwinGetWindowsDirectory(small, sizeof small), KWIN_ERR_MORE_DATA);
    unsetenv("KESTRANE_WINDIR");
    EXPECT_EQ(KwinWindowsDirectory(), "/etc/kestrane");

    // A missing file gives the default.
    setenv("KESTRANE_WINDIR", dir_.c_str(), 1);
    char buf[64];
    bool found = true;
    EXPECT_EQ(KwinGetPrivateProfileString("server", "docroot", "", buf, sizeof buf, "dirquery.cfg", &found, nullptr),
              KWIN_OK);
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(found);
}

TEST_F(KwinProfileTest, ValuesThatDoNotFitAreRefusedNotCut) {
    Write("p.cfg", "[server]\ndocroot=/srv/www\n");
    // "/srv/www" is 8 characters plus the NUL, so 9 bytes just fit. With 8 the call fails and
    // leaves an empty string, not "/srv/ww".
    char fits[9];
    EXPECT_EQ(KwinGetPrivateProfileString("server", "docroot", "", fits, sizeof fits, "p.cfg", nullptr, nullptr),
              KWIN_OK);
    EXPECT_STREQ(fits, "/srv/www");
    char shorter[8];
    EXPECT_EQ(KwinGetPrivateProfileString("server", "docroot", "", shorter, sizeof shorter, "p.cfg", nullptr, nullptr),
              KWIN_ERR_MORE_DATA);
    EXPECT_STREQ(shorter, "");
    // A default that does not fit is refused the same way.
    EXPECT_EQ(KwinGetPrivateProfileString("server", "nokey", "/a/long/default", shorter, sizeof shorter, "p.cfg",
                                          nullptr, nullptr),
              KWIN_ERR_MORE_DATA);
}

TEST_F(KwinProfileTest, MalformedFilesAreRefusedWithTheirLine) {
    struct Case {
        std::string text;
        int32_t line;
    };
    // Lines count from 1, comments included. The last case has nothing wrong but its length, a key
    // of 5000 characters.
    const Case cases[] = {
        {"[server\ndocroot=/x\n", 1},
        {"; c\n[server]\ndocroot /x\n", 3},
        {"[server]\n=value\n", 2},
        {"docroot=/x\n[server]\n", 1},
        {"[server]\ndocroot=/x\n[other]\nbroken\n", 4},  // refused even after the wanted key
        {"[server]\n" + std::string(5000, 'k') + "=v\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Write("bad.cfg", c.text);
        std::string out;
        int32_t line = 0;
        EXPECT_EQ(KwinGetProfileString("bad.cfg", "server", "docroot", "dflt", &out, nullptr, &line),
                  KWIN_ERR_BAD_FORMAT);
        EXPECT_EQ(line, c.line);
        // The default is handed back along with the error, so the output is defined even then.
        EXPECT_EQ(out, "dflt");
    }
}

}  // namespace
