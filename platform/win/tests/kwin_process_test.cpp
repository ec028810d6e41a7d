/*
 * Runs real child processes through KwinRunProcess and checks what comes back: exit status,
 * signal, captured bytes and appended log text. Most cases start the KWIN_TEST_CHILD helper, whose
 * first argument picks what it does, and go through RunChild, which checks the return code and
 * hands the result back for the caller to inspect. The return code tells whether the program could
 * be run, while the child's own end is in exitCode and signal, so a child that exits with 3 still
 * yields KWIN_OK.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "platform/win/kwin_process.h"
#include "kwin_test_util.h"

namespace {

using KwinProcessTest = KwinTempDir;

KwinRunResult RunChild(const KwinCommand& cmd, KwinOutputMode mode, int32_t expectRc = KWIN_OK,
                  const std::string& logPath = "") {
    KwinRunOptions opt;
    opt.output = mode;
    opt.logPath = logPath;
    KwinRunResult r;
    // A non-fatal check, so the result is returned even when the code differs; ForLog names the
    // command in the message with its secrets masked.
    EXPECT_EQ(KwinRunProcess(cmd, opt, &r), expectRc) << cmd.ForLog();
    return r;
}

TEST_F(KwinProcessTest, ExitStatusesSignalsAndMissingProgramsAreReported) {
    EXPECT_EQ(RunChild(KwinCommand(KWIN_TEST_CHILD).Add("exit").Add("0"), KWIN_OUTPUT_CAPTURE).exitCode, 0);
    EXPECT_EQ(RunChild(KwinCommand(KWIN_TEST_CHILD).Add("exit").Add("3"), KWIN_OUTPUT_CAPTURE).exitCode, 3);
    // A child ended by a signal reports it twice: in signal, and in exitCode as 128 plus its
    // number, as a shell does. SIGTERM is 15, so 143.
    const KwinRunResult sig =
        RunChild(KwinCommand(KWIN_TEST_CHILD).Add("signal").Add(std::to_string(SIGTERM)), KWIN_OUTPUT_CAPTURE);
    EXPECT_EQ(sig.signal, SIGTERM);
    EXPECT_EQ(sig.exitCode, 128 + SIGTERM);
    // 127 is the shell's status for a command it cannot find. It is set beside the error both for
    // a full path and for a bare name looked up in PATH.
    EXPECT_EQ(RunChild(KwinCommand(Path("no-such-program")), KWIN_OUTPUT_CAPTURE, KWIN_ERR_NOT_FOUND).exitCode, 127);
    EXPECT_EQ(RunChild(KwinCommand("kwin-no-such-program-in-path"), KWIN_OUTPUT_INHERIT, KWIN_ERR_NOT_FOUND).exitCode,
              127);
    Write("not-executable", "#!/bin/sh\n");
    RunChild(KwinCommand(Path("not-executable")), KWIN_OUTPUT_CAPTURE, KWIN_ERR_NOT_FOUND);
    KwinRunResult r;
    EXPECT_EQ(KwinRunProcess(KwinCommand(), KwinRunOptions(), &r), KWIN_ERR_INVALID_PARAMETER);
    // PATH is searched for a bare name.
    EXPECT_EQ(RunChild(KwinCommand("true"), KWIN_OUTPUT_CAPTURE).exitCode, 0);
}

TEST_F(KwinProcessTest, CapturedOutputSplitsIntoLines) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A newline ends a line and does not separate two, so "\n\nx\n\n" gives four lines: "", "",
    // "x" and "". A CR is dropped only right before a LF, and text after the last newline still
    // counts as a line.
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"no final newline", {"no final newline"}},
        {"\n\nx\n\n", {"", "", "x", ""}},
        {"", {}},
        {"lone\rcr\n", {"lone\rcr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const KwinRunResult r = RunChild(KwinCommand(KWIN_TEST_CHILD).Add("raw").Add(c.bytes), KWIN_OUTPUT_CAPTURE);
        // The capture keeps the bytes as written, CRs included; only the splitting strips them.
        EXPECT_EQ(r.output, c.bytes);
        EXPECT_EQ(KwinSplitOutputLines(r.output), c.lines);
    }
    // More than a pipe holds, in one line: nothing is lost or cut.
    const KwinRunResult big = RunChild(KwinCommand(KWIN_TEST_CHILD).Add("long").Add("200000"), KWIN_OUTPUT_CAPTURE);
    ASSERT_EQ(KwinSplitOutputLines(big.output).size(), 1u);
    EXPECT_EQ(big.output, std::string(200000, 'x'));
}

TEST_F(KwinProcessTest, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
    // A shell would act on the semicolon, the $( ) and the backticks here, and a touch would
    // create P or Q. The stat calls below check that neither exists.
    const std::string hostile = "a\"b;touch " + Path("P") + "&|$(touch " + Path("Q") + ")`x` *";
    const KwinRunResult r =
        RunChild(KwinCommand(KWIN_TEST_CHILD).Add("print").AddSecret(hostile).Add("").Add("two words"),
            KWIN_OUTPUT_CAPTURE);
    EXPECT_EQ(KwinSplitOutputLines(r.output), (std::vector<std::string>{hostile, "", "two words"}));
    struct stat st {};
    EXPECT_NE(stat(Path("P").c_str(), &st), 0);
    EXPECT_NE(stat(Path("Q").c_str(), &st), 0);
}

TEST_F(KwinProcessTest, LogTextMasksSecretsAndStaysOneLine) {
    KwinCommand reg("/opt/zq/bin/bindsetup");
    reg.Add("-config").Add("-d").Add("/opt/qlt/etc").Add("-a").Add("sec_master").Add("-p").AddSecret("s3cr3t pw")
        .Add("-S").AddSecret("srvpw").Add("-P").Add("aznapi-configuration");
    // Variables set for the child stay out of the log text: the expected string holds neither this
    // name nor its value.
    reg.SetEnv("QNL_CODESET", "DOS");
    const std::string log = reg.ForLog();
    // Each secret becomes eight asterisks whatever its length (9 and 5 characters here), so the
    // mask does not give the length away.
    EXPECT_EQ(log, "/opt/zq/bin/bindsetup -config -d /opt/qlt/etc -a sec_master -p ******** -S ******** "
                   "-P aznapi-configuration");
    EXPECT_EQ(KwinCommand("x").Add("line\nbreak\x7f").ForLog(), "x line\\x0abreak\\x7f");
}

TEST_F(KwinProcessTest, AppendedOutputFollowsWhatTheLogHeld) {
    const std::string log = Path("config.log");
    Write("config.log", "-----------------------------\nchild print one two\n");
    KwinCommand cmd(KWIN_TEST_CHILD);
    cmd.Add("print").Add("one").Add("two");
    EXPECT_EQ(RunChild(cmd, KWIN_OUTPUT_APPEND, KWIN_OK, log).exitCode, 0);
    EXPECT_EQ(RunChild(KwinCommand(KWIN_TEST_CHILD).Add("exit").Add("3"), KWIN_OUTPUT_APPEND, KWIN_OK, log).exitCode, 3);
    // The log takes standard error as well as standard output, hence the last line.
    EXPECT_EQ(Read("config.log"), "-----------------------------\nchild print one two\none\ntwo\nto-stderr\n");

    // A new log is the owner's alone; one that cannot be opened is an error, and nothing runs.
    const std::string fresh = Path("fresh.log");
    RunChild(cmd, KWIN_OUTPUT_APPEND, KWIN_OK, fresh);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RunChild(KwinCommand(KWIN_TEST_CHILD).Add("print").Add("x"), KWIN_OUTPUT_APPEND, KWIN_ERR_IO, Path("no/such/dir.log"));
}

TEST_F(KwinProcessTest, EnvironmentOverridesAndInputReachTheChild) {
    setenv("KWIN_TEST_INHERITED", "parent", 1);
    KwinCommand env(KWIN_TEST_CHILD);
    env.Add("env").Add("QNL_CODESET").SetEnv("QNL_CODESET", "DOS");
    EXPECT_EQ(RunChild(env, KWIN_OUTPUT_CAPTURE).output, "DOS\n");
    KwinCommand over(KWIN_TEST_CHILD);
    over.Add("env").Add("KWIN_TEST_INHERITED");
    EXPECT_EQ(RunChild(over, KWIN_OUTPUT_CAPTURE).output, "parent\n");
    // The last setting wins and replaces the inherited entry. Were the old entry kept beside it,
    // the child could still find the older value.
    over.SetEnv("KWIN_TEST_INHERITED", "first").SetEnv("KWIN_TEST_INHERITED", "child");
    EXPECT_EQ(RunChild(over, KWIN_OUTPUT_CAPTURE).output, "child\n");
    unsetenv("KWIN_TEST_INHERITED");
    EXPECT_EQ(getenv("QNL_CODESET"), nullptr);  // our own environment is untouched

    // Input larger than a pipe, read back while it is still being written.
    KwinRunOptions opt;
    opt.output = KWIN_OUTPUT_CAPTURE;
    opt.feedInput = true;
    // The child writes back while it reads. If all input were written before any output was read,
    // both pipes would fill and each side would wait for the other.
    opt.input = std::string(300000, 'p') + "\nend\n";
    KwinRunResult r;
    ASSERT_EQ(KwinRunProcess(KwinCommand(KWIN_TEST_CHILD).Add("cat"), opt, &r), KWIN_OK);
    EXPECT_EQ(r.output, opt.input);
    // A child that reads nothing still ends; its unread input is no error of ours.
    ASSERT_EQ(KwinRunProcess(KwinCommand(KWIN_TEST_CHILD).Add("exit").Add("0"), opt, &r), KWIN_OK);
    // Writing to a pipe with no reader raises SIGPIPE, which by default ends the writer, so
    // getting here also shows that the caller survived it.
    EXPECT_EQ(r.exitCode, 0);
    // feedInput stays true, so cat must see end of file at once; otherwise it would wait for input
    // and the call would not return.
    opt.input.clear();
    ASSERT_EQ(KwinRunProcess(KwinCommand(KWIN_TEST_CHILD).Add("cat"), opt, &r), KWIN_OK);
    EXPECT_EQ(r.output, "");
}

}  // namespace
