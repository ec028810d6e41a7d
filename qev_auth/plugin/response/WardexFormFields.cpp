/*
 * Finds single fields in a URL-encoded request body, decodes their values, and builds on that to
 * read login credentials and a saved request body. Lookups go through FindField, which hands back
 * offsets into the body; the raw value is then copied out, percent-decoded, and checked or
 * base64-decoded. The copying step leaves its output untouched on failure, so its callers here
 * pass zeroed buffers and take an empty string as "not found".
 */
#include "qev_auth/plugin/response/WardexFormFields.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

// The first field of that name: true, with where its value starts and ends. A NUL inside the
// body ends it; *length becomes the length up to there.
bool FindField(const char* body, size_t* length, const char* name, size_t* valueStart,
               size_t* valueEnd) {
  if (body == nullptr || name == nullptr) return false;
  size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > kFormFieldNameMax) return false;
  const void* nul = std::memchr(body, '\0', *length);
  if (nul != nullptr) *length = static_cast<size_t>(static_cast<const char*>(nul) - body);
  const size_t bodyLength = *length;

  size_t start = 0;
  while (start < bodyLength) {
    const char* fieldEnd =
        static_cast<const char*>(std::memchr(body + start, '&', bodyLength - start));
    size_t end = fieldEnd ? static_cast<size_t>(fieldEnd - body) : bodyLength;
    size_t fieldLength = end - start;
    // The length test comes first, so the "=" is looked up inside this field. With "a=1&user=bob"
    // and name "user", the first field has 3 characters and is skipped; the second spans 4 to 12,
    // body[8] is "=", and the value is 9 to 12.
    if (fieldLength > nameLength && body[start + nameLength] == '=' &&
        std::memcmp(body + start, name, nameLength) == 0) {
      *valueStart = start + nameLength + 1;
      *valueEnd = end;
      return true;
    }
    // After the last field end equals bodyLength, so start passes it and the loop stops.
    start = end + 1;
  }
  return false;
}

}  // namespace

void GetFormFieldN(const char* body, size_t bodyLength, const char* name, char* out,
                   size_t outSize) {
  if (out == nullptr) return;
  size_t valueStart = 0, valueEnd = 0;
  if (!FindField(body, &bodyLength, name, &valueStart, &valueEnd)) return;
  if (valueStart >= bodyLength) return;  // "name=" ends the body: no value at all
  // An empty value with another field behind it, as in "user=&x=1", has length 0 and writes an
  // empty string.
  size_t valueLength = valueEnd - valueStart;
  if (outSize < valueLength + 1) return;
  std::memcpy(out, body + valueStart, valueLength);
  out[valueLength] = '\0';
}

bool HasFormField(const char* body, const char* name) {
  if (body == nullptr) return false;
  size_t length = std::strlen(body), valueStart = 0, valueEnd = 0;
  return FindField(body, &length, name, &valueStart, &valueEnd);
}

void GetFormField(const char* body, const char* name, char* out, size_t outSize) {
  if (body == nullptr) return;
  GetFormFieldN(body, std::strlen(body), name, out, outSize);
}

size_t UrlDecode(const char* in, char* out, size_t outSize, int plusToBlank) {
  if (out == nullptr || outSize == 0) return 0;
  std::memset(out, 0, outSize);
  if (in == nullptr) return 0;
  size_t o = 0;
  size_t i = 0;
  // The last byte of out is kept back; the memset above has already made it the terminator.
  while (in[i] != '\0' && o + 1 < outSize) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      ++i;
      unsigned value = 0;
      bool digits = true;
      // Up to two characters are consumed, never the terminator; only leading hex digits count.
      for (int k = 0; k < 2 && in[i] != '\0'; ++k, ++i) {
        int h = HexValue(static_cast<unsigned char>(in[i]));
        if (h < 0) digits = false;
        if (digits) value = value * 16 + static_cast<unsigned>(h);
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter A. "%4G" gives 4, and the G is consumed with it.
      out[o++] = static_cast<char>(value & 0xFF);
    } else if (c == '+' && plusToBlank) {
      out[o++] = ' ';
      ++i;
    } else {
      out[o++] = static_cast<char>(c);
      ++i;
    }
  }
  return o;
}

int GetFormCredentials(ThreadHandle*, char* user, size_t userSize, char* password,
                       size_t passwordSize, const char* userField, const char* passwordField,
                       const char* body) {
  struct Wanted {
    char* out;
    size_t size;
    const char* field;
  } wanted[] = {{user, userSize, userField}, {password, passwordSize, passwordField}};
  int refused = 0;
  for (const Wanted& w : wanted) {
    if (w.out == nullptr) continue;
    char work[kFormCredentialRoom] = {};
    // An absent or oversized field leaves work all zero, which decodes to an empty output.
    if (w.field != nullptr) GetFormField(body, w.field, work, sizeof work);
    size_t n = UrlDecode(work, w.out, w.size, 1);
    // The raw value may hold a password.
    std::memset(work, 0, sizeof work);
    // A NUL would cut "alice%00x" to another login name; a control character is no part of
    // a name or password either.
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(w.out[k]);
      if (c < 0x20 || c == 0x7F) refused = 1;
    }
  }
  // Clearing waits until both fields are decoded, so a bad password also empties a good user name.
  if (refused) {
    if (user != nullptr) std::memset(user, 0, userSize);
    if (password != nullptr) std::memset(password, 0, passwordSize);
  }
  return refused;
}

bool IsStrictBase64(const char* text, size_t length) {
  if (text == nullptr || length % 4 != 0) return false;
  size_t padding = 0;
  if (length >= 1 && text[length - 1] == '=') ++padding;
  if (length >= 2 && text[length - 2] == '=') {
    if (padding == 0) return false;  // "x=y" style: "=" before a data character
    ++padding;
  }
  // Padding is left out of the alphabet check: "QQ==" checks two characters. In "Q===" the third
  // "=" from the end falls into the checked part and fails. An empty text passes.
  for (size_t i = 0; i < length - padding; ++i) {
    if (!IsBase64Char(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

int GetPostDataField(const char* name, char* body, uint32_t* length, int base64) {
  if (body == nullptr || length == nullptr || *length == 0) return 1;
  size_t size = *length;
  // The raw value needs its own buffer, because UrlDecode clears its output, here body, before it
  // reads the input. With size + 1 bytes any value in the body fits.
  char* work = static_cast<char*>(std::calloc(size + 1, 1));
  if (work == nullptr) return 1;
  GetFormFieldN(body, size, name, work, size + 1);
  if (work[0] == '\0') {
    std::free(work);
    return 1;
  }
  // The value is shorter than the body by at least the name and "=", and decoding does not
  // lengthen it, so the text and its NUL fit in size bytes.
  UrlDecode(work, body, size, 1);
  std::free(work);
  size_t decodedText = std::strlen(body);
  *length = static_cast<uint32_t>(decodedText);
  if (!base64) return 0;

  if (!IsStrictBase64(body, decodedText)) return 1;
  size_t bytes = 0;
  unsigned char* decoded = Base64Decode(body, decodedText, &bytes);
  if (decoded == nullptr) return 1;
  std::memcpy(body, decoded, bytes);  // base64 never grows: bytes < decodedText
  std::free(decoded);
  *length = static_cast<uint32_t>(bytes);
  return 0;
}

void PostDataFieldName(ThreadHandle* th, const char* url, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  // Emptied before the lookup, so the default name below applies when the lookup writes nothing.
  out[0] = '\0';
  GlobalOSConfig().getStringValue(th, "form_fieldname_postdata", url, out, size);
  if (out[0] == '\0') std::snprintf(out, size, "PostCacheData");
}
