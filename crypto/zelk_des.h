// DES and triple DES (encrypt-decrypt-encrypt) over whole 8-byte blocks, ECB or CBC.
#pragma once
#include <cstdint>

// A key count, then 32 words per key: the sixteen round keys, two words each, every word holding
// four 6-bit groups of the 48-bit round key, one group per byte. Plain memory: copy it or free it.
struct zelk_des_schedule_t {
  uint32_t count;          // 1, 2 or 3
  uint32_t keys[3][32];    // only the first count entries are used
};

// Bytes a schedule of count keys takes when allocated by zelk_des_schedule.
inline uint32_t zelk_des_schedule_size(uint32_t count) { return 4 + 128 * count; }

// Computes the schedule of count consecutive 8-byte keys (parity bits ignored) into buffer, or
// into a new malloc'd block of zelk_des_schedule_size(count) bytes when buffer is null. A caller
// buffer must hold zelk_des_schedule_size(count) bytes. Returns the schedule, or null after the
// error hook got ZELK_E_ARG (count not 1 to 3, null keys) or ZELK_E_NOMEM.
zelk_des_schedule_t* zelk_des_schedule(const uint8_t* keys, uint32_t count,
                                       zelk_des_schedule_t* buffer);

// Encrypts (decrypt == 0) or decrypts len bytes. With chain null the mode is ECB; otherwise CBC
// with the 8-byte chaining block, which is updated so that consecutive calls continue one stream.
// A null output converts without writing (CBC-MAC); output may equal input. A length that is not a
// multiple of 8, a schedule with a bad count or a null pointer reports ZELK_E_ARG and touches
// nothing.
void zelk_des_crypt(int decrypt, const zelk_des_schedule_t* schedule, uint8_t* chain,
                    const uint8_t* input, uint8_t* output, uint32_t len);
