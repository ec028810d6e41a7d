// Entropy pool (clock jitter condensed with MD5), the MD5 generator that stretches it, and the
// seams through which tests replace the clock and the operating system's random source.
//
// Every output is XORed with bytes from getrandom(2), so it is never weaker than the kernel's
// generator, however little the clock jitter is worth on the machine.
#pragma once
#include <cstdint>

struct zelk_entropy_pool_t {
  uint32_t counts[16];    // histogram of the samples, binned modulo 16
  uint8_t nibbles[256];   // two 4-bit samples per byte
  uint8_t output[8];
  uint32_t available;     // output bytes not yet served
  uint32_t target;        // samples before the estimate; 0 means 64
};

struct zelk_rng_t {
  uint32_t reseed_bytes;    // reseed interval in output bytes, 0: never
  uint32_t reseed_seconds;  // reseed interval in seconds
  zelk_entropy_pool_t pool;
  uint8_t state[32];
  uint32_t counter;         // 0: not yet seeded
  uint32_t last_reseed;     // clock in seconds at the last reseed
};

// Bounds of one refill. Gathering stops at whichever comes first, so a stuck clock or a clock
// whose samples never vary cannot hang a caller; the operating system's bytes then carry the
// strength.
enum : uint32_t {
  ZELK_ENTROPY_TIME_LIMIT_MS = 1000,   // clock time spent in one refill
  ZELK_ENTROPY_STALL_READS = 1u << 24, // equal readings in one sample: the clock does not move
  ZELK_ENTROPY_READ_BUDGET = 1u << 27, // clock readings in one refill
};

// Writes n entropy bytes into out, the pool's output mixed with the operating system's. Returns 0,
// or -1 when the operating system's source failed (out then holds the pool's bytes alone).
int32_t zelk_entropy_fill(zelk_entropy_pool_t* pool, uint8_t* out, uint32_t n);

// Seeds the generator from n seed bytes, or from its entropy pool when seed is null.
void zelk_rng_seed(zelk_rng_t* rng, const uint8_t* seed, uint32_t n);

// Writes n pseudo-random bytes. Returns 0; -1 when n is 0 (nothing written) or when the operating
// system's source failed (out is then wiped).
int32_t zelk_rng_bytes(zelk_rng_t* rng, uint8_t* out, uint32_t n);

// The estimator's logarithm: 1000 x log2(x) from a 64-entry table, 0 for x = 0.
int64_t zelk_entropy_log(uint64_t x);

// The millisecond clock the sampler spins on. The default is CLOCK_MONOTONIC cut to whole
// milliseconds: a finer clock would differ on every reading and no sample would ever be taken.
typedef uint64_t (*zelk_clock_fn)(void);
// The operating system's random bytes: fills out with n bytes and returns 0, or -1 on failure.
typedef int32_t (*zelk_os_random_fn)(uint8_t* out, uint32_t n);

// Each setter installs fn (null restores the default) and returns the one it replaces.
zelk_clock_fn zelk_set_clock(zelk_clock_fn fn);
zelk_os_random_fn zelk_set_os_random(zelk_os_random_fn fn);

// The operating system's random bytes through the installed source (the default or a test's).
int32_t zelk_os_random(uint8_t* out, uint32_t n);

uint64_t zelk_clock_default(void);
int32_t zelk_os_random_default(uint8_t* out, uint32_t n);
