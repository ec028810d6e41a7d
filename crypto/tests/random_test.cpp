#include "crypto/tests/test_hook.h"
#include "crypto/zelk_error.h"
#include "crypto/zelk_random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// A clock that plays a script: sample k reads time(k) once plus sample(k) more times, then one
// different value that ends the run.
struct ClockScript {
  std::function<uint64_t(uint64_t)> sample;
  std::function<uint64_t(uint64_t)> time = [](uint64_t) { return uint64_t{0}; };
  uint64_t k = 0;     // samples played
  uint64_t pos = 0;   // readings played in the current sample
  uint64_t s = 0, t = 0;
};
ClockScript g_script;

uint64_t ScriptedClock() {
  ClockScript& c = g_script;
  if (c.pos == 0) {
    c.s = c.sample(c.k);
    c.t = c.time(c.k);
  }
  if (c.pos <= c.s) {
    ++c.pos;
    return c.t;
  }
  c.pos = 0;
  ++c.k;
  return c.t + 1;
}

uint64_t g_stuck_reads = 0;
uint64_t StuckClock() {
  ++g_stuck_reads;
  return 5;
}
uint64_t g_tick = 0;
uint64_t RacingClock() { return g_tick++; }     // every reading differs
uint64_t BackwardsClock() { return 1000000 - (g_tick++ / 50); }
uint64_t g_fixed_ms = 0;
uint64_t FixedClock() { return g_fixed_ms; }

int32_t ZeroOs(uint8_t* out, uint32_t n) {
  std::memset(out, 0, n);
  return 0;
}
int32_t FailingOs(uint8_t*, uint32_t) { return -1; }

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  unsigned int len = 0;
  EVP_Digest(p, n, out, &len, EVP_md5(), nullptr);
}

// The pool as the algorithm describes it, refilling from the script's sample values.
void ModelRefill(zelk_entropy_pool_t& p, const std::function<uint64_t(uint64_t)>& sample,
                 uint64_t& k) {
  auto fold = [&] {
    uint8_t d[16];
    Md5(p.nibbles, 256, d);
    for (int i = 0; i < 16; ++i) p.output[i % 8] ^= d[i];
  };
  std::memset(p.output, 0, 8);
  std::memset(p.counts, 0, sizeof(p.counts));
  int pos = 255;
  uint64_t n = 0, d = 0, c = 0;
  uint32_t counting = 0, toggle = 0;
  for (;;) {
    const uint64_t s = sample(k++);
    p.nibbles[pos] = static_cast<uint8_t>((p.nibbles[pos] << 4) | (s % 16));
    pos -= static_cast<int>(toggle);
    toggle ^= 1;
    if (!(s == c + 1 || c == s + 1)) c = s;
    p.counts[c % 16] += counting;
    counting = 1;
    if (pos < 0) {
      fold();
      pos += 256;
      counting = 0;
    }
    d += 96000;
    n += 1;
    if (n < p.target) continue;
    int64_t e = 0;
    for (uint32_t count : p.counts) e += (zelk_entropy_log(n) - zelk_entropy_log(count)) * count;
    if (e == 0) {
      p.target = static_cast<uint32_t>(n + 32);
      counting = 0;
      continue;
    }
    const uint64_t needed = d / static_cast<uint64_t>(e);
    p.target = static_cast<uint32_t>(needed);
    if (needed <= n) break;
    p.target = static_cast<uint32_t>(static_cast<uint64_t>(e) > n ? needed + 3 : n + 32);
    counting = 0;
  }
  fold();
  p.available = 8;
}

class RandomTest : public testing::Test {
 protected:
  void SetUp() override {
    zelk_set_os_random(ZeroOs);
    zelk_set_clock(ScriptedClock);
    g_script = ClockScript{};
    g_script.sample = [](uint64_t k) { return 1 + (k * 2654435761u >> 7) % 5000; };
    ClearHookCodes();
  }
  void TearDown() override {
    zelk_set_os_random(nullptr);
    zelk_set_clock(nullptr);
  }
};

TEST(EntropyLogTest, TableAndScaling) {
  const std::pair<uint64_t, int64_t> cases[] = {
      {0, 0},    {1, 0},        {2, 1000},     {3, 1585},       {64, 6000},
      {65, 6022}, {96, 6585},   {127, 6989},   {128, 7000},     {255, 7989},
      {1u << 20, 20000}, {uint64_t{1} << 40, 40000}};
  for (const auto& c : cases) EXPECT_EQ(c.second, zelk_entropy_log(c.first)) << c.first;
}

TEST_F(RandomTest, RefillsFollowTheAlgorithm) {
  // A spread of samples meets the estimate at once; a skewed one needs extensions and passes
  // 512 samples, so the pool also folds in the middle of a refill; a pool that learnt a large
  // target gathers past 44739 samples, where 96000 per sample no longer fits 32 bits.
  struct Case {
    std::function<uint64_t(uint64_t)> sample;
    uint32_t target;
    uint64_t min_samples;
  };
  const Case cases[] = {
      {g_script.sample, 0, 3 * 8},
      {[](uint64_t k) -> uint64_t { return k % 50 == 49 ? 7 + 16 * (k % 3) : (k % 2 ? 3 : 35); },
       0, 3 * 512},
      {[](uint64_t) { return uint64_t{1}; }, 60000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    g_script = ClockScript{};
    g_script.sample = c.sample;
    zelk_entropy_pool_t pool = {}, model = {};
    pool.target = c.target;
    model.target = c.target != 0 ? c.target : 64;
    uint64_t model_k = 0;

    uint8_t out[24];
    zelk_entropy_fill(&pool, out, 24);
    uint8_t refills[3][8];
    for (auto& r : refills) {
      ModelRefill(model, c.sample, model_k);
      std::memcpy(r, model.output, 8);
      model.available = 0;
    }
    EXPECT_EQ(0, std::memcmp(&model, &pool, sizeof(pool)));
    EXPECT_EQ(model_k, g_script.k);
    EXPECT_GE(g_script.k, c.min_samples);
    // Each refill's bytes 7..0 land at the end of what is still unwritten.
    EXPECT_EQ(0, std::memcmp(out + 16, refills[0], 8));
    EXPECT_EQ(0, std::memcmp(out + 8, refills[1], 8));
    EXPECT_EQ(0, std::memcmp(out, refills[2], 8));
  }
}

TEST_F(RandomTest, FreshPoolStartsAtTargetAndLearnsTheEstimate) {
  zelk_entropy_pool_t pool = {};
  uint8_t out[8];
  zelk_entropy_fill(&pool, out, 8);
  EXPECT_EQ(64u, g_script.k);  // target 0 means 64 samples
  EXPECT_LT(pool.target, 64u);
  EXPECT_GT(pool.target, 0u);

  // Two samples per byte, from position 255 downwards.
  for (uint64_t j = 0; j < 32; ++j) {
    const uint8_t want = static_cast<uint8_t>((g_script.sample(2 * j) % 16) << 4 |
                                              (g_script.sample(2 * j + 1) % 16));
    ASSERT_EQ(want, pool.nibbles[255 - j]) << j;
  }
  uint32_t counted = 0;
  for (uint32_t c : pool.counts) counted += c;
  EXPECT_EQ(63u, counted);  // the first sample of a refill is not counted

  uint8_t d[16];
  Md5(pool.nibbles, 256, d);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i] ^ d[i + 8], out[i]) << i;

  // Unserved bytes are served before the pool gathers again.
  zelk_entropy_fill(&pool, out, 3);
  const uint64_t after_refill = g_script.k;
  zelk_entropy_fill(&pool, out, 5);
  EXPECT_EQ(after_refill, g_script.k);
  EXPECT_EQ(0u, pool.available);
}

TEST_F(RandomTest, SamplerTerminatesOnClocksThatNeverSatisfyIt) {
  struct Case {
    const char* name;
    zelk_clock_fn clock;
  };
  const Case cases[] = {{"stuck", StuckClock},
                        {"every reading differs", RacingClock},
                        {"runs backwards", BackwardsClock}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk_set_clock(c.clock);
    g_tick = 0;
    zelk_entropy_pool_t pool = {};
    uint8_t out[16];
    EXPECT_EQ(0, zelk_entropy_fill(&pool, out, 16));
    EXPECT_EQ(0u, pool.available);
  }
  EXPECT_GE(g_stuck_reads, uint64_t{ZELK_ENTROPY_STALL_READS});

  // A target the samples never reach within the time limit: 1 ms per sample ends the refill
  // after about a second of clock time.
  zelk_set_clock(ScriptedClock);
  g_script = ClockScript{};
  g_script.sample = [](uint64_t k) { return 1 + k % 40; };
  g_script.time = [](uint64_t k) { return 7000 + k; };
  zelk_entropy_pool_t pool = {};
  pool.target = UINT32_MAX;
  uint8_t out[8];
  zelk_entropy_fill(&pool, out, 8);
  EXPECT_EQ(uint64_t{ZELK_ENTROPY_TIME_LIMIT_MS}, g_script.k);
}

TEST_F(RandomTest, OperatingSystemBytesAreMixedIn) {
  auto fill = [](uint8_t* out) {
    g_script = ClockScript{};
    g_script.sample = [](uint64_t k) { return 1 + (k * 40503u >> 3) % 977; };
    zelk_entropy_pool_t pool = {};
    return zelk_entropy_fill(&pool, out, 16);
  };
  uint8_t plain[16], again[16], mixed1[16], mixed2[16], failed[16];
  fill(plain);
  fill(again);
  EXPECT_EQ(0, std::memcmp(plain, again, 16));  // the script alone is deterministic

  zelk_set_os_random(nullptr);
  EXPECT_EQ(0, fill(mixed1));
  EXPECT_EQ(0, fill(mixed2));
  EXPECT_NE(0, std::memcmp(mixed1, mixed2, 16));
  EXPECT_NE(0, std::memcmp(mixed1, plain, 16));

  // A failing source is reported; the pool's own bytes are still delivered.
  zelk_set_os_random(FailingOs);
  EXPECT_EQ(-1, fill(failed));
  EXPECT_EQ(0, std::memcmp(failed, plain, 16));

  zelk_rng_t rng = {};
  const uint8_t seed[32] = {1};
  zelk_rng_seed(&rng, seed, 32);
  uint8_t out[40];
  std::memset(out, 0x77, sizeof(out));
  EXPECT_EQ(-1, zelk_rng_bytes(&rng, out, sizeof(out)));
  EXPECT_EQ(std::vector<uint8_t>(40, 0), std::vector<uint8_t>(out, out + 40));
}

// The generator as described: counter, index counter mod 8, re-hash at index 0, optional reseed.
struct ModelRng {
  zelk_rng_t g;
  uint8_t Next(const std::function<bool(zelk_rng_t&)>& reseed_now) {
    ++g.counter;
    const uint32_t i = g.counter % 8;
    if (g.reseed_bytes != 0 && g.counter % g.reseed_bytes == 0 && reseed_now(g)) {
      --g.pool.available;
      g.state[i] ^= g.pool.output[g.pool.available];
    }
    if (i == 0) {
      uint8_t d[16];
      Md5(g.state, 32, d);
      std::memcpy(g.state, d, 16);
    }
    return g.state[i];
  }
};

TEST_F(RandomTest, SeedBytesFillTheStateFromTheEnd) {
  zelk_rng_t rng = {};
  uint8_t seed[40];
  for (int i = 0; i < 40; ++i) seed[i] = static_cast<uint8_t>(100 + i);
  g_fixed_ms = 123456;
  zelk_set_clock(FixedClock);
  zelk_rng_seed(&rng, seed, 40);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(seed[32 + j], rng.state[7 - j]) << j;
  for (int i = 8; i < 32; ++i) EXPECT_EQ(seed[i], rng.state[39 - i]) << i;
  EXPECT_EQ(1u, rng.counter);
  EXPECT_EQ(123u, rng.last_reseed);

  // Without seed bytes: state bytes 0..n-1 come from the pool, then MD5 replaces the first 16.
  zelk_rng_t from_pool = {};
  from_pool.counter = 9;
  for (int i = 0; i < 8; ++i) from_pool.pool.output[i] = static_cast<uint8_t>(0xA0 + i);
  from_pool.pool.available = 8;
  from_pool.pool.target = 64;
  uint8_t want[32] = {};
  for (int i = 0; i < 8; ++i) want[i] = static_cast<uint8_t>(0xA0 + i);
  Md5(want, 32, want);
  zelk_rng_seed(&from_pool, nullptr, 8);
  EXPECT_EQ(0, std::memcmp(want, from_pool.state, 32));
  EXPECT_EQ(9u, from_pool.counter);
}

TEST_F(RandomTest, OutputFollowsTheGeneratorModel) {
  zelk_set_clock(FixedClock);
  g_fixed_ms = 50000;
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);

  struct Case {
    const char* name;
    uint32_t reseed_bytes, reseed_seconds;
    uint32_t pool_available;
  };
  // Reseeding by bytes takes pool bytes at once while it has some; with an empty pool and a
  // seconds interval not yet passed nothing is taken.
  const Case cases[] = {{"never", 0, 0, 0}, {"pool has bytes", 5, 1000, 8},
                        {"interval not passed", 3, 1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk_rng_t rng = {};
    rng.reseed_bytes = c.reseed_bytes;
    rng.reseed_seconds = c.reseed_seconds;
    zelk_rng_seed(&rng, seed, 32);
    for (int i = 0; i < 8; ++i) rng.pool.output[i] = static_cast<uint8_t>(0x11 * (i + 1));
    rng.pool.available = c.pool_available;
    rng.pool.target = 64;
    ModelRng model{rng};

    uint8_t out[300];
    ASSERT_EQ(0, zelk_rng_bytes(&rng, out, 1));
    ASSERT_EQ(0, zelk_rng_bytes(&rng, out + 1, 299));  // calls continue one stream
    for (int i = 0; i < 300; ++i) {
      const uint8_t want = model.Next([](zelk_rng_t& g) { return g.pool.available > 0; });
      ASSERT_EQ(want, out[i]) << i;
    }
    EXPECT_EQ(0, std::memcmp(&model.g, &rng, sizeof(rng)));
  }

  // Once the seconds interval has passed, an empty pool refills and the reseed time moves on.
  zelk_rng_t rng = {};
  rng.reseed_bytes = 2;
  rng.reseed_seconds = 10;
  zelk_rng_seed(&rng, seed, 32);
  g_fixed_ms = 61000;
  uint8_t out[2];
  g_script = ClockScript{};
  g_script.sample = [](uint64_t k) { return 1 + (k * 2654435761u >> 7) % 5000; };
  g_script.time = [](uint64_t) { return uint64_t{61000}; };
  zelk_set_clock(ScriptedClock);
  ASSERT_EQ(0, zelk_rng_bytes(&rng, out, 2));
  EXPECT_EQ(61u, rng.last_reseed);
  EXPECT_EQ(7u, rng.pool.available);
}

TEST_F(RandomTest, ZeroLengthUnseededAndBadArguments) {
  zelk_rng_t rng = {};
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(-1, zelk_rng_bytes(&rng, out, 0));
  EXPECT_EQ(9, out[0]);
  EXPECT_EQ(0u, rng.counter);

  // An unseeded generator seeds itself from 32 entropy bytes first.
  EXPECT_EQ(0, zelk_rng_bytes(&rng, out, 4));
  EXPECT_GE(g_script.k, 64u);
  EXPECT_EQ(5u, rng.counter);

  EXPECT_TRUE(HookCodes().empty());
  EXPECT_EQ(-1, zelk_entropy_fill(nullptr, out, 4));
  EXPECT_EQ(-1, zelk_rng_bytes(&rng, nullptr, 4));
  EXPECT_EQ((std::vector<int32_t>{ZELK_E_ARG, ZELK_E_ARG}), HookCodes());
}

TEST(EntropyRealClockTest, FillsKeyBytesOnTheMachinesClock) {
  zelk_entropy_pool_t a = {}, b = {};
  uint8_t ka[24], kb[24];
  EXPECT_EQ(0, zelk_entropy_fill(&a, ka, 24));
  EXPECT_EQ(0, zelk_entropy_fill(&b, kb, 24));
  EXPECT_NE(0, std::memcmp(ka, kb, 24));
}

}  // namespace
