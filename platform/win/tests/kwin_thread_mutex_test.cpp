/*
 * Exercises the clock, thread and mutex functions of the layer, partly with real threads competing
 * for one mutex. The clock test swaps in fixed functions and puts the real ones back, because the
 * replacement outlives the call that sets it. Each named mutex test uses a name of its own and
 * closes what it opens, so handle counts do not carry over from one test to another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "platform/win/kwin_mutex.h"
#include "platform/win/kwin_thread.h"

namespace {

uint64_t FakeTick() { return 123456; }
int64_t FakeWall() { return 1700000000; }

TEST(KwinClockTest, SeamReplacesAndRestoresBothClocks) {
    const KwinClock fake{&FakeTick, &FakeWall};
    KwinSetClock(&fake);
    EXPECT_EQ(KwinGetTickCount(), 123456u);
    EXPECT_EQ(KwinTime(), 1700000000);
    KwinSetClock(nullptr);
    EXPECT_NE(KwinGetTickCount(), 123456u);
    EXPECT_GT(KwinTime(), 1700000000);
}

TEST(KwinThreadTest, ThreadIdIsTheKernelTid) {
    // On Linux the main thread's kernel id equals the process id, so this holds only while the
    // test runs on the main thread.
    EXPECT_EQ(KwinGetCurrentThreadId(), static_cast<uint32_t>(getpid()));
    uint32_t other = 0;
    std::thread t([&] { other = KwinGetCurrentThreadId(); });
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, KwinGetCurrentThreadId());
}

TEST(KwinMutexTest, NamesShareOneMutexUntilTheLastClose) {
    EXPECT_EQ(KwinOpenMutex("kwin-test-a"), nullptr);
    KwinMutex* a = KwinCreateMutex("kwin-test-a");
    ASSERT_NE(a, nullptr);
    KwinMutex* b = KwinCreateMutex("kwin-test-a");
    KwinMutex* c = KwinOpenMutex("kwin-test-a");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    KwinCloseMutex(a);
    KwinCloseMutex(b);
    EXPECT_NE(KwinOpenMutex("kwin-test-a"), nullptr);  // c and this handle still hold it
    // Four handles were taken: a, b, c and the unsaved one from the check above. All are the same
    // pointer, so closing c twice gives back the last two.
    KwinCloseMutex(c);
    KwinCloseMutex(c);
    EXPECT_EQ(KwinOpenMutex("kwin-test-a"), nullptr);
    EXPECT_EQ(KwinOpenMutex(nullptr), nullptr);
    KwinMutex* u1 = KwinCreateMutex(nullptr);
    KwinMutex* u2 = KwinCreateMutex(nullptr);
    EXPECT_NE(u1, u2);
    KwinCloseMutex(u1);
    KwinCloseMutex(u2);
}

TEST(KwinMutexTest, RecursiveOwnershipExcludesOtherThreads) {
    KwinMutex* m = KwinCreateMutex("kwin-test-rec");
    ASSERT_TRUE(KwinWaitMutex(m));
    ASSERT_TRUE(KwinWaitMutex(m));  // the owner may wait again
    std::atomic<bool> got{false};
    std::atomic<bool> releasedByStranger{true};
    std::thread t([&] {
        // The flag starts out true, so storing the refusal also tells the main thread that this
        // thread is running and has made its attempt.
        releasedByStranger = KwinReleaseMutex(m);  // not the owner: refused
        KwinWaitMutex(m);
        got = true;
        KwinReleaseMutex(m);
    });
    // Wait for the stranger's release attempt, then check it was kept out.
    while (releasedByStranger.load()) {
        KwinSleep(1);
    }
    // The pause lets the stranger get into its wait, so that a mutex failing to exclude it would
    // show in got.
    KwinSleep(20);
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(KwinReleaseMutex(m));
    EXPECT_FALSE(got.load());  // still held once
    EXPECT_TRUE(KwinReleaseMutex(m));
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(KwinReleaseMutex(m));  // nobody holds it now
    KwinCloseMutex(m);
}

TEST(KwinMutexTest, CountsStayExactUnderContention) {
    KwinMutex* m = KwinCreateMutex("kwin-test-count");
    // A plain long on purpose: only the mutex orders the increments, and 4 threads times 10000
    // rounds must give 40000. A lost update would leave it lower.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            KwinMutex* mine = KwinOpenMutex("kwin-test-count");
            for (int j = 0; j < 10000; ++j) {
                KwinWaitMutex(mine);
                KwinWaitMutex(mine);
                ++counter;
                KwinReleaseMutex(mine);
                KwinReleaseMutex(mine);
            }
            KwinCloseMutex(mine);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
    KwinCloseMutex(m);
}

}  // namespace
