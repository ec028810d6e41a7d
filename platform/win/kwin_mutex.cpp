#include "platform/win/kwin_mutex.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/kwin_thread.h"

struct KwinMutex {
    std::string name;
    bool named = false;
    int refs = 1;  // guarded by the registry lock
    std::mutex lock;
    std::condition_variable freed;
    uint32_t owner = 0;  // thread id; 0 when free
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
    std::unique_lock<std::mutex> g(m->lock);
    if (m->owner == self) {
        if (m->depth == UINT32_MAX) {
            return false;
        }
        ++m->depth;
        return true;
    }
    m->freed.wait(g, [m] { return m->owner == 0; });
    m->owner = self;
    m->depth = 1;
    return true;
}

bool KwinReleaseMutex(KwinMutex* m) {
    if (m == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> g(m->lock);
    if (m->owner != KwinGetCurrentThreadId() || m->depth == 0) {
        return false;
    }
    if (--m->depth == 0) {
        m->owner = 0;
        g.unlock();
        m->freed.notify_one();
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
