// Bridges between the token's plain records (roded_records.h) and their enveloped DER form
// (asn_authtok.h inside the envelope of zqasnbase.h, version 1).
//
// Every bridge returns 1 on success and 0 on failure, and never throws: the ASN.1 library's
// exceptions stop here. A version error (data that is no version-1 envelope) fails silently;
// any other asn_exception (only out of memory can reach here) prints one line to standard
// error, "Exception: <text> [<code>] in <file> at line <n>", and fails; anything else fails
// silently. On failure nothing is handed out and the out parameters are left as they were.
//
// Encoding: a null plain text is written as an empty text; a null attribute list as an empty
// list. An attribute list with a negative count, a null item array or value array under a
// positive count, or a null attribute, is refused.
//
// Decoding: the result is a new record of malloc() blocks (see roded_records.h), released
// with the token library's free functions. Bytes after the top-level DER value (such as the
// zero padding of decryption) are ignored. A plain text reads back exactly; an empty one as
// null; a single trailing NUL that a peer may have included is dropped. A NUL text (attribute
// names and values) of 0 or 1 content bytes reads back as null. A text with a NUL inside it,
// and an INTEGER member that does not fit 32 bits, make the decode fail rather than yield a
// cut text or a made-up number.
#pragma once
#include <cstdint>

#include "asn1/asn_authtok.h"
#include "asn1/roded_records.h"

// The outer wrapper of token types 1 and 2 as the coders handle it. Decoding hands out the
// signature and the data as separate malloc() blocks (null when empty) that the caller takes
// over together with the record itself.
struct roded_wrapped_token {
  int32_t kind;       // 372 when written
  int32_t encrypted;  // the coder's encrypt flag
  int32_t is_signed;  // the coder's sign flag
  uint32_t signature_length;
  unsigned char* signature;
  uint32_t data_length;
  unsigned char* data;
};

// Release a record and every block it holds (null is ignored). A record built only in part
// (null texts, a list with null items) is released as well. The token library's free
// functions and every other holder of these records use them.
void ReleaseAttrList(roded_attr_list* list);
void ReleaseRecord(roded_authtok* record);
void ReleaseRecord(roded_ecc* record);
void ReleaseRecord(roded_vft* record);
void ReleaseRecord(roded_wrapped_token* record);

// Encode: *bytes becomes a new malloc() block of *length bytes holding the envelope and DER.
int roded_authtok_encode_der(const roded_authtok* record, uint32_t* length, unsigned char** bytes);
int roded_ecc_encode_der(const roded_ecc* record, uint32_t* length, unsigned char** bytes);
int roded_vft_encode_der(const roded_vft* record, uint32_t* length, unsigned char** bytes);
int roded_token_encode_der(const roded_wrapped_token* record, uint32_t* length,
                           unsigned char** bytes);

// Decode: *record becomes a new record.
int roded_authtok_decode_der(uint32_t length, const unsigned char* bytes, roded_authtok** record);
int roded_ecc_decode_der(uint32_t length, const unsigned char* bytes, roded_ecc** record);
int roded_vft_decode_der(uint32_t length, const unsigned char* bytes, roded_vft** record);
int roded_token_decode_der(uint32_t length, const unsigned char* bytes,
                           roded_wrapped_token** record);

// Member helpers. Results are 0 or an ASN_E_* code.
// Sets a NUL text: the text with its NUL; a null text becomes the single byte 00.
uint32_t asn_octetstring_set_cstring(asn_octetstring& object, const char* text);
// A new malloc() copy of the content with a NUL appended, or null when the content is 0 or 1
// bytes long (the rule for NUL texts). ASN_E_NOMEM when memory runs out.
uint32_t asn_octetstring_get_cstring(const asn_octetstring& object, char** text);
// A new malloc() copy of the content and its length; null and 0 for an empty content.
uint32_t asn_octetstring_get_bytes(const asn_octetstring& object, unsigned char** bytes,
                                   uint32_t* length);
// The INTEGER's value; 0 when it has none (use asn_integer::get_value to tell).
int32_t asn_integer_get(const asn_integer& object);
