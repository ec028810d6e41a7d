/*
 * Turns bytes into Base64 text and back through one encoder and one decoder that take the
 * alphabet, or its reverse table, as an argument. The reverse tables are computed at compile time
 * and differ from each other in the character that stands for 63. The four short functions at the
 * end bind a matching alphabet or table, so text has to be decoded with the variant that wrote it.
 */
#include "QZCore/mime64_new.h"

#include <array>
#include <cstdlib>

const char mime64_alphabet_dash[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
const char mime64_alphabet_std[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr std::array<uint8_t, 128> MakeTable(char last) {
  std::array<uint8_t, 128> t{};
  // Unused codes need 0xFF because 0 is the index of 'A'.
  for (auto& v : t) v = 0xFF;
  uint8_t i = 0;
  for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = i++;
  for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = i++;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = i++;
  t['+'] = i++;
  t[static_cast<unsigned char>(last)] = i;
  return t;
}

constexpr std::array<uint8_t, 128> kDash = MakeTable('-');
constexpr std::array<uint8_t, 128> kStd = MakeTable('/');

}  // namespace

const uint8_t* const mime64_table_dash = kDash.data();
const uint8_t* const mime64_table_std = kStd.data();

char* mime64_encode_alphabet(const char* alphabet, const uint8_t* data, uint32_t length) {
  if (alphabet == nullptr || (data == nullptr && length != 0)) return nullptr;
  // size_t arithmetic: a 32-bit length near 4 GiB must not wrap the buffer size.
  const size_t size = (size_t{length} + 2) / 3 * 4 + 1;
  char* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return nullptr;
  char* p = text;
  uint32_t i = 0;
  // Comparing what is left cannot wrap, whereas i + 3 could for a length near the 32-bit limit.
  for (; length - i >= 3; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 0x3F];
    *p++ = alphabet[(v >> 6) & 0x3F];
    *p++ = alphabet[v & 0x3F];
  }
  const uint32_t rest = length - i;
  if (rest != 0) {
    // The bytes FB FF give indexes 62, 63 and 60, so the tail is "+-8=" in the dash alphabet. With
    // one byte left, b1 is 0 and data[i + 1] is not read.
    const uint32_t b0 = data[i], b1 = rest == 2 ? data[i + 1] : 0;
    *p++ = alphabet[b0 >> 2];
    *p++ = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    *p++ = rest == 2 ? alphabet[(b1 & 0x0F) << 2] : '=';
    *p++ = '=';
  }
  *p = '\0';
  return text;
}

void mime64_decode_table(const uint8_t* table, const char* text, uint32_t length, uint8_t** out,
                         uint32_t* count) {
  if (out == nullptr || count == nullptr) return;
  *count = 0;
  if (text == nullptr) length = 0;
  // At least one byte, so that an empty result is never mistaken for "no memory".
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(length != 0 ? length : 1));
  *out = bytes;
  if (bytes == nullptr || table == nullptr) return;

  uint32_t n = 0, group = 0, k = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    // The range test comes first, since the table has 128 entries.
    if (c >= 0x80 || table[c] == 0xFF) continue;
    group = (group << 6) | table[c];
    if (++k == 4) {
      // Four characters carry 24 bits, so n stays within three quarters of length and fits the
      // buffer.
      bytes[n++] = static_cast<uint8_t>(group >> 16);
      bytes[n++] = static_cast<uint8_t>(group >> 8);
      bytes[n++] = static_cast<uint8_t>(group);
      group = 0;
      k = 0;
    }
  }
  // Three characters hold 18 bits and lose the low 2; two hold 12 and lose the low 4. One holds 6,
  // too few for a byte.
  if (k == 3) {
    bytes[n++] = static_cast<uint8_t>(group >> 10);
    bytes[n++] = static_cast<uint8_t>(group >> 2);
  } else if (k == 2) {
    bytes[n++] = static_cast<uint8_t>(group >> 4);
  }
  *count = n;
}

char* mime64_encode_dash(const uint8_t* data, uint32_t length) {
  return mime64_encode_alphabet(mime64_alphabet_dash, data, length);
}

void mime64_decode_dash(const char* text, uint32_t length, uint8_t** out, uint32_t* count) {
  mime64_decode_table(mime64_table_dash, text, length, out, count);
}

char* mime64_encode_std(const uint8_t* data, uint32_t length) {
  return mime64_encode_alphabet(mime64_alphabet_std, data, length);
}

void mime64_decode_std(const char* text, uint32_t length, uint8_t** out, uint32_t* count) {
  mime64_decode_table(mime64_table_std, text, length, out, count);
}
