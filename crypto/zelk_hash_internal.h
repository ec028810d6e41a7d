// Word helpers and the framing shared by the 64-byte-block digests (context set-up, the three
// calling modes, padding); each digest brings its own compression and byte order. Not for other
// folders.
#pragma once
#include "crypto/zelk_error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelk_hash_internal {

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

inline uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// Compresses whole 64-byte blocks into the chaining words.
using BlocksFn = void (*)(uint32_t* state, const uint8_t* p, size_t blocks);

// Ctx is a digest context: uint32_t state[kWords] and uint32_t count.
template <typename Ctx, size_t kWords>
Ctx* HashInit(Ctx* ctx, const uint32_t (&iv)[kWords]) {
  static_assert(sizeof(ctx->state) == sizeof(iv), "initial values do not fit the context");
  if (ctx == nullptr) {
    ctx = static_cast<Ctx*>(std::malloc(sizeof(Ctx)));
    if (ctx == nullptr) {
      zelk_error_hook(ZELK_E_NOMEM);
      return nullptr;
    }
  }
  std::memcpy(ctx->state, iv, sizeof(iv));
  ctx->count = 0;
  return ctx;
}

// The calling modes documented with zelk_md5. kBigEndian picks the byte order of the padded bit
// count and of the digest words.
template <bool kBigEndian, BlocksFn Blocks, typename Ctx, size_t kWords>
void HashRun(Ctx* ctx, const uint32_t (&iv)[kWords], const void* data, uint32_t len,
             uint8_t* digest) {
  if (ctx == nullptr && digest == nullptr) return;
  if (data == nullptr && len != 0) {
    zelk_error_hook(ZELK_E_ARG);
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint32_t whole = len & ~uint32_t{63};

  if (digest == nullptr) {
    // The count is 32 bits wide; wrapping it would silently corrupt every later digest.
    if (uint64_t{ctx->count} + whole > UINT32_MAX) {
      zelk_error_hook(ZELK_E_ARG);
      return;
    }
    Blocks(ctx->state, p, whole / 64);
    ctx->count += whole;
    return;
  }

  uint32_t st[kWords];
  uint64_t total = len;
  if (ctx != nullptr) {
    std::memcpy(st, ctx->state, sizeof(st));
    total += ctx->count;
  } else {
    std::memcpy(st, iv, sizeof(st));
  }
  Blocks(st, p, whole / 64);

  uint8_t tail[128] = {};
  const uint32_t rest = len - whole;
  if (rest != 0) std::memcpy(tail, p + whole, rest);
  tail[rest] = 0x80;
  const uint32_t tail_len = rest < 56 ? 64 : 128;
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) {
    const uint32_t at = kBigEndian ? tail_len - 1 - i : tail_len - 8 + i;
    tail[at] = static_cast<uint8_t>(bits >> (8 * i));
  }
  Blocks(st, tail, tail_len / 64);

  for (size_t i = 0; i < kWords; ++i) {
    if (kBigEndian) {
      StoreBe32(digest + 4 * i, st[i]);
    } else {
      StoreLe32(digest + 4 * i, st[i]);
    }
  }
}

}  // namespace zelk_hash_internal
