/*
 * Turns bytes into base64 text and back, three bytes to four characters. The two public decoders
 * only deal with arguments and buffers; DecodeInto, which they share, does the decoding and checks
 * no bounds, so both must provide its room first.
 */
#include "qev_auth/plugin/textdata/Base64.h"

#include <cstdlib>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Also -1 for "=", which is why DecodeInto tests for padding before it calls this.
int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

char* Base64Encode(const unsigned char* data, size_t length) {
  // Keeps 4 * ((length + 2) / 3) + 1 from wrapping round to a small allocation.
  if (length > (static_cast<size_t>(-1) / 4) - 3) return nullptr;
  size_t outLength = 4 * ((length + 2) / 3);
  char* out = static_cast<char*>(std::malloc(outLength + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One byte left: its eight bits fill two characters, the second padded with zero bits. "M"
  // (0x4D) gives 19 and 16, so "TQ==".
  if (length - i == 1) {
    unsigned v = data[i] << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (length - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

namespace {

// The decoder itself, into room for length / 4 * 3 + 3 bytes; false on any error.
bool DecodeInto(const char* text, size_t length, unsigned char* out, size_t* decodedLength) {
  size_t o = 0;
  unsigned acc = 0;
  // Characters gathered in acc but not yet written out as bytes.
  int pending = 0;
  bool padded = false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      padded = true;
      break;
    }
    int v = DecodeChar(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++pending == 4) {
      // The casts keep the low eight bits, so each shift picks one byte of the 24.
      out[o++] = static_cast<unsigned char>(acc >> 16);
      out[o++] = static_cast<unsigned char>(acc >> 8);
      out[o++] = static_cast<unsigned char>(acc);
      acc = 0;
      pending = 0;
    }
  }
  // A lone character cannot carry a byte, and an unpadded tail means the text was cut.
  if (pending == 1 || (pending != 0 && !padded)) return false;
  // Two characters carry 12 bits, of which the low four are filler: "TQ==" leaves 1232 in acc, and
  // 1232 >> 4 is 77, "M".
  if (pending == 2) {
    out[o++] = static_cast<unsigned char>(acc >> 4);
  } else if (pending == 3) {
    // Three characters carry 18 bits: two bytes and two filler bits.
    out[o++] = static_cast<unsigned char>(acc >> 10);
    out[o++] = static_cast<unsigned char>(acc >> 2);
  }
  out[o] = '\0';
  *decodedLength = o;
  return true;
}

}  // namespace

unsigned char* Base64Decode(const char* text, size_t length, size_t* decodedLength) {
  if (text == nullptr) return nullptr;
  // Three bytes for each full group, then up to two from a padded tail and the closing NUL.
  unsigned char* out = static_cast<unsigned char*>(std::malloc(length / 4 * 3 + 3));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  if (!DecodeInto(text, length, out, &o)) {
    std::free(out);
    return nullptr;
  }
  if (decodedLength != nullptr) *decodedLength = o;
  return out;
}

bool Base64DecodeTo(const char* text, size_t length, unsigned char* out, size_t room,
                    size_t* decodedLength) {
  // The room is judged by the text's length, not by the bytes it would really yield.
  if (text == nullptr || out == nullptr || room < length / 4 * 3 + 3) return false;
  size_t o = 0;
  if (!DecodeInto(text, length, out, &o)) return false;
  if (decodedLength != nullptr) *decodedLength = o;
  return true;
}
