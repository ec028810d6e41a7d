// Decodes outside bytes the way the token library does. The first byte picks the type: 0 the
// identity token, 1 and 2 the other payloads, 3 the outer wrapper (each through its bridge,
// envelope included), 4 a bare BER OCTET STRING and a SEQUENCE OF them. Whatever decodes must
// encode and decode again to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/ssoasnapi.h"

namespace {

// Traps instead of using assert, so the check stays active in builds with NDEBUG and the fuzzer
// records a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Null equals only null: a text that was absent and comes back as "" counts as a difference.
bool same_text(const char* a, const char* b) {
  return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

// Two null lists do not match, so every record that decodes must carry a list, even an empty one.
bool same_list(const roded_attr_list* a, const roded_attr_list* b) {
  if (a == nullptr || b == nullptr || a->count != b->count) return false;
  for (int32_t i = 0; i < a->count; ++i) {
    const roded_attr* x = a->items[i];
    const roded_attr* y = b->items[i];
    if (!same_text(x->name, y->name) || x->count != y->count) return false;
    for (int32_t j = 0; j < x->count; ++j)
      if (!same_text(x->values[j], y->values[j])) return false;
  }
  return true;
}

bool same(const roded_authtok* a, const roded_authtok* b) {
  return a->version == b->version && a->extra == b->extra && a->created == b->created &&
         same_text(a->user, b->user) && same_text(a->second, b->second) &&
         same_list(a->attrs, b->attrs);
}
bool same(const roded_ecc* a, const roded_ecc* b) {
  return a->created == b->created && same_text(a->first, b->first) &&
         same_text(a->second, b->second) && same_text(a->third, b->third) &&
         same_list(a->attrs, b->attrs);
}
bool same(const roded_vft* a, const roded_vft* b) {
  return a->status == b->status && a->created == b->created && same_text(a->first, b->first) &&
         same_text(a->second, b->second) && same_text(a->third, b->third) &&
         same_list(a->attrs, b->attrs);
}
// The lengths are compared before the bytes, so each memcmp stays within both buffers; a zero
// length skips it, as the pointer may then be null.
bool same(const roded_wrapped_token* a, const roded_wrapped_token* b) {
  return a->kind == b->kind && a->encrypted == b->encrypted && a->is_signed == b->is_signed &&
         a->signature_length == b->signature_length && a->data_length == b->data_length &&
         (a->signature_length == 0 ||
          std::memcmp(a->signature, b->signature, a->signature_length) == 0) &&
         (a->data_length == 0 || std::memcmp(a->data, b->data, a->data_length) == 0);
}

// Input that does not decode is simply skipped, but once a record exists, each later step must
// succeed. Records are compared rather than bytes, because the encoder may write a valid input in
// another form. The encoded bytes are released with free, the records with ReleaseRecord.
template <class R>
void round_trip(const uint8_t* data, uint32_t size,
                int (*decode)(uint32_t, const unsigned char*, R**),
                int (*encode)(const R*, uint32_t*, unsigned char**)) {
  R* first = nullptr;
  if (decode(size, data, &first) != 1) return;
  uint32_t length = 0;
  unsigned char* bytes = nullptr;
  check(encode(first, &length, &bytes) == 1);
  R* second = nullptr;
  check(decode(length, bytes, &second) == 1);
  check(same(first, second));
  std::free(bytes);
  ReleaseRecord(first);
  ReleaseRecord(second);
}

struct strings_t : asn_sequenceof_t<asn_octetstring> {};

void bare(const uint8_t* data, uint32_t size) {
  asn_octetstring octets;
  read_buffer_t reader(data, size);
  if (octets.decode(reader) == ASN_OK) {
    // A successful decode must have consumed at least one byte.
    check(reader.remaining < size);
  } else {
    // A failed decode must leave the reader where it started and the value absent.
    check(reader.remaining == size && !octets.is_present());
  }
  strings_t list;
  // Starts over from the first byte, as a successful decode above has moved the reader.
  reader.reset();
  if (list.decode(reader) == ASN_OK) {
    buffer_t out;
    check(list.encode(out) == ASN_OK);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and the decoders take 32-bit lengths, so a larger size
  // would be cut off.
  if (size < 1 || size > UINT32_MAX) return 0;
  const uint8_t kind = data[0];
  const uint32_t rest = static_cast<uint32_t>(size - 1);
  try {
    // The remainder lets every byte value select a decoder: 7 gives 2, the same as a plain 2.
    switch (kind % 5) {
      case 0:
        round_trip(data + 1, rest, roded_authtok_decode_der, roded_authtok_encode_der);
        break;
      case 1:
        round_trip(data + 1, rest, roded_ecc_decode_der, roded_ecc_encode_der);
        break;
      case 2:
        round_trip(data + 1, rest, roded_vft_decode_der, roded_vft_encode_der);
        break;
      case 3:
        round_trip(data + 1, rest, roded_token_decode_der, roded_token_encode_der);
        break;
      default:
        bare(data + 1, rest);
        break;
    }
  } catch (const asn_exception&) {
    // Out of memory under the fuzzer's limit; nothing to check.
  }
  return 0;
}
