// The Vexa token: its text, the signature with the message redundancy of ISO/IEC 9796-1 over
// RSA-1024, the 3DES-ECB encryption and the cookie value's base64, and the reverse.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/zelk_ct.h"
#include "crypto/zelk_des.h"
#include "crypto/zelk_rsa.h"
#include "crypto/zelk_sha1.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

// Writer and reader share this constant, so a change here alters the signed text, and tokens
// already issued with a user part no longer parse.
const char kUserPrefix[] = "qltuser:";
// The C escape leaves one backslash, so the text is u:user\: and eight characters long, which is
// what sizeof minus one gives in vexa_parse_token.
const char kUserAttribute[] = "u:user\\:";

// The nibble permutation of the ISO/IEC 9796-1 redundancy.
const unsigned char kPi[16] = {0xE, 0x3, 0x5, 0x8, 0x9, 0x4, 0x2, 0xF,
                               0x0, 0xD, 0xB, 0x6, 0x7, 0xA, 0xC, 0x1};

// The signing and cipher steps use the keys without further checks, so the sizes are settled here:
// at least 24 bytes for three DES keys, and exactly 259 for the RSA blob, 3 bytes of header plus
// 128 each for n and d.
bool UsableKeys(const vexa_keys* keys) {
  return keys != nullptr && keys->des_key != nullptr && keys->des_key_length >= 24 &&
         keys->rsa_key != nullptr && keys->rsa_key_length == static_cast<int>(kVexaBlobBytes) &&
         keys->realm != nullptr && keys->version != nullptr;
}

// A growing text whose failure is sticky: once realloc fails, later appends do nothing, so callers
// append freely and test failed once at the end. There is no destructor; the owner frees data on
// both outcomes, since a failed realloc leaves the old block in place. After a successful append
// data is NUL-terminated, and length does not count that NUL.
struct Text {
  char* data = nullptr;
  size_t length = 0;
  size_t room = 0;
  bool failed = false;

  void append(const char* s, size_t n) {
    if (failed) return;
    if (length + n + 1 > room) {
      // Taking twice the need keeps reallocations few: a first append of 8 characters needs 9
      // bytes and gets 18. On the initial null pointer realloc acts as malloc.
      size_t want = (length + n + 1) * 2;
      char* grown = static_cast<char*>(std::realloc(data, want));
      if (grown == nullptr) {
        failed = true;
        return;
      }
      data = grown;
      room = want;
    }
    std::memcpy(data + length, s, n);
    length += n;
    data[length] = '\0';
  }
  void append(const char* s) { append(s, std::strlen(s)); }
};

bool DesSchedule(const vexa_keys* keys, zelk_des_schedule_t* schedule) {
  return zelk_des_schedule(keys->des_key, 3, schedule) != nullptr;
}

// Writing through volatile keeps the compiler from dropping the stores as dead when the schedule
// goes out of scope soon afterwards.
void Wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// The range excludes to, so equal pointers give a new empty text; null means only that memory ran
// out. The caller frees the copy.
char* CopyRange(const char* from, const char* to) {
  const size_t n = static_cast<size_t>(to - from);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, from, n);
  copy[n] = '\0';
  return copy;
}

// The expiry field: milliseconds as optionally signed decimal digits. The last three digits
// are the milliseconds and are dropped. False for anything else or a value beyond 64 bits.
bool ParseExpiry(const char* from, const char* to, int64_t* seconds) {
  const char* p = from;
  const bool negative = p < to && *p == '-';
  if (negative) ++p;
  // An empty field and a lone '-' both stop here.
  if (p == to) return false;
  for (const char* q = p; q < to; ++q)
    if (*q < '0' || *q > '9') return false;
  const size_t digits = static_cast<size_t>(to - p);
  // Of 1700000000000 the last three digits go and 1700000000 is left. With three digits or fewer
  // last equals p, the loop below does not run and the result is 0.
  const char* last = p + (digits > 3 ? digits - 3 : 0);  // the seconds end here
  int64_t value = 0;
  for (const char* q = p; q < last; ++q) {
    // Overflow is caught on the magnitude, before the sign is applied, so the negation below
    // cannot overflow.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, *q - '0', &value))
      return false;
  }
  *seconds = negative ? -value : value;
  return true;
}

}  // namespace

void vexa_iso9796_pad(const unsigned char digest[20], unsigned char block[128]) {
  // The digest fills the odd positions from the right and repeats: digest[19] goes to block[127],
  // digest[0] to block[89], and digest[19] again to block[87].
  for (int i = 0; i < 64; ++i) block[127 - 2 * i] = digest[19 - (i % 20)];
  // Each even position gets the permuted nibbles of the byte on its right, so 0x2F yields 0x51.
  // This must run before the edits below, because block[126] preserves the high nibble that
  // block[127] is about to lose.
  for (int i = 0; i < 64; ++i) {
    const unsigned char b = block[127 - 2 * i];
    block[126 - 2 * i] = static_cast<unsigned char>((kPi[b >> 4] << 4) | kPi[b & 0x0F]);
  }
  block[88] ^= 0x01;  // marks where the 20-byte message begins, 2z bytes from the right
  // The top two bits become 01, which makes the block a number of exactly 1023 bits.
  block[0] = static_cast<unsigned char>((block[0] & 0x7F) | 0x40);
  // The low nibble moves up and 6 becomes the last hexadecimal digit, so 0xAB turns into 0xB6.
  block[127] = static_cast<unsigned char>(((block[127] & 0x0F) << 4) | 0x06);
}

// The text ends in '%' so that the caller can append the signature directly. User name qlt$bob in
// realm r, expiring at 1700003600, gives qltuser:qlt$u:user\:r/bob%1700003600000%. Only the first
// '$' separates, so further ones stay in the name.
int vexa_build_token_text(const vexa_keys* keys, const char* username, int64_t lifetime,
                          char** text) {
  if (!UsableKeys(keys) || username == nullptr || text == nullptr) return VEXA_E_INTERNAL;
  const char* dollar = std::strchr(username, '$');
  // A '%' would end the signed part and the expiry field early, and a '/' in the user part
  // would be taken for the realm's end by readers that look for the first one: such a name
  // cannot be written unambiguously, so no token is made for it.
  if (std::strchr(username, '%') != nullptr) return VEXA_E_ENCODE;
  if (dollar != nullptr && std::memchr(username, '/', dollar - username) != nullptr)
    return VEXA_E_ENCODE;
  const char* name = dollar != nullptr ? dollar + 1 : username;
  // Readers refuse a token without a name or with an empty user part; none is made.
  if (*name == '\0' || dollar == username) return VEXA_E_ENCODE;
  int64_t expiry = 0;
  // A sum beyond 64 bits is refused instead of wrapping. A negative lifetime is accepted and gives
  // a token that has already expired.
  if (__builtin_add_overflow(KwinTime(), lifetime, &expiry)) return VEXA_E_INTERNAL;
  // An int64_t takes up to 20 characters with its sign; the three zeros and the NUL bring that to
  // 24.
  char expiryField[32];
  std::snprintf(expiryField, sizeof expiryField, "%lld000", static_cast<long long>(expiry));

  Text t;
  if (dollar != nullptr) {
    t.append(kUserPrefix);
    // The extra one takes in the '$', by which vexa_parse_token finds the end of the user part.
    t.append(username, static_cast<size_t>(dollar - username) + 1);
  }
  t.append(kUserAttribute);
  t.append(keys->realm);
  t.append("/");
  t.append(name);
  t.append("%");
  t.append(expiryField);
  t.append("%");
  if (t.failed) {
    std::free(t.data);
    return VEXA_E_INTERNAL;
  }
  // Conversion comes before signing, so the signature covers the UTF-8 bytes, the same form that
  // vexa_verify_token gets after decryption.
  char* utf8 = vexa_to_utf8(t.data);
  std::free(t.data);
  if (utf8 == nullptr) return VEXA_E_ICONV;
  *text = utf8;
  return VEXA_OK;
}

// Hashes the text up to its first '%', or all of it when there is none, pads the digest, applies
// the private key and encodes the result. Nothing in this is random: the same text and keys give
// the same signature, and vexa_verify_token depends on that.
int vexa_sign_token(const vexa_keys* keys, const char* text, size_t length, char** signature) {
  if (!UsableKeys(keys) || text == nullptr || signature == nullptr) return VEXA_E_INTERNAL;
  const char* percent = static_cast<const char*>(std::memchr(text, '%', length));
  const size_t signedLength = percent != nullptr ? static_cast<size_t>(percent - text) : length;
  if (signedLength > UINT32_MAX) return VEXA_E_INTERNAL;
  unsigned char digest[ZELK_SHA1_DIGEST_LEN];
  zelk_sha1(nullptr, text, static_cast<uint32_t>(signedLength), digest);
  unsigned char s[kVexaModulusBytes];
  vexa_iso9796_pad(digest, s);
  if (zelk_rsa_crypt(keys->rsa_key, kVexaBlobBytes, s, sizeof s) != kVexaModulusBytes)
    return VEXA_E_INTERNAL;
  // Of s and n - s the smaller is the signature.
  const unsigned char* n = keys->rsa_key + 3;
  int order = 0;  // s against floor(n / 2)
  for (uint32_t i = 0; i < kVexaModulusBytes && order == 0; ++i) {
    // This is byte i of n shifted right by one, with the low bit of the byte before it carried in
    // at the top: if n starts 0x01 0x03, the second byte of the half is 0x81. The comparison goes
    // from the most significant byte and stops at the first difference.
    const unsigned half = ((i > 0 ? (n[i - 1] & 1u) << 7 : 0u) | (n[i] >> 1)) & 0xFFu;
    if (s[i] != half) order = s[i] > half ? 1 : -1;
  }
  // n is odd, so an s above floor(n / 2) is larger than n - s. In small numbers, n = 15 and s = 9
  // has the half 7 and gives 6. The subtraction runs from the last byte, carrying the borrow
  // leftwards.
  if (order > 0) {
    int borrow = 0;
    for (int i = static_cast<int>(kVexaModulusBytes) - 1; i >= 0; --i) {
      int d = static_cast<int>(n[i]) - static_cast<int>(s[i]) - borrow;
      borrow = d < 0;
      s[i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
  }
  char* b64 = vexa_base64_encode(s, sizeof s);
  if (b64 == nullptr) return VEXA_E_ENCODE;
  *signature = b64;
  return VEXA_OK;
}

// Adds 1 to 8 bytes that each hold the count: 13 bytes get three of 0x03 and make 16, while 16
// bytes get a whole block of 0x08. The result is always whole blocks, which the cipher needs. The
// caller frees it.
unsigned char* vexa_pkcs5_pad(const unsigned char* data, size_t length, size_t* paddedLength) {
  const size_t pad = 8 - (length % 8);
  unsigned char* out = static_cast<unsigned char*>(std::malloc(length + pad));
  if (out == nullptr) return nullptr;
  std::memcpy(out, data, length);
  std::memset(out + length, static_cast<int>(pad), pad);
  *paddedLength = length + pad;
  return out;
}

int vexa_encrypt_token(const vexa_keys* keys, const unsigned char* plaintext, size_t length,
                       char** value, int* valueLength) {
  if (!UsableKeys(keys) || plaintext == nullptr || value == nullptr) return VEXA_E_INTERNAL;
  size_t padded = 0;
  unsigned char* block = vexa_pkcs5_pad(plaintext, length, &padded);
  // free ignores null, so one branch serves both a failed allocation and a size that the cipher's
  // 32-bit length cannot hold.
  if (block == nullptr || padded > UINT32_MAX) {
    std::free(block);
    return VEXA_E_INTERNAL;
  }
  zelk_des_schedule_t schedule;
  if (!DesSchedule(keys, &schedule)) {
    std::free(block);
    return VEXA_E_INTERNAL;
  }
  // A first argument of 0 encrypts; vexa_decrypt_token passes 1. The padded copy is overwritten in
  // place, so the caller's plaintext stays as it was.
  zelk_des_crypt(0, &schedule, nullptr, block, block, static_cast<uint32_t>(padded));
  Wipe(&schedule, sizeof schedule);
  char* b64 = vexa_base64_encode(block, padded);
  std::free(block);
  if (b64 == nullptr) return VEXA_E_ENCODE;
  *value = b64;
  if (valueLength != nullptr) *valueLength = static_cast<int>(std::strlen(b64));
  return VEXA_OK;
}

// Success means only that the value was canonical base64. If the decoded size is not whole blocks,
// nothing is decrypted and an empty text comes back with VEXA_OK; the next step then refuses it,
// vexa_verify_token for want of a '%' or vexa_parse_token for its zero length.
int vexa_decrypt_token(const vexa_keys* keys, const char* value, size_t length, char** text,
                       size_t* textLength) {
  if (!UsableKeys(keys) || value == nullptr || text == nullptr) return VEXA_E_INTERNAL;
  size_t n = 0;
  unsigned char* bytes = vexa_base64_decode(value, length, &n);
  if (bytes == nullptr) return VEXA_E_DECODE;
  // The spare zero byte keeps the text NUL-terminated even when no padding is removed.
  char* out = static_cast<char*>(std::calloc(n + 1, 1));
  if (out == nullptr) {
    std::free(bytes);
    return VEXA_E_INTERNAL;
  }
  size_t kept = 0;
  if (n % 8 == 0 && n <= UINT32_MAX) {
    zelk_des_schedule_t schedule;
    if (!DesSchedule(keys, &schedule)) {
      std::free(bytes);
      std::free(out);
      return VEXA_E_INTERNAL;
    }
    zelk_des_crypt(1, &schedule, nullptr, bytes, reinterpret_cast<unsigned char*>(out),
                   static_cast<uint32_t>(n));
    Wipe(&schedule, sizeof schedule);
    kept = n;
    // The padding goes without being compared, and with it any trailing byte of 0x80 or
    // above: the text itself always ends in base64.
    while (kept > 0 && static_cast<signed char>(out[kept - 1]) <= 8) out[--kept] = '\0';
  }
  std::free(bytes);
  *text = out;
  *textLength = kept;
  return VEXA_OK;
}

// Signs the text anew and compares the result with what follows the last '%', so checking a token
// takes the private key as well. It has to see the decrypted UTF-8 bytes, not the converted copy
// that vexa_parse_token works on.
int vexa_verify_token(const vexa_keys* keys, const char* text, size_t length) {
  if (text == nullptr) return VEXA_E_INTERNAL;
  const char* last = nullptr;
  // Searching from the end finds the '%' before the signature, since base64 does not use that
  // character; the earlier one closes the name.
  for (size_t i = length; i > 0; --i) {
    if (text[i - 1] == '%') {
      last = text + i - 1;
      break;
    }
  }
  if (last == nullptr) return VEXA_E_DECODE;
  char* expected = nullptr;
  int rc = vexa_sign_token(keys, text, static_cast<size_t>(last - text) + 1, &expected);
  if (rc != VEXA_OK) return rc;
  const char* given = last + 1;
  const size_t givenLength = length - static_cast<size_t>(given - text);
  // Whole length, constant time: a prefix of the signature is no signature.
  const bool same = zelk_ct_equal(expected, std::strlen(expected), given, givenLength) == 1;
  std::free(expected);
  return same ? VEXA_OK : VEXA_E_SIGNATURE;
}

// The outputs are written together at the end or not at all. The signature is not checked here,
// which is why vexa_token_decode calls vexa_verify_token first when asked to validate.
int vexa_parse_token(const vexa_keys* keys, const char* text, size_t length, char** name,
                     char** userPart, char** realm, int* reserved, int64_t* expiry,
                     int* version) {
  if (keys == nullptr || text == nullptr || name == nullptr || realm == nullptr ||
      reserved == nullptr || expiry == nullptr || version == nullptr)
    return VEXA_E_INTERNAL;
  // The search below uses C string functions, to which an embedded NUL would hide everything after
  // it.
  if (length == 0 || std::memchr(text, '\0', length) != nullptr) return VEXA_E_ICONV;
  char* copy = CopyRange(text, text + length);
  if (copy == nullptr) return VEXA_E_INTERNAL;
  char* local = vexa_from_utf8(copy);
  std::free(copy);
  if (local == nullptr) return VEXA_E_ICONV;

  // Fields by position, never by a marker found anywhere: a user part only at the very start,
  // the user attribute right after it, then realm, name, expiry and signature, each ending at
  // the first marker after it. A name that holds "qltuser:" stays a name.
  const char* p = local;
  const char* userFrom = nullptr;
  const char* userTo = nullptr;
  // Each break below leaves this code standing; only the last statement of the block replaces it.
  int rc = VEXA_E_DECODE;
  const char* realmFrom = nullptr;
  const char* realmTo = nullptr;
  const char* nameFrom = nullptr;
  const char* nameTo = nullptr;
  const char* expiryTo = nullptr;
  int64_t seconds = 0;
  do {
    if (std::strncmp(p, kUserPrefix, sizeof kUserPrefix - 1) == 0) {
      userFrom = p + sizeof kUserPrefix - 1;
      userTo = std::strchr(userFrom, '$');
      if (userTo == nullptr || userTo == userFrom) break;
      p = userTo + 1;
    }
    if (std::strncmp(p, kUserAttribute, sizeof kUserAttribute - 1) != 0) break;
    realmFrom = p + sizeof kUserAttribute - 1;
    realmTo = std::strchr(realmFrom, '/');
    if (realmTo == nullptr) break;
    nameFrom = realmTo + 1;
    nameTo = std::strchr(nameFrom, '%');
    if (nameTo == nullptr || nameTo == nameFrom) break;
    // The '/' has to come before the first '%'. In u:user\:r%1/2%3% the slash lies beyond it, and
    // the realm would come out as r%1.
    if (std::memchr(realmFrom, '%', realmTo - realmFrom) != nullptr) break;
    expiryTo = std::strchr(nameTo + 1, '%');
    if (expiryTo == nullptr) break;
    if (std::strchr(expiryTo + 1, '%') != nullptr) break;  // one signature, no more fields
    if (!ParseExpiry(nameTo + 1, expiryTo, &seconds)) break;
    rc = VEXA_OK;
  } while (false);

  char* nameOut = nullptr;
  char* realmOut = nullptr;
  char* userOut = nullptr;
  // The copies are all made before an output is written, so a lack of memory leaves the caller's
  // pointers alone.
  if (rc == VEXA_OK) {
    nameOut = CopyRange(nameFrom, nameTo);
    realmOut = CopyRange(realmFrom, realmTo);
    if (userPart != nullptr && userFrom != nullptr) userOut = CopyRange(userFrom, userTo);
    if (nameOut == nullptr || realmOut == nullptr ||
        (userPart != nullptr && userFrom != nullptr && userOut == nullptr))
      rc = VEXA_E_INTERNAL;
  }
  if (rc == VEXA_OK) {
    *name = nameOut;
    *realm = realmOut;
    if (userOut != nullptr) *userPart = userOut;
    *expiry = seconds;
    *version = static_cast<int>(std::strtol(keys->version, nullptr, 10));
    *reserved = 0;
  } else {
    std::free(nameOut);
    std::free(realmOut);
    std::free(userOut);
  }
  std::free(local);
  return rc;
}

extern "C" {

// Builds the text, signs it, appends the signature and encrypts the whole. *token and *length are
// written only on success, and the caller releases the token with vexa_free.
VEXA_API int vexa_token_encode(vexa_keys* keys, const char* username, int64_t lifetime,
                               char** token, int* length) {
  keys = vexa_select_keys(keys);
  if (keys == nullptr || username == nullptr || token == nullptr) return VEXA_E_INTERNAL;
  char* text = nullptr;
  int rc = vexa_build_token_text(keys, username, lifetime, &text);
  if (rc != VEXA_OK) return rc;
  char* signature = nullptr;
  rc = vexa_sign_token(keys, text, std::strlen(text), &signature);
  if (rc == VEXA_OK) {
    Text plain;
    plain.append(text);
    plain.append(signature);
    if (plain.failed) {
      rc = VEXA_E_INTERNAL;
    } else {
      char* value = nullptr;
      int valueLength = 0;
      rc = vexa_encrypt_token(keys, reinterpret_cast<unsigned char*>(plain.data), plain.length,
                              &value, &valueLength);
      if (rc == VEXA_OK) {
        *token = value;
        if (length != nullptr) *length = valueLength;
      }
    }
    // Freed on failure too, since data can still hold a block after an append that failed.
    std::free(plain.data);
  }
  std::free(signature);
  std::free(text);
  return rc;
}

// Decrypts, verifies if asked, then parses, each step only after the one before succeeded. With
// validate zero the layout alone decides.
VEXA_API int vexa_token_decode(vexa_keys* keys, const char* token_data, int length, char** name,
                               char** user_part, char** realm, int* reserved, int64_t* expiry,
                               int* version, int validate) {
  keys = vexa_select_keys(keys);
  if (keys == nullptr || token_data == nullptr || length < 0 || name == nullptr ||
      realm == nullptr || reserved == nullptr || expiry == nullptr || version == nullptr)
    return VEXA_E_INTERNAL;
  // vexa_parse_token tests the key object but not the version text it reads from it, so the fields
  // are checked before any step runs.
  if (!UsableKeys(keys)) return VEXA_E_INTERNAL;
  char* text = nullptr;
  size_t textLength = 0;
  int rc = vexa_decrypt_token(keys, token_data, static_cast<size_t>(length), &text, &textLength);
  if (rc != VEXA_OK) return rc;
  if (validate) rc = vexa_verify_token(keys, text, textLength);
  if (rc == VEXA_OK)
    rc = vexa_parse_token(keys, text, textLength, name, user_part, realm, reserved, expiry,
                          version);
  std::free(text);
  return rc;
}

}  // extern "C"
