// The user cache's lookup and store, at two capacities, one and eight threads and three hit
// ratios, against a std::unordered_map with an LRU list under one std::mutex holding the same
// entries and doing the same credential copies. Arguments: capacity, hit ratio in percent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/policy/zqauthzn.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// Measures lookups and stores on the user cache and on LruBaseline with the same names,
// credentials and thread counts. Thread 0 fills the structure under test before its loop; the
// benchmark library holds all threads at the loop's start, so none reads gUsers, gMisses or the
// cache half filled. After that the name lists and gCreds are only read, and each thread draws
// names from its own Picker. The baseline's lifetime is this value times 60, added to KwinTime().
constexpr int32_t kTimeout = 10;

std::vector<std::string> gUsers;   // in the cache
std::vector<std::string> gMisses;  // never stored before the run
azn_creds_h_t gCreds = nullptr;

// Keeps the lists when the capacity is unchanged, so names are rebuilt only between sizes. gCreds
// is created once and serves as the source of every stored copy.
void MakeNames(size_t capacity) {
  if (gUsers.size() == capacity) return;
  gUsers.clear();
  gMisses.clear();
  for (size_t i = 0; i < capacity; ++i) {
    gUsers.push_back("user" + std::to_string(i) + "@corp.example");
    gMisses.push_back("miss" + std::to_string(i) + "@corp.example");
  }
  if (gCreds == nullptr) azn_creds_create(&gCreds);
}

// A per-thread generator; picks a hit or a miss by the ratio.
struct Picker {
  uint64_t s;
  // An xorshift state of zero would stay zero for good; adding 1 keeps thread 0 off it. Seeds are
  // fixed by thread index, so runs repeat the same draws.
  explicit Picker(int seed) : s(0x9E3779B97F4A7C15ull * (seed + 1)) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  const std::string& name(int ratio) {
    // One draw serves twice: its remainder by 100 picks the list and its higher bits the entry.
    // Ratio 0 always takes gMisses; ratio 99 takes gUsers for remainders 0 to 98. The returned
    // reference lasts until MakeNames refills the lists.
    uint64_t r = next();
    const auto& pool = static_cast<int>(r % 100) < ratio ? gUsers : gMisses;
    return pool[(r >> 8) % pool.size()];
  }
};

void FillUserCache(size_t capacity) {
  MakeNames(capacity);
  ThreadHandle th;
  InitSessionCaches(&th, 16, static_cast<uint32_t>(capacity));
  for (const auto& u : gUsers)
    StoreUserCache(u.c_str(), "pw", u.c_str(), "", LoginPassword, gCreds, kTimeout, "", 0);
}

void BM_UserCacheLookup(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const int ratio = static_cast<int>(state.range(1));
  if (state.thread_index() == 0) FillUserCache(capacity);
  Picker pick(state.thread_index());
  for (auto _ : state) {
    char user[256], reg[256] = "";
    snprintf(user, sizeof user, "%s", pick.name(ratio).c_str());
    azn_creds_h_t copy = nullptr;
    // A result of 0 is a hit, and the copy it hands out must be deleted here or every hit would
    // leak one.
    if (LookupUserCache(user, sizeof user, "pw", reg, sizeof reg, "", LoginPassword, &copy, "") == 0)
      azn_creds_delete(&copy);
  }
}

void BM_UserCacheStore(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const int ratio = static_cast<int>(state.range(1));
  if (state.thread_index() == 0) FillUserCache(capacity);
  Picker pick(state.thread_index());
  for (auto _ : state) {
    const std::string& name = pick.name(ratio);
    StoreUserCache(name.c_str(), "pw", name.c_str(), "", LoginPassword, gCreds, kTimeout, "", 0);
  }
}

// The baseline: the same entries and copies, an unordered_map and an LRU list, one mutex.
class LruBaseline {
 public:
  void reset(size_t capacity) {
    std::lock_guard<std::mutex> g(mu_);
    // Item holds a bare handle without a destructor, so credentials are deleted before the list is
    // cleared.
    for (auto& item : lru_) azn_creds_delete(&item.creds);
    lru_.clear();
    map_.clear();
    // Reserving now keeps rehashing out of the timed loop.
    map_.reserve(capacity);
    capacity_ = capacity;
  }
  bool lookup(const std::string& key, char* user, size_t userSize, char* reg, size_t regSize,
              azn_creds_h_t* copy) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(key);
    // An expired entry counts as a miss but stays in place until it is stored again or evicted.
    if (it == map_.end() || it->second->expiry <= KwinTime()) return false;
    // The copy is made under the lock, so a concurrent store cannot delete the handle meanwhile. A
    // hit does not move the entry: list order is order of storing.
    if (azn_creds_copy(it->second->creds, copy) != 0) return false;
    snprintf(user, userSize, "%s", it->second->user.c_str());
    snprintf(reg, regSize, "%s", it->second->reg.c_str());
    return true;
  }
  void store(const std::string& key, const char* user, const char* reg, azn_creds_h_t creds) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(key);
    // An existing entry goes first, so replacing a key in a full cache evicts nobody else.
    if (it != map_.end()) {
      azn_creds_delete(&it->second->creds);
      lru_.erase(it->second);
      map_.erase(it);
    }
    // Needs a capacity of at least 1, set by reset. The map entry is erased while the front item,
    // which owns the key, still exists.
    if (lru_.size() >= capacity_) {
      azn_creds_delete(&lru_.front().creds);
      map_.erase(lru_.front().key);
      lru_.pop_front();
    }
    Item item{key, user, reg, nullptr, KwinTime() + kTimeout * 60};
    azn_creds_copy(creds, &item.creds);
    lru_.push_back(std::move(item));
    // List iterators survive changes to other nodes, which is what lets the map hold them.
    map_.emplace(key, std::prev(lru_.end()));
  }

 private:
  struct Item {
    std::string key, user, reg;
    azn_creds_h_t creds;
    int64_t expiry;
  };
  std::mutex mu_;
  size_t capacity_ = 0;
  std::list<Item> lru_;
  std::unordered_map<std::string, std::list<Item>::iterator> map_;
};

LruBaseline gBaseline;

std::string BaselineKey(const std::string& user) { return user + ":pw:2"; }

void FillBaseline(size_t capacity) {
  MakeNames(capacity);
  gBaseline.reset(capacity);
  for (const auto& u : gUsers) gBaseline.store(BaselineKey(u), u.c_str(), u.c_str(), gCreds);
}

void BM_BaselineLookup(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const int ratio = static_cast<int>(state.range(1));
  if (state.thread_index() == 0) FillBaseline(capacity);
  Picker pick(state.thread_index());
  for (auto _ : state) {
    char user[256], reg[256];
    snprintf(user, sizeof user, "%s", pick.name(ratio).c_str());
    azn_creds_h_t copy = nullptr;
    if (gBaseline.lookup(BaselineKey(user), user, sizeof user, reg, sizeof reg, &copy))
      azn_creds_delete(&copy);
  }
}

void BM_BaselineStore(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const int ratio = static_cast<int>(state.range(1));
  if (state.thread_index() == 0) FillBaseline(capacity);
  Picker pick(state.thread_index());
  for (auto _ : state) {
    // The ratio picks the list, not the outcome: a gMisses name, once stored, is replaced in place
    // when drawn again unless evicted since.
    const std::string& name = pick.name(ratio);
    gBaseline.store(BaselineKey(name), name.c_str(), name.c_str(), gCreds);
  }
}

void Points(benchmark::internal::Benchmark* b) {
  for (int64_t capacity : {10000, 100000})
    for (int64_t ratio : {0, 50, 99}) b->Args({capacity, ratio});
  // Six argument pairs at two thread counts give twelve runs per benchmark. Wall-clock time is
  // used because time spent waiting for a lock is not CPU time.
  b->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_UserCacheLookup)->Apply(Points);
BENCHMARK(BM_BaselineLookup)->Apply(Points);
BENCHMARK(BM_UserCacheStore)->Apply(Points);
BENCHMARK(BM_BaselineStore)->Apply(Points);

}  // namespace

BENCHMARK_MAIN();
