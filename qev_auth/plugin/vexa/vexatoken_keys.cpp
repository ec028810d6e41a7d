// The Vexa key file, the key objects with the process-wide default, the error texts and the
// module's code-set conversions.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/zelk_des.h"
#include "crypto/zelk_sha1.h"
#include "i18n/qnl_conv.h"
#include "platform/win/kwin_mutex.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

// Written only by vexa_read_key_file and vexa_delete_keys, which run before requests arrive.
std::atomic<vexa_keys*> g_defaultKeys{nullptr};

// vexa_get_property compares these names with the start of a key, so none of the five may be the
// beginning of another.
const char kPublicKey[] = "com.kestrane.lindqvar.vexa.PublicKey";
const char kPrivateKey[] = "com.kestrane.lindqvar.vexa.PrivateKey";
const char kDesKey[] = "com.kestrane.lindqvar.vexa.3DESKey";
const char kRealm[] = "com.kestrane.lindqvar.vexa.Realm";
const char kVersion[] = "com.kestrane.lindqvar.vexa.version";

// Wipes a secret before its memory goes back to the heap.
void FreeSecret(unsigned char* bytes, size_t length) {
  if (bytes == nullptr) return;
  // The volatile pointer keeps the stores from being dropped as dead ahead of free.
  volatile unsigned char* p = bytes;
  for (size_t i = 0; i < length; ++i) p[i] = 0;
  std::free(bytes);
}

// The source need not be NUL-terminated; the terminator is added here, outside the count.
char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The static is initialised once even when several threads arrive together, so all conversions
// share one handle. A failed creation is remembered as null, and Convert then returns null each
// time.
KwinMutex* ModuleMutex() {
  static KwinMutex* const mutex = KwinCreateMutex("KESTRANE WARDEX: VEXA MUTEX");
  return mutex;
}

// The code set the module converts from and to, taken once the library has started.
qnl_codeset_t* g_codeset = nullptr;
// Read and written only while Convert holds the module mutex. It stays false when qnl_init fails,
// so the next conversion tries again.
bool g_started = false;

// One conversion under the module mutex; null when it failed or was cut.
char* ConvertLocked(const char* text, size_t n, bool toUtf8) {
  char* out = nullptr;
  {
    int32_t written = 0;
    int32_t status = QNL_CONV_DONE;
    // The allocating forms leave room for the longest output (three UTF-8 bytes for each
    // local byte); a cut or unfinished result is refused rather than passed on shortened.
    out = toUtf8 ? qnl_to_utf8_alloc_ex(g_codeset, text, static_cast<int32_t>(n), &written,
                                        &status)
                 : qnl_from_utf8_alloc_ex(g_codeset, text, static_cast<int32_t>(n), &written,
                                          &status);
    // A NUL inside the result would make the text look shorter to callers that use strlen, so it
    // is refused like a cut one.
    if (out != nullptr && (written <= 0 || status != QNL_CONV_DONE ||
                           std::memchr(out, '\0', static_cast<size_t>(written)) != nullptr)) {
      qnl_free(out);
      out = nullptr;
    }
    if (out != nullptr) {
      // Hand out heap memory that vexa_free releases, whatever the library allocates with.
      char* copy = CopyText(out, static_cast<size_t>(written));
      // The library's block goes back through its own qnl_free. What remains is the malloc copy,
      // or null if CopyText found no memory.
      qnl_free(out);
      out = copy;
    }
  }
  return out;
}

// Converts the text and then converts the result back, both under one hold of the mutex. Null
// stands for every failure alike: an empty or overlong text, no mutex, a library that did not
// start, or an inexact result.
char* Convert(const char* text, bool toUtf8) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  // The result can be three times as long and goes through ConvertLocked again with an int32_t
  // length, so the input stops at 715827882 bytes, whose triple still fits.
  if (n == 0 || n > INT32_MAX / 3) return nullptr;
  KwinMutex* mutex = ModuleMutex();
  if (mutex == nullptr || !KwinWaitMutex(mutex)) return nullptr;
  if (!g_started && qnl_init() == 0) {
    g_codeset = qnl_codeset_current();
    g_started = true;
  }
  char* out = g_started ? ConvertLocked(text, n, toUtf8) : nullptr;
  if (out != nullptr) {
    // The converter puts "?" where it has no character: only a conversion that gives the
    // text back unchanged is exact, so that two names never become one token or identity.
    char* back = ConvertLocked(out, std::strlen(out), !toUtf8);
    bool exact = back != nullptr && std::strcmp(back, text) == 0;
    std::free(back);
    if (!exact) {
      std::free(out);
      out = nullptr;
    }
  }
  // Each path after the wait reaches this line. A return added above it would leave the mutex held
  // and block the conversions of other threads.
  KwinReleaseMutex(mutex);
  return out;
}

// The lengths must match the buffers, since FreeSecret wipes by them. A partly filled object is
// fine because null fields are skipped; the object itself is left to the caller.
void FreeKeyFields(vexa_keys* keys) {
  FreeSecret(keys->des_key, static_cast<size_t>(keys->des_key_length));
  FreeSecret(keys->rsa_key, static_cast<size_t>(keys->rsa_key_length));
  std::free(keys->realm);
  std::free(keys->version);
}

}  // namespace

// The acquire load pairs with the release store in vexa_read_key_file, so a thread that sees the
// pointer also sees the finished fields. The result is borrowed and no count is kept: the object
// must outlive the call that uses it.
vexa_keys* vexa_select_keys(vexa_keys* keys) {
  return keys != nullptr ? keys : g_defaultKeys.load(std::memory_order_acquire);
}

vexa_keys* vexa_default_keys() { return g_defaultKeys.load(std::memory_order_acquire); }

char* vexa_to_utf8(const char* text) { return Convert(text, true); }
char* vexa_from_utf8(const char* text) { return Convert(text, false); }

char* vexa_base64_encode(const unsigned char* data, size_t length) {
  return Base64Encode(data, length);
}

// Both cookie values and key file properties come through here. Encoding the decoded bytes again
// exposes variant spellings: QQ== stands for the byte 0x41, and QR== holds the same byte with
// leftover bits set, so it does not match its re-encoding and is refused. Null also covers empty
// input and lack of memory.
unsigned char* vexa_base64_decode(const char* text, size_t length, size_t* decodedLength) {
  if (text == nullptr || length == 0 || length % 4 != 0) return nullptr;
  size_t n = 0;
  unsigned char* bytes = Base64Decode(text, length, &n);
  if (bytes == nullptr) return nullptr;
  // Only the one canonical spelling of the bytes is taken: no text after the padding, no
  // stray padding, no non-zero bits in the last character.
  char* again = Base64Encode(bytes, n);
  const bool canonical = again != nullptr && std::strlen(again) == length &&
                         std::memcmp(again, text, length) == 0;
  std::free(again);
  if (!canonical || n == 0) {
    std::free(bytes);
    return nullptr;
  }
  *decodedLength = n;
  return bytes;
}

// Finds the first property whose key starts with the wanted name and returns its value as a new
// text; later duplicates are not looked at. The text is bounded by length and needs no NUL. A
// missing property, an empty value and an overlong key or value all give VEXA_E_PARSE, with *value
// untouched.
int vexa_get_property(const char* key, const char* text, size_t length, char** value) {
  if (key == nullptr || text == nullptr || value == nullptr) return VEXA_E_INTERNAL;
  const size_t keyLength = std::strlen(key);
  const char* end = text + length;
  const char* p = static_cast<const char*>(std::memchr(text, '\n', length));
  if (p == nullptr) return VEXA_E_PARSE;  // the first line is never a property
  ++p;
  char found[kVexaPropertyRoom];
  char collected[kVexaPropertyRoom];
  while (p < end) {
    if (*p == '#') {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      p = lf != nullptr ? lf + 1 : end;
      continue;
    }
    // The key runs to the first '=', on across line ends.
    size_t k = 0;
    // A line without '=' therefore joins the key after it. The name then no longer stands at the
    // front, and that property is not found.
    while (p < end && *p != '=') {
      // One place is held back, so 511 characters is the most. A longer key ahead of the wanted
      // property ends the search with an error.
      if (k + 1 >= sizeof collected) return VEXA_E_PARSE;
      collected[k++] = *p++;
    }
    if (p < end) ++p;  // the '='
    // Only the start of the key is compared, so blanks between the name and the '=' do no harm.
    if (k >= keyLength && std::memcmp(collected, key, keyLength) == 0) {
      size_t v = 0;
      while (p < end && *p != '\n') {
        // Dropping backslashes undoes the escapes of a properties file: abc\=\= becomes abc== and
        // a\:b becomes a:b. They do not count towards the 511 characters.
        if (*p != '\\') {
          if (v + 1 >= sizeof found) return VEXA_E_PARSE;
          found[v++] = *p;
        }
        ++p;
      }
      if (v == 0) return VEXA_E_PARSE;
      char* copy = CopyText(found, v);
      if (copy == nullptr) return VEXA_E_INTERNAL;
      *value = copy;
      return VEXA_OK;
    }
    // The value of an unwanted property is skipped here. On a last line without a line end p
    // becomes end, which stops the loop.
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
    p = lf != nullptr ? lf + 1 : end;
  }
  return VEXA_E_PARSE;
}

// The value passes from file text to the local code set to bytes, and each intermediate is freed
// once the next exists. The outputs are set only on success, and the caller owns the bytes.
int vexa_read_base64_property(const char* key, const char* text, size_t length,
                              unsigned char** bytes, size_t* bytesLength) {
  char* value = nullptr;
  int rc = vexa_get_property(key, text, length, &value);
  if (rc != VEXA_OK) return rc;
  char* local = vexa_from_utf8(value);
  std::free(value);
  if (local == nullptr) return VEXA_E_ICONV;
  size_t n = 0;
  unsigned char* decoded = vexa_base64_decode(local, std::strlen(local), &n);
  std::free(local);
  if (decoded == nullptr) return VEXA_E_PARSE;
  *bytes = decoded;
  *bytesLength = n;
  return VEXA_OK;
}

// Turns the password into a 3DES key and decrypts in place. The buffer has already changed when
// VEXA_E_PASSWORD is returned, so another try needs fresh input. An empty password gives
// VEXA_E_ICONV, because vexa_to_utf8 returns null for it.
int vexa_decrypt_key(unsigned char* bytes, size_t length, const char* password,
                     size_t* plainLength) {
  if (bytes == nullptr || password == nullptr || plainLength == nullptr) return VEXA_E_INTERNAL;
  char* utf8 = vexa_to_utf8(password);
  if (utf8 == nullptr) return VEXA_E_ICONV;
  if (length == 0 || length % 8 != 0 || length > UINT32_MAX) {
    FreeSecret(reinterpret_cast<unsigned char*>(utf8), std::strlen(utf8));
    return VEXA_E_DECODE;
  }
  // SHA-1 fills the first 20 bytes and the last 4 stay zero, so the third DES key is the digest's
  // last 4 bytes followed by four zeros.
  unsigned char key[24] = {0};
  zelk_sha1(nullptr, utf8, static_cast<uint32_t>(std::strlen(utf8)), key);
  FreeSecret(reinterpret_cast<unsigned char*>(utf8), std::strlen(utf8));
  zelk_des_schedule_t schedule;
  // The outcome is kept in a flag so that the key is wiped whether or not the schedule could be
  // made.
  const bool scheduled = zelk_des_schedule(key, 3, &schedule) != nullptr;
  volatile unsigned char* wipe = key;
  for (size_t i = 0; i < sizeof key; ++i) wipe[i] = 0;
  if (!scheduled) return VEXA_E_INTERNAL;
  zelk_des_crypt(1, &schedule, nullptr, bytes, bytes, static_cast<uint32_t>(length));
  volatile unsigned char* s = reinterpret_cast<unsigned char*>(&schedule);
  for (size_t i = 0; i < sizeof schedule; ++i) s[i] = 0;
  // The last byte gives both the pad count and the password check: 32 bytes ending in 0x08 leave
  // 24, while an ending of 0x5C is reported as a wrong password. The subtraction cannot go below
  // zero, since length is at least 8.
  const unsigned pad = bytes[length - 1];
  if (pad < 1 || pad > 8) return VEXA_E_PASSWORD;
  *plainLength = length - pad;
  return VEXA_OK;
}

// A failure to read the property becomes VEXA_E_PARSE, even a code-set failure, while a decryption
// failure keeps its own code. The plain bytes stay in the decoded buffer. The caller's FreeSecret
// wipes only *bytesLength bytes of it, so the pad bytes have to be cleared here.
int vexa_read_encrypted_property(const char* key, const char* text, size_t length,
                                 const char* password, unsigned char** bytes,
                                 size_t* bytesLength) {
  unsigned char* decoded = nullptr;
  size_t n = 0;
  if (vexa_read_base64_property(key, text, length, &decoded, &n) != VEXA_OK)
    return VEXA_E_PARSE;
  size_t plain = 0;
  int rc = vexa_decrypt_key(decoded, n, password, &plain);
  if (rc != VEXA_OK) {
    FreeSecret(decoded, n);
    return rc;
  }
  // The pad bytes after the plain text are wiped; the caller sees only the key.
  std::memset(decoded + plain, 0, n - plain);
  *bytes = decoded;
  *bytesLength = plain;
  return VEXA_OK;
}

// Lays out the blob that vexa_sign_token uses: 3 header bytes, n at offset 3 and d at offset 131.
// A malformed private key is reported as a password error, because a wrong password can pass the
// pad check by chance and then shows up here.
int vexa_build_rsa_key(const unsigned char* publicKey, size_t publicLength,
                       const unsigned char* privateKey, size_t privateLength,
                       unsigned char** blob) {
  if (publicKey == nullptr || privateKey == nullptr || blob == nullptr) return VEXA_E_INTERNAL;
  if (privateLength < 4) return VEXA_E_PASSWORD;
  // The private key opens with the exponent's length, high byte first: 00 00 00 81 means 129.
  const uint32_t L = (uint32_t{privateKey[0]} << 24) | (uint32_t{privateKey[1]} << 16) |
                     (uint32_t{privateKey[2]} << 8) | uint32_t{privateKey[3]};
  // Settled before the sum below, so that 4 + L stays small and cannot wrap.
  if (L != 128 && L != 129) return VEXA_E_PASSWORD;
  if (privateLength < 4 + L) return VEXA_E_PASSWORD;
  if (publicLength < 1 + kVexaModulusBytes) return VEXA_E_PARSE;
  unsigned char* out = static_cast<unsigned char*>(std::malloc(kVexaBlobBytes));
  if (out == nullptr) return VEXA_E_INTERNAL;
  out[0] = 0x11;
  // The two bytes read 0x0400, which is 1024, the modulus size in bits.
  out[1] = 0x04;
  out[2] = 0x00;
  std::memcpy(out + 3, publicKey + 1, kVexaModulusBytes);
  // A 129-byte exponent carries a leading zero byte; the blob holds the last 128 bytes.
  std::memcpy(out + 3 + kVexaModulusBytes, privateKey + 4 + (L - 128), kVexaModulusBytes);
  *blob = out;
  return VEXA_OK;
}

extern "C" {

// The default is taken out with an exchange, so of two threads asking at once only one gets the
// pointer and frees it; the other finds null and still returns VEXA_OK.
VEXA_API int vexa_delete_keys(vexa_keys* keys) {
  if (keys == nullptr) {
    keys = g_defaultKeys.exchange(nullptr, std::memory_order_acq_rel);
    if (keys == nullptr) return VEXA_OK;
  }
  FreeKeyFields(keys);
  std::free(keys);
  return VEXA_OK;
}

// The module's texts come from malloc, and releasing them here keeps both halves in one library,
// even for a program built with another C runtime.
VEXA_API void vexa_free(void* pointer) { std::free(pointer); }

// The texts are literals and stay valid throughout. VEXA_OK has no case and gets the default text,
// so ask only after a failure.
VEXA_API const char* vexa_get_message(int code) {
  switch (code) {
    case 1: return "Failed to open the key file";
    case 2: return "Key file version is not supported";
    case 3: return "Failed to parse the key file";
    case 4: return "Key file password is incorrect";
    case 5: return "An internal error occured";
    case 6: return "Failed to encrypt or encode the token";
    case 7: return "Failed to decode or decrypt the token";
    case 8: return "VEXA token has expired";
    case 9: return "Realm is missing or is invalid";
    case 10: return "Insufficient memory";
    case 11: return "ISOPAD error occured";
    case 12: return "ICONV error occured";
    case 13: return "Token signature is not valid";
    default: return "An unknown error occured";
  }
}

// rc carries the first failure, and later steps run only while it is VEXA_OK, so the paths after
// the file is read meet in one cleanup at the end. The order of the steps thus decides which error
// is reported when several apply.
VEXA_API int vexa_read_key_file(const char* keyfile_path, const char* keyfile_passwd,
                                vexa_keys** keys) {
  if (keyfile_path == nullptr || keyfile_passwd == nullptr) return VEXA_E_INTERNAL;
  std::FILE* file = std::fopen(keyfile_path, "rb");
  if (file == nullptr) return VEXA_E_OPEN;
  char* raw = static_cast<char*>(std::malloc(kVexaKeyFileMax));
  if (raw == nullptr) {
    std::fclose(file);
    return VEXA_E_INTERNAL;
  }
  // Read as a text file: a carriage return before a line feed is dropped, and the limit
  // counts the text, so a file with CRLF line ends holds as much as one with LF.
  size_t length = 0;
  bool any = false;
  // Text beyond 5012 characters stays unread without an error, so a property lying wholly beyond
  // that counts as missing.
  for (int c = std::fgetc(file); c != EOF && length < kVexaKeyFileMax; c = std::fgetc(file)) {
    any = true;
    if (c == '\r') {
      // One character of look-ahead: a lone carriage return is kept, and the character after it
      // goes back to the stream.
      int next = std::fgetc(file);
      if (next == '\n') {
        c = next;
      } else if (next != EOF) {
        std::ungetc(next, file);
      }
    }
    raw[length++] = static_cast<char>(c);
  }
  std::fclose(file);
  if (!any) {
    std::free(raw);
    return VEXA_E_OPEN;
  }

  unsigned char* publicKey = nullptr;
  size_t publicLength = 0;
  unsigned char* privateKey = nullptr;
  size_t privateLength = 0;
  unsigned char* desKey = nullptr;
  size_t desLength = 0;
  char* realm = nullptr;
  char* version = nullptr;
  int rc = vexa_read_base64_property(kPublicKey, raw, length, &publicKey, &publicLength);
  if (rc == VEXA_OK)
    rc = vexa_read_encrypted_property(kPrivateKey, raw, length, keyfile_passwd, &privateKey,
                                      &privateLength);
  if (rc == VEXA_OK)
    rc = vexa_read_encrypted_property(kDesKey, raw, length, keyfile_passwd, &desKey,
                                      &desLength);
  if (rc == VEXA_OK && desLength < 24) rc = VEXA_E_PARSE;
  if (rc == VEXA_OK) rc = vexa_get_property(kRealm, raw, length, &realm);
  // A missing version is a version error here, not the parse error that vexa_get_property gives.
  if (rc == VEXA_OK && vexa_get_property(kVersion, raw, length, &version) != VEXA_OK)
    rc = VEXA_E_VERSION;
  // Only three characters count, so 1.0 and 1.0.2 both pass.
  if (rc == VEXA_OK && std::strncmp(version, "1.0", 3) != 0) rc = VEXA_E_VERSION;
  // The buffer held the key file's contents, so the whole allocation is wiped. The properties are
  // copies by now, and nothing below may read raw.
  FreeSecret(reinterpret_cast<unsigned char*>(raw), kVexaKeyFileMax);

  if (rc == VEXA_OK) {
    // Only the first ':' is escaped, as the other servers of the domain write it.
    const char* colon = std::strchr(realm, ':');
    // vexa_get_property has removed any backslashes, so one is put back. For ab:cd, n is 5 and at
    // is 2: the new text takes 7 bytes with the backslash and the NUL, the last copy moves 4 of
    // them including the NUL, and the result is ab\:cd.
    if (colon != nullptr) {
      const size_t n = std::strlen(realm);
      const size_t at = static_cast<size_t>(colon - realm);
      char* escaped = static_cast<char*>(std::malloc(n + 2));
      if (escaped == nullptr) {
        rc = VEXA_E_INTERNAL;
      } else {
        std::memcpy(escaped, realm, at);
        escaped[at] = '\\';
        std::memcpy(escaped + at + 1, realm + at, n - at + 1);
        std::free(realm);
        realm = escaped;
      }
    }
  }
  vexa_keys* object = nullptr;
  if (rc == VEXA_OK) {
    // calloc leaves rsa_key null and its length 0, which FreeKeyFields relies on if
    // vexa_build_rsa_key fails.
    object = static_cast<vexa_keys*>(std::calloc(1, sizeof(vexa_keys)));
    if (object == nullptr) rc = VEXA_E_INTERNAL;
  }
  if (rc == VEXA_OK) {
    object->des_key = desKey;
    object->des_key_length = static_cast<int>(desLength);
    object->realm = realm;
    object->version = version;
    // The object owns these now; clearing the locals keeps the cleanup below from freeing the same
    // memory twice.
    desKey = nullptr;
    realm = nullptr;
    version = nullptr;
    rc = vexa_build_rsa_key(publicKey, publicLength, privateKey, privateLength,
                            &object->rsa_key);
    if (rc == VEXA_OK) {
      object->rsa_key_length = static_cast<int>(kVexaBlobBytes);
    } else {
      FreeKeyFields(object);
      std::free(object);
      object = nullptr;
      if (keys != nullptr)
        *keys = nullptr;
      else
        g_defaultKeys.store(nullptr, std::memory_order_release);
    }
  }
  // The blob holds its own copies of both RSA parts, so these buffers go on success too.
  FreeSecret(publicKey, publicLength);
  FreeSecret(privateKey, privateLength);
  FreeSecret(desKey, desLength);
  std::free(realm);
  std::free(version);
  if (object == nullptr) return rc;
  // The pointer is handed out last, when each field is set. For the default, the release store
  // makes the finished object visible to threads that load it with acquire.
  if (keys != nullptr)
    *keys = object;
  else
    g_defaultKeys.store(object, std::memory_order_release);
  return VEXA_OK;
}

}  // extern "C"
