/*
 * Exercises a registry kept as one REGEDIT4 text file: values written through the set calls are
 * read back through the get calls, and files written by hand show what the parser accepts and
 * refuses. After a format error KwinRegLastBadLine gives the line at fault. Two tests bring in
 * other programs: child processes that write to the file at the same time, and the kreg tool,
 * judged by its exit status and output. All of them work on the fixture's registry_ file, which
 * has to be absent when a test begins.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "platform/win/kwin_process.h"
#include "platform/win/kwin_registry.h"
#include "kwin_test_util.h"

namespace {

using KwinRegistryTest = KwinTempDir;

// Keys are given without a root; HKEY_LOCAL_MACHINE is implied, as the header checked in the file
// text shows.
constexpr const char* kPlugin = "SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite";
constexpr const char* kVersion = "SOFTWARE\\Kestrane\\Kestrane Tidewend\\CurrentVersion";

TEST_F(KwinRegistryTest, ValuesRoundTripThroughTheFile) {
    // Quotes and backslashes need escaping in the file, while ; = [ ] must not be taken for syntax
    // inside a quoted value.
    const std::string awkward = "C:/with \"quotes\" and \\back\\slashes; = [x]";
    ASSERT_EQ(KwinRegSetString(kPlugin, "Path", "/opt/qlt"), KWIN_OK);
    ASSERT_EQ(KwinRegSetString(kPlugin, "Odd", awkward.c_str()), KWIN_OK);
    // The empty name stands for the key's default value, which the file writes as @.
    ASSERT_EQ(KwinRegSetString(kPlugin, "", "default"), KWIN_OK);
    ASSERT_EQ(KwinRegSetDword(kVersion, "MajorVersion", 4), KWIN_OK);
    // The largest 32-bit value would show a signed conversion on its way through the text.
    ASSERT_EQ(KwinRegSetDword(kVersion, "MinorVersion", 0xffffffffu), KWIN_OK);
    ASSERT_EQ(KwinRegSetSystemPath("/usr/bin;/opt/qlt/bin"), KWIN_OK);

    std::string s;
    uint32_t d = 0;
    EXPECT_EQ(KwinRegGetString(kPlugin, "Path", &s), KWIN_OK);
    EXPECT_EQ(s, "/opt/qlt");
    EXPECT_EQ(KwinRegGetString(kPlugin, "Odd", &s), KWIN_OK);
    EXPECT_EQ(s, awkward);
    EXPECT_EQ(KwinRegGetString(kPlugin, "", &s), KWIN_OK);
    EXPECT_EQ(s, "default");
    EXPECT_EQ(KwinRegGetDword(kVersion, "MajorVersion", &d), KWIN_OK);
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(KwinRegGetDword(kVersion, "MinorVersion", &d), KWIN_OK);
    EXPECT_EQ(d, 0xffffffffu);
    EXPECT_EQ(KwinRegGetSystemPath(&s), KWIN_OK);
    EXPECT_EQ(s, "/usr/bin;/opt/qlt/bin");

    // The file is REGEDIT4 text that a person can read.
    const std::string text = Read("registry.reg");
    // With a start position of 0, rfind can match only at the very beginning, so this tests a
    // prefix.
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    // Path follows the header directly although Odd comes before it in the alphabet, so values are
    // not sorted by name.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite]\n\"Path\"=\"/opt/qlt\"\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"MajorVersion\"=dword:00000004\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);

    // Overwriting keeps one value, and the type may change.
    ASSERT_EQ(KwinRegSetString(kVersion, "majorversion", "four"), KWIN_OK);
    // The value exists but now holds a string, so this is a format error and not a miss.
    EXPECT_EQ(KwinRegGetDword(kVersion, "MajorVersion", &d), KWIN_ERR_BAD_FORMAT);
    EXPECT_EQ(KwinRegGetString(kVersion, "MAJORVERSION", &s), KWIN_OK);
    EXPECT_EQ(s, "four");
    EXPECT_EQ(Read("registry.reg").find("majorversion"), std::string::npos);  // first spelling stays
}

TEST_F(KwinRegistryTest, KeysAndNamesIgnoreCaseAndRootSpelling) {
    // CRLF line ends, a comment line and blanks around = are all accepted, since people edit this
    // file by hand.
    Write("registry.reg",
          "REGEDIT4\r\n\r\n"
          "; installed by hand\r\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly Base]\r\n"
          "\"Version\" = \"3.8.0\"\r\n"
          "\"Path\"=\"/opt/zq\"\r\n"
          "\"Path\"=\"/opt/zq2\"\r\n");
    std::string s;
    // One key in four spellings: without a root, in lower case with a trailing backslash, with the
    // short root, and with the long root in mixed case.
    for (const char* key : {"SOFTWARE\\Bellrith Inc.\\Tessaly Base", "software\\bellrith inc.\\tessaly base\\",
                            "HKLM\\SOFTWARE\\Bellrith Inc.\\Tessaly Base",
                            "hkey_local_machine\\Software\\Bellrith Inc.\\TESSALY BASE"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(KwinRegGetString(key, "version", &s), KWIN_OK);
        EXPECT_EQ(s, "3.8.0");
        EXPECT_EQ(KwinRegKeyExists(key), KWIN_OK);
    }
    EXPECT_EQ(KwinRegGetString("SOFTWARE\\Bellrith Inc.\\Tessaly Base", "Path", &s), KWIN_OK);
    EXPECT_EQ(s, "/opt/zq2");  // a later line wins, as an import would leave it
    EXPECT_EQ(KwinRegKeyExists("SOFTWARE\\Bellrith Inc."), KWIN_OK);  // a parent of a listed key
    // Parents match by whole path components. "SOFTWARE\Bellrith" begins the listed key's text,
    // but the component there is "Bellrith Inc.", so no such key exists.
    EXPECT_EQ(KwinRegKeyExists("SOFTWARE\\Bellrith"), KWIN_ERR_NOT_FOUND);
    // The other root is kept apart from HKEY_LOCAL_MACHINE, where the key is listed.
    EXPECT_EQ(KwinRegKeyExists("HKEY_CURRENT_USER\\SOFTWARE\\Bellrith Inc."), KWIN_ERR_NOT_FOUND);
}

TEST_F(KwinRegistryTest, MissingThingsAreNotFound) {
    // Starts non-empty so that the check below proves a failed read clears the string.
    std::string s = "stale";
    uint32_t d = 7;
    // No file at all is an empty registry.
    EXPECT_EQ(KwinRegKeyExists(kPlugin), KWIN_ERR_NOT_FOUND);
    EXPECT_EQ(KwinRegGetString(kPlugin, "Path", &s), KWIN_ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    ASSERT_EQ(KwinRegSetDword(kVersion, "MajorVersion", 3), KWIN_OK);
    // A missing value in an existing key and a missing key give the same code.
    EXPECT_EQ(KwinRegGetDword(kVersion, "MinorVersion", &d), KWIN_ERR_NOT_FOUND);
    EXPECT_EQ(KwinRegGetDword(kPlugin, "MinorVersion", &d), KWIN_ERR_NOT_FOUND);
    char buf[8];
    EXPECT_EQ(KwinRegGetStringBuf(kPlugin, "Path", buf, sizeof buf), KWIN_ERR_NOT_FOUND);
}

TEST_F(KwinRegistryTest, BufferReadsRefuseWhatDoesNotFit) {
    ASSERT_EQ(KwinRegSetString(kPlugin, "Path", "/opt/qlt"), KWIN_OK);
    // "/opt/qlt" is 8 characters plus the NUL, so 9 bytes just fit. One byte less is refused and
    // the buffer is emptied, which its x filling makes visible.
    char fits[9];
    EXPECT_EQ(KwinRegGetStringBuf(kPlugin, "Path", fits, sizeof fits), KWIN_OK);
    EXPECT_STREQ(fits, "/opt/qlt");
    char tooSmall[8] = "xxxxxxx";
    EXPECT_EQ(KwinRegGetStringBuf(kPlugin, "Path", tooSmall, sizeof tooSmall), KWIN_ERR_MORE_DATA);
    EXPECT_STREQ(tooSmall, "");
    // The path is 10 characters long and needs 11 bytes. Given room it comes back unchanged, blank
    // included, with no shortened form made up.
    EXPECT_EQ(KwinGetShortPathName("/opt/a b/c", fits, sizeof fits), KWIN_ERR_MORE_DATA);
    char path[32];
    EXPECT_EQ(KwinGetShortPathName("/opt/a b/c", path, sizeof path), KWIN_OK);
    EXPECT_STREQ(path, "/opt/a b/c");
}

TEST_F(KwinRegistryTest, WritesRefuseWhatTheFormatCannotHold) {
    // Each entry takes one line in the file, so a line break in a name or value would split it
    // into lines that could not be read back.
    EXPECT_EQ(KwinRegSetString(kPlugin, "Path", "two\nlines"), KWIN_ERR_INVALID_PARAMETER);
    EXPECT_EQ(KwinRegSetString(kPlugin, "Na\rme", "x"), KWIN_ERR_INVALID_PARAMETER);
    // An empty key, an empty component between two backslashes, and a ] that would close the
    // header early are refused before the file is touched.
    EXPECT_EQ(KwinRegSetString("", "Path", "x"), KWIN_ERR_INVALID_PARAMETER);
    EXPECT_EQ(KwinRegSetString("SOFTWARE\\\\Empty", "Path", "x"), KWIN_ERR_INVALID_PARAMETER);
    EXPECT_EQ(KwinRegSetString("SOFTWARE\\A]B", "Path", "x"), KWIN_ERR_INVALID_PARAMETER);
    struct stat st {};
    EXPECT_NE(stat(registry_.c_str(), &st), 0);  // nothing was written
}

TEST_F(KwinRegistryTest, MalformedFilesAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        int32_t line;
    };
    const std::string longLine = "\"X\"=\"" + std::string(20000, 'a') + "\"\n";
    const Case cases[] = {
        {"REGEDIT5\n", 1},
        {"Windows Registry Editor Version 5.00\n", 1},
        {"REGEDIT4\n\"Orphan\"=\"value before any key\"\n", 2},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", 2},
        {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\A]\n", 2},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"Unterminated=\"x\"\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"x\" trailing\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"bad \\q escape\"\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:123456789\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:12g4\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:01,02\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nN=\"x\"\n", 3},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"ok\"=\"1\"\n\n\n[HKEY_LOCAL_MACHINE\\B]\n\"N\"\n", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Write("registry.reg", c.text);
        std::string s;
        // The whole file is parsed before the lookup: in the last case the fault lies under key B,
        // yet asking for A fails too.
        EXPECT_EQ(KwinRegGetString("A", "N", &s), KWIN_ERR_BAD_FORMAT);
        EXPECT_EQ(KwinRegLastBadLine(), c.line);
        EXPECT_EQ(KwinRegKeyExists("A"), KWIN_ERR_BAD_FORMAT);
        // A write never replaces a file it could not read.
        EXPECT_EQ(KwinRegSetString("A", "N", "x"), KWIN_ERR_BAD_FORMAT);
        EXPECT_EQ(Read("registry.reg"), c.text);
    }
    // This entry is well formed, so only the length of its line can be the reason for the refusal.
    Write("registry.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n" + longLine);
    std::string s;
    EXPECT_EQ(KwinRegGetString("A", "X", &s), KWIN_ERR_BAD_FORMAT);
    EXPECT_EQ(KwinRegLastBadLine(), 3);
}

TEST_F(KwinRegistryTest, WritesKeepTheFileModeAndOtherValues) {
    Write("registry.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"Keep\"=\"me\"\n");
    // 0640 differs from the common defaults 0600 and 0644, so a write that created the file afresh
    // without carrying the mode over would show.
    ASSERT_EQ(chmod(registry_.c_str(), 0640), 0);
    ASSERT_EQ(KwinRegSetDword("A\\B", "N", 10), KWIN_OK);
    struct stat st {};
    ASSERT_EQ(stat(registry_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string s;
    EXPECT_EQ(KwinRegGetString("A", "Keep", &s), KWIN_OK);
    EXPECT_EQ(s, "me");
}

TEST_F(KwinRegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    // Each child makes this many writes to the same file, under names such as first-0 to first-59.
    // Reading the file, changing it and writing it back must be one step to the other process;
    // otherwise a writer would put back an older copy and drop the other's latest value.
    constexpr int kEach = 60;
    KwinCommand a(KWIN_TEST_CHILD);
    a.Add("reg-writer").Add("first").Add(std::to_string(kEach));
    KwinCommand b(KWIN_TEST_CHILD);
    b.Add("reg-writer").Add("second").Add(std::to_string(kEach));
    // Both run at once: one from a thread of ours, one from the other.
    KwinRunResult ra, rb;
    // Starts as an error, so only a finished run can pass the check after the join.
    int32_t rcA = KWIN_ERR_IO;
    // The thread alone touches rcA and ra until the join, after which they are read here, so no
    // lock is needed.
    std::thread t([&] { rcA = KwinRunProcess(a, KwinRunOptions(), &ra); });
    const int32_t rcB = KwinRunProcess(b, KwinRunOptions(), &rb);
    t.join();
    ASSERT_EQ(rcA, KWIN_OK);
    ASSERT_EQ(rcB, KWIN_OK);
    EXPECT_EQ(ra.exitCode, 0);
    EXPECT_EQ(rb.exitCode, 0);
    // Loads the file once into an object of its own, so all 120 lookups read the same contents.
    KwinRegistry reg;
    int32_t line = 0;
    ASSERT_EQ(reg.Load(registry_, &line), KWIN_OK);
    for (const char* who : {"first", "second"}) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = std::string(who) + "-" + std::to_string(i);
            const KwinRegValue* v = reg.Find("SOFTWARE\\Race", name);
            ASSERT_NE(v, nullptr) << name;
            // The dword equals the number in the name, so first-7 must hold 7 and a value stored
            // under the wrong name would show.
            EXPECT_EQ(v->dword, static_cast<uint32_t>(i));
        }
    }
}

struct KregRun {
    int32_t exitCode;
    std::string out;
};

// Runs the kreg tool and returns its exit status and captured output. Unless the arguments hold
// -f, no registry path is passed, so the tool has to find the fixture's file from what it inherits
// from this process.
KregRun Kreg(std::initializer_list<std::string> args) {
    KwinCommand cmd(KWIN_KREG);
    for (const auto& a : args) {
        cmd.Add(a);
    }
    KwinRunOptions opt;
    opt.output = KWIN_OUTPUT_CAPTURE;
    KwinRunResult r;
    EXPECT_EQ(KwinRunProcess(cmd, opt, &r), KWIN_OK);
    return {r.exitCode, r.output};
}

TEST_F(KwinRegistryTest, KregReadsWritesAndLists) {
    EXPECT_EQ(Kreg({"set", kPlugin, "Path", "/opt/qlt"}).exitCode, 0);
    // The 0x prefix is understood: the value is 16, which get prints in decimal and list prints as
    // dword:00000010.
    EXPECT_EQ(Kreg({"setdword", kVersion, "MajorVersion", "0x10"}).exitCode, 0);
    // 4294967296 is 2 to the 32nd, one past the largest dword. It and -1 end with status 2 and
    // store nothing, as the listing below shows.
    EXPECT_EQ(Kreg({"setdword", kVersion, "MinorVersion", "4294967296"}).exitCode, 2);
    EXPECT_EQ(Kreg({"setdword", kVersion, "MinorVersion", "-1"}).exitCode, 2);

    KregRun got = Kreg({"get", kPlugin, "path"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out, "/opt/qlt\n");
    got = Kreg({"get", kVersion, "MajorVersion"});
    EXPECT_EQ(got.out, "16\n");
    // Status 1 means not found, 2 a bad command line, and 3 a registry file that cannot be read.
    EXPECT_EQ(Kreg({"get", kVersion, "Missing"}).exitCode, 1);
    // Without a name, get also answers for the key itself: this key has no default value, yet the
    // status is 0.
    EXPECT_EQ(Kreg({"get", kVersion}).exitCode, 0);
    EXPECT_EQ(Kreg({"get", "SOFTWARE\\Nothing"}).exitCode, 1);

    // list takes in the whole subtree: the key given is two levels above the one printed, and the
    // plugin's key is left out.
    got = Kreg({"list", "SOFTWARE\\Kestrane"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out,
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrane\\Kestrane Tidewend\\CurrentVersion]\n"
              "\"MajorVersion\"=dword:00000010\n");
    // What list prints of everything reads back as the same registry.
    got = Kreg({"list"});
    EXPECT_EQ(got.out, Read("registry.reg"));

    // -f points the tool at another file, so the value written there stays unknown to the default
    // registry.
    const std::string other = Path("other.reg");
    EXPECT_EQ(Kreg({"-f", other, "set", "A", "N", "v"}).exitCode, 0);
    EXPECT_EQ(Kreg({"-f", other, "get", "A", "N"}).out, "v\n");
    EXPECT_EQ(Kreg({"get", "A", "N"}).exitCode, 1);

    Write("bad.reg", "REGEDIT4\nnonsense\n");
    EXPECT_EQ(Kreg({"-f", Path("bad.reg"), "list"}).exitCode, 3);
    EXPECT_EQ(Kreg({"frobnicate"}).exitCode, 2);
    got = Kreg({"--help"});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_NE(got.out.find("usage: kreg"), std::string::npos);
}

}  // namespace
