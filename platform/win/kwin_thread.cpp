#include "platform/win/kwin_thread.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

uint64_t RealTickMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Whole seconds, as time() gives them and as file times are stamped: the clock as of the
// last timer tick, which is read without asking the hardware: it is asked for once for
// every logged line.
int64_t RealWallSeconds() {
    struct timespec ts {};
#if defined(CLOCK_REALTIME_COARSE)
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) return static_cast<int64_t>(ts.tv_sec);
#endif
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// Function pointers are read lock-free on every call; the copy the caller passed need not outlive the call.
std::atomic<uint64_t (*)()> g_tick{&RealTickMs};
std::atomic<int64_t (*)()> g_wall{&RealWallSeconds};

}  // namespace

namespace {

// Every mutex wait and release asks for the id, so it is kept per thread instead of costing a
// system call each time. A forked child's thread has a new id and drops the kept one.
thread_local uint32_t t_threadId = 0;
const int g_forgetThreadIdInChild = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });

}  // namespace

// A host that serves several requests on one thread, each on its own stack, gives each the
// id its steps see (see hostplug): a process without that library has no such host.
extern "C" uint32_t hostplug_thread_identity(void) __attribute__((weak));

uint32_t KwinGetCurrentThreadId() {
    if (hostplug_thread_identity) {
        const uint32_t id = hostplug_thread_identity();
        if (id != 0) return id;
    }
    if (t_threadId == 0) t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_threadId;
}

void KwinSleep(uint32_t ms) {
    struct timespec req {};
    req.tv_sec = static_cast<time_t>(ms / 1000u);
    req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    struct timespec rem {};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

uint64_t KwinGetTickCount() {
    return g_tick.load(std::memory_order_acquire)();
}

int64_t KwinTime() {
    return g_wall.load(std::memory_order_acquire)();
}

void KwinSetClock(const KwinClock* clock) {
    g_tick.store(clock && clock->tickMs ? clock->tickMs : &RealTickMs, std::memory_order_release);
    g_wall.store(clock && clock->wallSeconds ? clock->wallSeconds : &RealWallSeconds,
                 std::memory_order_release);
}
