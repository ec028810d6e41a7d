/*
 * Checks the version and path helpers on fixed values, then runs ConfigState::init against a
 * temporary registry file and folder tree. A fixture test first writes its keys with Install() or
 * Reg(), because init's registry step looks there, then calls RunInit and compares the fields,
 * init_error and the printed text. Some tests run the defaults step and the registry step
 * separately so that they can change a field in between. The last tests read the debug output and
 * the settings dump.
 */
#include <gtest/gtest.h>

#include "config/ConfigState.h"
#include "config/tests/ConfigTestSupport.h"

using cfgtest::ConfigFixture;

namespace {

// Returns what init printed, so a clean run gives an empty string. GoogleTest allows one stdout
// capture at a time, and GetCapturedStdout ends it, so each call leaves stdout free for the next.
std::string RunInit(ConfigState& cs, int32_t flags) {
    testing::internal::CaptureStdout();
    cs.init(flags);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ConfigVersions, CompareComponentByComponent) {
    struct Case { const char* a; const char* b; int want; };
    const Case cases[] = {
        {"3.7.0", "3.7.1", -1}, {"3.7.1", "3.7.1", 0}, {"3.8.0", "3.7.1", 1},
        {"3.8", "3.7.1", 1},    {"10.1", "3.7.1", 1},  {"4.0", "3.7.1", 1},
        {"", "3.7.1", -1},      {"3.7.1.0", "3.7.1", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(versioncompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // 371 is 3*100 + 7*10 + 1, and the empty string gives 0.
    EXPECT_EQ(versiontoint("3.7.1"), 371);
    EXPECT_EQ(versiontoint(""), 0);
}

// A name without a slash still succeeds and gives an empty folder, so a caller has to tell "no
// folder" from the false returned for a result that does not fit.
TEST(ConfigPaths, DirnameKeepsTheRootAndRefusesWhatDoesNotFit) {
    std::string out;
    ASSERT_TRUE(dirnameof("/a/b/c.conf", &out));
    EXPECT_EQ(out, "/a/b");
    ASSERT_TRUE(dirnameof("/c.conf", &out));
    EXPECT_EQ(out, "/");
    ASSERT_TRUE(dirnameof("c.conf", &out));
    EXPECT_EQ(out, "");
    // The folder "/abcdef" has 7 characters, more than the limit of 4.
    EXPECT_FALSE(dirnameof("/abcdef/x", &out, 4));
    // The separator is added only when the first part does not already end with one.
    EXPECT_EQ(joinpath("/a/", "b"), "/a/b");
    EXPECT_EQ(joinpath("/a", "b"), "/a/b");
}

TEST_F(ConfigFixture, InitFindsEveryPathOfAFullInstallation) {
    Install();
    ConfigState cs;
    // A third state beside CFG_TRUE and CFG_FALSE: no check has run yet.
    EXPECT_EQ(cs.init_error, CFG_UNSET);
    std::string out = RunInit(cs, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
    EXPECT_EQ(out, "");
    EXPECT_EQ(cs.init_error, CFG_FALSE);
    EXPECT_EQ(cs.KVTtype, 3);
    // Built from two numbers in the registry, MajorVersion 4 and MinorVersion 0; the same text
    // names the key that holds ETCpath.
    EXPECT_EQ(cs.kvtversion, "4.0");
    EXPECT_EQ(cs.QLTCONFDIR, dir_ + "/qlt/etc");
    EXPECT_EQ(cs.GENERALCONF, dir_ + "/qlt/etc/kestraneqevas.conf");
    EXPECT_EQ(cs.PLUGINNAME, dir_ + "/qlt/lib/libQEVAUTH.so");
    EXPECT_EQ(cs.ZQADMIN, dir_ + "/zq/bin/zqadmin");
    EXPECT_EQ(cs.GRIDTOOL, dir_ + "/zq/sbin/gridtool");
    EXPECT_EQ(cs.DIRQUERYDIR, dir_ + "/kvt/cgi-bin");
    EXPECT_EQ(cs.KVT_SERVERROOT, dir_ + "/kvt/docs");
    // The windows folder is the one the fixture put in KESTRANE_WINDIR.
    EXPECT_EQ(cs.DIRQUERYCFGFILE, dir_ + "/windows/dirquery.cfg");
    EXPECT_EQ(cs.ERRORLOG, dir_ + "/qlt/etc/config.log");
    // kestraneproxy.conf is missing beside ETCpath: the en_US one is named.
    EXPECT_EQ(cs.KESTRANEPROXYCONF, dir_ + "/kvt/etc/en_US/kestraneproxy.conf");
    // Only the range is fixed here: the number has one to three digits and is not zero.
    EXPECT_GE(cs.backup_number, 1);
    EXPECT_LE(cs.backup_number, 999);
}

// 3.10 is in the table because joined digits would give 310 against 40 and wrongly let it pass;
// major and minor must be compared separately.
TEST_F(ConfigFixture, ProxyVersionsBelowFourAreRefused) {
    struct Case { unsigned major, minor; bool ok; };
    for (Case c : {Case{3, 9, false}, Case{3, 10, false}, Case{4, 0, true}, Case{5, 2, true}}) {
        // Reg() appends to this text and writes the whole file again. Without the reset, the
        // second round would still hold the first round's CurrentVersion key.
        reg_ = "REGEDIT4\n";
        Install(c.major, c.minor);
        ConfigState cs;
        std::string out = RunInit(cs, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
        EXPECT_EQ(cs.init_error == CFG_FALSE, c.ok) << c.major << "." << c.minor << ": " << out;
        if (!c.ok) {
            EXPECT_NE(out.find("ERROR: Kestrane Tidewend 4.0 or higher is is not installed"),
                      std::string::npos);
        }
    }
}

// The lower limit 3.7.1 is itself accepted, "3.8" passes without a third component, and an empty
// version is refused like an old one.
TEST_F(ConfigFixture, PolicyBaseVersionsCompareByComponent) {
    struct Case { const char* version; bool ok; };
    for (Case c : {Case{"3.7.0", false}, Case{"3.7.1", true}, Case{"3.8.0", true},
                   Case{"3.8", true}, Case{"10.1", true}, Case{"", false}}) {
        reg_ = "REGEDIT4\n";
        Install(4, 0, c.version);
        ConfigState cs;
        std::string out = RunInit(cs, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
        EXPECT_EQ(cs.init_error == CFG_FALSE, c.ok) << c.version << ": " << out;
        // Checked in both directions: the message must appear for a refused version and must be
        // absent for an accepted one.
        EXPECT_EQ(out.find("ERROR: Gravholt Base 3.7.1 or higher is not installed") !=
                      std::string::npos, !c.ok);
    }
}

// Base version 1.0 would be refused if it were looked at. The defaults run alone first, so
// using_zq can be switched off before the registry step reads it.
TEST_F(ConfigFixture, WithoutThePolicyServerItsKeysAreNotNeeded) {
    Install(4, 0, "1.0");
    ConfigState cs;
    RunInit(cs, CFG_INIT_DEFAULTS);
    cs.using_zq = CFG_FALSE;
    std::string out = RunInit(cs, CFG_INIT_REGISTRY);
    EXPECT_EQ(out, "");
    EXPECT_EQ(cs.init_error, CFG_FALSE);
    // The registry does hold a Path for the base, so the empty value shows that the key was passed
    // over.
    EXPECT_EQ(cs.ZQDIR, "");
}

TEST_F(ConfigFixture, EachMissingPieceHasItsMessage) {
    // Nothing was installed and Reg() was not called, so the registry file does not even exist.
    // All four messages come from one run: a failed lookup does not stop the later ones.
    ConfigState none;
    std::string out = RunInit(none, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
    EXPECT_NE(out.find("ERROR: Unable to locate Gravholt Plug-in for Rimhollow install dir."),
              std::string::npos);
    EXPECT_NE(out.find("ERROR: Kestrane Tidewend 3.6 or higher is is not installed"),
              std::string::npos);
    EXPECT_NE(out.find("ERROR: Unable to locate the ZQ install dir."), std::string::npos);
    EXPECT_NE(out.find("ERROR: Unable to locate the KVT install dir."), std::string::npos);
    EXPECT_EQ(none.init_error, CFG_TRUE);
    // Once TRUE, a new init keeps it.
    RunInit(none, CFG_INIT_DEFAULTS);
    EXPECT_EQ(none.init_error, CFG_TRUE);

    // Called for its folders. The keys it writes disappear when the first Reg() below writes the
    // file from the reset text.
    Install();
    // Only the Directories values missing: messages 8 and 9.
    reg_ = "REGEDIT4\n";
    Reg("SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite", Str("Path", dir_ + "/qlt"));
    Reg("SOFTWARE\\Bellrith Inc.\\Tessaly Base", Str("Version", "3.7.1") + Str("Path", dir_ + "/zq"));
    Reg("SOFTWARE\\Kestrane\\Kestrane Tidewend\\CurrentVersion",
        Dword("MajorVersion", 4) + Dword("MinorVersion", 1));
    Reg("SOFTWARE\\Kestrane\\Kestrane Tidewend\\4.1", Str("ETCpath", dir_ + "/kvt/etc"));
    // A fresh object is needed, as the error in the first one stays set.
    ConfigState cs;
    out = RunInit(cs, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
    EXPECT_NE(out.find("ERROR: Unable to locate the KVT CGI Bin Scripts."), std::string::npos);
    EXPECT_NE(out.find("ERROR: Unable to locate the KVT Server Root."), std::string::npos);
    EXPECT_EQ(cs.init_error, CFG_TRUE);
}

// Install() describes a Tidewend, so the folders and keys of the other proxy are made by hand.
// With no Tidewend key present, KVTtype becomes 4.
TEST_F(ConfigFixture, RelayProxyUsesDirectoriesFallbackAndServerRoot) {
    for (const char* d : {"/qlt/etc", "/zq", "/relay/etc"}) std::filesystem::create_directories(dir_ + d);
    // With this file beside ETCpath its own path is reported, not the en_US one that the full
    // installation test expects.
    cfgtest::WriteFile(dir_ + "/relay/etc/kestraneproxy.conf", "Port 80\n");
    Reg("SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite", Str("Path", dir_ + "/qlt"));
    Reg("SOFTWARE\\Bellrith Inc.\\Tessaly Base", Str("Version", "3.7.1") + Str("Path", dir_ + "/zq"));
    Reg("SOFTWARE\\Kestrane\\Vosk-Relay Proxy\\CurrentVersion",
        Dword("MajorVersion", 6) + Dword("MinorVersion", 0));
    // ETCpath only without "\Directories"; the other two under it.
    Reg("SOFTWARE\\Kestrane\\Vosk-Relay Proxy\\6.0", Str("ETCpath", dir_ + "/relay/etc"));
    Reg("SOFTWARE\\Kestrane\\Vosk-Relay Proxy\\6.0\\Directories",
        Str("CGI Bin Scripts", dir_ + "/relay/cgi") + Str("Main Directory", dir_ + "/relay"));
    ConfigState cs;
    std::string out = RunInit(cs, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
    EXPECT_EQ(out, "");
    EXPECT_EQ(cs.KVTtype, 4);
    EXPECT_EQ(cs.KVTINSTALLDIR, dir_ + "/relay/etc");
    EXPECT_EQ(cs.KESTRANEPROXYCONF, dir_ + "/relay/etc/kestraneproxy.conf");
    // For this proxy "/server_root" is added to Main Directory, while the Tidewend test expects
    // the value unchanged.
    EXPECT_EQ(cs.KVT_SERVERROOT, dir_ + "/relay/server_root");
}

TEST_F(ConfigFixture, DebugModePrintsTheLookups) {
    Install();
    ConfigState cs;
    RunInit(cs, CFG_INIT_DEFAULTS);
    // Set between the two runs, so that only the registry lookups are traced.
    cs.debugmode = CFG_TRUE;
    std::string out = RunInit(cs, CFG_INIT_REGISTRY);
    EXPECT_NE(out.find("\nDEBUG: KVT 3.X is installed"), std::string::npos);
    EXPECT_NE(out.find("\nDEBUG: KVT Major Version = 4"), std::string::npos);
    EXPECT_NE(out.find("\nDEBUG:Setting KVT Registry Lookup Version to 4.0"), std::string::npos);
    EXPECT_NE(out.find("\n\nDEBUG: attempting to retrive registry entry. \nReg Key   = "),
              std::string::npos);
}

TEST_F(ConfigFixture, DumpShowsSectionsInOrderAndNoSecret) {
    Install();
    ConfigState cs;
    RunInit(cs, CFG_INIT_DEFAULTS | CFG_INIT_REGISTRY);
    // Four distinct values, so a failure names the password that leaked into the dump.
    cs.ADMINPASSWORD = "adm-secret-1";
    cs.LDAPADMINUSERPWD = "ldap-secret-2";
    cs.KEYFILEPWD = "kf-secret-3";
    cs.ACTIVEDIRPWD = "ad-secret-4";
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    cs.dumpsettings(DUMPSETTING_SHOW_ALL, mem);
    // The stream must be closed before buf and len are read: open_memstream brings them up to date
    // only on a flush or close. The buffer then belongs to the caller, hence the free below.
    std::fclose(mem);
    std::string dump(buf, len);
    free(buf);
    for (const char* secret : {"adm-secret-1", "ldap-secret-2", "kf-secret-3", "ad-secret-4"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    // Eight asterisks stand for a password of twelve characters, so the mask does not give away
    // the length either.
    EXPECT_NE(dump.find("\nADMINPASSWORD     = ********"), std::string::npos);
    // rfind with position 0 can match only at the start, so this tests that the dump begins with
    // the rule.
    EXPECT_EQ(dump.rfind("\n============================", 0), 0u);
    size_t a = dump.find("\nError Indicators"), b = dump.find("Gravholt Plug-in for Rimhollow Global Vars"),
           c = dump.find("KVT Global Vars"), d = dump.find("ZQ Global Vars"),
           e = dump.find("Extra Global Vars");
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << dump;
    EXPECT_NE(dump.find("\nConfig Errors          = FALSE"), std::string::npos);
    EXPECT_NE(dump.find("\nKVTtype                  = 3"), std::string::npos);
    // ACTIVEDIRPWD was filled in above and this still says FALSE: the flag is not worked out from
    // the password being non-empty.
    EXPECT_NE(dump.find("\nactivedir_pass_specified           = FALSE"), std::string::npos);
}
