// The versioned envelope around every DER value the token library stores or sends:
//
//   offset 0  header length (the offset where the DER starts; written as 4)
//   offset 1  format version (the low byte of the version asked for)
//   offset 2  0xAC
//   offset 3  0xDC
//   offset 4  header length - 4 further header bytes (none when written; skipped on reading)
//   then      the DER of the top-level value; whatever follows it is ignored on reading, which
//             is what lets a decrypted token with its zero padding be read
#pragma once
#include <cstdint>

#include "asn1/asnbase.h"

// Output of saveEncoding: a new malloc() block the caller releases with free().
struct zq_asn_encoding {
  uint32_t length;
  unsigned char* bytes;
};

// Input of loadObject: bytes owned by the caller.
struct zq_asn_data {
  uint32_t length;
  const unsigned char* bytes;
};

class zq_asnbase {
 public:
  // Encodes `object` and wraps it in the envelope. Returns 0 and fills `out`, or the object's
  // encoding error (out untouched). Throws asn_memexception when memory runs out.
  static uint32_t saveEncoding(asn_object& object, int version, zq_asn_encoding* out);

  // Checks the envelope and decodes the DER after it into `object`. Returns 0 or a decoding
  // error of asnbase.h. Throws asn_versionerror when `in` is not an envelope of `version`
  // (too short, wrong mark, wrong version, or a header length outside 4..length).
  static uint32_t loadObject(asn_object& object, int version, const zq_asn_data& in);
};
