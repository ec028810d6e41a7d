/*
 * Turns the timing of a coarse clock into entropy and stretches it with MD5, mixing operating
 * system bytes into all that it hands out. A refill counts how often the clock repeats a reading,
 * packs the low bits of these counts into a buffer, estimates their entropy and hashes the buffer
 * down to eight bytes. The generator seeds itself from such a pool on first use and from time to
 * time stirs in another pool byte. The clock and the system source are process-wide atomic
 * pointers, whereas pool and generator belong to the caller and have no lock.
 */
#include "crypto/zelk_random.h"

#include "crypto/zelk_error.h"
#include "crypto/zelk_md5.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <sys/random.h>
#include <time.h>

namespace {

// round(1000 x log2(1 + i / 64))
const uint16_t kLogTable[64] = {
    0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248, 267, 285, 304,
    322, 340, 358, 375, 392, 409, 426, 443, 459, 476, 492, 508, 524, 539, 555, 570,
    585, 600, 615, 629, 644, 658, 672, 687, 700, 714, 728, 741, 755, 768, 781, 794,
    807, 820, 833, 845, 858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989};

// Millibits of entropy the pool aims at per sample gathered: 96 bits per 8 output bytes.
constexpr uint64_t kBitsPerRefill = 96000;

// Null stands for the default in both pointers, so they need no set-up before first use.
std::atomic<zelk_clock_fn> g_clock{nullptr};
std::atomic<zelk_os_random_fn> g_os_random{nullptr};

zelk_clock_fn Clock() {
  // Loaded once into a local, so that the null test and the call see the same pointer even if a
  // setter runs in between.
  const zelk_clock_fn fn = g_clock.load(std::memory_order_acquire);
  return fn != nullptr ? fn : zelk_clock_default;
}

int32_t OsRandom(uint8_t* out, uint32_t n) {
  const zelk_os_random_fn fn = g_os_random.load(std::memory_order_acquire);
  return (fn != nullptr ? fn : zelk_os_random_default)(out, n);
}

uint32_t ClampTarget(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

void Fold(zelk_entropy_pool_t* pool) {
  uint8_t digest[ZELK_MD5_DIGEST_LEN];
  zelk_md5(nullptr, pool->nibbles, sizeof(pool->nibbles), digest);
  // Folds 16 digest bytes into 8, so output[0] takes digest[0] and digest[8]. XOR adds to what
  // earlier folds of the same refill left there.
  for (int i = 0; i < ZELK_MD5_DIGEST_LEN; ++i) pool->output[i % 8] ^= digest[i];
  explicit_bzero(digest, sizeof(digest));
}

struct Sampler {
  zelk_clock_fn clock;
  uint64_t start;  // first reading of the refill
  uint64_t reads;
};

// Counts the further readings equal to a first one; a run of zero is discarded. Returns 0 when a
// bound of the refill was reached and gathering must stop.
uint64_t Sample(Sampler& sm) {
  // Readings 5, 5, 5, 6 give a sample of 2. Readings 5, 6 give 0, which is the stop signal and so
  // cannot be returned; a new run starts instead.
  for (;;) {
    if (sm.reads >= ZELK_ENTROPY_READ_BUDGET) return 0;
    const uint64_t t = sm.clock();
    if (sm.reads++ == 0) sm.start = t;
    // Unsigned difference: a clock that runs backwards ends the refill too.
    if (t - sm.start >= ZELK_ENTROPY_TIME_LIMIT_MS) return 0;
    uint64_t s = 0;
    for (;;) {
      if (sm.reads >= ZELK_ENTROPY_READ_BUDGET) return 0;
      const uint64_t u = sm.clock();
      ++sm.reads;
      if (u != t) break;
      if (++s >= ZELK_ENTROPY_STALL_READS) return 0;
    }
    if (s != 0) return s;
  }
}

// Shannon entropy of the histogram times the number of samples, in millibits. Four samples split
// evenly over two bins give 2 * 2 * (2000 - 1000) = 4000, one bit each; a single bin holding all
// of them gives 0.
uint64_t Estimate(const uint32_t counts[16], uint64_t n) {
  const int64_t ln = zelk_entropy_log(n);
  int64_t e = 0;
  for (int i = 0; i < 16; ++i) e += (ln - zelk_entropy_log(counts[i])) * int64_t{counts[i]};
  return e > 0 ? static_cast<uint64_t>(e) : 0;
}

// Clears output and counts but not nibbles, so samples of earlier refills still go into the hash.
void Refill(zelk_entropy_pool_t* pool) {
  std::memset(pool->output, 0, sizeof(pool->output));
  std::memset(pool->counts, 0, sizeof(pool->counts));
  int pos = 255;
  uint64_t samples = 0, required = 0, bin = 0;
  uint32_t counting = 0, toggle = 0;
  Sampler sm{Clock(), 0, 0};

  for (;;) {
    const uint64_t s = Sample(sm);
    if (s == 0) break;
    pool->nibbles[pos] = static_cast<uint8_t>((pool->nibbles[pos] << 4) | (s & 15));
    // toggle alternates between 0 and 1, so pos moves down after every second sample and 512
    // samples fill the buffer.
    pos -= static_cast<int>(toggle);
    toggle ^= 1;
    // A sample one away from the current bin stays in it, so jitter of a single count does not
    // pass for entropy: with bin 100, 99 and 101 count as 100, but 102 starts a new bin.
    if (s != bin + 1 && bin != s + 1) bin = s;
    // counting is 0 for the first sample after the start, a fold or an estimate that fell short;
    // such a sample goes into the buffer but not into the histogram.
    pool->counts[bin % 16] += counting;
    counting = 1;
    if (pos < 0) {
      Fold(pool);
      pos += 256;
      counting = 0;
    }
    required += kBitsPerRefill;
    samples += 1;
    if (samples < pool->target) continue;

    const uint64_t e = Estimate(pool->counts, samples);
    // No measurable variety yet. Gathering 32 more samples also avoids dividing by zero below.
    if (e == 0) {
      pool->target = ClampTarget(samples + 32);
      counting = 0;
      continue;
    }
    // Samples needed at the average seen so far. With 64 samples and e = 128000, this is 6144000 /
    // 128000 = 48 and gathering ends; with e = 64000 it is 96 and the next target is 99.
    const uint64_t needed = required / e;
    // The target stays in the pool, so the next refill starts from what this one learned.
    pool->target = ClampTarget(needed);
    if (needed <= samples) break;
    // Below about one millibit per sample the projection would be huge, so the target moves on by
    // only 32.
    pool->target = ClampTarget(e > samples ? needed + 3 : samples + 32);
    counting = 0;
  }
  Fold(pool);
  // Set even when a bound cut the gathering short, so the loop in zelk_entropy_fill always moves
  // on.
  pool->available = 8;
}

// Hashes all 32 bytes but replaces only the first 16; the upper half keeps what seeding put there.
void Md5State(zelk_rng_t* rng) {
  uint8_t digest[ZELK_MD5_DIGEST_LEN];
  zelk_md5(nullptr, rng->state, sizeof(rng->state), digest);
  std::memcpy(rng->state, digest, sizeof(digest));
  explicit_bzero(digest, sizeof(digest));
}

uint32_t NowSeconds() { return static_cast<uint32_t>(Clock()() / 1000); }

}  // namespace

int32_t zelk_os_random(uint8_t* out, uint32_t n) { return OsRandom(out, n); }

uint64_t zelk_clock_default(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int32_t zelk_os_random_default(uint8_t* out, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from where it stopped.
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<uint32_t>(got);
  }
  return 0;
}

zelk_clock_fn zelk_set_clock(zelk_clock_fn fn) {
  // Returns a callable pointer, never null, so a test can pass it back to restore the former
  // clock.
  const zelk_clock_fn old = g_clock.exchange(fn, std::memory_order_acq_rel);
  return old != nullptr ? old : zelk_clock_default;
}

zelk_os_random_fn zelk_set_os_random(zelk_os_random_fn fn) {
  const zelk_os_random_fn old = g_os_random.exchange(fn, std::memory_order_acq_rel);
  return old != nullptr ? old : zelk_os_random_default;
}

// Scales x into 64..127 and looks up the fraction; the exponent starts at 6 because log2(64) = 6.
// x = 3 doubles five times to 96, giving 585 + 1000 * 1 = 1585.
int64_t zelk_entropy_log(uint64_t x) {
  if (x == 0) return 0;
  int64_t exponent = 6;
  while (x < 64) {
    x *= 2;
    --exponent;
  }
  while (x > 127) {
    x /= 2;
    ++exponent;
  }
  return kLogTable[x - 64] + 1000 * exponent;
}

int32_t zelk_entropy_fill(zelk_entropy_pool_t* pool, uint8_t* out, uint32_t n) {
  if (n == 0) return 0;
  if (pool == nullptr || out == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return -1;
  }
  int32_t rc = 0;
  if (OsRandom(out, n) != 0) {
    // A failing source may have written part of out. Zeroing it leaves exactly the pool's bytes
    // after the XOR.
    std::memset(out, 0, n);
    rc = -1;
  }
  if (pool->target == 0) pool->target = 64;
  // Served from the end of the buffer towards its start.
  while (n > 0) {
    if (pool->available > 0) {
      --pool->available;
      out[--n] ^= pool->output[pool->available];
    } else {
      Refill(pool);
    }
  }
  return rc;
}

void zelk_rng_seed(zelk_rng_t* rng, const uint8_t* seed, uint32_t n) {
  if (rng == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return;
  }
  if (seed != nullptr) {
    // Stores the seed reversed, so seed[31] of a 32-byte seed lands in state[0]. Of a longer seed
    // the last 32 bytes remain, and a shorter one leaves the upper state bytes as they were.
    for (uint32_t i = 0; i < n; ++i) rng->state[(n - 1 - i) % 32] = seed[i];
  } else {
    zelk_entropy_fill(&rng->pool, rng->state, n < 32 ? n : 32);
    Md5State(rng);
  }
  // Zero is reserved for a generator not yet seeded; a running counter keeps its place.
  if (rng->counter == 0) rng->counter = 1;
  rng->last_reseed = NowSeconds();
}

int32_t zelk_rng_bytes(zelk_rng_t* rng, uint8_t* out, uint32_t n) {
  if (n == 0) return -1;
  if (rng == nullptr || out == nullptr) {
    zelk_error_hook(ZELK_E_ARG);
    return -1;
  }
  if (rng->counter == 0) zelk_rng_seed(rng, nullptr, 32);

  uint8_t os[256];
  for (uint32_t off = 0; off < n;) {
    const uint32_t chunk = n - off < sizeof(os) ? n - off : static_cast<uint32_t>(sizeof(os));
    if (OsRandom(os, chunk) != 0) {
      // Wipes all of out, including finished chunks, so no partial result is left behind.
      explicit_bzero(out, n);
      explicit_bzero(os, sizeof(os));
      return -1;
    }
    for (uint32_t j = 0; j < chunk; ++j) {
      ++rng->counter;
      const uint32_t i = rng->counter % 8;
      if (rng->reseed_bytes != 0 && rng->counter % rng->reseed_bytes == 0) {
        // Leftover pool bytes are used at once, since they cost no gathering. An empty pool has to
        // wait for the interval, because a refill can take up to a second of clock time.
        bool reseed = rng->pool.available > 0;
        if (!reseed) {
          const uint32_t now = NowSeconds();
          // Unsigned subtraction, so the elapsed time stays right when the 32-bit seconds wrap.
          if (now - rng->last_reseed >= rng->reseed_seconds) {
            reseed = true;
            rng->last_reseed = now;
          }
        }
        if (reseed) {
          uint8_t b = 0;
          zelk_entropy_fill(&rng->pool, &b, 1);
          rng->state[i] ^= b;
        }
      }
      // Hashing when the index returns to 0 gives fresh state for every eight output bytes.
      // state[8] and above never reach the output directly.
      if (i == 0) Md5State(rng);
      out[off + j] = static_cast<uint8_t>(rng->state[i] ^ os[j]);
    }
    off += chunk;
  }
  explicit_bzero(os, sizeof(os));
  return 0;
}
