#include "platform/tidewend/tidewend_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TW_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TW_FIBER_TSAN 1
#endif

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on the current
// stack, stores the stack pointer in *save and goes on on the stack at load, which was
// left the same way (or set up by Prepare).
extern "C" void tw_fiber_switch(void** save, void* load);
// Where a new fiber's first switch returns to: calls r13 with r12 as its argument.
extern "C" void tw_fiber_entry();
asm(R"(
    .text
    .globl tw_fiber_switch
    .type tw_fiber_switch,@function
tw_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size tw_fiber_switch,.-tw_fiber_switch

    .globl tw_fiber_entry
    .type tw_fiber_entry,@function
tw_fiber_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size tw_fiber_entry,.-tw_fiber_entry
    .section .note.GNU-stack,"",@progbits
    .text
)");
#endif

struct TwFiber {
    void* sp = nullptr;         // the fiber's stack pointer while it does not run
    void* back = nullptr;       // the resumer's, while the fiber runs
    char* stack = nullptr;      // the mapping, guard page first
    size_t mapped = 0;
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    bool done = false;
    uint32_t id = 0;
#if TW_FIBER_ASAN
    void* fake = nullptr;               // the fiber's fake stack while it is away
    const void* backBottom = nullptr;   // the resumer's stack, for the way back
    size_t backSize = 0;
#endif
#if TW_FIBER_TSAN
    void* tsan = nullptr;
    void* tsanBack = nullptr;
#endif
};

namespace {

thread_local TwFiber* t_current = nullptr;
std::atomic<uint32_t> g_nextId{0};
// Fiber ids lie above any kernel thread id (the kernel's limit is 2^22).
const uint32_t kFirstFiberId = 0x40000000u;

#if TW_FIBER_ASAN
void AfterSwitchIn(TwFiber* f) {
    // Came into f: what ASan reports back is the stack we came from.
    __sanitizer_finish_switch_fiber(f->fake, &f->backBottom, &f->backSize);
}
#endif

[[noreturn]] void FiberMain(void* p) {
    TwFiber* f = static_cast<TwFiber*>(p);
#if TW_FIBER_ASAN
    AfterSwitchIn(f);
#endif
    f->fn(f->arg);
    f->done = true;
    t_current = nullptr;
#if TW_FIBER_ASAN
    // The fiber's fake stack is done with: null lets ASan free it.
    __sanitizer_start_switch_fiber(nullptr, f->backBottom, f->backSize);
#endif
#if TW_FIBER_TSAN
    __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
    void* dead = nullptr;
    tw_fiber_switch(&dead, f->back);
    std::abort();
}

void Prepare(TwFiber* f) {
#if TW_FIBER_ASAN
    // The frames of the stack's last run left their guard zones marked.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASAN_UNPOISON_MEMORY_REGION(f->stack + page, f->mapped - page);
#endif
#if defined(__x86_64__)
    // The frame tw_fiber_switch pops: the control words, r15..r12, rbx, rbp, then the
    // return into tw_fiber_entry, which calls with the stack aligned to 16 bytes.
    char* top = f->stack + f->mapped;
    uintptr_t a = (reinterpret_cast<uintptr_t>(top) - 16) & ~static_cast<uintptr_t>(15);
    uint64_t* s = reinterpret_cast<uint64_t*>(a);
    s[-1] = reinterpret_cast<uint64_t>(&tw_fiber_entry);
    s[-2] = 0;                                          // rbp
    s[-3] = 0;                                          // rbx
    s[-4] = reinterpret_cast<uint64_t>(f);              // r12: the argument
    s[-5] = reinterpret_cast<uint64_t>(&FiberMain);     // r13: the function
    s[-6] = 0;                                          // r14
    s[-7] = 0;                                          // r15
    uint32_t csr[2] = {0x1F80u, 0x037Fu};               // MXCSR and x87 control word defaults
    std::memcpy(&s[-8], csr, sizeof csr);
    f->sp = &s[-8];
#endif
    f->done = false;
}

}  // namespace

bool TwFibersAvailable() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

TwFiber* TwFiberNew(size_t stackBytes, void (*fn)(void*), void* arg) {
    if (!TwFibersAvailable()) return nullptr;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (stackBytes + page - 1) / page * page + page;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (mprotect(m, page, PROT_NONE) != 0) {
        munmap(m, size);
        return nullptr;
    }
    TwFiber* f = new TwFiber;
    f->stack = static_cast<char*>(m);
    f->mapped = size;
    f->id = kFirstFiberId + g_nextId.fetch_add(1, std::memory_order_relaxed);
#if TW_FIBER_TSAN
    f->tsan = __tsan_create_fiber(0);
#endif
    TwFiberRestart(f, fn, arg);
    return f;
}

void TwFiberRestart(TwFiber* f, void (*fn)(void*), void* arg) {
    f->fn = fn;
    f->arg = arg;
    Prepare(f);
}

void TwFiberFree(TwFiber* f) {
    if (!f) return;
#if TW_FIBER_TSAN
    __tsan_destroy_fiber(f->tsan);
#endif
    munmap(f->stack, f->mapped);
    delete f;
}

void TwFiberResume(TwFiber* f) {
    TwFiber* was = t_current;
    t_current = f;
#if TW_FIBER_ASAN
    void* fake = nullptr;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    __sanitizer_start_switch_fiber(&fake, f->stack + page, f->mapped - page);
#endif
#if TW_FIBER_TSAN
    f->tsanBack = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsan, 0);
#endif
    tw_fiber_switch(&f->back, f->sp);
#if TW_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    t_current = was;
}

void TwFiberPark() {
    TwFiber* f = t_current;
    if (!f) return;
#if TW_FIBER_ASAN
    __sanitizer_start_switch_fiber(&f->fake, f->backBottom, f->backSize);
#endif
#if TW_FIBER_TSAN
    __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
    tw_fiber_switch(&f->sp, f->back);
    // Resumed, maybe on another thread: TwFiberResume set t_current.
#if TW_FIBER_ASAN
    AfterSwitchIn(f);
#endif
}

bool TwFiberDone(const TwFiber* f) { return f->done; }

TwFiber* TwFiberCurrent() { return t_current; }

uint32_t TwFiberId(const TwFiber* f) { return f->id; }
