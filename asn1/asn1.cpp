/*
 * Both readers walk local copies of the cursor and the count and store them back, with the
 * outputs, only after the whole field has been accepted; each early return therefore leaves the
 * caller's state as it was.
 */
#include "asn1/asn1.h"

#include "asn1/asn_exception.h"

uint32_t asn_parse_identifier(const unsigned char** cursor, uint32_t* remaining, uint32_t* tag,
                              int* constructed, int* tag_class) {
  const unsigned char* p = *cursor;
  uint32_t left = *remaining;
  if (left == 0) return ASN_E_EXHAUSTED;
  const unsigned char first = *p++;
  --left;
  uint32_t number = first & 0x1Fu;
  if (number == 0x1Fu) {
    number = 0;
    for (;;) {
      if (left == 0) return ASN_E_EXHAUSTED;
      const unsigned char octet = *p++;
      --left;
      // One more group would push bits out of the top: such a tag cannot be represented.
      if (number > (UINT32_MAX >> 7)) return ASN_E_EXHAUSTED;
      // Seven bits per octet, most significant group first: 1F 81 01 gives 1, then 1 * 128 + 1 =
      // 129.
      number = (number << 7) | (octet & 0x7Fu);
      if ((octet & 0x80u) == 0) break;
    }
  }
  *tag = number;
  *constructed = (first & 0x20u) ? 1 : 0;
  *tag_class = (first >> 6) & 0x03;
  *cursor = p;
  *remaining = left;
  return ASN_OK;
}

uint32_t asn_parse_length(const unsigned char** cursor, uint32_t* remaining, int* definite,
                          uint32_t* length) {
  const unsigned char* p = *cursor;
  uint32_t left = *remaining;
  if (left == 0) return ASN_E_EXHAUSTED;
  const unsigned char first = *p++;
  --left;
  uint32_t value = 0;
  int is_definite = 1;
  if (first == 0x80u) {
    is_definite = 0;
  } else if (first & 0x80u) {
    // Once count has been checked against left, the loop below can read without a test of its own.
    const uint32_t count = first & 0x7Fu;
    // 0xFF is reserved; more than 4 octets cannot be held in 32 bits.
    if (count > 4 || count > left) return ASN_E_EXHAUSTED;
    // 82 01 00 gives 1, then 256.
    for (uint32_t i = 0; i < count; ++i) value = (value << 8) | *p++;
    left -= count;
  } else {
    value = first;
  }
  *definite = is_definite;
  *length = value;
  *cursor = p;
  *remaining = left;
  return ASN_OK;
}
