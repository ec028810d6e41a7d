// SHA-1 message digest (FIPS 180-1), with the same three uses as zelk_md5.
#pragma once
#include <cstdint>

struct zelk_sha1_ctx_t {
  uint32_t state[5];  // chaining words H0 to H4
  uint32_t count;     // bytes absorbed, always a multiple of 64
};

enum { ZELK_SHA1_DIGEST_LEN = 20 };

zelk_sha1_ctx_t* zelk_sha1_init(zelk_sha1_ctx_t* ctx);

// Modes as zelk_md5: digest and no context, digest and context (context unchanged), context only
// (absorb whole blocks), neither (nothing).
void zelk_sha1(zelk_sha1_ctx_t* ctx, const void* data, uint32_t len, uint8_t* digest);

// The compression runs on the processor's SHA instructions when it has them. Tests switch them off
// to check the portable code as well. Returns 1 when the hardware path is in use afterwards.
int zelk_sha1_use_hardware(int enable);
