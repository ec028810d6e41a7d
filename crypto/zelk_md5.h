// MD5 message digest (RFC 1321): one entry point for one-shot digests, absorbing whole
// 64-byte blocks into a caller-owned context, and finishing over a context plus a last buffer.
#pragma once
#include <cstdint>

struct zelk_md5_ctx_t {
  uint32_t state[4];  // chaining words A, B, C, D
  uint32_t count;     // bytes absorbed, always a multiple of 64
};

enum { ZELK_MD5_DIGEST_LEN = 16 };

// Sets the initial chaining values and a count of 0. With a null context one is allocated with
// malloc (the caller frees it); null, after ZELK_E_NOMEM to the error hook, when that fails.
zelk_md5_ctx_t* zelk_md5_init(zelk_md5_ctx_t* ctx);

// digest given, ctx null:   digest of the len bytes at data.
// digest given, ctx given:  digest of what ctx absorbed followed by data; ctx is not changed.
// digest null, ctx given:   absorbs the whole 64-byte blocks of data; the last len % 64 bytes are
//                           dropped, so callers pass the remainder with the finishing call.
// neither:                  nothing.
// Null data with a non-zero length, or absorbing past the 32-bit count, reports ZELK_E_ARG
// through the error hook and changes nothing.
void zelk_md5(zelk_md5_ctx_t* ctx, const void* data, uint32_t len, uint8_t* digest);
