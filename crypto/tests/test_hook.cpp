/*
 * Keeps reported statuses in a mutex-guarded global list; HookCodes() returns a bare reference, so
 * read it when no hook runs.
 */
#include "crypto/tests/test_hook.h"

#include "crypto/zelk_error.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::vector<int32_t> g_codes;
}  // namespace

std::vector<int32_t>& HookCodes() { return g_codes; }

void ClearHookCodes() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_codes.clear();
}

void zelk_error_hook(int32_t status) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_codes.push_back(status);
}
