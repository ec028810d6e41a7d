// What the three command-line tools share: opening the store and reporting.
#ifndef PLATFORM_POLICY_POLICY_TOOL_H
#define PLATFORM_POLICY_POLICY_TOOL_H

#include <cstdio>
#include <memory>
#include <string>

#include "platform/policy/policy_store.h"

namespace policy {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

inline int Report(const char *prog, const Status &st) {
  fprintf(stderr, "%s: Error: %s\n", prog, st.text.c_str());
  return kExitFailed;
}

// Only the command that makes the first administrator creates a store: any other would
// answer a mistyped path with a new, empty store.
inline int OpenDefaultStore(const char *prog, std::unique_ptr<Store> *store, bool create = false) {
  Status st = create ? Store::OpenOrCreate(DefaultStorePath(), store)
                     : Store::Open(DefaultStorePath(), store);
  return st.ok() ? kExitOk : Report(prog, st);
}

}  // namespace policy

#endif
