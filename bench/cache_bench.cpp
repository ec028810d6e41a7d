// The user cache at its default size: hits and evicting inserts, with a plain unordered_map
// lookup over the same keys as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "qev_auth/plugin/CacheTable.h"

namespace {

constexpr unsigned kCapacity = 20000;

std::vector<std::string> MakeKeys(CacheTable& t, unsigned n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    unsigned char buf[128];
    int len = sizeof buf;
    std::string user = "user" + std::to_string(i);
    std::string ip = "10.0." + std::to_string(i % 250) + ".1";
    t.makeKey(buf, &len, ':', {user.c_str(), "2", ip.c_str()});
    keys.emplace_back(reinterpret_cast<char*>(buf), len);
  }
  return keys;
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void BM_cache_lookup_hit(benchmark::State& state) {
  CacheTable t;
  t.init(kCapacity, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity);
  int v = 0;
  for (const auto& k : keys) t.insert(U(k), static_cast<int>(k.size()), &v, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    void* out;
    const auto& k = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(t.get(U(k), static_cast<int>(k.size()), &out));
  }
}
BENCHMARK(BM_cache_lookup_hit);

void BM_cache_insert_evict(benchmark::State& state) {
  CacheTable t;
  t.init(kCapacity, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity * 2);
  int v = 0;
  size_t i = 0;
  for (auto _ : state) {
    void* evicted;
    const auto& k = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(t.insert(U(k), static_cast<int>(k.size()), &v, &evicted));
  }
}
BENCHMARK(BM_cache_insert_evict);

void BM_unordered_map_lookup(benchmark::State& state) {
  CacheTable t;
  t.init(1, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity);
  std::unordered_map<std::string, void*> map;
  int v = 0;
  for (const auto& k : keys) map.emplace(k, &v);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_unordered_map_lookup);

}  // namespace

BENCHMARK_MAIN();
