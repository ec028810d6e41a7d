// The BER readers for identifier and length octets (ITU-T X.690, 8.1.2 and 8.1.3). They only
// parse; whether a length fits the data that follows is the caller's check (asn_object::decode).
//
// Both take the read position as a cursor and a count of bytes left. On success they advance
// the cursor and decrement the count by the octets read and return 0; on failure they return
// ASN_E_EXHAUSTED and leave the cursor, the count and the outputs untouched.
#pragma once
#include <cstdint>

// Tag classes as the identifier's bits 8-7 give them.
enum : int {
  ASN_CLASS_UNIVERSAL = 0,
  ASN_CLASS_APPLICATION = 1,
  ASN_CLASS_CONTEXT = 2,
  ASN_CLASS_PRIVATE = 3,
};

// Identifier octets: the tag number (low form, or high form 0x1F followed by base-128 groups),
// the constructed bit (1 or 0) and the class. A high-form tag that runs out of octets, or
// whose number does not fit 32 bits, is refused.
uint32_t asn_parse_identifier(const unsigned char** cursor, uint32_t* remaining, uint32_t* tag,
                              int* constructed, int* tag_class);

// Length octets: 0x80 is the indefinite form (*definite = 0, *length = 0); a short form gives
// 0-127; a long form gives 1 to 4 big-endian octets (non-minimal forms are accepted, as BER
// allows). Long forms of more than 4 octets and the reserved octet 0xFF are refused.
uint32_t asn_parse_length(const unsigned char** cursor, uint32_t* remaining, int* definite,
                          uint32_t* length);
