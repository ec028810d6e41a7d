/*
 * Turns identity records into cookie text and back for three token types. The steps pass their
 * bytes along in m_data, and replace_data frees a step's input once its output exists, so their
 * order is fixed. m_status gates the calls: an init call must succeed before encode or decode, and
 * those before get_encoded or get_decoded. TokenCoder holds the steps, while the subclasses choose
 * the record's DER functions and the cookie name; AuthTokCoder also drops the wrapper and narrows
 * the protection allowed.
 */
#include "roded/TokenCoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QZCore/mime64_new.h"
#include "asn1/ssoasnapi.h"
#include "roded/RODEDKeyTable.h"
#include "roded/roded_token.h"

namespace {

constexpr int32_t kWrapperKind = 372;

char* copy_text(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

TokenCoder* TokenCoder::create(int32_t type) {
  switch (type) {
    case RODED_TYPE_AUTHTOK:
      return new (std::nothrow) AuthTokCoder();
    case RODED_TYPE_ECC:
      return new (std::nothrow) EccCoder();
    case RODED_TYPE_VFT:
      return new (std::nothrow) VfCoder();
    default:
      return nullptr;
  }
}

// The status starts as TC_INPUT rather than TC_OK, so encode or decode without a successful init
// call returns at once and never reaches the null pointers.
TokenCoder::TokenCoder()
    : m_decodeKey(nullptr),
      m_encodeKey(nullptr),
      m_encrypt(0),
      m_sign(0),
      m_data(nullptr),
      m_length(0),
      m_signature(nullptr),
      m_signatureLength(0),
      m_status(TC_INPUT),
      m_payload(nullptr),
      m_decoded(nullptr),
      m_freeDecoded(nullptr) {}

TokenCoder::~TokenCoder() {
  std::free(m_decodeKey);
  std::free(m_encodeKey);
  // The bytes pass through plaintext identity data; wipe them rather than leave them in the heap.
  roded_wipe_free(m_data, m_length);
  roded_wipe_free(m_signature, m_signatureLength);
  if (m_decoded != nullptr && m_freeDecoded != nullptr) m_freeDecoded(m_decoded);
}

// The old block is wiped with its old length, so the fields may change only afterwards. The
// pointer comparison keeps a block that is handed in again from being freed while still in use.
void TokenCoder::replace_data(uint8_t* data, uint32_t length) {
  if (m_data != data) roded_wipe_free(m_data, m_length);
  m_data = data;
  m_length = length;
}

void TokenCoder::replace_signature(uint8_t* signature, uint32_t length) {
  if (m_signature != signature) roded_wipe_free(m_signature, m_signatureLength);
  m_signature = signature;
  m_signatureLength = length;
}

int32_t TokenCoder::init_encode(const char* keyName, int32_t encrypt, int32_t sign,
                                const void* payload) {
  if (keyName == nullptr || payload == nullptr) return m_status = TC_INPUT;
  // The name is copied before anything changes, so a failed call leaves the earlier key, flags and
  // data in place and only sets the status. The payload is kept as a bare pointer and first read
  // in encode_body.
  char* name = copy_text(keyName);
  if (name == nullptr) return m_status = TC_INPUT;
  std::free(m_encodeKey);
  m_encodeKey = name;
  m_encrypt = encrypt;
  m_sign = sign;
  m_payload = payload;
  replace_data(nullptr, 0);
  return m_status = TC_OK;
}

int32_t TokenCoder::init_decode(const char* keyName, int32_t encrypt, int32_t sign,
                                const char* data, uint32_t length) {
  // UINT32_MAX is refused because length + 1 would wrap to 0 where size_t has 32 bits, giving a
  // block too small for the memcpy.
  if (keyName == nullptr || data == nullptr || length == 0 || length == UINT32_MAX)
    return m_status = TC_INPUT;
  char* name = copy_text(keyName);
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t{length} + 1));
  if (name == nullptr || copy == nullptr) {
    std::free(name);
    std::free(copy);
    return m_status = TC_INPUT;
  }
  std::memcpy(copy, data, length);
  copy[length] = '\0';
  std::free(m_decodeKey);
  m_decodeKey = name;
  m_encrypt = encrypt;
  m_sign = sign;
  replace_data(copy, length);
  return m_status = TC_OK;
}

int32_t TokenCoder::encode() {
  if (m_status != TC_OK) return m_status;
  if ((m_status = encode_body()) != TC_OK) return m_status;
  if ((m_status = protect()) != TC_OK) return m_status;
  if ((m_status = wrap()) != TC_OK) return m_status;
  if ((m_status = to_base64()) != TC_OK) return m_status;

  const char* name = cookie_name();
  // Room for the name, the text, "=" and the NUL: "ZQ-ID" with 8 base64 characters needs 5 + 8 + 2
  // = 15 bytes, of which strlen below counts 14.
  const size_t size = std::strlen(name) + m_length + 2;
  char* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return m_status = TC_INPUT;
  std::snprintf(text, size, "%s=%s", name, reinterpret_cast<const char*>(m_data));
  replace_data(reinterpret_cast<uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
  return m_status;
}

int32_t TokenCoder::decode() {
  if (m_status != TC_OK) return m_status;
  // "NAME" or "NAME=" in front of the base64 text is dropped. Anything else after the name is
  // not a prefix: base64 never holds "=" there, and an ECB ciphertext may well begin with the
  // letters of the name.
  const char* name = cookie_name();
  const size_t nameLength = std::strlen(name);
  if (m_length >= nameLength && std::memcmp(m_data, name, nameLength) == 0 &&
      (m_length == nameLength || m_data[nameLength] == '=')) {
    // For "ZQ-ID=abcd" the length is 10 and drop is 6; five bytes move, the four characters and
    // the NUL, and m_length becomes 4. With the bare name drop equals m_length and only the NUL
    // moves.
    const uint32_t drop =
        static_cast<uint32_t>(m_length == nameLength ? nameLength : nameLength + 1);
    std::memmove(m_data, m_data + drop, m_length - drop + 1);  // keeps the NUL
    m_length -= drop;
  }
  if ((m_status = from_base64()) != TC_OK) return m_status;
  if ((m_status = unwrap()) != TC_OK) return m_status;
  if ((m_status = unprotect()) != TC_OK) return m_status;
  return m_status = decode_body();
}

int32_t TokenCoder::get_encoded(char** text, uint32_t* length) {
  if (m_status != TC_OK) return m_status;
  if (text == nullptr || length == nullptr || m_data == nullptr || m_length == 0)
    return TC_INPUT;
  char* copy = static_cast<char*>(std::malloc(size_t{m_length} + 1));
  if (copy == nullptr) return TC_INPUT;
  std::memcpy(copy, m_data, m_length);
  copy[m_length] = '\0';
  *text = copy;
  *length = m_length;
  return m_status;
}

int32_t TokenCoder::get_decoded(void** record) {
  if (m_status != TC_OK) return m_status;
  if (record == nullptr || m_decoded == nullptr) return TC_INPUT;
  *record = m_decoded;
  // Clearing the pointer passes ownership on: the destructor would otherwise free the record in
  // the caller's hands. A second call finds null and returns TC_INPUT.
  m_decoded = nullptr;
  return m_status;
}

int32_t TokenCoder::to_base64() {
  char* text = mime64_encode_dash(m_data, m_length);
  if (text == nullptr) return TC_INPUT;
  replace_data(reinterpret_cast<uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
  return TC_OK;
}

int32_t TokenCoder::from_base64() {
  uint8_t* bytes = nullptr;
  uint32_t count = 0;
  mime64_decode_dash(reinterpret_cast<const char*>(m_data), m_length, &bytes, &count);
  if (bytes == nullptr || count == 0) {
    std::free(bytes);
    return TC_INPUT;
  }
  replace_data(bytes, count);
  return TC_OK;
}

// Signs first and encrypts second, so the signature covers the plain DER and not the cipher text.
// unprotect has to run the opposite way, decrypting before it verifies. The key is looked up even
// when neither flag is set, so an unknown name gives TC_NO_KEY in that case too.
int32_t TokenCoder::protect() {
  const RODEDKey* key = roded_find_key(m_encodeKey);
  if (key == nullptr) return TC_NO_KEY;
  if (m_sign) {
    uint32_t length = 0;
    uint8_t* signature = nullptr;
    if (key->sign(m_length, m_data, &length, &signature) != 0) return TC_SIGN;
    replace_signature(signature, length);
  }
  if (m_encrypt) {
    uint32_t length = 0;
    uint8_t* cipher = nullptr;
    if (key->encrypt(m_length, m_data, &length, &cipher) != 0) return TC_ENCRYPT;
    replace_data(cipher, length);
  }
  return TC_OK;
}

int32_t TokenCoder::unprotect() {
  const RODEDKey* key = roded_find_key(m_decodeKey);
  if (key == nullptr) return TC_NO_KEY;
  if (m_encrypt) {
    uint32_t length = 0;
    uint8_t* plain = nullptr;
    if (key->decrypt(m_length, m_data, &length, &plain) != 0) return TC_DECRYPT;
    replace_data(plain, length);
  }
  if (m_sign && key->verify(m_length, m_data, m_signatureLength, m_signature) != 0)
    return TC_VERIFY;
  return TC_OK;
}

int32_t TokenCoder::wrap() {
  roded_wrapped_token token{kWrapperKind, m_encrypt, m_sign, m_signatureLength, m_signature,
                            m_length, m_data};
  uint32_t length = 0;
  unsigned char* der = nullptr;
  if (roded_token_encode_der(&token, &length, &der) != 1) return TC_DER_ENCODE;
  replace_data(der, length);
  return TC_OK;
}

int32_t TokenCoder::unwrap() {
  roded_wrapped_token* token = nullptr;
  if (roded_token_decode_der(m_length, m_data, &token) != 1 || token == nullptr)
    return TC_DER_DECODE;
  // The call's flags are a minimum; a token protected beyond them is still opened in full.
  if ((m_sign && token->is_signed == 0) || (m_encrypt && token->encrypted == 0)) {
    roded_wipe_free(token->signature, token->signature_length);
    roded_wipe_free(token->data, token->data_length);
    std::free(token);
    return TC_PROTECTION;
  }
  // The token's data and signature move into the coder, so only the struct itself is freed below.
  // Its flags then replace the call's: with flags 0 and a token marked as encrypted, m_encrypt
  // becomes nonzero and unprotect decrypts.
  replace_data(token->data, token->data_length);
  replace_signature(token->signature, token->signature_length);
  m_encrypt = token->encrypted;
  m_sign = token->is_signed;
  std::free(token);
  return TC_OK;
}

// ---------------------------------------------------------------------------------------------

template <class Record, int (*Encode)(const Record*, uint32_t*, unsigned char**)>
int32_t TokenCoder::encode_record() {
  uint32_t length = 0;
  unsigned char* der = nullptr;
  if (Encode(static_cast<const Record*>(m_payload), &length, &der) != 1) return TC_DER_ENCODE;
  replace_data(der, length);
  return TC_OK;
}

template <class Record, int (*Decode)(uint32_t, const unsigned char*, Record**),
          int (*Release)(Record**)>
int32_t TokenCoder::decode_record() {
  Record* record = nullptr;
  if (m_length == 0 || Decode(m_length, m_data, &record) != 1) return TC_DER_DECODE;
  m_decoded = record;
  // A lambda without captures converts to a plain function pointer, which lets the destructor
  // release the record although it no longer knows its type.
  m_freeDecoded = [](void* r) {
    Record* typed = static_cast<Record*>(r);
    Release(&typed);
  };
  return TC_OK;
}

int32_t AuthTokCoder::encode_body() {
  return encode_record<roded_authtok, roded_authtok_encode_der>();
}

int32_t AuthTokCoder::decode_body() {
  return decode_record<roded_authtok, roded_authtok_decode_der, roded_authtok_free>();
}

const char* AuthTokCoder::cookie_name() const { return "ZQ-ID"; }
// With no wrapper the cipher text goes straight into base64, which leaves no place for flags or a
// signature.
int32_t AuthTokCoder::wrap() { return TC_OK; }
int32_t AuthTokCoder::unwrap() { return TC_OK; }

int32_t AuthTokCoder::protect() {
  // A signature could not travel with the token, so signing is refused. The check comes before the
  // key lookup, so wrong flags give TC_PROTECTION even when the key name is unknown.
  if (!m_encrypt || m_sign) return TC_PROTECTION;
  return TokenCoder::protect();
}

int32_t AuthTokCoder::unprotect() {
  // As unwrap changes nothing for this type, m_encrypt and m_sign are still the caller's flags
  // here.
  if (!m_encrypt || m_sign) return TC_PROTECTION;
  return TokenCoder::unprotect();
}

int32_t EccCoder::encode_body() {
  return encode_record<roded_ecc, roded_ecc_encode_der>();
}

int32_t EccCoder::decode_body() {
  return decode_record<roded_ecc, roded_ecc_decode_der, roded_ecc_free>();
}

const char* EccCoder::cookie_name() const { return "ZQ-ECC"; }

// Differs from EccCoder only in the record type and the cookie name.
int32_t VfCoder::encode_body() {
  return encode_record<roded_vft, roded_vft_encode_der>();
}

int32_t VfCoder::decode_body() {
  return decode_record<roded_vft, roded_vft_decode_der, roded_vft_free>();
}

const char* VfCoder::cookie_name() const { return "ZQ-VF"; }
