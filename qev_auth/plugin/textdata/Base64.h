// Standard base64 (RFC 4648 alphabet, "=" padding) with a strict decoder: no white space,
// no unpadded tails. Used for basic credentials, saved form data and session identifiers.
#pragma once
#include <cstddef>

// A new NUL-terminated text of 4 * ceil(length / 3) characters; null when memory is short.
// The caller frees it with free().
char* Base64Encode(const unsigned char* data, size_t length);

// Decodes at most `length` characters, stopping at the first "=". Returns a new buffer of the
// decoded bytes followed by a NUL and stores their count in *decodedLength (when not null);
// null on any error, with nothing stored. The caller frees it with free().
unsigned char* Base64Decode(const char* text, size_t length, size_t* decodedLength);

// The same decoding into the caller's buffer, which needs room for length / 4 * 3 + 3 bytes:
// false when it has less, or on any error (the buffer may then hold part of the bytes).
bool Base64DecodeTo(const char* text, size_t length, unsigned char* out, size_t room,
                    size_t* decodedLength);
