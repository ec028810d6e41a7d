#include "platform/win/kwin_mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/kwin_thread.h"

// A plain mutex with an owner and a depth beside it: a waiter blocks on the mutex itself, so a
// hand-over under contention costs what a std::mutex costs. Only the owner reads or writes
// depth; owner is written only by a thread that holds the mutex, so a thread that sees its own
// id there holds it.
struct KwinMutex {
    std::string name;
    bool named = false;
    int refs = 1;  // guarded by the registry lock
    std::mutex lock;
    std::atomic<uint32_t> owner{0};  // thread id; 0 when free
    uint32_t depth = 0;
};

namespace {

// The name table and the reference counts share one lock so an open never races the last close.
std::mutex& TableLock() {
    static std::mutex m;
    return m;
}

std::map<std::string, KwinMutex*>& Table() {
    static auto* t = new std::map<std::string, KwinMutex*>();
    return *t;
}

}  // namespace

KwinMutex* KwinCreateMutex(const char* name) {
    std::lock_guard<std::mutex> g(TableLock());
    if (name != nullptr) {
        auto it = Table().find(name);
        if (it != Table().end()) {
            ++it->second->refs;
            return it->second;
        }
    }
    auto* m = new KwinMutex();
    if (name != nullptr) {
        m->name = name;
        m->named = true;
        Table()[m->name] = m;
    }
    return m;
}

KwinMutex* KwinOpenMutex(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(TableLock());
    auto it = Table().find(name);
    if (it == Table().end()) {
        return nullptr;
    }
    ++it->second->refs;
    return it->second;
}

bool KwinWaitMutex(KwinMutex* m) {
    if (m == nullptr) {
        return false;
    }
    const uint32_t self = KwinGetCurrentThreadId();
    if (m->owner.load(std::memory_order_relaxed) == self) {
        if (m->depth == UINT32_MAX) {
            return false;
        }
        ++m->depth;
        return true;
    }
    m->lock.lock();
    m->owner.store(self, std::memory_order_relaxed);
    m->depth = 1;
    return true;
}

bool KwinReleaseMutex(KwinMutex* m) {
    if (m == nullptr) {
        return false;
    }
    if (m->owner.load(std::memory_order_relaxed) != KwinGetCurrentThreadId() || m->depth == 0) {
        return false;
    }
    if (--m->depth == 0) {
        m->owner.store(0, std::memory_order_relaxed);
        m->lock.unlock();
    }
    return true;
}

void KwinCloseMutex(KwinMutex* m) {
    if (m == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(TableLock());
    if (--m->refs > 0) {
        return;
    }
    if (m->named) {
        Table().erase(m->name);
    }
    delete m;
}
