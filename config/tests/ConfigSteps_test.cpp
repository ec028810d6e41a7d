// The configure steps' own rules: the proxy file edits, the registry type, the system Path.
#include <gtest/gtest.h>

#include "config/ConfigPolicy.h"
#include "config/ConfigProxyEdits.h"
#include "config/ConfigUnconfig.h"
#include "config/tests/ConfigTestSupport.h"
#include "platform/win/kwin_registry.h"

using cfgtest::ConfigFixture;

namespace {

// Splits text into lines without their newlines; an empty line becomes an empty string. Non-empty
// text must end with a newline, because the loop stops when start lands just past the last one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

const char* const kBlock =
    "Protection PROXY-PROT {\nServerId JXproxy\nMask All@(*)\nAuthType Basic\n}\n"
    "Protect * PROXY-PROT\n";

// In the first case the block goes below the whole run of comment lines, not directly under the
// one that says "Protection". The single blank line of the input becomes two before the block and
// one after it. In the second case the block is appended with no blank lines.
TEST(ProxyEdits, TheProtectionBlockGoesAfterTheStockCommentOrAtTheEnd) {
    EXPECT_EQ(insertprotectionblock(Lines("Port 80\n# Protection\n#  blocks\n\nPass /* /d/*\n")),
              std::string("Port 80\n# Protection\n#  blocks\n\n\n") + kBlock + "\nPass /* /d/*\n");
    // "Protection" outside a comment does not count.
    EXPECT_EQ(insertprotectionblock(Lines("Port 80\nServerId Protection\n")),
              std::string("Port 80\nServerId Protection\n") + kBlock);
}

// ServerInit must name this GENERALCONF as well as the plug-in; for the other directives the
// plug-in path is enough. A comment sign counts even after spaces, and the directive must match as
// a whole word, so "XPreExit" is no match.
TEST(ProxyEdits, OnlyALiveDirectiveOfThisPluginCountsAsConfigured) {
    ConfigState cs;
    cs.PLUGINNAME = "/q/lib/libQEVAUTH.so";
    cs.GENERALCONF = "/q/etc/kestraneqevas.conf";
    struct Case {
        const char* line;
        bool configured;
    } cases[] = {
        {"ServerInit /q/lib/libQEVAUTH.so:Wardex_Init /q/etc/kestraneqevas.conf", true},
        {"ServerInit /q/lib/libQEVAUTH.so:Wardex_Init /other.conf", false},
        {"PreExit /q/lib/libQEVAUTH.so:Wardex_PreExit", true},
        {"Authorization * /q/lib/libQEVAUTH.so:Wardex_Authorize", true},
        {"ServerTerm /q/lib/libQEVAUTH.so:Wardex_Term", true},
        {"Datamorph /q/lib/libQEVAUTH.so:Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:"
         "Wardex_TransError", true},
        {"#PreExit /q/lib/libQEVAUTH.so:Wardex_PreExit", false},
        {"  # PreExit /q/lib/libQEVAUTH.so:Wardex_PreExit", false},
        {"XPreExit /q/lib/libQEVAUTH.so:Wardex_PreExit", false},
        {"PreExit /other/lib.so:Other_PreExit", false},
    };
    for (const Case& c : cases) {
        // The unrelated first line makes sure that the search goes beyond the first line.
        EXPECT_EQ(kvtfilehasplugin(cs, {"Port 80", c.line}), c.configured) << c.line;
    }
}

TEST(ProxyEdits, MatchLinesWantsEachTokenToEndWithItsTextOnce) {
    MatchCriteria exec = {{1, "Exec"}, {2, "/cgi-bin/*"}, {3, "/p/cgi-bin/*"}};
    EXPECT_EQ(matchlines({"Exec /cgi-bin/* /p/cgi-bin/*"}, exec), 1);
    EXPECT_EQ(matchlines({"Exec /cgi-bin/* /other/*"}, exec), 0);
    EXPECT_EQ(matchlines({"Exec /cgi-bin/*/cgi-bin/* /p/cgi-bin/*"}, exec), 0);
    EXPECT_EQ(matchlines({"Exec /cgi-bin/*"}, exec), 0);
}

// Case is ignored. When several names occur the later type in the list wins, so "ldap
// active_directory" gives 3 and not 1, and an unknown name gives 999.
TEST(RegistryType, LaterNamesWin) {
    struct Case {
        const char* name;
        int32_t type;
    } cases[] = {
        {"ldap", 1}, {"LDAP", 1}, {"dorvel", 2}, {"active_directory", 3},
        {"ldap active_directory", 3}, {"active_directory multidomain", 4}, {"foo", 999},
    };
    for (const Case& c : cases) EXPECT_EQ(registrytypeof(c.name), c.type) << c.name;
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class SystemPath : public ConfigFixture {};

TEST_F(SystemPath, WholeEntriesGoWithTheirSeparator) {
    struct Case {
        const char* before;
        int result;
        const char* after;
    } cases[] = {
        {"/a;/qlt/bin", 0, "/a;"},             // last: the separator before stays
        {"/a;/qlt/bin;/b", 0, "/a;/b"},        // middle: goes with the one after
        {"/qlt/bin;/b", 0, "/b"},
        {"/QLT/Bin;/b", 0, "/b"},              // compared as the original system compares
        {"/qlt/bin2;/b", 3, "/qlt/bin2;/b"},   // a longer entry is another one
        {"/b", 3, "/b"},
    };
    for (const Case& c : cases) {
        Reg("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
            Str("Path", c.before));
        // The results seen here are 0 for a removed entry, 3 for one that was not found and 1 for
        // an empty argument.
        EXPECT_EQ(removefromsystempath("/qlt/bin"), c.result) << c.before;
        std::string now;
        // Read back through the registry interface, since reg_ holds only what the test wrote and
        // not the tool's change.
        ASSERT_EQ(KwinRegGetSystemPath(&now), KWIN_OK);
        EXPECT_EQ(now, c.after) << c.before;
        // Starts the next case from a single Path value instead of adding a second copy of the
        // key.
        reg_ = "REGEDIT4\n";
    }
    EXPECT_EQ(removefromsystempath(""), 1);
}

TEST_F(SystemPath, SnapshotsPutBackOrRemoveWhatARunWrote) {
    std::string had = dir_ + "/had", fresh = dir_ + "/fresh";
    // The length is given because the text contains a zero byte; built from the bare literal, the
    // string would stop after "a".
    cfgtest::WriteFile(had, std::string("a\0b\n", 4));
    // "fresh" does not exist yet, and the snapshot must remember that: restoring it means deleting
    // the file.
    FileSnapshot a = takesnapshot(had), b = takesnapshot(fresh);
    cfgtest::WriteFile(had, "changed");
    cfgtest::WriteFile(fresh, "new");
    EXPECT_TRUE(restoresnapshot(a));
    EXPECT_TRUE(restoresnapshot(b));
    EXPECT_EQ(cfgtest::ReadFile(had), std::string("a\0b\n", 4));
    EXPECT_FALSE(fileexists(fresh));
}

}  // namespace
