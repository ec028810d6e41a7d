/*
 * Runs real programs through the command runners and the settings writers, then checks exit
 * statuses, captured lines, the log and the files left behind. The fixture's ConfigState carries
 * the log path and the settings utility's path into the calls. Tests swap that utility for "false"
 * or for a recording script when they need a failure, or need to see exactly what was passed.
 * Secrets are followed along each route they take: the argument list, the log and standard input.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "config/ConfigCommands.h"
#include "config/tests/ConfigTestSupport.h"

using cfgtest::ConfigFixture;
using cfgtest::ReadFile;
using cfgtest::WriteFile;

namespace {

class CommandTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        cs.ERRORLOG = dir_ + "/config.log";
        cs.ZQRDACONF = QLTCONFIGUTIL_PATH;
        // Records each argument on a line of its own, and what came on standard input.
        recorder = dir_ + "/record";
        // $0 is the script's own path, so the results land in record.args and record.stdin beside
        // it. Each call overwrites them, and cat reads until standard input ends.
        WriteFile(recorder,
                  "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                  "cat > \"$0.stdin\"\necho recorded output\n");
        chmod(recorder.c_str(), 0755);
    }
    ConfigState cs;
    std::string recorder;
};

}  // namespace

TEST_F(CommandTest, ExitStatusesAndMissingPrograms) {
    EXPECT_EQ(runcommand(cs, KwinCommand("true"), CMD_PLAIN), 0);
    EXPECT_EQ(runcommand(cs, KwinCommand("sh").Add("-c").Add("exit 3"), CMD_PLAIN), 3);
    // The shell kills itself, so there is no exit code to pass on. The test asks only for a
    // nonzero result.
    EXPECT_NE(runcommand(cs, KwinCommand("sh").Add("-c").Add("kill -9 $$"), CMD_PLAIN), 0);
    // -1 lies outside the 0 to 255 of exit codes, so a program that could not be started is
    // distinct from one that ran and failed.
    EXPECT_EQ(runcommand(cs, KwinCommand(dir_ + "/no-such-program"), CMD_PLAIN), -1);
    int32_t status = 0;
    EXPECT_EQ(runandcapture(cs, KwinCommand(dir_ + "/no-such-program"), nullptr, &status), 0);
    EXPECT_EQ(status, -1);
}

TEST_F(CommandTest, CaptureSplitsLinesAndFindsTokens) {
    std::vector<std::string> lines;
    int32_t status = 0;
    KwinCommand cmd("printf");
    // printf takes this as its format, and with no % in it the bytes come out unchanged. The
    // capture must drop the CR, keep the empty line and keep the last line although no newline
    // ends it.
    cmd.Add("a b\r\n\nJXproxy/myhost-admin x\nlast");
    EXPECT_EQ(runandcapture(cs, cmd, &lines, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"a b", "", "JXproxy/myhost-admin x", "last"}));
    // Tokens count from 1 and a partial match is enough: token 1 of the third line is
    // JXproxy/myhost-admin, longer than the text sought. The same line gives x as token 2.
    EXPECT_EQ(runandfindtoken(cs, cmd, 1, "JXproxy/myhost", nullptr), 1);
    EXPECT_EQ(runandfindtoken(cs, cmd, 2, "x", nullptr), 1);
    EXPECT_EQ(runandfindtoken(cs, cmd, 2, "JXproxy", nullptr), 0);
    EXPECT_EQ(runandcapture(cs, KwinCommand("true"), &lines, &status), 0);
    EXPECT_NE(queryhostname(), "");
}

TEST_F(CommandTest, LogShowsBannerCommandsInOrderAndNoSecret) {
    WriteFile(cs.ERRORLOG, "an old run\n");
    // Starts the log readable by everyone, so the 0600 check below proves that an existing log is
    // tightened, not just a new one.
    chmod(cs.ERRORLOG.c_str(), 0644);
    startlog(cs);
    // Were a shell to interpret this, the touch commands would leave files P and Q in the working
    // directory, which the last two checks look for.
    const std::string password = "a\"b;touch P&|$(touch Q)`x`";
    KwinCommand reg(recorder);
    reg.Add("-config").Add("-P").AddSecret(password).Add("-S").AddSecret("srv-pw");
    EXPECT_EQ(runcommand(cs, reg, CMD_LOGGED), 0);
    EXPECT_EQ(runcommand(cs, KwinCommand("echo").Add("created"), CMD_LOGGED_AFTER), 0);
    logline(cs, "a step's own line", false);
    std::string log = ReadFile(cs.ERRORLOG);
    // The earlier run's lines stay; this run's banner follows them.
    std::regex banner("^an old run\n\n={51}\n[A-Z][a-z]+day - [0-9]{2}/[0-9]{2}/[0-9]{4} - [0-9]{2}:[0-9]{2}:[0-9]{2} [AP]M\n={51}\n");
    EXPECT_TRUE(std::regex_search(log, banner)) << log;
    std::string sep = "-----------------------------\n";
    // CMD_LOGGED puts the separator and command before the output, CMD_LOGGED_AFTER puts them
    // after it. That is why "created" comes ahead of its own "echo created".
    EXPECT_NE(log.find(sep + recorder + " -config -P ******** -S ********\nrecorded output\n" +
                       "created\n" + sep + "echo created\na step's own line\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("srv-pw"), std::string::npos);
    // A fragment from inside the password also catches one that was logged with its quotes
    // escaped.
    EXPECT_EQ(log.find("touch"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(cs.ERRORLOG.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The program got the password as one argument, byte for byte, and no shell ran it.
    EXPECT_EQ(ReadFile(recorder + ".args"), "-config\n-P\n" + password + "\n-S\nsrv-pw\n");
    EXPECT_FALSE(fileexists("P"));
    EXPECT_FALSE(fileexists("Q"));
}

TEST_F(CommandTest, SettingsUtilityAddsReplacesAndQuotes) {
    cs.GENERALCONF = dir_ + "/kestraneqevas.conf";
    // The comment names the same key as the setting: the update must change the second line and
    // leave the first.
    WriteFile(cs.GENERALCONF, "# Tessaly_LDAP_Host the directory\nTessaly_LDAP_Host old\n");
    EXPECT_EQ(setgeneralparm(cs, "Tessaly_LDAP_Host", "ldap1"), 0);
    EXPECT_EQ(setgeneralparm(cs, "Tessaly_LDAP_Port", "389"), 0);
    // A space and a # need quoting in the file, whereas plain values such as ldap1 are written
    // bare.
    EXPECT_EQ(setgeneralparm(cs, "Registry_Name", "o=Example Corp #2"), 0);
    EXPECT_EQ(setgeneralparm(cs, "Tessaly_LDAP_Admin_Pwd", "p w#d", true), 0);
    EXPECT_EQ(cs.configured_kvt, CFG_FALSE);
    std::string text = ReadFile(cs.GENERALCONF);
    EXPECT_NE(text.find("# Tessaly_LDAP_Host the directory\n"), std::string::npos);
    EXPECT_NE(text.find("Tessaly_LDAP_Host ldap1\n"), std::string::npos);
    EXPECT_EQ(text.find("Tessaly_LDAP_Host old"), std::string::npos);
    EXPECT_NE(text.find("Tessaly_LDAP_Port 389\n"), std::string::npos);
    EXPECT_NE(text.find("Registry_Name \"o=Example Corp #2\"\n"), std::string::npos);
    EXPECT_NE(text.find("Tessaly_LDAP_Admin_Pwd \"p w#d\"\n"), std::string::npos) << text;
    // A value no quoting can carry is refused before anything runs.
    EXPECT_NE(setgeneralparm(cs, "Bad", "a\"b"), 0);
    EXPECT_NE(setgeneralparm(cs, "Bad", "a\nb"), 0);
    EXPECT_EQ(ReadFile(cs.GENERALCONF).find("Bad"), std::string::npos);

    std::string flat = dir_ + "/flat.conf";
    WriteFile(flat, "Port 80\n");
    EXPECT_EQ(setflatfileparm(cs, 2, "Port", "8080", flat), 0);
    // The setgeneralparm calls above left this at CFG_FALSE; the flat file write made with 2 sets
    // it.
    EXPECT_EQ(cs.configured_kvt, CFG_TRUE);
    EXPECT_EQ(ReadFile(flat), "Port 8080\n");
    // A failing utility is reported, never taken for success.
    cs.ZQRDACONF = "false";
    EXPECT_NE(setflatfileparm(cs, 1, "Port", "1", flat), 0);
}

TEST_F(CommandTest, SecretValuesTravelOnStandardInput) {
    // The recorder replaces the utility, so flat is only a name here and is not written.
    cs.ZQRDACONF = recorder;
    std::string flat = dir_ + "/flat.conf";
    EXPECT_EQ(setflatfileparm(cs, 1, "bind-pwd", "s3cret", flat, true), 0);
    // -I stands where the value would be. Arguments can be seen in the process list, so the secret
    // must be absent from them.
    EXPECT_EQ(ReadFile(recorder + ".args"), "-g\n-f\n" + flat + "\n-a\n-I\n-P\nbind-pwd\n");
    EXPECT_EQ(ReadFile(recorder + ".stdin"), "s3cret\n");
}
