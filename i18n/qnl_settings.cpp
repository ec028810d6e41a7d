// The two settings: the folder of converter files and aliases, and the catalog search path.
#include "i18n/qnl_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Keeps each setting in a fixed buffer where an empty string means unset: the getters then fall
// back to the environment, so setting null or "" restores that fallback. The setters take the lock
// and cut longer text silently; g_dir keeps at most 254 bytes.
std::mutex g_settingsLock;
char g_dir[255];
char g_nlspath[4096];

}  // namespace

void qnl_copy_cut(char* buf, size_t size, const char* text) {
    if (!size) return;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memmove(buf, text, n);
    buf[n] = '\0';
}

int32_t qnl_set_dir(const char* text) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    qnl_copy_cut(g_dir, sizeof g_dir, text ? text : "");
    return 0;
}

const char* qnl_get_dir() {
    if (g_dir[0]) return g_dir;
    const char* v = std::getenv("QNLDIR");
    return v ? v : "";
}

int32_t qnl_set_nlspath(const char* text) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    qnl_copy_cut(g_nlspath, sizeof g_nlspath, text ? text : "");
    return 0;
}

int32_t qnl_prepend_nlspath(const char* text) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    static char joined[sizeof g_nlspath];  // under the lock; too big for a host thread's stack
    // The getter takes no lock, so it can run while this non-recursive mutex is held. "/a" before
    // "/b" gives "/a:/b"; an overlong result loses its tail.
    const char* old = qnl_get_nlspath();
    std::snprintf(joined, sizeof joined, "%s:%s", text ? text : "", old);
    qnl_copy_cut(g_nlspath, sizeof g_nlspath, joined);
    return 0;
}

const char* qnl_get_nlspath() {
    if (g_nlspath[0]) return g_nlspath;
    const char* v = std::getenv("NLSPATH");
    return v ? v : "";
}
