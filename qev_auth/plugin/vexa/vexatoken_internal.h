// The Vexa token module's own functions, shared by its two sources and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev_auth/plugin/vexa/vexatoken.h"

constexpr size_t kVexaKeyFileMax = 5012;     // bytes of the key file read
constexpr size_t kVexaPropertyRoom = 512;    // key and value buffers (511 characters)
constexpr uint32_t kVexaModulusBytes = 128;
constexpr uint32_t kVexaBlobBytes = 3 + 2 * kVexaModulusBytes;
constexpr size_t kVexaSignatureText = 172;   // base64 of the 128-byte signature

// The keys to use: the given ones, else the default (null when there are none).
vexa_keys* vexa_select_keys(vexa_keys* keys);
// For tests: the default keys as they stand.
vexa_keys* vexa_default_keys();

// A new NUL-terminated text converted to or from the local code set, or null (an empty text,
// a text that does not convert whole). Both run under the module's named mutex.
char* vexa_to_utf8(const char* text);
char* vexa_from_utf8(const char* text);

int vexa_get_property(const char* key, const char* text, size_t length, char** value);
int vexa_read_base64_property(const char* key, const char* text, size_t length,
                              unsigned char** bytes, size_t* bytesLength);
int vexa_read_encrypted_property(const char* key, const char* text, size_t length,
                                 const char* password, unsigned char** bytes,
                                 size_t* bytesLength);
// Decrypts length bytes in place with the password's key; the plain length is stored.
int vexa_decrypt_key(unsigned char* bytes, size_t length, const char* password,
                     size_t* plainLength);
// A new kVexaBlobBytes blob from the decoded public key and the decrypted private key.
int vexa_build_rsa_key(const unsigned char* publicKey, size_t publicLength,
                       const unsigned char* privateKey, size_t privateLength,
                       unsigned char** blob);

// Standard base64; the decoder takes only the canonical, padded form.
char* vexa_base64_encode(const unsigned char* data, size_t length);
unsigned char* vexa_base64_decode(const char* text, size_t length, size_t* decodedLength);

// Token steps.
int vexa_build_token_text(const vexa_keys* keys, const char* username, int64_t lifetime,
                          char** text);
void vexa_iso9796_pad(const unsigned char digest[20], unsigned char block[128]);
int vexa_sign_token(const vexa_keys* keys, const char* text, size_t length, char** signature);
unsigned char* vexa_pkcs5_pad(const unsigned char* data, size_t length, size_t* paddedLength);
int vexa_encrypt_token(const vexa_keys* keys, const unsigned char* plaintext, size_t length,
                       char** value, int* valueLength);
int vexa_decrypt_token(const vexa_keys* keys, const char* value, size_t length, char** text,
                       size_t* textLength);
int vexa_verify_token(const vexa_keys* keys, const char* text, size_t length);
int vexa_parse_token(const vexa_keys* keys, const char* text, size_t length, char** name,
                     char** userPart, char** realm, int* reserved, int64_t* expiry,
                     int* version);
