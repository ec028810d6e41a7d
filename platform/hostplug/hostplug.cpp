// Forwarding layer: every host operation goes through the registered table.
#include "platform/hostplug/hostplug.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The table in force, or null while no host is registered. A non-null value points to a copy owned
// by kept_tables(), not to the caller's table.
std::atomic<const HostplugOps*> g_ops{nullptr};

// Read on every trace line and thread-table look-up: initial-exec, since the library comes
// with its host or its plug-in and four bytes of static TLS are there, so a read makes no call.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_identity = 0;

// Each registration gets its own copy, kept for the process's life, so that a
// call racing with a re-registration never sees a half-written table.
std::mutex g_keep_mutex;
// Hold g_keep_mutex while using the returned vector; the lock covers only this list, and forwarded
// calls never take it.
std::vector<std::unique_ptr<HostplugOps>>& kept_tables() {
    static std::vector<std::unique_ptr<HostplugOps>> tables;
    return tables;
}

// Acquire pairs with the release store in hostplug_register, so a caller that sees the pointer
// also sees the filled table. Each operation loads it once and keeps it in a local, so its null
// check and its call use the same table even if the host unregisters in between.
inline const HostplugOps* ops() { return g_ops.load(std::memory_order_acquire); }

inline void fail(int32_t* status) {
    if (status) *status = HOSTPLUG_NO_HOST;
}

// run_blocking is left out because host_run_blocking copes with a null member; the other
// operations call theirs unchecked.
bool complete(const HostplugOps* t) {
    return t->extract_variable && t->set_variable && t->send_file && t->read_body &&
           t->write && t->error_log && t->get_variable && t->set_variable_ex &&
           t->open_stream && t->close_stream && t->proxy_url && t->trace_log;
}

}  // namespace

extern "C" {

int32_t hostplug_register(const HostplugOps* table) {
    if (!table) {
        // Only the pointer is cleared. The copies stay in kept_tables(), so a call that has
        // already loaded one can finish.
        g_ops.store(nullptr, std::memory_order_release);
        return 0;
    }
    // Checked before anything is stored, so a refused table leaves the earlier registration in
    // force.
    if (!complete(table)) return -1;
    std::unique_ptr<HostplugOps> copy(new HostplugOps(*table));
    const HostplugOps* raw = copy.get();
    {
        // The copy is put in the list before the pointer is published. If push_back throws, g_ops
        // still holds the earlier table and not a pointer to a freed copy.
        std::lock_guard<std::mutex> lock(g_keep_mutex);
        kept_tables().push_back(std::move(copy));
    }
    g_ops.store(raw, std::memory_order_release);
    return 0;
}

void host_extract_variable(void* handle, const char* name, uint32_t* nameLen, char* buf,
                           uint32_t* bufLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) {
        // Leaves an empty text for a caller that reads the buffer without looking at the status.
        if (buf && bufLen && *bufLen > 0) buf[0] = '\0';
        fail(status);
        return;
    }
    t->extract_variable(handle, name, nameLen, buf, bufLen, status);
}

void host_set_variable(void* handle, const char* name, uint32_t* nameLen, const char* value,
                       uint32_t* valueLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->set_variable(handle, name, nameLen, value, valueLen, status);
}

void host_send_file(void* handle, const char* path, uint32_t* pathLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->send_file(handle, path, pathLen, status);
}

void host_read_body(void* handle, char* buf, uint32_t* bufLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) {
        // On entry *bufLen holds the room; left unchanged, it would read as that many bytes
        // delivered.
        if (bufLen) *bufLen = 0;
        return fail(status);
    }
    t->read_body(handle, buf, bufLen, status);
}

void host_write(void* handle, const char* data, uint32_t* dataLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->write(handle, data, dataLen, status);
}

void host_error_log(void* handle, const char* text, uint32_t* textLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->error_log(handle, text, textLen, status);
}

const char* host_get_variable(void* handle, const char* name, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) {
        fail(status);
        return nullptr;
    }
    return t->get_variable(handle, name, status);
}

void host_set_variable_ex(void* handle, const char* name, const char* value, int32_t* mode) {
    const HostplugOps* t = ops();
    // This operation has no status argument, so without a host the call is dropped and the caller
    // is not told.
    if (!t) return;
    t->set_variable_ex(handle, name, value, mode);
}

void host_open_stream(void* handle, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->open_stream(handle, status);
}

void host_close_stream(void* handle, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->close_stream(handle, status);
}

void host_proxy_url(void* handle, const char* url, uint32_t* urlLen, const char* body,
                    uint32_t* bodyLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->proxy_url(handle, url, urlLen, body, bodyLen, status);
}

void host_trace_log(void* handle, const char* text, uint32_t* textLen, int32_t* status) {
    const HostplugOps* t = ops();
    if (!t) return fail(status);
    t->trace_log(handle, text, textLen, status);
}

void host_run_blocking(void* handle, void (*fn)(void*), void* arg, int32_t* status) {
    if (!fn) return fail(status);
    const HostplugOps* t = ops();
    // Unlike the other operations, this one succeeds without a host: fn runs on the calling thread
    // and has finished when the call returns.
    if (!t || !t->run_blocking) {
        fn(arg);
        if (status) *status = HOSTPLUG_OK;
        return;
    }
    t->run_blocking(handle, fn, arg, status);
}

// The value is thread-local, so an id set on one thread is not seen on another; a host that moves
// work to a second thread has to set it there too.
uint32_t hostplug_thread_identity(void) { return t_identity; }

void hostplug_set_thread_identity(uint32_t id) { t_identity = id; }

}  // extern "C"
