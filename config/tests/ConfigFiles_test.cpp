/*
 * Checks how configuration files are backed up, restored, copied and read. A backup goes to ".qlt"
 * the first time and to ".qlt." plus the run's number once that exists, and a journal held in the
 * process remembers what this run saved. The undo call follows that journal, so tests call
 * resetbackupjournal to play the start of another run. Unconfigure is the exception: it restores a
 * proxy file from ".qlt" with no backup made in the same run.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/ConfigFiles.h"
#include "config/tests/ConfigTestSupport.h"

using cfgtest::ConfigFixture;
using cfgtest::ReadFile;
using cfgtest::WriteFile;

namespace {

class BackupTest : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        cs.backup_number = 417;
        file = dir_ + "/kestraneqevas.conf";
    }
    // Captures standard output on every call, since the error messages are printed there; a caller
    // that wants to compare them passes out.
    int Backup(int32_t mode, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        int rc = backupcopyconffile(cs, mode, file);
        std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return rc;
    }
    ConfigState cs;
    std::string file;
};

}  // namespace

TEST_F(BackupTest, FirstBackupIsQltThenNumbered) {
    WriteFile(file, "original\n");
    EXPECT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    EXPECT_EQ(ReadFile(file + ".qlt"), "original\n");
    EXPECT_EQ(backupjournal(file), file + ".qlt");
    WriteFile(file, "second\n");
    EXPECT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    // The first backup holds the state before the tool touched the file, so later backups must not
    // overwrite it.
    EXPECT_EQ(ReadFile(file + ".qlt"), "original\n");
    EXPECT_EQ(ReadFile(file + ".qlt.417"), "second\n");
}

TEST_F(BackupTest, MissingFilesFollowTheirMode) {
    std::string out;
    // A missing proxy file is an error at once. A missing plug-in file is created from its
    // template, and fails only when the template is missing too.
    EXPECT_EQ(Backup(BACKUP_PROXY_FILE, &out), 1);
    EXPECT_EQ(out, "ERROR: The KVT configuration file is missing " + file + "\n");
    EXPECT_EQ(Backup(BACKUP_PLUGIN_FILE, &out), 1);
    EXPECT_EQ(out, "ERROR: Configuration file copy error " + file + ".template\n");
    WriteFile(file + ".template", "from template\n");
    EXPECT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    EXPECT_EQ(ReadFile(file), "from template\n");
    // There was no earlier content to save, which is why the undo below deletes the file instead
    // of restoring it.
    EXPECT_FALSE(fileexists(file + ".qlt"));
    // A failed run removes the file it created from its template; the template stays.
    WriteFile(file, "configured\n");
    testing::internal::CaptureStdout();
    undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, file);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fileexists(file));
    EXPECT_TRUE(fileexists(file + ".template"));
}

TEST_F(BackupTest, CleanUpRestoresOnlyWhatThisRunSaved) {
    WriteFile(file, "before first run\n");
    ASSERT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    WriteFile(file, "changed by run 1\n");
    // Run 2 draws another number; a stale backup of an earlier run with that number must not
    // come back.
    resetbackupjournal();
    cs.backup_number = 9;
    WriteFile(file + ".qlt.12", "old run 12\n");
    WriteFile(file + ".bak", "the user's own copy\n");
    WriteFile(file + ".template", "template\n");
    ASSERT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    // The ".qlt" of run 1 already exists, so run 2 saves under its own number, 9.
    EXPECT_EQ(ReadFile(file + ".qlt.9"), "changed by run 1\n");
    WriteFile(file, "half-written by run 2\n");
    undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, file);
    EXPECT_EQ(ReadFile(file), "changed by run 1\n");
    // Pruned: only the tool's numbered backups of other runs.
    EXPECT_FALSE(fileexists(file + ".qlt.12"));
    EXPECT_FALSE(fileexists(file + ".qlt.9"));  // this run's backup goes once it is restored
    EXPECT_TRUE(fileexists(file + ".qlt"));
    EXPECT_TRUE(fileexists(file + ".bak"));
    EXPECT_TRUE(fileexists(file + ".template"));

    // Nothing saved by this run: nothing restored, even with a ".qlt" there.
    resetbackupjournal();
    WriteFile(file, "untouched\n");
    undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, file);
    EXPECT_EQ(ReadFile(file), "untouched\n");
}

// A restore must work on a full disk: here a file-size limit below the file's size stands for
// it, so any copy fails and only a rename can put the saved bytes back.
TEST_F(BackupTest, RestoresNeedNoNewSpaceAndAFailedOneIsReported) {
    // 256 KiB is far above the 4096-byte limit set in the child, so writing a copy of it there
    // must fail.
    const std::string saved(256 * 1024, 'x');
    WriteFile(file, saved);
    ASSERT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    WriteFile(file, "edited\n");
    // Empties the buffer before the fork; otherwise the child would inherit pending text and could
    // print it a second time.
    fflush(stdout);
    // The limit is set in a child because an unprivileged process cannot raise a lowered hard
    // limit again, and the later tests need to write freely. The child inherits the journal, so
    // its undo knows about the backup.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // leaves the write to fail with an error, as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Passes the undo's result out as the exit status, and leaves without running the test
        // program's own exit handlers.
        _exit(undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, file));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(file), saved);
    // The rename moved the backup onto the file, so none is left under the old name.
    EXPECT_FALSE(fileexists(file + ".qlt"));

    // This run's backup is gone: the restore fails, says so, and the file stays.
    resetbackupjournal();
    ASSERT_EQ(Backup(BACKUP_PLUGIN_FILE), 0);
    // Removes the backup behind the journal's back, so the undo looks for a file that is no longer
    // there.
    deletefile(file + ".qlt");
    WriteFile(file, "edited\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, file), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: Unable to restore " + file + " from " + file + ".qlt"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(file), "edited\n");
}

TEST_F(BackupTest, UnconfigureRestoresProxyFilesOnly) {
    cs.unconfig = CFG_TRUE;
    std::string proxy = dir_ + "/kestraneproxy.conf";
    WriteFile(proxy + ".qlt", "Port 80\n");
    WriteFile(proxy, "Port 80\nServerInit plugin\n");
    WriteFile(file + ".qlt", "plugin before\n");
    WriteFile(file, "plugin configured\n");
    // No backup was made in this test, so the content can come only from the ".qlt" file. The
    // plug-in file has one too, yet must keep its configured content.
    undobackupcopyconffile(cs, BACKUP_PROXY_FILE, proxy);
    undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, file);
    EXPECT_EQ(ReadFile(proxy), "Port 80\n");
    EXPECT_EQ(ReadFile(file), "plugin configured\n");
}

TEST_F(ConfigFixture, CopyKeepsBytesAndModesAndRefusesOneFileTwice) {
    std::string a = dir_ + "/a", b = dir_ + "/b";
    // The explicit length of 6 keeps the bytes after the NUL, where a plain string literal would
    // stop at "x".
    std::string bytes("x\0y\r\nz", 6);
    WriteFile(a, bytes);
    chmod(a.c_str(), 0640);
    EXPECT_EQ(copyfile(a, b), 0);
    EXPECT_EQ(ReadFile(b), bytes);
    struct stat st{};
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    // A target that did not exist takes the source's mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    chmod(b.c_str(), 0600);
    WriteFile(a, "new");
    EXPECT_EQ(copyfile(a, b), 0);
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a replaced target keeps its mode
    EXPECT_EQ(copyfile(a, a), 1);
    // The same file under another spelling, so comparing the two names is not enough. It must be
    // noticed before the target is opened for writing, or the content would be lost.
    EXPECT_EQ(copyfile(a, dir_ + "/./a"), 1);
    EXPECT_EQ(ReadFile(a), "new");
    EXPECT_EQ(copyfile(dir_ + "/missing", b), 1);
    EXPECT_EQ(copyfile("", b), 1);
    EXPECT_EQ(ReadFile(b), "new");
}

TEST_F(ConfigFixture, ReadLinesKeepsLongLinesAndTheLastOne) {
    std::string f = dir_ + "/lines";
    std::string longLine(5000, 'L');
    WriteFile(f, "one\r\n" + longLine + "\n\nlast");
    // Starts as true to show that a successful read clears it.
    bool error = true;
    std::vector<std::string> lines = readfilelines(f, &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(lines.size(), 4u);
    // The CR stays here, unlike in runandcapture, which strips it.
    EXPECT_EQ(lines[0], "one\r");
    EXPECT_EQ(lines[1], longLine);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "last");
    // The last line counts although no newline ends it.
    EXPECT_EQ(countfilelines(f), 4);
    readfilelines(dir_ + "/missing", &error);
    EXPECT_TRUE(error);
    // A missing file counts as 0 lines with no error flag, so a caller who must tell it from an
    // empty one needs readfilelines.
    EXPECT_EQ(countfilelines(dir_ + "/missing"), 0);
}
