// What the three command-line tools share: opening the store and reporting.
#ifndef PLATFORM_POLICY_POLICY_TOOL_H
#define PLATFORM_POLICY_POLICY_TOOL_H

#include <unistd.h>

#include <cerrno>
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

// A command line that cannot be run: what is wrong with it first, then how it is written.
inline int BadUsage(const char *prog, const char *usage, const std::string &what) {
  fprintf(stderr, "%s: %s\n%s", prog, what.c_str(), usage);
  return kExitUsage;
}

// What the tools' help says about passwords given on the command line.
#define POLICY_PASSWORD_HELP                                                                    \
  "A password given on the command line is visible to every local user (ps,\n"                 \
  "/proc/<pid>/cmdline). Give \"-\" in its place to read it from standard input: one line\n"   \
  "for each \"-\", in the order the switches stand on the command line.\n"

// One password line from standard input, for a switch whose value is "-". Read byte by byte,
// so a second "-" gets the next line. false at end of input, for an empty line or one longer
// than 1024 bytes: an empty or cut password is never used.
inline bool ReadPasswordLine(std::string *out) {
  std::string line;
  bool tooLong = false;
  for (;;) {
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return false;
      break;
    }
    if (c == '\n') break;
    if (line.size() < 1024) line.push_back(c);
    else tooLong = true;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  bool ok = !line.empty() && !tooLong;
  if (ok) *out = line;
  for (char &c : line) c = 0;
  return ok;
}

// Replaces each "-" value among *passwords (in the order given) by a line of standard input.
// 0, or the failure's exit status with its message printed.
inline int ReadDashPasswords(const char *prog, std::string *const *passwords, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (*passwords[i] != "-") continue;
    if (!ReadPasswordLine(passwords[i])) {
      fprintf(stderr, "%s: Error: no password on standard input for \"-\"\n", prog);
      return kExitFailed;
    }
  }
  return kExitOk;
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
