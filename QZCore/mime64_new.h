// Base64 with a caller-chosen alphabet: the plus/minus alphabet of the token key file and the
// token cookie (its text never holds "/"), and the standard one. Decoding is lenient: characters
// outside the alphabet are skipped, "=" ends the text, a dangling single character is dropped.
// Results are malloc'd; the caller frees them.
#pragma once
#include <cstdint>

extern const char mime64_alphabet_dash[65];  // ...0123456789+-
extern const char mime64_alphabet_std[65];   // ...0123456789+/
// Reverse tables of 128 entries indexed by character code: the alphabet index, or 0xFF for "skip".
extern const uint8_t* const mime64_table_dash;
extern const uint8_t* const mime64_table_std;

// NUL-terminated text of (length + 2) / 3 * 4 characters, no line breaks; null when memory runs
// out or data is null with a non-zero length.
char* mime64_encode_alphabet(const char* alphabet, const uint8_t* data, uint32_t length);

// Decodes length characters of text. *out is always set (null only when memory runs out, with
// *count 0); *count is the number of bytes decoded.
void mime64_decode_table(const uint8_t* table, const char* text, uint32_t length, uint8_t** out,
                         uint32_t* count);

char* mime64_encode_dash(const uint8_t* data, uint32_t length);
void mime64_decode_dash(const char* text, uint32_t length, uint8_t** out, uint32_t* count);
char* mime64_encode_std(const uint8_t* data, uint32_t length);
void mime64_decode_std(const char* text, uint32_t length, uint8_t** out, uint32_t* count);
