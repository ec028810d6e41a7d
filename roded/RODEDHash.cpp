/*
 * Implements the SHA-1 digest object and the process-wide default slot. Each constructor offers
 * its object by compare-and-swap, which succeeds only while the slot is empty, and default_hash()
 * reads the slot atomically.
 */
#include "roded/RODEDHash.h"

#include <atomic>
#include <cstdlib>

#include "crypto/zelk_sha1.h"

namespace {
std::atomic<RODEDHash*> g_default{nullptr};
}  // namespace

RODEDHash::RODEDHash() { register_default(this); }

RODEDHash::~RODEDHash() {
  // A default that goes away must not stay reachable through default_hash().
  RODEDHash* self = this;
  // The slot is cleared only if it still holds this object, so destroying a later digest object
  // leaves the default alone.
  g_default.compare_exchange_strong(self, nullptr);
}

RODEDHash* RODEDHash::default_hash() { return g_default.load(std::memory_order_acquire); }

void RODEDHash::register_default(RODEDHash* hash) {
  RODEDHash* none = nullptr;
  g_default.compare_exchange_strong(none, hash, std::memory_order_acq_rel);
}

int XDomSHAHash::hash(uint32_t length, const uint8_t* data, uint32_t* digestLength,
                      uint8_t** digest) const {
  if (digestLength == nullptr || digest == nullptr || (data == nullptr && length != 0)) return 1;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(ZELK_SHA1_DIGEST_LEN));
  if (out == nullptr) return 1;
  // Null data with length 0 is valid input and still hands the digest call a real address.
  static const uint8_t kEmpty = 0;
  zelk_sha1(nullptr, data != nullptr ? data : &kEmpty, length, out);
  *digestLength = ZELK_SHA1_DIGEST_LEN;
  *digest = out;
  return 0;
}

const char* XDomSHAHash::name() const { return "SHA"; }
