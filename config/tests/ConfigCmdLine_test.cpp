/*
 * Tests the configuration tool's command line, messages, prompts and silent-mode checks. Most
 * cases call the functions directly on a fresh ConfigState and compare the return code, the fields
 * and the captured standard output. StdinFeed stands in for typed input, except in one test that
 * uses a real pseudo-terminal to see what reaches the screen. The ConfigProgram cases run the
 * built program through a shell and judge its exit status and text.
 */
#include <pty.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/ConfigCmdLine.h"
#include "config/ConfigMessages.h"
#include "config/tests/ConfigTestSupport.h"
#include "i18n/qnl_codeset.h"
#include "platform/win/kwin_console.h"

using cfgtest::StdinFeed;

namespace {

struct Parsed {
    int32_t result;
    std::string out;
};

Parsed Parse(ConfigState& cs, std::vector<const char*> args) {
    // parsecmdline takes argc and argv as main does, so the program name has to fill the first
    // place or the first switch would be lost.
    args.insert(args.begin(), "zqqltcfg");
    testing::internal::CaptureStdout();
    int32_t rc = parsecmdline(cs, static_cast<int>(args.size()), args.data());
    // The braces are evaluated from left to right and rc is already known, so the capture ends
    // only after the parser has printed everything.
    return {rc, testing::internal::GetCapturedStdout()};
}

// The program with the arguments (shell words): its output and errors, and *status its exit
// status.
std::string RunZqqltcfg(const std::string& args, int* status, const std::string& env = "") {
    // The setting goes through env and so holds for this one run only. Errors are merged into the
    // output, which lets a test search both at once.
    std::string cmd = (env.empty() ? "" : "env '" + env + "' ") + std::string(ZQQLTCFG_PATH) + " " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // When the shell cannot be started *status is left alone; callers preset it to -1 so that this
    // does not look like an exit status.
    if (!p) return out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *status = WEXITSTATUS(pclose(p));
    return out;
}

}  // namespace

TEST(ConfigCmdLine, EverySwitchSetsItsFieldAndFlag) {
    // Pointers to members let one loop check every switch that takes a value: the text field and
    // its "specified" flag are read from whichever state is under test.
    struct Case {
        const char* sw;
        std::string ConfigState::*field;
        int32_t ConfigState::*specified;
    };
    const Case cases[] = {
        {"-sslldapport", &ConfigState::LDAPSSLPORT, &ConfigState::ldapSSLPort_specified},
        {"-a", &ConfigState::ADMINUSER, &ConfigState::TessalyAdminId_specified},
        {"-p", &ConfigState::ADMINPASSWORD, &ConfigState::TessalyAdminPwd_specified},
        {"-ldapadmindn", &ConfigState::LDAPADMINUSER, &ConfigState::ldapAdmin_specified},
        {"-hostname", &ConfigState::CURRENTHOSTNAME, &ConfigState::currenthostname_specified},
        {"-ldaphost", &ConfigState::LDAPHOST, &ConfigState::ldapHost_specified},
        {"-ldapport", &ConfigState::LDAPPORT, &ConfigState::ldapPort_specified},
        {"-sslkf", &ConfigState::KEYFILE, &ConfigState::keyfile_specified},
        {"-sslkfdn", &ConfigState::KEYFILEDN, &ConfigState::keyfileDN_specified},
        {"-kvtport", &ConfigState::KVTPORT, &ConfigState::KVT_Port_specified},
        {"-javadir", &ConfigState::JAVADIR, &ConfigState::javadir_specified},
        {"-adpwd", &ConfigState::ACTIVEDIRPWD, &ConfigState::activedir_pass_specified},
    };
    for (const Case& c : cases) {
        ConfigState cs;
        // "8443" serves for all of them because it passes the port check as well as the host name
        // check.
        Parsed p = Parse(cs, {c.sw, "8443"});
        EXPECT_EQ(p.result, CMDLINE_OK) << c.sw << p.out;
        EXPECT_EQ(cs.*(c.field), "8443") << c.sw;
        EXPECT_EQ(cs.*(c.specified), CFG_TRUE) << c.sw;
    }
    ConfigState cs;
    // Switches without a value, then -ssl and -# with theirs. 31 is 1+2+4+8+16, all dump sections,
    // and giving -# turns on debugmode as well.
    Parsed p = Parse(cs, {"-nozq", "-nocleanup", "-s", "-u", "-ssl", "TRUE", "-#", "31"});
    EXPECT_EQ(p.result, CMDLINE_OK);
    EXPECT_EQ(cs.using_zq, CFG_FALSE);
    EXPECT_EQ(cs.clean_up_after_errors, CFG_FALSE);
    EXPECT_EQ(cs.silent_mode, CFG_TRUE);
    EXPECT_EQ(cs.unconfig, CFG_TRUE);
    EXPECT_EQ(cs.using_ssl, CFG_TRUE);
    EXPECT_EQ(cs.debugmode, CFG_TRUE);
    EXPECT_EQ(cs.dump_bits, 31);
    // Only the upper-case TRUE switches SSL on. "true" is accepted but leaves it off, and the flag
    // still records that the switch was given.
    ConfigState lower;
    Parse(lower, {"-ssl", "true"});
    EXPECT_EQ(lower.using_ssl, CFG_FALSE);
    EXPECT_EQ(lower.usingSSL_specified, CFG_TRUE);
}

TEST(ConfigCmdLine, ErrorsShowTheUsage) {
    {
        ConfigState cs;
        // The value is missing because the line ends after the switch; the field stays empty and
        // the usage is shown.
        Parsed p = Parse(cs, {"-s", "-kvtport"});
        EXPECT_EQ(p.result, CMDLINE_USAGE);
        EXPECT_EQ(cs.cmd_line_errors, CFG_TRUE);
        EXPECT_EQ(cs.KVTPORT, "");
        EXPECT_NE(p.out.find("zqqltcfg  usage: [-s (Silent Mode)]"), std::string::npos);
    }
    {
        ConfigState cs;
        // Switches respect case: -s is valid, -S is not. An unknown switch has its own result,
        // different from a usage error.
        Parsed p = Parse(cs, {"-S"});
        EXPECT_EQ(p.result, CMDLINE_INVALID);
        // rfind with position 0 can only match at the start, so this checks that the message comes
        // before the usage text.
        EXPECT_EQ(p.out.rfind("-S is not a valid switch.\n", 0), 0u) << p.out;
        EXPECT_NE(p.out.find(" usage: "), std::string::npos);
    }
    {
        ConfigState cs;
        // A word that is no switch stops the reading, so the -s behind it never takes effect.
        Parsed p = Parse(cs, {"foo", "-s"});
        EXPECT_EQ(p.result, CMDLINE_USAGE);
        EXPECT_EQ(cs.silent_mode, CFG_FALSE);
    }
    {
        // "-" alone is no switch: reading stops there.
        ConfigState cs;
        Parsed p = Parse(cs, {"-", "-u"});
        EXPECT_EQ(p.result, CMDLINE_USAGE);
        EXPECT_EQ(cs.unconfig, CFG_FALSE);
    }
    {
        // A value may not start with "-": the next switch is not taken as the password.
        ConfigState cs;
        Parsed p = Parse(cs, {"-p", "-s"});
        EXPECT_EQ(cs.ADMINPASSWORD, "");
        // The refused value is still read as a switch in its own right, so silent mode is on
        // although the run ends in a usage error.
        EXPECT_EQ(cs.silent_mode, CFG_TRUE);
        EXPECT_EQ(p.result, CMDLINE_USAGE);
    }
}

TEST(ConfigCmdLine, PortAndHostNameSwitchesAreChecked) {
    struct Case { const char* sw; const char* value; bool ok; };
    // Ports have to be whole numbers from 1 up to the 16-bit limit: 0, 70000 and the half-numeric
    // 80x fail. Host names may hold letters, digits, "-", "." and "_", while ";", a blank and "/"
    // are refused.
    const Case cases[] = {
        {"-kvtport", "8080", true},  {"-kvtport", "0", false},    {"-kvtport", "abc", false},
        {"-kvtport", "70000", false}, {"-kvtport", "80x", false},
        {"-hostname", "web-1.example_lan", true}, {"-hostname", "a;b", false},
        {"-hostname", "a b", false}, {"-hostname", "x/y", false},
    };
    for (const Case& c : cases) {
        ConfigState cs;
        Parsed p = Parse(cs, {c.sw, c.value});
        EXPECT_EQ(p.result == CMDLINE_OK, c.ok) << c.sw << " " << c.value << ": " << p.out;
    }
    ConfigState cs;
    // 1096 characters, exactly the field size, are already one too many. The value is refused
    // whole and the field stays empty; a cut password would be worse than none.
    std::string longValue(CFG_TEXT_SIZE, 'p');
    Parsed p = Parse(cs, {"-p", longValue.c_str()});
    EXPECT_EQ(p.result, CMDLINE_USAGE);
    EXPECT_EQ(cs.ADMINPASSWORD, "");
    EXPECT_NE(p.out.find("ERROR: The value is too long."), std::string::npos);
}

TEST(ConfigCmdLine, DumpBitListNeedsNoDump) {
    ConfigState cs;
    // "?" prints the list of values and is no error, but it sets no bits, so no dump follows.
    Parsed p = Parse(cs, {"-#", "?"});
    EXPECT_EQ(p.result, CMDLINE_OK);
    EXPECT_EQ(cs.dump_bits, 0);
    EXPECT_EQ(p.out,
              "\n\nDebug Dump Setting Values\n--------------------------------"
              "\nDUMPSETTING_SHOW_STATES   = 1\nDUMPSETTING_SHOW_ZQINFO   = 2"
              "\nDUMPSETTING_SHOW_KVTINFO  = 4\nDUMPSETTING_SHOW_QLTINFO  = 8"
              "\nDUMPSETTING_SHOW_EXTRA    = 16\nDUMPSETTING_SHOW_ALL      = 31\n");
}

TEST(ConfigCmdLine, DashPasswordComesFromStandardInput) {
    {
        ConfigState cs;
        // Only the first line is taken and its "\r\n" is dropped, while the blank and the "#"
        // inside the password survive.
        cfgtest::StdinFeed in("Adm1n pw#\r\nnext line\n");
        Parsed p = Parse(cs, {"-s", "-p", "-"});
        EXPECT_EQ(p.result, CMDLINE_OK) << p.out;
        EXPECT_EQ(cs.ADMINPASSWORD, "Adm1n pw#");
    }
    // No input at all and an empty line are both treated as a missing password, not as an empty
    // one.
    for (const char* input : {"", "\n"}) {
        ConfigState cs;
        cfgtest::StdinFeed in(input);
        Parsed p = Parse(cs, {"-s", "-p", "-"});
        EXPECT_EQ(p.result, CMDLINE_USAGE);
        EXPECT_NE(p.out.find("-p -: no password on standard input"), std::string::npos) << p.out;
        EXPECT_EQ(cs.ADMINPASSWORD, "");
    }
}

TEST(ConfigCmdLine, EveryPasswordSwitchReadsStandardInputOrIsRefused) {
    {
        ConfigState cs;
        // The first line goes to -p and the second to -adpwd, although -adpwd comes first on the
        // command line.
        cfgtest::StdinFeed in("admin-pw\nwindows-pw\n");
        Parsed p = Parse(cs, {"-s", "-adpwd", "-", "-p", "-"});
        EXPECT_EQ(p.result, CMDLINE_OK) << p.out;
        EXPECT_EQ(cs.ADMINPASSWORD, "admin-pw");
        EXPECT_EQ(cs.ACTIVEDIRPWD, "windows-pw");
    }
    {
        ConfigState cs;
        cfgtest::StdinFeed in("");
        Parsed p = Parse(cs, {"-s", "-adpwd", "-"});
        EXPECT_EQ(p.result, CMDLINE_USAGE);
        EXPECT_NE(p.out.find("-adpwd -: no password on standard input"), std::string::npos) << p.out;
    }
    // These two are refused even with a proper value behind them, and the message names the switch
    // that was used.
    for (const char* sw : {"-ldappwd", "-sslkfpwd"}) {
        ConfigState cs;
        Parsed p = Parse(cs, {"-s", sw, "secret-pw"});
        EXPECT_EQ(p.result, CMDLINE_USAGE) << sw;
        EXPECT_NE(p.out.find(std::string("ERROR: ") + sw + " is not used by this tool and is refused"),
                  std::string::npos) << p.out;
        // Joined, the two fields are empty only if both are, which covers either switch with one
        // check.
        EXPECT_EQ(cs.LDAPADMINUSERPWD + cs.KEYFILEPWD, "");
    }
}

TEST(ConfigProgram, ARegistryThatFailsIsNamedWithItsVariable) {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char dir[] = "/tmp/zqqltcfg-registry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/registry.reg";
    // Four ways to fail: no file, a key line without its closing bracket (the third line, counting
    // the blank one), a header with no keys, and an empty file. Each needs its own explanation
    // after the shared opening.
    struct {
        const char* text;  // nullptr: no file
        const char* said;
    } cases[] = {
        {nullptr, "cannot be read: No such file or directory. Set KESTRANE_REGISTRY to the registry file"},
        {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n", "is malformed at line 3"},
        {"REGEDIT4\n", "lacks the key or value named above"},
        {"", "is empty: it must name the installations"},
    };
    for (const auto& c : cases) {
        // Clears away the previous case's file, so the nullptr case really finds none.
        unlink(file.c_str());
        if (c.text) cfgtest::WriteFile(file, c.text);
        int status = -1;
        std::string out = RunZqqltcfg("-s", &status, "KESTRANE_REGISTRY=" + file);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("The registry file " + file + " (named by KESTRANE_REGISTRY) " + c.said),
                  std::string::npos) << out;
    }
    // The file goes first, since rmdir removes only an empty folder.
    unlink(file.c_str());
    rmdir(dir);
}

TEST(ConfigProgram, HelpSaysWhatARunNeeds) {
    int status = -1;
    std::string out = RunZqqltcfg("--help", &status);
    EXPECT_EQ(status, 0);
    // Only fragments are searched for, so the wording around them may change as long as each need,
    // variable and warning is still mentioned.
    for (const char* text : {" usage: [-s (Silent Mode)]", "A silent configure run (-s) needs",
                             "A silent unconfigure run (-u -s) needs", "etc/config.log",
                             "KESTRANE_REGISTRY", "KESTRANE_WINDIR", "KESTRANE_POLICY_STORE",
                             "@QLTCONFDIR@", "-p -", "visible to every local user", "-adpwd -",
                             "-ldappwd, -sslkfpwd  are not used and refused"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text;
    }
}

TEST(ConfigMessages, UsageHasTwelveLinesWithTheirBlanks) {
    std::string usage = getmsg(29);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = usage.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(usage.substr(start, nl - start));
    }
    // The text has no line end after its last line, so the loop finds 11 lines and the rest makes
    // the twelfth.
    lines.push_back(usage.substr(start));
    ASSERT_EQ(lines.size(), 12u);
    // Trailing blanks are part of the text. Writing them as a count keeps them visible and out of
    // reach of editors that strip line ends.
    EXPECT_EQ(lines[0], " usage: [-s (Silent Mode)]" + std::string(28, ' '));
    EXPECT_EQ(lines[5], "   [-a GravholtAdminId] [-p GravholtAdminPwd]" + std::string(27, ' '));
    EXPECT_EQ(lines[10], "   [-ldaphost ldapHost] [-ldapport ldapPort]" + std::string(27, ' '));
    EXPECT_EQ(lines[11], "   [-adpwd WindowsAdminPwd]");
}

TEST(ConfigMessages, CatalogTextsWinOverBuiltInOnes) {
    // The catalog the build compiles from the table gives every text back unchanged, blanks
    // included.
    qnl_set_nlspath(ZQQLTCFG_CAT);
    size_t count = 0;
    const ConfigMessage* table = ConfigMessageTable(&count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(getmsg(table[i].number), table[i].text);
    // A translated catalog wins; messages it lacks keep their built-in texts.
    qnl_set_nlspath(QEV_BINARY_DIR "/config/test-nls/%N");
    EXPECT_EQ(getmsg(28), "ist kein gueltiger Schalter.\n");
    EXPECT_EQ(getmsg(64), "ERROR: KVTPORT not set.\n");
    // With no catalog at the path the built-in texts are used again.
    qnl_set_nlspath("/nonexistent/%N");
    EXPECT_EQ(getmsg(28), "is not a valid switch.\n");
    EXPECT_EQ(formatmsg(1, "4.0"), "ERROR: Kestrane Tidewend 4.0 or higher is is not installed\n");
}

TEST(ConfigPrompts, MaskedInputEditsAndNeverEchoesTheKeys) {
    struct Case { std::string keys; bool ok; bool entered; std::string stored; std::string echo; };
    // In the first case a and b echo "**", the delete key wipes one with "\b \b", and c adds "*",
    // leaving "ac". The literal is split because c is a hex digit and would join the \x7f.
    // Deleting with nothing typed echoes nothing. Of 300 keys 256 are stored, yet each echoes its
    // asterisk.
    const std::vector<Case> cases = {
        {"ab\x7f" "c\n", true, true, "ac", "**\b \b*"},
        {"ab\b\r", true, true, "a", "**\b \b"},
        {"\n", true, false, "old", ""},
        {"\x7fx\n", true, true, "x", "*"},
        {std::string(300, 'k') + "\n", true, true, std::string(256, 'k'), std::string(300, '*')},
        {"abc", false, false, "old", "***"},
    };
    for (const Case& c : cases) {
        StdinFeed feed(c.keys);
        // A value to begin with shows whether the field was touched: Enter alone and an input that
        // ends without Enter both leave "old".
        std::string field = "old";
        bool entered = false;
        testing::internal::CaptureStdout();
        bool ok = readmaskedinput(&field, 256, &entered);
        std::string echo = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(entered, c.entered);
        EXPECT_EQ(field, c.stored);
        EXPECT_EQ(echo, c.echo);
    }
}

TEST(ConfigPrompts, PromptsTakeDefaultsRepeatAndFailAtEndOfInput) {
    {
        // The first Enter accepts the default user, the second is an empty password and is not
        // accepted, and the third line answers the repeated question.
        StdinFeed feed("\n\nhunter2\n");
        ConfigState cs;
        testing::internal::CaptureStdout();
        EXPECT_EQ(promptadmincreds(cs), PROMPT_OK);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cs.ADMINUSER, "sec_master");
        // Enter alone at the password keeps it empty, so it is asked again.
        EXPECT_EQ(cs.ADMINPASSWORD, "hunter2");
        EXPECT_NE(out.find("\n\nEnter the Gravholt Admin User ID [sec_master]: "), std::string::npos);
        // The typed password must not turn up anywhere in the printed text.
        EXPECT_EQ(out.find("hunter2"), std::string::npos);
    }
    {
        // 0, abc and -5 each bring a warning and a new question, which makes the three counted
        // below; 8080 ends it.
        StdinFeed feed("0\nabc\n-5\n8080\n");
        ConfigState cs;
        testing::internal::CaptureStdout();
        EXPECT_EQ(promptkvtport(cs), PROMPT_OK);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(cs.KVTPORT, "8080");
        size_t warnings = 0;
        // Moving on by one position after a hit keeps the same warning from being counted twice.
        for (size_t at = 0; (at = out.find("WARNING: The port must be", at)) != std::string::npos; ++at) {
            ++warnings;
        }
        EXPECT_EQ(warnings, 3u);
        EXPECT_NE(out.find("Enter the port for Tidewend  [80]: "), std::string::npos);
    }
    {
        // Enter alone is no host name here, so the question returns until web1 is given.
        StdinFeed feed("\n\nweb1\n");
        ConfigState cs;
        testing::internal::CaptureStdout();
        EXPECT_EQ(prompthostname(cs), PROMPT_OK);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(cs.CURRENTHOSTNAME, "web1");
    }
    // All three share one signature. At the end of input each has to give up with PROMPT_EOF, or a
    // prompt that repeats would never finish.
    for (auto prompt : {&prompthostname, &promptkvtport, &promptadmincreds}) {
        StdinFeed feed("");
        ConfigState cs;
        cs.KVTPORT = "";
        testing::internal::CaptureStdout();
        EXPECT_EQ(prompt(cs), PROMPT_EOF);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ERROR: No more input while waiting for an answer."), std::string::npos);
    }
}

TEST(ConfigPrompts, MaskedInputOnARealTerminal) {
    // One pipe tells the parent that echo is off; the other carries the field back, apart from the
    // terminal, so the screen text holds only what a user would see.
    int ready[2], result[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(result), 0);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        KwinNoEchoScope scope;  // echo off before the parent types
        char c = scope.Active() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        std::string field;
        bool entered = false;
        bool ok = readmaskedinput(&field, 256, &entered);
        std::string reply = (ok ? "ok:" : "eof:") + field;
        (void)!write(result[1], reply.data(), reply.size());
        // Leaves without the test framework's exit work, which belongs to the parent. It also
        // flushes no stdio buffers, so the asterisks have to be on the terminal before this point.
        _exit(0);
    }
    // The parent has to give up its own write ends; otherwise the read loop on the result pipe
    // would never see the end of the data.
    close(ready[1]);
    close(result[1]);
    char c = 0;
    // Waits for the child before typing. Keys sent earlier would be echoed by the terminal itself
    // and spoil the check.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // p, a, delete, w and a carriage return: five bytes, sent without the closing zero. The field
    // has to become "pw".
    const char keys[] = "pa\x7fw\r";
    ASSERT_EQ(write(master, keys, sizeof keys - 1), static_cast<ssize_t>(sizeof keys - 1));
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    std::string screen;
    // Ends on a failing read as well as on 0, because on Linux the master side reports an error
    // once the child has closed the terminal.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) screen.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(reply, "ok:pw");
    // Neither letter may show up on the screen, only the asterisks and the wipe sequence checked
    // last.
    EXPECT_EQ(screen.find('p'), std::string::npos) << screen;
    EXPECT_EQ(screen.find('w'), std::string::npos) << screen;
    EXPECT_NE(screen.find("**\b \b*"), std::string::npos) << screen;
}

TEST(ConfigChecks, SilentModeChecksPrintTheirMessages) {
    ConfigState cs;
    cs.KVTPORT = "";
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkkvtport(cs), 1);
    EXPECT_EQ(checkadmincreds(cs), 1);
    cs.host_name_invalid = CFG_TRUE;
    EXPECT_EQ(checkhostname(cs), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // The exact text also fixes the order and shows that checkadmincreds reports both missing
    // values in one call instead of stopping at the first.
    EXPECT_EQ(out, "ERROR: KVTPORT not set.\nERROR: ZQADMINUSER not set.\nERROR: ZQADMINPWD not set.\n"
                   "ERROR: The hostname is invalid.\n");
    // Unconfigure without a host name fails even when the credentials are there.
    cs.ADMINUSER = "sec_master";
    cs.ADMINPASSWORD = "pw";
    testing::internal::CaptureStdout();
    // One condition changes per step: the bad host name fails, a good one passes, a missing
    // password fails again, and without the policy server nothing is required.
    EXPECT_EQ(checksilentunconfig(cs), 1);
    cs.host_name_invalid = CFG_FALSE;
    EXPECT_EQ(checksilentunconfig(cs), 0);
    cs.ADMINPASSWORD = "";
    EXPECT_EQ(checksilentunconfig(cs), 1);
    cs.using_zq = CFG_FALSE;
    EXPECT_EQ(checksilentunconfig(cs), 0);
    testing::internal::GetCapturedStdout();
}

TEST(ConfigProgram, CommandLineErrorsExitOneWithoutChangingAnything) {
    int status = -1;
    std::string out = RunZqqltcfg("-S", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("-S is not a valid switch."), std::string::npos);
    // A wrong switch ends the run before configuring starts, so the closing failure message of a
    // configure run must not appear.
    EXPECT_EQ(out.find("Configuration Failed"), std::string::npos);
    EXPECT_EQ(system((std::string(ZQQLTCFG_PATH) + " --help >/dev/null").c_str()), 0);
}
