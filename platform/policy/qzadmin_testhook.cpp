// The administration library's test hooks: settings come from the environment at every call,
// so a test can change them between calls and child processes inherit them.
#include "platform/policy/qzadmin_testhook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/policy/policy_store.h"

namespace {
long long (*g_now)(void) = nullptr;
}

extern "C" void qzadmin_testhook_set_clock(long long (*now)(void)) { g_now = now; }

namespace qzadmin_hook {

// Entries are tried from left to right and the first one whose op and pattern both match decides.
// With "get /a silent;get *" a get of /a fails without a message and other gets fail with one.
Fault FaultFor(const char *op, const char *path) {
  const char *spec = getenv("QZADMIN_FAULTS");
  if (!spec || !*spec || !op) return kNoFault;
  std::string all = spec;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    // Moves on before the checks below, since their continue would otherwise read the same entry
    // again without end.
    start = end + 1;
    size_t a = entry.find(' ');
    // The whole word must equal op, so "create" does not catch objectspace_create. An entry
    // without a blank has no pattern and is skipped, as is the empty one after a final ';'.
    if (a == std::string::npos || entry.compare(0, a, op) != 0) continue;
    std::string pattern = entry.substr(a + 1);
    bool silent = false;
    size_t b = pattern.find(' ');
    if (b != std::string::npos) {
      silent = pattern.compare(b + 1, std::string::npos, "silent") == 0;
      pattern.resize(b);
    }
    if (policy::WildcardMatch(pattern.c_str(), path ? path : "")) return silent ? kSilentFault : kFault;
  }
  return kNoFault;
}

void Journal(const char *op, const char *path, int type, int result) {
  const char *file = getenv("QZADMIN_JOURNAL");
  if (!file || !*file) return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[8192];
  int n = snprintf(line, sizeof line, "%s %s %d %d\n", op, path ? path : "-", type, result);
  if (n > 0) {
    // snprintf returns the length the full line would need, which can exceed the buffer, so the
    // count is held to what was really stored.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    ssize_t w = write(fd, line, len);
    (void)w;
  }
  close(fd);
}

long long Now() { return g_now ? g_now() : static_cast<long long>(time(nullptr)); }

long long TicketSeconds() {
  const char *v = getenv("QZADMIN_TICKET_SECONDS");
  if (!v || !*v) return 0;
  char *end = nullptr;
  long long n = strtoll(v, &end, 10);
  // The whole value must be a positive number: "30" gives 30, while "30s", "0" and "-5" give 0 and
  // so no expiry.
  return (end && *end == '\0' && n > 0) ? n : 0;
}

}  // namespace qzadmin_hook
