/*
 * Checks named events inside one process and between processes: a name has one owner, a signal
 * stays set, and the name is free again once the owner closes it or dies. The second process is
 * either the helper program, which reports through its exit code, or a plain fork that leaves with
 * _exit. In the forking tests the parent first makes sure how far the child has come, by probing
 * the name or reaping the child, before it judges the owner's side.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/kwin_event.h"
#include "platform/win/kwin_process.h"

namespace {

// Each test uses its own name, so runs in parallel never meet.
std::string Name(const char* what) {
    // The pid keeps two runs apart and `what` keeps the tests of one run apart. Tests that fork
    // build the name beforehand, since the child's own pid would give a different one.
    return std::string("KESTRANE WARDEX TEST ") + what + " " + std::to_string(getpid());
}

TEST(KwinEventTest, SecondCreatorIsRefusedAndOpenFindsTheOwner) {
    const std::string name = Name("exclusive");
    KwinEvent* opened = nullptr;
    EXPECT_EQ(KwinOpenEvent(name.c_str(), &opened), KWIN_ERR_NOT_FOUND);
    EXPECT_EQ(opened, nullptr);

    KwinEvent* owner = nullptr;
    ASSERT_EQ(KwinCreateEvent(name.c_str(), &owner), KWIN_OK);
    KwinEvent* second = nullptr;
    EXPECT_EQ(KwinCreateEvent(name.c_str(), &second), KWIN_ERR_ALREADY_EXISTS);
    EXPECT_EQ(second, nullptr);
    // A time-out of 0 only looks at the state, while 30 really waits; both must report an event
    // not yet signalled.
    EXPECT_EQ(KwinWaitEvent(owner, 0), KWIN_ERR_TIMEOUT);
    EXPECT_EQ(KwinWaitEvent(owner, 30), KWIN_ERR_TIMEOUT);

    ASSERT_EQ(KwinOpenEvent(name.c_str(), &opened), KWIN_OK);
    EXPECT_EQ(KwinWaitEvent(opened, 0), KWIN_ERR_INVALID_PARAMETER);  // only the owner waits
    EXPECT_EQ(KwinSetEvent(opened), KWIN_OK);
    EXPECT_EQ(KwinWaitEvent(owner, 5000), KWIN_OK);
    EXPECT_EQ(KwinWaitEvent(owner, 0), KWIN_OK);  // manual reset: it stays signalled
    KwinCloseEvent(opened);

    // Closing frees the name for the next owner; signals sent to the old one are gone with it.
    KwinCloseEvent(owner);
    ASSERT_EQ(KwinCreateEvent(name.c_str(), &owner), KWIN_OK);
    EXPECT_EQ(KwinWaitEvent(owner, 0), KWIN_ERR_TIMEOUT);
    EXPECT_EQ(KwinSetEvent(owner), KWIN_OK);
    EXPECT_EQ(KwinWaitEvent(owner, 0), KWIN_OK);
    KwinCloseEvent(owner);
}

TEST(KwinEventTest, BadNamesAreRefused) {
    KwinEvent* e = nullptr;
    EXPECT_EQ(KwinCreateEvent("", &e), KWIN_ERR_INVALID_PARAMETER);
    EXPECT_EQ(KwinCreateEvent(nullptr, &e), KWIN_ERR_INVALID_PARAMETER);
    // The length is checked before any lookup result counts: 101 characters give an invalid
    // parameter, not a missing event.
    EXPECT_EQ(KwinOpenEvent(std::string(101, 'n').c_str(), &e), KWIN_ERR_INVALID_PARAMETER);
    EXPECT_EQ(KwinSetEvent(nullptr), KWIN_ERR_INVALID_PARAMETER);
}

TEST(KwinEventTest, AnotherProcessSignalsTheOwner) {
    const std::string name = Name("cross");
    KwinEvent* owner = nullptr;
    ASSERT_EQ(KwinCreateEvent(name.c_str(), &owner), KWIN_OK);
    KwinRunResult r;
    // The name contains blanks and has to reach the helper as a single argument.
    ASSERT_EQ(KwinRunProcess(KwinCommand(KWIN_TEST_CHILD).Add("event-set").Add(name), KwinRunOptions(), &r), KWIN_OK);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(KwinWaitEvent(owner, 10000), KWIN_OK);
    KwinCloseEvent(owner);
    // With the owner gone the other process finds nothing to signal.
    ASSERT_EQ(KwinRunProcess(KwinCommand(KWIN_TEST_CHILD).Add("event-set").Add(name), KwinRunOptions(), &r), KWIN_OK);
    // 2 is the helper's exit code for KWIN_ERR_NOT_FOUND.
    EXPECT_EQ(r.exitCode, 2);
}

TEST(KwinEventTest, AKilledOwnerLeavesNothingBehind) {
    const std::string name = Name("crash");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KwinEvent* e = nullptr;
        if (KwinCreateEvent(name.c_str(), &e) != KWIN_OK) {
            _exit(1);
        }
        // The child never closes the event, so only its death can free the name.
        for (;;) {
            pause();
        }
    }
    // Wait until the child owns the name, then kill it without a chance to clean up.
    KwinEvent* probe = nullptr;
    // Tries for about 5 seconds at most (500 times 10 ms). A successful open proves that the child
    // owns the name.
    for (int i = 0; i < 500 && KwinOpenEvent(name.c_str(), &probe) != KWIN_OK; ++i) {
        usleep(10000);
    }
    ASSERT_NE(probe, nullptr);
    KwinCloseEvent(probe);
    kill(child, SIGKILL);
    int status = 0;
    // kill only sends the signal. Once the child is reaped its descriptors are closed, so the
    // create below does not race with its end.
    waitpid(child, &status, 0);

    KwinEvent* owner = nullptr;
    EXPECT_EQ(KwinCreateEvent(name.c_str(), &owner), KWIN_OK);
    KwinCloseEvent(owner);
}

TEST(KwinEventTest, SignalsFromOtherUsersAreIgnored) {
    // Only a privileged process can switch to another user id.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    const std::string name = Name("uid");
    KwinEvent* owner = nullptr;
    ASSERT_EQ(KwinCreateEvent(name.c_str(), &owner), KWIN_OK);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid has given up root the process may no longer
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        KwinEvent* e = nullptr;
        // Opening and sending both succeed for the other user; it is the owner's wait that must
        // disregard the signal. Exit codes 10 and 11 tell a failed switch of user from a failed
        // send.
        if (KwinOpenEvent(name.c_str(), &e) != KWIN_OK || KwinSetEvent(e) != KWIN_OK) {
            _exit(11);
        }
        _exit(0);
    }
    int status = 0;
    // The child has ended before the owner waits, so a time-out below means that the signal was
    // dropped, not that it was late.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);  // the datagram was sent and queued
    EXPECT_EQ(KwinWaitEvent(owner, 200), KWIN_ERR_TIMEOUT);
    KwinCloseEvent(owner);
}

}  // namespace
