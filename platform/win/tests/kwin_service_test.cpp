/*
 * Starts, queries and stops services that are described by registry entries, first with real
 * processes and then with a recording backend. In the process tests Register writes the entry, the
 * backend launches its ImagePath and keeps a pid record in a state directory beside the registry,
 * and later calls judge the service by that record and the process it names. The child's ready
 * file gives the test its pid. The recording test installs its backend through
 * KwinSetServiceBackend, and the free functions then go to it until it is taken out.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/kwin_registry.h"
#include "platform/win/kwin_service.h"
#include "platform/win/kwin_thread.h"
#include "kwin_test_util.h"

namespace {

// Ended: no such process, or a zombie waiting for init to reap it.
bool Gone(pid_t pid) {
    // A signal-0 probe would still succeed for a zombie, so the state is read from /proc, where a
    // file that cannot be opened counts as a process that is gone.
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) {
        return true;
    }
    // Zeroed and filled to one byte less than its size, so strrchr finds a NUL even after a full
    // read.
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    // The line reads pid, name in parentheses, state. The name may hold blanks and parentheses
    // itself, so the last ) is taken and the state letter is two characters on: in "42 (a) b) Z 1"
    // that is Z.
    const char* paren = strrchr(buf, ')');
    return n == 0 || paren == nullptr || paren[2] == 'Z' || paren[2] == 'X';
}

class KwinServiceTest : public KwinTempDir {
protected:
    void Register(const std::string& name, const std::string& imagePath) {
        // A fatal assertion returns only from this helper, so the calling test goes on after a
        // failed registration.
        ASSERT_EQ(KwinRegSetString(KwinServiceKey(name).c_str(), "ImagePath", imagePath.c_str()), KWIN_OK);
        ASSERT_EQ(KwinRegSetString(KwinServiceKey(name).c_str(), "DisplayName", name.c_str()), KWIN_OK);
    }
    // The pid the service wrote once it was up.
    pid_t WaitForPidFile(const std::string& file) {
        for (int i = 0; i < 1000; ++i) {
            const std::string text = Read(file);
            // An empty file is not ready yet: the child may have created it without having written
            // its pid.
            if (!text.empty()) {
                return static_cast<pid_t>(atoi(text.c_str()));
            }
            KwinSleep(10);
        }
        // 0 tells the caller that the file never filled; callers reject it before using the pid,
        // since 0 has a special meaning to calls such as getsid.
        return 0;
    }
    bool Exists(const std::string& file) const {
        struct stat st {};
        return stat(Path(file).c_str(), &st) == 0;
    }
};

TEST_F(KwinServiceTest, StartsDetachedAndStopsWithSigterm) {
    const std::string ready = Path("ready");
    // Program and argument are both quoted so that a blank in either path does not split it into
    // two words.
    Register("Kestrane Tidewend", std::string("\"") + KWIN_TEST_CHILD + "\" serve \"" + ready + "\"");
    KwinCommandServiceBackend backend(10000);
    // Starts as the state that is not expected, so the check fails if Query leaves it alone.
    KwinServiceState s = KWIN_SERVICE_RUNNING;
    ASSERT_EQ(backend.Query("kestrane tidewend", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOPPED);

    ASSERT_EQ(backend.Start("Kestrane Tidewend"), KWIN_OK);
    // Names compare without case, so the lower-case and upper-case spellings both reach the
    // service registered in mixed case.
    ASSERT_EQ(backend.Query("KESTRANE TIDEWEND", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_RUNNING);
    const pid_t pid = WaitForPidFile("ready");
    ASSERT_GT(pid, 0);
    EXPECT_NE(getsid(pid), getsid(0));  // another session: detached from ours
    EXPECT_EQ(getpgid(pid), pid);       // and a group of its own, so stop reaches its helpers
    EXPECT_EQ(backend.Start("Kestrane Tidewend"), KWIN_ERR_SERVICE_ALREADY_RUNNING);

    ASSERT_EQ(backend.Stop("Kestrane Tidewend"), KWIN_OK);
    EXPECT_TRUE(Exists("ready.term"));  // it ended by its SIGTERM handler
    ASSERT_EQ(backend.Query("Kestrane Tidewend", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOPPED);
    EXPECT_EQ(backend.Stop("Kestrane Tidewend"), KWIN_ERR_SERVICE_NOT_ACTIVE);
    EXPECT_TRUE(Exists("registry.reg.state"));  // the pid records sit beside the registry
}

TEST_F(KwinServiceTest, AServiceIgnoringSigtermIsKilled) {
    const std::string ready = Path("ready");
    Register("Stubborn", std::string(KWIN_TEST_CHILD) + " serve " + ready + " ignore-term");
    // A short wait, because this child never answers SIGTERM and Stop has to use it up before
    // killing. The test above allows 10000, so a slow handler is not cut off.
    KwinCommandServiceBackend backend(200);
    ASSERT_EQ(backend.Start("Stubborn"), KWIN_OK);
    // Stopping before the child is ready could hit it before it ignores SIGTERM; it would then end
    // by that signal and the kill would go untested.
    const pid_t pid = WaitForPidFile("ready");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(backend.Stop("Stubborn"), KWIN_OK);
    EXPECT_FALSE(Exists("ready.term"));
    // Checked with no wait, so Stop may not return before the process has ended.
    EXPECT_TRUE(Gone(pid));
    KwinServiceState s = KWIN_SERVICE_RUNNING;
    ASSERT_EQ(backend.Query("Stubborn", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOPPED);
}

TEST_F(KwinServiceTest, ServicesThatCannotStartReportAnError) {
    KwinCommandServiceBackend backend;
    KwinServiceState s;
    EXPECT_EQ(backend.Start("Nothing Registered"), KWIN_ERR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(backend.Query("Nothing Registered", &s), KWIN_ERR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(backend.Stop("Nothing Registered"), KWIN_ERR_SERVICE_DOES_NOT_EXIST);

    Register("Missing Program", Path("no-such-daemon") + " -x");
    EXPECT_EQ(backend.Start("Missing Program"), KWIN_ERR_SERVICE_CANNOT_START);
    // A failed start must not leave the service reading as pending or running.
    ASSERT_EQ(backend.Query("Missing Program", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOPPED);

    // The quote is never closed, so the command line cannot be split into words.
    Register("Bad Quote", "\"/bin/sleep 60");
    EXPECT_EQ(backend.Start("Bad Quote"), KWIN_ERR_SERVICE_CANNOT_START);
    // The key exists but has no ImagePath, so the service is known and fails as one that cannot
    // start, not as one that does not exist.
    ASSERT_EQ(KwinRegSetString(KwinServiceKey("No Image").c_str(), "DisplayName", "x"), KWIN_OK);
    EXPECT_EQ(backend.Start("No Image"), KWIN_ERR_SERVICE_CANNOT_START);

    // A program that ends before it serves did not start, and its exit status is kept.
    struct Case {
        const char* name;
        std::string image;
        // Even an exit status of 0 is a failed start. In the last row $$ is the shell's own pid,
        // so it kills itself and the status is 128 + 9 = 137.
        int status;
    } ends[] = {{"Ends False", "/bin/false", 1}, {"Ends Three", "/bin/sh -c \"exit 3\"", 3},
                {"Ends Zero", "/bin/true", 0}, {"Ends Killed", "/bin/sh -c \"kill -9 $$\"", 128 + 9}};
    for (const Case& c : ends) {
        Register(c.name, c.image);
        EXPECT_EQ(backend.Start(c.name), KWIN_ERR_SERVICE_CANNOT_START) << c.name;
        // Tells only of the latest start, so it is read before the next row begins.
        EXPECT_EQ(KwinLastStartExitStatus(), c.status) << c.name;
        ASSERT_EQ(backend.Query(c.name, &s), KWIN_OK);
        EXPECT_EQ(s, KWIN_SERVICE_STOPPED) << c.name;
    }
}

TEST_F(KwinServiceTest, StaleRecordsReadAsStopped) {
    Register("Crashed", "/bin/sleep 60");
    KwinCommandServiceBackend backend;
    // Nothing is started in this test, so the directory for the handwritten records has to be made
    // here.
    ASSERT_EQ(mkdir(Path("registry.reg.state").c_str(), 0755), 0);
    // A record of a process that is gone, and one whose pid now belongs to someone else.
    Write("registry.reg.state/crashed.pid", "running 999999 12345 0\n");
    KwinServiceState s = KWIN_SERVICE_RUNNING;
    ASSERT_EQ(backend.Query("Crashed", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOPPED);
    // This pid is alive, so a check for a live process alone would say running. The rest of the
    // record must show that it is not the service's process, or the Stop below would signal the
    // test itself.
    Write("registry.reg.state/crashed.pid", "running " + std::to_string(getpid()) + " 1 0\n");
    ASSERT_EQ(backend.Query("Crashed", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOPPED);
    EXPECT_EQ(backend.Stop("Crashed"), KWIN_ERR_SERVICE_NOT_ACTIVE);
    // A start still in progress by a live process is pending.
    Write("registry.reg.state/crashed.pid", "starting 0 0 " + std::to_string(getpid()) + "\n");
    // In this record the service's own pid is still 0, and the last field names the process that
    // is doing the start.
    ASSERT_EQ(backend.Query("Crashed", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_START_PENDING);
}

TEST(KwinServiceSplitTest, CommandLinesSplitIntoWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        bool ok;
    };
    // Quotes group text and then vanish, and they may touch plain text, so "a b"c becomes the one
    // word a bc. An empty pair gives an empty word, while an open quote or a line without words is
    // refused and leaves no words.
    const Case cases[] = {
        {"/usr/sbin/tidewend -c /etc/x.conf", {"/usr/sbin/tidewend", "-c", "/etc/x.conf"}, true},
        {"  \"/opt/Kestrane Tidewend/bin/server\"\t-r  \"a b\"c ", {"/opt/Kestrane Tidewend/bin/server", "-r", "a bc"}, true},
        {"/bin/x \"\"", {"/bin/x", ""}, true},
        {"\"/bin/x", {}, false},
        {"   ", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        EXPECT_EQ(KwinSplitCommandLine(c.line, &words), c.ok);
        EXPECT_EQ(words, c.words);
    }
}

TEST(KwinServiceRecordingTest, PendingStatesResolveAndWaitsSeeThem) {
    KwinRecordingServiceBackend rec;
    rec.Add("Kestrane Tidewend", KWIN_SERVICE_RUNNING);
    // A start or stop now stays pending for a few queries before it settles, so a single query
    // sees the pending state and a wait has to poll.
    rec.SetPendingQueries(3);
    KwinSetServiceBackend(&rec);

    EXPECT_EQ(KwinStopService("Kestrane Tidewend"), KWIN_OK);
    KwinServiceState s = KWIN_SERVICE_RUNNING;
    ASSERT_EQ(KwinQueryService("kestrane tidewend", &s), KWIN_OK);
    EXPECT_EQ(s, KWIN_SERVICE_STOP_PENDING);
    // A start while the stop is pending is refused; a caller waits for the stop first.
    EXPECT_EQ(KwinStartService("Kestrane Tidewend"), KWIN_ERR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(KwinWaitServiceState("Kestrane Tidewend", KWIN_SERVICE_STOPPED, 5000), KWIN_OK);
    EXPECT_EQ(KwinStartService("Kestrane Tidewend"), KWIN_OK);
    EXPECT_EQ(KwinWaitServiceState("Kestrane Tidewend", KWIN_SERVICE_RUNNING, 5000), KWIN_OK);

    // So many pending queries cannot run out within the wait below, which therefore has to end by
    // its time limit.
    rec.SetPendingQueries(1000000);
    EXPECT_EQ(KwinStopService("Kestrane Tidewend"), KWIN_OK);
    EXPECT_EQ(KwinWaitServiceState("Kestrane Tidewend", KWIN_SERVICE_STOPPED, 100), KWIN_ERR_TIMEOUT);

    // The stop is still pending, which alone would make a start report already running; the
    // planted error comes first.
    rec.FailNext("start", KWIN_ERR_ACCESS_DENIED);
    EXPECT_EQ(KwinStartService("Kestrane Tidewend"), KWIN_ERR_ACCESS_DENIED);
    EXPECT_EQ(KwinQueryService("Kestrane Relay Proxy", &s), KWIN_ERR_SERVICE_DOES_NOT_EXIST);
    // The first entry is the first stop, so adding the service and installing the backend are not
    // recorded.
    EXPECT_EQ(rec.Journal().front(), "stop Kestrane Tidewend");
    // The free functions reach rec through its address, so it is taken out before it goes out of
    // scope.
    KwinSetServiceBackend(nullptr);
}

}  // namespace
