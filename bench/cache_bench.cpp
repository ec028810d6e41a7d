// The user cache at its default size: hits and evicting inserts, each beside the textbook
// baseline over the same keys: a std::unordered_map for lookups, and for inserts an
// unordered_map with a std::list in age order under a mutex, evicting the oldest when full.
#include <benchmark/benchmark.h>

#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qev_auth/plugin/textdata/CacheTable.h"

namespace {

// The lookup benchmarks use exactly this many keys, so nothing needs evicting; the insert
// benchmarks use twice as many.
constexpr unsigned kCapacity = 20000;

// Makes n distinct keys: the user number differs in each, while the address repeats every 250. The
// table serves only for its makeKey; nothing is inserted here.
std::vector<std::string> MakeKeys(CacheTable& t, unsigned n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    unsigned char buf[128];
    // len goes in as the buffer size and comes back as the key length, so it is set afresh for
    // each key.
    int len = sizeof buf;
    std::string user = "user" + std::to_string(i);
    std::string ip = "10.0." + std::to_string(i % 250) + ".1";
    t.makeKey(buf, &len, ':', {user.c_str(), "2", ip.c_str()});
    keys.emplace_back(reinterpret_cast<char*>(buf), len);
  }
  return keys;
}

// The pointer is into s itself and lasts only while s is alive and unchanged.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void BM_cache_lookup_hit(benchmark::State& state) {
  CacheTable t;
  t.init(kCapacity, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity);
  // Each key gets its own int, so the check before timing can tell entry 7 from any other entry by
  // its address.
  std::vector<int> values(keys.size());
  for (size_t j = 0; j < keys.size(); ++j)
    t.insert(U(keys[j]), static_cast<int>(keys[j].size()), &values[j], nullptr);
  void* check = nullptr;
  if (t.get(U(keys[7]), static_cast<int>(keys[7].size()), &check) != CacheOk || check != &values[7])
    state.SkipWithError("the table lost an entry");
  size_t i = 0;
  for (auto _ : state) {
    void* out;
    // Walks through all the keys in turn, so the timing covers the whole table and not one entry
    // that stays in the processor cache.
    const auto& k = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(t.get(U(k), static_cast<int>(k.size()), &out));
  }
}
BENCHMARK(BM_cache_lookup_hit);

// A request's user-cache lookup: the key is made, then looked up.
void BM_cache_makekey_and_hit(benchmark::State& state) {
  CacheTable t;
  t.init(kCapacity, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity);
  int v = 0;
  for (const auto& k : keys) t.insert(U(k), static_cast<int>(k.size()), &v, nullptr);
  // The user and address strings are built before timing, so the loop measures only makeKey and
  // get.
  std::vector<std::string> users;
  for (unsigned j = 0; j < kCapacity; ++j) users.push_back("user" + std::to_string(j));
  std::vector<std::string> ips;
  for (unsigned j = 0; j < 250; ++j) ips.push_back("10.0." + std::to_string(j) + ".1");
  size_t i = 0;
  int hits = 0;
  for (auto _ : state) {
    unsigned char buf[256];
    int len = sizeof buf;
    size_t j = i++ % kCapacity;
    t.makeKey(buf, &len, ':', {users[j].c_str(), "2", ips[j % 250].c_str()});
    void* out;
    hits += t.get(buf, len, &out) == CacheOk;
  }
  // Hits are counted in the loop and judged once after it, which keeps the check cheap while the
  // clock runs.
  if (hits != static_cast<int>(state.iterations())) state.SkipWithError("a made key missed");
}
BENCHMARK(BM_cache_makekey_and_hit);

void BM_cache_insert_evict(benchmark::State& state) {
  CacheTable t;
  t.init(kCapacity, CacheModeEvict);
  // Twice as many keys as the table holds, so that once it is full, inserts have to evict.
  auto keys = MakeKeys(t, kCapacity * 2);
  int v = 0;
  size_t i = 0;
  for (auto _ : state) {
    void* evicted;
    const auto& k = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(t.insert(U(k), static_cast<int>(k.size()), &v, &evicted));
  }
  // A short run may end before the table is full: 500 iterations should leave 500 entries, 30000
  // should leave 20000.
  if (t.count() != std::min<size_t>(kCapacity, state.iterations()))
    state.SkipWithError("the table does not hold what was inserted");
}
BENCHMARK(BM_cache_insert_evict);

void BM_unordered_map_lookup(benchmark::State& state) {
  CacheTable t;
  // This table only makes the keys, so that both sides look up identical ones; its capacity of 1
  // doesn't matter.
  t.init(1, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity);
  std::unordered_map<std::string, void*> map;
  int v = 0;
  for (const auto& k : keys) map.emplace(k, &v);
  if (map.find(keys[7]) == map.end()) state.SkipWithError("the map lost an entry");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_unordered_map_lookup);

// The same lookup under a mutex, as a table shared by worker threads must take one.
void BM_unordered_map_locked_lookup(benchmark::State& state) {
  CacheTable t;
  t.init(1, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity);
  std::unordered_map<std::string, void*> map;
  std::mutex mu;
  int v = 0;
  for (const auto& k : keys) map.emplace(k, &v);
  size_t i = 0;
  for (auto _ : state) {
    // Taken inside the loop, so each iteration pays for one lock and one unlock.
    std::lock_guard<std::mutex> g(mu);
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  }
}
BENCHMARK(BM_unordered_map_locked_lookup);

// The textbook LRU: map from key to a list position, the list newest first.
class LruBaseline {
 public:
  // Reserving the buckets up front keeps rehashing out of the timed inserts.
  explicit LruBaseline(size_t capacity) : capacity_(capacity) { map_.reserve(capacity); }
  // Returns the value pushed out, or null while there is room. The key must not be present
  // already: map_.emplace would keep the old position while order_ gained a second node. The
  // benchmark keeps to this, since a key is evicted after 20000 further inserts and comes round
  // again only after 40000. The capacity must be at least 1, as a full map takes its victim from
  // the back of the list.
  void* insert(const std::string& key, void* value) {
    std::lock_guard<std::mutex> g(mu_);
    void* evicted = nullptr;
    if (map_.size() == capacity_) {
      evicted = order_.back().second;
      // Must come before pop_back, because the key used for the erase lives in the list node.
      map_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, value);
    // List iterators stay valid while other nodes come and go, so the map can hold them.
    map_.emplace(key, order_.begin());
    return evicted;
  }
  // Takes no lock, so call it only when no insert is running.
  size_t size() const { return map_.size(); }

 private:
  using Order = std::list<std::pair<std::string, void*>>;
  size_t capacity_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> map_;
  std::mutex mu_;
};

void BM_unordered_map_lru_insert_evict(benchmark::State& state) {
  CacheTable t;
  t.init(1, CacheModeEvict);
  auto keys = MakeKeys(t, kCapacity * 2);
  LruBaseline lru(kCapacity);
  int v = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lru.insert(keys[i++ % keys.size()], &v));
  }
  if (lru.size() != std::min<size_t>(kCapacity, state.iterations()))
    state.SkipWithError("the baseline does not hold what was inserted");
}
BENCHMARK(BM_unordered_map_lru_insert_evict);

}  // namespace

BENCHMARK_MAIN();
