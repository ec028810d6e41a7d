// MD5 (RFC 1321) for the cache keys. The text helpers keep their own copy so that they do not
// depend on the cryptographic library.
#pragma once
#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint64_t bytes;
  unsigned char buffer[64];
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
void Md5Final(unsigned char digest[16], Md5Context* ctx);
void Md5Digest(unsigned char digest[16], const void* data, size_t length);
