/* The Vexa token module: the signed and encrypted identity tokens of the "VexaToken" cookie,
 * and the key file they are made with. Exported from the plug-in library so that other
 * programs that load it can make and read tokens too.
 *
 * Plain C. Every function reports through its result: 0, or one of the codes below, whose
 * texts vexa_get_message gives. A missing argument is error 5 with the outputs untouched;
 * nothing stops the process. Everything the module hands out is released with vexa_free
 * (texts) or vexa_delete_keys (key objects).
 *
 * A null keys argument selects the process-wide default keys that vexa_read_key_file stores
 * when it is given no out pointer. Key objects are read-only once made, so any number of
 * threads may encode and decode with one of them.
 *
 * Security: the token is 3DES-ECB encrypted and its signature covers the user and realm but
 * not the expiry time, so cipher blocks of two tokens made under one key can be spliced. The
 * format is shared with the other servers of the cookie domain and cannot change; readers
 * must bound the expiry themselves. */
#ifndef QEV_AUTH_PLUGIN_VEXA_VEXATOKEN_H
#define QEV_AUTH_PLUGIN_VEXA_VEXATOKEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif

enum {
  VEXA_OK = 0,
  VEXA_E_OPEN = 1,        /* key file not opened, or empty */
  VEXA_E_VERSION = 2,     /* version property missing or not "1.0..." */
  VEXA_E_PARSE = 3,       /* a needed property missing, empty, too long or not base64 */
  VEXA_E_PASSWORD = 4,    /* a decrypted key does not have the expected shape */
  VEXA_E_INTERNAL = 5,    /* also: a missing argument */
  VEXA_E_ENCODE = 6,      /* also: a user name the token text cannot carry unambiguously */
  VEXA_E_DECODE = 7,      /* not base64, or not the token layout */
  VEXA_E_EXPIRED = 8,     /* not returned by the module */
  VEXA_E_REALM = 9,       /* not returned by the module */
  VEXA_E_NOMEM = 10,      /* not returned by the module */
  VEXA_E_ISOPAD = 11,
  VEXA_E_ICONV = 12,      /* a code-set conversion failed */
  VEXA_E_SIGNATURE = 13
};

typedef struct vexa_keys {
  unsigned char* des_key; /* the three DES keys K1 K2 K3, 24 bytes used */
  int des_key_length;
  unsigned char* rsa_key; /* private key blob: 0x11, bits (2 bytes), n, d */
  int rsa_key_length;
  char* realm;            /* the key file's realm, its first ':' written "\:" */
  char* version;          /* the key file's version text */
} vexa_keys;

/* Frees a key object with everything it points to; null frees and clears the default keys.
 * Always 0. */
VEXA_API int vexa_delete_keys(vexa_keys* keys);

/* Frees what the module returned; null is ignored. */
VEXA_API void vexa_free(void* pointer);

/* The fixed text of a code; not to be freed. */
VEXA_API const char* vexa_get_message(int code);

/* Reads the key file and stores a new key object in *keys, or in the default keys when keys
 * is null. A failure before the key object is built leaves *keys (or the default) as it was;
 * a failure to build the RSA key sets it to null. */
VEXA_API int vexa_read_key_file(const char* keyfile_path, const char* keyfile_passwd,
                                vexa_keys** keys);

/* Decodes length bytes of a cookie value. On 0: *name and *realm are new texts; *user_part
 * too when user_part is not null and the token has a user part (else left alone, so callers
 * set it to null first); *expiry the expiry time in seconds since 1970; *version the number
 * at the start of the keys' version text; *reserved 0. validate non-zero checks the
 * signature. The expiry is not compared with the clock here. */
VEXA_API int vexa_token_decode(vexa_keys* keys, const char* token_data, int length, char** name,
                               char** user_part, char** realm, int* reserved, int64_t* expiry,
                               int* version, int validate);

/* Makes a token for username ("user$name" gives a user part) that expires lifetime seconds
 * from now: on 0 *token is a new NUL-terminated base64 text and *length its strlen. */
VEXA_API int vexa_token_encode(vexa_keys* keys, const char* username, int64_t lifetime,
                               char** token, int* length);

#ifdef __cplusplus
}
#endif

#endif
