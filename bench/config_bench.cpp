// The object-space configuration at 10, 1,000 and 10,000 sections: reading a file of N Remote
// sections and N junctions hung under them, the first lookup of a request by host among N
// Remote sections, and by path among N junctions of one server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/config_files.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

using configbench::kResolver;
using configbench::RemotesFile;

// N junctions /jI under Local.
std::string JunctionsFile(int n) {
  std::string text = "[Global]\n[Local: www]\ndomains = www.example.org\n";
  for (int i = 0; i < n; ++i) text += "[Junction: /j" + std::to_string(i) + "]\n";
  return text;
}

std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/config_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void NewRequest(ThreadHandle& th) {
  std::free(th.ownedStrings[0]);
  th.ownedStrings[0] = nullptr;
  th.cachedSection = nullptr;
}

void BM_config_load(benchmark::State& state) {
  SetWardexResolver(&kResolver);
  const int n = static_cast<int>(state.range(0));
  const std::string path = WriteTemp(RemotesFile(n));
  bool checked = false;
  for (auto _ : state) {
    WardexOSCfgCls cfg;
    int rc = cfg.readConfigFile(nullptr, path.c_str());
    if (!checked) {
      checked = true;
      if (rc != kOSCfgOk || cfg.remoteSections().count() != n ||
          cfg.junctionSections().count() != n) {
        state.SkipWithError("the file did not read back");
        break;
      }
    }
    benchmark::DoNotOptimize(rc);
  }
  std::remove(path.c_str());
  state.counters["sections"] = 2.0 * n;
  SetWardexResolver(nullptr);
}
BENCHMARK(BM_config_load)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The first lookup of a request, nothing cached yet, over URLs spread across the whole table
// (a scan would pay for the average position). `url(i)` names the URL of the i-th of `n`
// entries; `right` checks the section the last one finds, once, before timing.
template <class Url, class Check>
void RunLookups(benchmark::State& state, const std::string& file, int n, Url url, Check right) {
  SetWardexResolver(&kResolver);
  const std::string path = WriteTemp(file);
  WardexOSCfgCls cfg;
  ThreadHandle th;
  if (cfg.readConfigFile(nullptr, path.c_str()) != kOSCfgOk) state.SkipWithError("no config");
  std::remove(path.c_str());
  std::string urls[16];
  for (int k = 0; k < 16; ++k) urls[k] = url((n - 1) * k / 15);
  NewRequest(th);
  const WardexOSVals* s = cfg.findSection(&th, urls[15].c_str(), nullptr);
  if (s == nullptr || !right(s, n - 1)) state.SkipWithError("wrong section");
  unsigned k = 0;
  for (auto _ : state) {
    NewRequest(th);
    benchmark::DoNotOptimize(cfg.findSection(&th, urls[k++ & 15].c_str(), nullptr));
  }
  NewRequest(th);
  SetWardexResolver(nullptr);
}

void BM_config_host_lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RunLookups(
      state, RemotesFile(n), n,
      [](int i) { return "http://backend" + std::to_string(i) + ".example.org/index.html"; },
      [](const WardexOSVals* s, int i) {
        return "backend" + std::to_string(i) == s->getHost(nullptr, 0) &&
               s->getPath(nullptr, 0)[0] == '\0';
      });
}
BENCHMARK(BM_config_host_lookup)->Arg(10)->Arg(1000)->Arg(10000);

void BM_config_junction_lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  RunLookups(
      state, JunctionsFile(n), n,
      [](int i) { return "http://www.example.org/j" + std::to_string(i) + "/docs/a.html"; },
      [](const WardexOSVals* s, int i) { return "/j" + std::to_string(i) == s->getPath(nullptr, 0); });
}
BENCHMARK(BM_config_junction_lookup)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
