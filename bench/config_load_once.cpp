// One read of a large object-space file in a process of its own, as the proxy reads it at
// start: N Remote sections and a junction on each (2N sections), with the time the read
// took and the memory it holds afterwards (heap in use, and resident growth). Run it afresh
// for each figure: a second read in one process reuses what the first one freed.
//   config_load_once [N]   (default 10000)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/config_files.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

long ResidentKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (n <= 0) return 2;
  std::string text = configbench::RemotesFile(n);
  char path[] = "/tmp/config_load_once_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  text.clear();
  text.shrink_to_fit();
  SetWardexResolver(&configbench::kResolver);

  const long rssBefore = ResidentKiB();
  const size_t heapBefore = mallinfo2().uordblks;
  const auto start = std::chrono::steady_clock::now();
  WardexOSCfgCls* cfg = new WardexOSCfgCls;
  const int rc = cfg->readConfigFile(nullptr, path);
  const auto end = std::chrono::steady_clock::now();
  const size_t heapAfter = mallinfo2().uordblks;
  const long rssAfter = ResidentKiB();
  std::remove(path);
  if (rc != kOSCfgOk || cfg->remoteSections().count() != n || cfg->junctionSections().count() != n) {
    std::fprintf(stderr, "config_load_once: the file did not read back (%d)\n", rc);
    return 1;
  }
  std::printf("%d sections: %.1f ms, heap %.2f MB, resident +%.2f MB\n", 2 * n,
              std::chrono::duration<double, std::milli>(end - start).count(),
              static_cast<double>(heapAfter - heapBefore) / (1024.0 * 1024.0),
              static_cast<double>(rssAfter - rssBefore) / 1024.0);
  return 0;
}
