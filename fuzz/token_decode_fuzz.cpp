// Decodes outside text as the token library does with a cookie value. The first byte picks the
// type (low two bits, 3 meaning 0 again) and the call's flags (next two bits); the rest is the
// text. Every key in the table is the fixed one, so tokens of the corpus get past decryption.
// Whatever decodes must encode again with the flags the token carried and decode to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "roded/roded_token.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same_text(const char* a, const char* b) {
  return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

bool same_list(const roded_attr_list* a, const roded_attr_list* b) {
  if (a == nullptr || b == nullptr || a->count != b->count) return false;
  for (int32_t i = 0; i < a->count; ++i) {
    if (!same_text(a->items[i]->name, b->items[i]->name) ||
        a->items[i]->count != b->items[i]->count)
      return false;
    for (int32_t j = 0; j < a->items[i]->count; ++j)
      if (!same_text(a->items[i]->values[j], b->items[i]->values[j])) return false;
  }
  return true;
}

bool same(int type, const void* x, const void* y) {
  if (type == RODED_TYPE_AUTHTOK) {
    const roded_authtok* a = static_cast<const roded_authtok*>(x);
    const roded_authtok* b = static_cast<const roded_authtok*>(y);
    return a->version == b->version && a->extra == b->extra && a->created == b->created &&
           same_text(a->user, b->user) && same_text(a->second, b->second) &&
           same_list(a->attrs, b->attrs);
  }
  if (type == RODED_TYPE_ECC) {
    const roded_ecc* a = static_cast<const roded_ecc*>(x);
    const roded_ecc* b = static_cast<const roded_ecc*>(y);
    return a->created == b->created && same_text(a->first, b->first) &&
           same_text(a->second, b->second) && same_text(a->third, b->third) &&
           same_list(a->attrs, b->attrs);
  }
  const roded_vft* a = static_cast<const roded_vft*>(x);
  const roded_vft* b = static_cast<const roded_vft*>(y);
  return a->status == b->status && a->created == b->created && same_text(a->first, b->first) &&
         same_text(a->second, b->second) && same_text(a->third, b->third) &&
         same_list(a->attrs, b->attrs);
}

void release(int type, void* record) {
  if (type == RODED_TYPE_AUTHTOK) {
    roded_authtok* r = static_cast<roded_authtok*>(record);
    check(roded_authtok_free(&r) == RODED_OK);
  } else if (type == RODED_TYPE_ECC) {
    roded_ecc* r = static_cast<roded_ecc*>(record);
    check(roded_ecc_free(&r) == RODED_OK);
  } else {
    roded_vft* r = static_cast<roded_vft*>(record);
    check(roded_vft_free(&r) == RODED_OK);
  }
}

bool g_ready = [] {
  unsigned char* key = static_cast<unsigned char*>(std::malloc(24));
  for (int i = 0; i < 24; ++i) key[i] = static_cast<unsigned char>(i);
  return roded_keytab_add_buffer("fuzz", key, 24) == RODED_OK;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(g_ready);
  if (size < 1 || size > 8192) return 0;
  const int type = (data[0] & 3) == 3 ? 0 : data[0] & 3;
  const int flags = (data[0] >> 2) & 3;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);

  void* first = nullptr;
  const int status = roded_token_decode(type, "fuzz", flags, text, length, &first);
  check(status >= 0 && status <= 12 && status != 3 && status != 10);
  if (status != RODED_OK) {
    check(first == nullptr);
    return 0;
  }
  check(first != nullptr);
  // The token itself may carry more protection than asked for; encoding with every flag set
  // that the type takes gives a token that the same call reads again.
  const int again = type == RODED_TYPE_AUTHTOK ? RODED_FLAG_ENCRYPT : flags;
  char* encoded = nullptr;
  int encodedLength = 0;
  const int rc = roded_token_encode(type, "fuzz", again, first, &encoded, &encodedLength);
  // A record with a text the wrapper cannot hold is the only refusal expected.
  check(rc == RODED_OK || rc == RODED_E_DER_ENCODE);
  if (rc == RODED_OK) {
    void* second = nullptr;
    check(roded_token_decode(type, "fuzz", again, encoded, encodedLength, &second) == RODED_OK);
    check(same(type, first, second));
    release(type, second);
    roded_free(encoded);
  }
  release(type, first);
  return 0;
}
