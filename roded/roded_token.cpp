// The exported interface of the token library. Each export stops every exception at its edge;
// the classes behind it report through results and only running out of memory can throw.
#include "roded/roded_token.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include "asn1/ssoasnapi.h"
#include "platform/win/kwin_thread.h"
#include "roded/RODEDHash.h"
#include "roded/RODEDKey.h"
#include "roded/RODEDKeyTable.h"
#include "roded/TokenCoder.h"

namespace {

// Built when the library is loaded, so it is the first digest object and the default of every
// key; never destroyed, since the keys that point at it are never destroyed either.
RODEDHash* const g_default_hash = new (std::nothrow) XDomSHAHash();

// From 2147483648 on the result is negative: that value itself gives -2147483648.
int32_t now32() {
  // Seconds since 1970 cut to 32 bits (two's complement past 2038, as the token field holds).
  // The clock is the plug-in's, so that tests drive token ages and cookie timers together.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(KwinTime())));
}

// Null becomes a one-byte block holding only the NUL, so a null result has one meaning, that
// malloc failed. The create functions rely on this when they check their fields.
char* strdup_or_empty(const char* text) {
  if (text == nullptr) text = "";
  const size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Makes no copy: a given list itself becomes the record's, and a zeroed struct stands for the
// empty list.
roded_attr_list* attr_list_or_empty(roded_attr_list* list) {
  if (list != nullptr) return list;
  return static_cast<roded_attr_list*>(std::calloc(1, sizeof(roded_attr_list)));
}

template <class Record>
int free_record(Record** record) {
  if (record == nullptr || *record == nullptr) return RODED_E_ARG;
  ReleaseRecord(*record);
  *record = nullptr;
  return RODED_OK;
}

// Adds key under name, or destroys it.
int add_key(const char* name, RODED3DESKey* key) {
  // A key that was not added is known to nobody else, so it can be deleted here; once added,
  // another thread may hold it.
  if (RODEDKeyTable::instance()->add(name, key) != 0) {
    delete key;
    return RODED_E_ARG;
  }
  return RODED_OK;
}

}  // namespace

// The two numberings differ, so an internal status must not be returned directly: TC_DER_ENCODE is
// 2 inside but 4 outside, where 2 means RODED_E_ARG.
int roded_map_status(int32_t internal) {
  switch (internal) {
    case TC_OK: return RODED_OK;
    case TC_NO_KEY: return RODED_E_NO_KEY;
    case TC_DER_ENCODE: return RODED_E_DER_ENCODE;
    case TC_DER_DECODE: return RODED_E_DER_DECODE;
    case TC_ENCRYPT: return RODED_E_ENCRYPT;
    case TC_DECRYPT: return RODED_E_DECRYPT;
    case TC_SIGN: return RODED_E_SIGN;
    case TC_VERIFY: return RODED_E_VERIFY;
    case TC_INPUT: return RODED_E_ARG;
    case TC_PROTECTION: return RODED_E_PROTECTION;
    default: return RODED_E_ARG;
  }
}

namespace {

// Builds a roded_ecc or a roded_vft, with Record deduced from the last argument. attrs belongs to
// this function from the start, so the early returns have to release it; once it sits in r,
// ReleaseRecord takes care of it.
template <class Record>
int create_three(int32_t status, bool withStatus, const char* first, const char* second,
                 const char* third, roded_attr_list* attrs, Record** record) {
  if (record == nullptr) {
    ReleaseAttrList(attrs);
    return RODED_E_ARG;
  }
  Record* r = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  if (r == nullptr) {
    ReleaseAttrList(attrs);
    *record = nullptr;
    return RODED_E_ARG;
  }
  // For roded_ecc the branch is discarded at compile time, so that struct needs no status field.
  if constexpr (std::is_same_v<Record, roded_vft>) r->status = withStatus ? status : 0;
  r->first = strdup_or_empty(first);
  r->second = strdup_or_empty(second);
  r->third = strdup_or_empty(third);
  r->created = now32();
  r->attrs = attr_list_or_empty(attrs);
  if (r->first == nullptr || r->second == nullptr || r->third == nullptr || r->attrs == nullptr) {
    ReleaseRecord(r);
    *record = nullptr;
    return RODED_E_ARG;
  }
  *record = r;
  return RODED_OK;
}

}  // namespace

extern "C" {

int roded_keytab_add_file(const char* name, const char* path) {
  if (name == nullptr || path == nullptr) return RODED_E_ARG;
  try {
    RODED3DESKey* key = new (std::nothrow) RODED3DESKey(RODEDHash::default_hash());
    if (key == nullptr) return RODED_E_ARG;
    // A key of another length could never encrypt; refuse it here, where the cause is clear.
    if (key->loadKeyFile(path) != 0 || key->length() != RODED3DESKey::kKeyLength) {
      // The key has not been added yet, so a bad file leaves the table unchanged.
      delete key;
      return RODED_E_KEY_FILE;
    }
    return add_key(name, key);
  } catch (...) {
    return RODED_E_ARG;
  }
}

int roded_keytab_add_buffer(const char* name, unsigned char* bytes, int length) {
  if (name == nullptr || bytes == nullptr || length != static_cast<int>(RODED3DESKey::kKeyLength))
    return RODED_E_ARG;
  try {
    // Complete before it is added: other threads may find it at once.
    RODED3DESKey* key = new (std::nothrow)
        RODED3DESKey(RODED3DESKey::kKeyLength, bytes, RODEDHash::default_hash());
    if (key == nullptr) return RODED_E_ARG;
    // add_key would not do here: it deletes the key together with its block, while on failure the
    // block must go back to the caller. release_bytes therefore has to come before the delete.
    if (RODEDKeyTable::instance()->add(name, key) != 0) {
      key->release_bytes();  // the block stays the caller's
      delete key;
      return RODED_E_ARG;
    }
    return RODED_OK;
  } catch (...) {
    return RODED_E_ARG;
  }
}

int roded_keytab_search(const char* name) {
  if (name == nullptr) return RODED_E_ARG;
  try {
    return roded_find_key(name) != nullptr ? RODED_OK : RODED_E_NO_KEY;
  } catch (...) {
    return RODED_E_ARG;
  }
}

int roded_keytab_remove(const char* name) {
  if (name == nullptr) return RODED_E_ARG;
  try {
    // remove reports nothing, so a name that is not in the table also gives RODED_OK.
    RODEDKeyTable::instance()->remove(name);
    return RODED_OK;
  } catch (...) {
    return RODED_E_ARG;
  }
}

int roded_keytab_remove_all(void) {
  try {
    RODEDKeyTable::instance()->remove_all();
    return RODED_OK;
  } catch (...) {
    return RODED_E_ARG;
  }
}

int roded_token_encode(int type, const char* key_name, int flags, const void* payload,
                       char** text, int* length) {
  if (text == nullptr || length == nullptr) return RODED_E_ARG;
  try {
    TokenCoder* coder = TokenCoder::create(type);
    if (coder == nullptr) return RODED_E_ARG;
    // Masking leaves 2 or 0 for encryption and 1 or 0 for signing; the coder's checks take any
    // nonzero value as set. A null key_name or payload is caught inside init_encode.
    int32_t status =
        coder->init_encode(key_name, flags & RODED_FLAG_ENCRYPT, flags & RODED_FLAG_SIGN, payload);
    char* out = nullptr;
    uint32_t outLength = 0;
    if (status == TC_OK) status = coder->encode();
    if (status == TC_OK) status = coder->get_encoded(&out, &outLength);
    // The coder goes away whatever the status; out is a separate copy made by get_encoded and
    // survives it.
    delete coder;
    // The caller's length is an int, so a text longer than 2147483647 bytes could not be reported;
    // it is freed and the call ends with RODED_E_ARG.
    if (status == TC_OK && outLength > static_cast<uint32_t>(INT32_MAX)) {
      std::free(out);
      status = TC_INPUT;
    }
    if (status == TC_OK) {
      *text = out;
      *length = static_cast<int>(outLength);
    }
    return roded_map_status(status);
  } catch (...) {
    return RODED_E_ARG;
  }
}

int roded_token_decode(int type, const char* key_name, int flags, const char* data, int length,
                       void** record) {
  // A negative length must stop here, before the cast: -1 would turn into 4294967295. Length 0 and
  // null data are refused by init_decode.
  if (record == nullptr || length < 0) return RODED_E_ARG;
  try {
    TokenCoder* coder = TokenCoder::create(type);
    if (coder == nullptr) return RODED_E_ARG;
    int32_t status = coder->init_decode(key_name, flags & RODED_FLAG_ENCRYPT,
                                        flags & RODED_FLAG_SIGN, data,
                                        static_cast<uint32_t>(length));
    void* out = nullptr;
    if (status == TC_OK) status = coder->decode();
    if (status == TC_OK) status = coder->get_decoded(&out);
    delete coder;
    // After get_decoded the record is no longer the coder's, so it outlives the delete above. On
    // failure the caller's pointer is left untouched.
    if (status == TC_OK) *record = out;
    return roded_map_status(status);
  } catch (...) {
    return RODED_E_ARG;
  }
}

// Matches the malloc in get_encoded. Records need their own free functions because they own
// further blocks.
void roded_free(void* pointer) { std::free(pointer); }

int roded_authtok_create(const char* user, const char* second, roded_attr_list* attrs,
                         roded_authtok** record) {
  if (record == nullptr) {
    ReleaseAttrList(attrs);
    return RODED_E_ARG;
  }
  roded_authtok* r = static_cast<roded_authtok*>(std::calloc(1, sizeof(roded_authtok)));
  if (r == nullptr) {
    ReleaseAttrList(attrs);
    *record = nullptr;
    return RODED_E_ARG;
  }
  r->version = 1;
  r->extra = 0;
  r->user = strdup_or_empty(user);
  r->second = strdup_or_empty(second);
  r->created = now32();
  r->attrs = attr_list_or_empty(attrs);
  // r already owns attrs at this point, so ReleaseRecord covers it and a separate ReleaseAttrList
  // would free it twice.
  if (r->user == nullptr || r->second == nullptr || r->attrs == nullptr) {
    ReleaseRecord(r);
    *record = nullptr;
    return RODED_E_ARG;
  }
  *record = r;
  return RODED_OK;
}


int roded_ecc_create(const char* first, const char* second, const char* third,
                     roded_attr_list* attrs, roded_ecc** record) {
  return create_three(0, false, first, second, third, attrs, record);
}

int roded_vft_create(const char* first, const char* second, const char* third,
                     roded_attr_list* attrs, roded_vft** record) {
  return create_three(0, false, first, second, third, attrs, record);
}

int roded_vft_create_with_status(int32_t status, const char* second, const char* third,
                                 roded_vft** record) {
  // Passing true is what makes create_three store the status; with false the record gets 0, as in
  // roded_vft_create.
  return create_three(status, true, "", second, third, nullptr, record);
}

// decode_record also takes these three functions as its Release argument, so their signatures have
// to stay in step with that template parameter.
int roded_authtok_free(roded_authtok** record) { return free_record(record); }
int roded_ecc_free(roded_ecc** record) { return free_record(record); }
int roded_vft_free(roded_vft** record) { return free_record(record); }

}  // extern "C"
