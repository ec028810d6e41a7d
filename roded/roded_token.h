/* The cross-domain token library (libxdomtok): a process-wide table of named triple-DES keys,
 * and the identity tokens of the "ZQ-ID" cookie and their two siblings, encoded into their
 * cookie form ("NAME=" and base64 text) and decoded back.
 *
 * Plain C. Every function catches whatever goes wrong inside it and reports a status; none
 * prints or throws. Everything the library hands out is released with its own functions:
 * texts with roded_free, records with the free function of their type. A failed call hands out
 * nothing and leaves the caller's out pointer as it was (a failed create sets it to null).
 *
 * Threads: every function may be called from any thread. Keys may be added and removed while
 * other threads encode and decode; a removed key stays valid for a call that already found it.
 *
 * Security: a "ZQ-ID" token is 3DES-ECB encryption without any integrity check. It keeps the
 * identity secret from those without the key, but blocks of two tokens made under one key can
 * be combined; readers must check the age, the user and the fields they rely on. */
#ifndef RODED_RODED_TOKEN_H
#define RODED_RODED_TOKEN_H

#include <stdint.h>

#include "asn1/roded_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RODED_API __attribute__((visibility("default")))
#else
#define RODED_API
#endif

/* Token types and their cookie names. */
enum {
  RODED_TYPE_AUTHTOK = 0, /* "ZQ-ID", roded_authtok: encrypted, never signed */
  RODED_TYPE_ECC = 1,     /* "ZQ-ECC", roded_ecc */
  RODED_TYPE_VFT = 2      /* "ZQ-VF", roded_vft */
};

/* Flags of encode and decode; other bits are ignored. On decode they are a minimum: a token
 * protected beyond them is still decrypted and verified. */
enum {
  RODED_FLAG_SIGN = 1,
  RODED_FLAG_ENCRYPT = 2
};

/* Statuses. 3 and 10 are not used. */
enum {
  RODED_OK = 0,
  RODED_E_NO_KEY = 1,      /* no key of that name (also "not found" of roded_keytab_search) */
  RODED_E_ARG = 2,         /* missing or bad argument, unknown type, no memory, base64 failed */
  RODED_E_DER_ENCODE = 4,  /* the payload or the wrapper could not be encoded */
  RODED_E_ENCRYPT = 5,
  RODED_E_SIGN = 6,
  RODED_E_DER_DECODE = 7,  /* not a token: bad envelope or DER (also: the wrong key) */
  RODED_E_DECRYPT = 8,
  RODED_E_VERIFY = 9,
  RODED_E_KEY_FILE = 11,   /* the key file could not be read, or holds no 24-byte key */
  RODED_E_PROTECTION = 12  /* the token's protection differs from the one asked for */
};

/* --- Key table. Names compare byte for byte; adding does not replace an entry of the same
 * name: the older one is found, and removed, first. */

/* Reads a key file (base64 of 24 key bytes) and adds its key under name. 0, or 11 when the
 * file cannot be read or does not hold exactly 24 bytes (the table is then unchanged); 2 for
 * a null argument. */
RODED_API int roded_keytab_add_file(const char* name, const char* path);

/* Adds a key made from bytes, a malloc() block of length bytes. On 0 the library owns the
 * block; on any other status it stays the caller's. 2 for a null argument or a length other
 * than 24. */
RODED_API int roded_keytab_add_buffer(const char* name, unsigned char* bytes, int length);

/* 0 when a key of exactly that name is in the table, 1 when not, 2 for a null name. */
RODED_API int roded_keytab_search(const char* name);

/* Removes the first entry of that name, if any: 0 (2 for a null name). */
RODED_API int roded_keytab_remove(const char* name);

/* Empties the table: 0. */
RODED_API int roded_keytab_remove_all(void);

/* --- Tokens. */

/* Encodes payload (a record of the type's struct) with the named key. On 0, *text is a new
 * NUL-terminated "NAME=base64" text, *length its strlen; release it with roded_free.
 * Type 0 takes exactly RODED_FLAG_ENCRYPT (else 12). */
RODED_API int roded_token_encode(int type, const char* key_name, int flags, const void* payload,
                                 char** text, int* length);

/* Decodes length bytes of data, with or without the "NAME=" prefix. On 0, *record is a new
 * record of the type's struct; release it with the type's free function. Texts that were empty
 * come back as null. */
RODED_API int roded_token_decode(int type, const char* key_name, int flags, const char* data,
                                 int length, void** record);

/* Releases a text from roded_token_encode; null is ignored. */
RODED_API void roded_free(void* pointer);

/* --- Payload records. A null text is stored as "". A given attribute list is taken over in
 * every case, also when the call fails (release nothing of it afterwards); a null list becomes
 * an empty one. "created" is the current time in seconds since 1970, cut to 32 bits. 0, or 2
 * when memory runs out or record is null. */

RODED_API int roded_authtok_create(const char* user, const char* second, roded_attr_list* attrs,
                                   roded_authtok** record);
RODED_API int roded_ecc_create(const char* first, const char* second, const char* third,
                               roded_attr_list* attrs, roded_ecc** record);
RODED_API int roded_vft_create(const char* first, const char* second, const char* third,
                               roded_attr_list* attrs, roded_vft** record);
/* status as given, first "", an empty attribute list. */
RODED_API int roded_vft_create_with_status(int32_t status, const char* second, const char* third,
                                           roded_vft** record);

/* Release the record with everything it owns and set *record to null: 0, or 2 when there is no
 * record. */
RODED_API int roded_authtok_free(roded_authtok** record);
RODED_API int roded_ecc_free(roded_ecc** record);
RODED_API int roded_vft_free(roded_vft** record);

#ifdef __cplusplus
}
#endif

#endif
