/*
 * Converts token records between plain C structs and DER bytes. Encoding copies a record into an
 * ASN.1 object and saves that object in an envelope through zq_asnbase. Decoding loads the object
 * from the bytes and copies its values into a newly allocated record. Both directions report 1 for
 * success and 0 for failure, and run inside a guard that stops exceptions from reaching the C
 * interface. The release functions at the top also clean up records that a failed decode left half
 * filled.
 */
#include "asn1/ssoasnapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asn1/zqasnbase.h"

namespace {

// Used for both saving and loading, so a change here alters what is written and what is asked for
// on reading.
constexpr int kEnvelopeVersion = 1;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Releasing records, complete or built only in part by a failed decode.

void ReleaseAttrList(roded_attr_list* list) {
  if (list == nullptr) return;
  if (list->items != nullptr) {
    for (int32_t i = 0; i < list->count; ++i) {
      roded_attr* attr = list->items[i];
      // A failed decode leaves null slots: with 3 attributes and a failure in the second, items[2]
      // is still null while count is already 3.
      if (attr == nullptr) continue;
      if (attr->values != nullptr)
        for (int32_t j = 0; j < attr->count; ++j) std::free(attr->values[j]);
      std::free(attr->values);
      std::free(attr->name);
      std::free(attr);
    }
  }
  // Released whatever the count says: a caller-built list may hold an array under count 0.
  std::free(list->items);
  std::free(list);
}

void ReleaseRecord(roded_authtok* r) {
  if (r == nullptr) return;
  std::free(r->user);
  std::free(r->second);
  ReleaseAttrList(r->attrs);
  std::free(r);
}

namespace {
// Serves the two record types whose texts share the same member names; the extra status of
// roded_vft is a plain number and needs no release.
template <class Record>
void ReleaseThreeTexts(Record* r) {
  if (r == nullptr) return;
  std::free(r->first);
  std::free(r->second);
  std::free(r->third);
  ReleaseAttrList(r->attrs);
  std::free(r);
}
}  // namespace

void ReleaseRecord(roded_ecc* r) { ReleaseThreeTexts(r); }
void ReleaseRecord(roded_vft* r) { ReleaseThreeTexts(r); }

void ReleaseRecord(roded_wrapped_token* r) {
  if (r == nullptr) return;
  std::free(r->signature);
  std::free(r->data);
  std::free(r);
}

namespace {

// Owns a record being filled until it is handed out.
template <class Record>
struct record_holder {
  // Zeroed memory makes every pointer null, so the record can be released correctly after a
  // failure at any field. The pointer is null when memory is short, which decode_der checks.
  Record* record = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  ~record_holder() {
    if (record != nullptr) ReleaseRecord(record);
  }
  // Clearing the member first keeps the destructor from releasing a record that now belongs to the
  // caller.
  Record* hand_out() {
    Record* r = record;
    record = nullptr;
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Record to object

bool set_int(asn_integer& object, int32_t value) { return object.set_value(value) == ASN_OK; }

// Stores the text without its NUL, so "abc" becomes 3 content bytes; attribute texts differ, as
// they keep theirs. A null text is stored like an empty one.
bool set_plain(asn_octetstring& object, const char* text) {
  if (text == nullptr) text = "";
  const size_t count = std::strlen(text);
  // The length is compared before the cast, which would otherwise silently drop the high bits of a
  // larger size_t.
  return count <= UINT32_MAX &&
         object.set_value(text, static_cast<uint32_t>(count)) == ASN_OK;
}

bool set_bytes(asn_octetstring& object, const unsigned char* bytes, uint32_t count) {
  if (bytes == nullptr && count != 0) return false;
  return object.set_value(bytes, count) == ASN_OK;
}

// Appends to the object's list, so the object must be newly constructed. A null list adds nothing,
// like one with count 0; a successful decode hands back a non-null list in both cases.
bool set_attr_list(qzextattr_t& object, const roded_attr_list* list) {
  if (list == nullptr) return true;
  if (list->count < 0 || (list->count > 0 && list->items == nullptr)) return false;
  for (int32_t i = 0; i < list->count; ++i) {
    const roded_attr* attr = list->items[i];
    if (attr == nullptr || attr->count < 0 || (attr->count > 0 && attr->values == nullptr))
      return false;
    // The element belongs to the list, so the early returns below need no cleanup: encode_der
    // drops the whole object without saving it.
    roded_usr_attr_t* element = object.attributes.add();
    if (element == nullptr) return false;
    // Names and values are stored with their terminating NUL: "ab" takes 3 bytes, 61 62 00. A null
    // name or value is accepted and stored as a lone NUL.
    if (asn_octetstring_set_cstring(element->attr_name, attr->name) != ASN_OK) return false;
    for (int32_t j = 0; j < attr->count; ++j) {
      asn_octetstring* value = element->attr_values.add();
      if (value == nullptr) return false;
      if (asn_octetstring_set_cstring(*value, attr->values[j]) != ASN_OK) return false;
    }
  }
  return true;
}

bool set_from(roded_authtok_t& object, const roded_authtok& r) {
  return set_int(object.version, r.version) && set_int(object.extra, r.extra) &&
         set_int(object.created, r.created) && set_plain(object.user, r.user) &&
         set_plain(object.second, r.second) && set_attr_list(object.attrs, r.attrs);
}

// Also takes a roded_vft_t through its roded_ecc_t base, so that type adds just its status. The
// order of the calls does not affect the encoding, because members are encoded in registration
// order.
template <class Record>
bool set_from_ecc_like(roded_ecc_t& object, const Record& r) {
  return set_int(object.created, r.created) && set_plain(object.first, r.first) &&
         set_plain(object.second, r.second) && set_plain(object.third, r.third) &&
         set_attr_list(object.attrs, r.attrs);
}

bool set_from(roded_ecc_t& object, const roded_ecc& r) { return set_from_ecc_like(object, r); }

bool set_from(roded_vft_t& object, const roded_vft& r) {
  return set_from_ecc_like(object, r) && set_int(object.status, r.status);
}

// The encrypted and is_signed numbers are copied as given, without being compared with the
// signature or data; no signing or encryption happens here.
bool set_from(roded_token_t& object, const roded_wrapped_token& r) {
  return set_int(object.kind, r.kind) && set_int(object.encrypted, r.encrypted) &&
         set_int(object.is_signed, r.is_signed) &&
         set_bytes(object.signature, r.signature, r.signature_length) &&
         set_bytes(object.data, r.data, r.data_length);
}

// ---------------------------------------------------------------------------------------------
// Object to record

// A value that does not fit 32 bits fails the decode: any number put in its place would be
// believed (a creation time, a status).
bool get_int(const asn_integer& object, int32_t* value) {
  return object.get_value(value) == ASN_OK;
}

// Leaves out the last byte, where a terminating NUL is allowed: 61 62 00 passes, 61 00 62 does
// not. The count > 1 test also keeps count - 1 from wrapping at 0.
bool has_inner_nul(const unsigned char* bytes, uint32_t count) {
  return count > 1 && std::memchr(bytes, 0, count - 1) != nullptr;
}

// Plain texts read back exactly, also when one character long; only an empty one gives null.
bool get_plain(const asn_octetstring& object, char** text) {
  const unsigned char* bytes = nullptr;
  uint32_t count = 0;
  if (object.get_value(&bytes, &count) != ASN_OK) return false;
  // A NUL inside would cut the text (an identity) short without anyone noticing.
  if (has_inner_nul(bytes, count)) return false;
  // One trailing NUL is accepted and dropped, so 61 62 00 and 61 62 both read as "ab", and a
  // single 00 counts as empty.
  if (count > 0 && bytes[count - 1] == 0) --count;
  if (count == 0) {
    *text = nullptr;
    return true;
  }
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(count) + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, bytes, count);
  copy[count] = '\0';
  *text = copy;
  return true;
}

// Counterpart of asn_octetstring_set_cstring, for attribute names and values. Content of at most
// one byte gives null, since an empty text is stored as just its NUL; a one-character text has 2
// bytes and is kept.
bool get_nul_text(const asn_octetstring& object, char** text) {
  const unsigned char* bytes = nullptr;
  uint32_t count = 0;
  if (object.get_value(&bytes, &count) != ASN_OK || has_inner_nul(bytes, count)) return false;
  return asn_octetstring_get_cstring(object, text) == ASN_OK;
}

bool get_bytes(const asn_octetstring& object, unsigned char** bytes, uint32_t* count) {
  return asn_octetstring_get_bytes(object, bytes, count) == ASN_OK;
}

bool get_attr(const roded_usr_attr_t& object, roded_attr* attr) {
  if (!get_nul_text(object.attr_name, &attr->name)) return false;
  const uint32_t count = object.attr_values.get_child_count();
  if (count > INT32_MAX) return false;
  if (count == 0) return true;
  attr->values = static_cast<char**>(std::calloc(count, sizeof(char*)));
  if (attr->values == nullptr) return false;
  // Set once the array exists, so ReleaseAttrList can rely on it; values not yet read are null,
  // which free() accepts.
  attr->count = static_cast<int32_t>(count);
  for (uint32_t j = 0; j < count; ++j)
    if (!get_nul_text(*object.attr_values.element(j), &attr->values[j])) return false;
  return true;
}

bool get_attr_list(const qzextattr_t& object, roded_attr_list** out) {
  roded_attr_list* list = static_cast<roded_attr_list*>(std::calloc(1, sizeof(roded_attr_list)));
  if (list == nullptr) return false;
  *out = list;  // from here on released with the record
  const uint32_t count = object.attributes.get_child_count();
  if (count > INT32_MAX) return false;
  if (count == 0) return true;
  list->items = static_cast<roded_attr**>(std::calloc(count, sizeof(roded_attr*)));
  if (list->items == nullptr) return false;
  // The count goes in before the slots are filled, so that a failure midway still releases the
  // attributes already built.
  list->count = static_cast<int32_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The attribute is hung into the list before get_attr fills it, so a partly read one is
    // released with the record.
    list->items[i] = static_cast<roded_attr*>(std::calloc(1, sizeof(roded_attr)));
    if (list->items[i] == nullptr || !get_attr(*object.attributes.element(i), list->items[i]))
      return false;
  }
  return true;
}

bool get_into(const roded_authtok_t& object, roded_authtok* r) {
  return get_int(object.version, &r->version) && get_int(object.extra, &r->extra) &&
         get_int(object.created, &r->created) && get_plain(object.user, &r->user) &&
         get_plain(object.second, &r->second) && get_attr_list(object.attrs, &r->attrs);
}

template <class Record>
bool get_into_ecc_like(const roded_ecc_t& object, Record* r) {
  return get_int(object.created, &r->created) && get_plain(object.first, &r->first) &&
         get_plain(object.second, &r->second) && get_plain(object.third, &r->third) &&
         get_attr_list(object.attrs, &r->attrs);
}

bool get_into(const roded_ecc_t& object, roded_ecc* r) { return get_into_ecc_like(object, r); }

bool get_into(const roded_vft_t& object, roded_vft* r) {
  return get_into_ecc_like(object, r) && get_int(object.status, &r->status);
}

bool get_into(const roded_token_t& object, roded_wrapped_token* r) {
  return get_int(object.kind, &r->kind) && get_int(object.encrypted, &r->encrypted) &&
         get_int(object.is_signed, &r->is_signed) &&
         get_bytes(object.signature, &r->signature, &r->signature_length) &&
         get_bytes(object.data, &r->data, &r->data_length);
}

// ---------------------------------------------------------------------------------------------
// The bridges

template <class Body>
int guarded(Body body) {
  try {
    return body();
  } catch (const asn_versionerror&) {
    // Handlers are tried in order, so this one must stay first for a version error to give 0
    // without a line on stderr.
    return 0;
  } catch (const asn_exception& e) {
    std::fprintf(stderr, "Exception: %s [%8.8x] in %s at line %d\n", e.message(),
                 static_cast<unsigned>(e.code()), e.file(), e.line());
    return 0;
  } catch (...) {
    return 0;
  }
}

// Type is named by the caller and Record is deduced. The outputs are written after everything has
// succeeded, so on failure the caller's variables keep their old values.
template <class Type, class Record>
int encode_der(const Record* record, uint32_t* length, unsigned char** bytes) {
  if (record == nullptr || length == nullptr || bytes == nullptr) return 0;
  return guarded([&]() {
    Type object;
    if (!set_from(object, *record)) return 0;
    zq_asn_encoding out{0, nullptr};
    if (zq_asnbase::saveEncoding(object, kEnvelopeVersion, &out) != ASN_OK) return 0;
    *length = out.length;
    *bytes = out.bytes;
    return 1;
  });
}

// The object lives just for this call, so the getters copy what they read. A single unreadable
// field discards the whole record, and *record is then left unchanged.
template <class Type, class Record>
int decode_der(uint32_t length, const unsigned char* bytes, Record** record) {
  if (record == nullptr) return 0;
  return guarded([&]() {
    Type object;
    if (zq_asnbase::loadObject(object, kEnvelopeVersion, zq_asn_data{length, bytes}) != ASN_OK)
      return 0;
    // Declared inside the guarded body, so the record is also released when an exception unwinds
    // through it.
    record_holder<Record> holder;
    if (holder.record == nullptr || !get_into(object, holder.record)) return 0;
    *record = holder.hand_out();
    return 1;
  });
}

}  // namespace

uint32_t asn_octetstring_set_cstring(asn_octetstring& object, const char* text) {
  if (text == nullptr) return object.set_value("", 1);
  const size_t count = std::strlen(text) + 1;
  // The count includes the NUL, so the longest text accepted has UINT32_MAX - 1 characters.
  if (count > UINT32_MAX) return ASN_E_NOMEM;
  return object.set_value(text, static_cast<uint32_t>(count));
}

// On an error *text is not written. Inner NULs are not looked for here; get_nul_text does that
// before calling.
uint32_t asn_octetstring_get_cstring(const asn_octetstring& object, char** text) {
  const unsigned char* bytes = nullptr;
  uint32_t count = 0;
  const uint32_t rc = object.get_value(&bytes, &count);
  if (rc != ASN_OK) return rc;
  if (count <= 1) {
    *text = nullptr;
    return ASN_OK;
  }
  // The extra byte guarantees termination even if the content lacks a NUL: 61 62 00 gets a 4-byte
  // block ending in two NULs.
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(count) + 1));
  if (copy == nullptr) return ASN_E_NOMEM;
  std::memcpy(copy, bytes, count);
  copy[count] = '\0';
  *text = copy;
  return ASN_OK;
}

uint32_t asn_octetstring_get_bytes(const asn_octetstring& object, unsigned char** bytes,
                                   uint32_t* length) {
  const unsigned char* content = nullptr;
  uint32_t count = 0;
  const uint32_t rc = object.get_value(&content, &count);
  if (rc != ASN_OK) return rc;
  // Empty content gives null and 0 directly, avoiding malloc(0), whose result may or may not be
  // null.
  if (count == 0) {
    *bytes = nullptr;
    *length = 0;
    return ASN_OK;
  }
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(count));
  if (copy == nullptr) return ASN_E_NOMEM;
  std::memcpy(copy, content, count);
  *bytes = copy;
  *length = count;
  return ASN_OK;
}

// Gives 0 for an absent or too long value, which the caller cannot tell from a real 0; decoding
// therefore uses get_int, which reports the failure.
int32_t asn_integer_get(const asn_integer& object) {
  int32_t value = 0;
  return object.get_value(&value) == ASN_OK ? value : 0;
}

int roded_authtok_encode_der(const roded_authtok* record, uint32_t* length, unsigned char** bytes) {
  return encode_der<roded_authtok_t>(record, length, bytes);
}
int roded_ecc_encode_der(const roded_ecc* record, uint32_t* length, unsigned char** bytes) {
  return encode_der<roded_ecc_t>(record, length, bytes);
}
int roded_vft_encode_der(const roded_vft* record, uint32_t* length, unsigned char** bytes) {
  return encode_der<roded_vft_t>(record, length, bytes);
}
int roded_token_encode_der(const roded_wrapped_token* record, uint32_t* length,
                           unsigned char** bytes) {
  return encode_der<roded_token_t>(record, length, bytes);
}

// On success the caller owns the record and releases it with the matching ReleaseRecord.
int roded_authtok_decode_der(uint32_t length, const unsigned char* bytes, roded_authtok** record) {
  return decode_der<roded_authtok_t>(length, bytes, record);
}
int roded_ecc_decode_der(uint32_t length, const unsigned char* bytes, roded_ecc** record) {
  return decode_der<roded_ecc_t>(length, bytes, record);
}
int roded_vft_decode_der(uint32_t length, const unsigned char* bytes, roded_vft** record) {
  return decode_der<roded_vft_t>(length, bytes, record);
}
int roded_token_decode_der(uint32_t length, const unsigned char* bytes,
                           roded_wrapped_token** record) {
  return decode_der<roded_token_t>(length, bytes, record);
}
