// The domain match runs on every request; glibc's fnmatch is the baseline.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include "qev_auth/plugin/textdata/ScanPattern.h"

namespace {

// Times a host match two ways over the same list, and separately the parse of one configuration
// line into three sized buffers. One iteration covers the whole list, so a reported match time is
// for five calls. Apart from case, three hosts end in the pattern's suffix and two do not.
const char* kHosts[] = {"www.example.org", "Host.Example.Org", "a.b.c.b.c.example.org",
                        "intranet.corp.example.com", "example.net"};
const char* kPattern = "*.example.org";

void BM_wildcard_domain_wardex(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* h : kHosts) benchmark::DoNotOptimize(WildcardMatch(h, kPattern, 0));
  }
}
BENCHMARK(BM_wildcard_domain_wardex);

void BM_wildcard_domain_fnmatch(benchmark::State& state) {
  for (auto _ : state) {
    // The pattern goes first here, unlike in WildcardMatch; without FNM_CASEFOLD, Host.Example.Org
    // would not match.
    for (const char* h : kHosts) benchmark::DoNotOptimize(fnmatch(kPattern, h, FNM_CASEFOLD));
  }
}
BENCHMARK(BM_wildcard_domain_fnmatch);

void BM_scan_config_line(benchmark::State& state) {
  char key[256], value[4096], comment[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ScanPattern("%w %s %w = %w %S %w # %S", "form_login_file = login.html # page",
                                         {{key, sizeof key}, {value, sizeof value}, {comment, sizeof comment}}));
  }
}
BENCHMARK(BM_scan_config_line);

}  // namespace

BENCHMARK_MAIN();
