/*
 * Puts a four-byte header in front of an object's DER, and checks and strips it again on the way
 * back. Saving encodes before it allocates, so a failed encoding leaves the output alone; loading
 * checks the header before it decodes, so a refused envelope leaves the object alone.
 */
#include "asn1/zqasnbase.h"

#include <cstdlib>
#include <cstring>

uint32_t zq_asnbase::saveEncoding(asn_object& object, int version, zq_asn_encoding* out) {
  if (out == nullptr) return ASN_E_ABSENT;
  buffer_t der;
  const uint32_t rc = object.encode(der);
  if (rc != ASN_OK) return rc;
  // Keeps the 32-bit sum below from wrapping: a DER of UINT32_MAX - 3 bytes would give a total of
  // 0.
  if (der.length() > UINT32_MAX - 4)
    ASN_THROW_NOMEM("Out of memory zq_asnbase::saveEncoding()");
  const uint32_t total = der.length() + 4;
  unsigned char* bytes = static_cast<unsigned char*>(std::malloc(total));
  if (bytes == nullptr) ASN_THROW_NOMEM("Out of memory zq_asnbase::saveEncoding()");
  bytes[0] = 4;
  bytes[1] = static_cast<unsigned char>(version & 0xFF);
  bytes[2] = 0xAC;
  bytes[3] = 0xDC;
  if (der.length() != 0) std::memcpy(bytes + 4, der.data(), der.length());
  out->length = total;
  out->bytes = bytes;
  return ASN_OK;
}

uint32_t zq_asnbase::loadObject(asn_object& object, int version, const zq_asn_data& in) {
  const unsigned char* b = in.bytes;
  // A header length below 4 would start the DER inside the header itself.
  if (b == nullptr || in.length <= 4 || b[2] != 0xAC || b[3] != 0xDC ||
      b[1] != static_cast<unsigned char>(version & 0xFF) || b[0] < 4 || b[0] > in.length)
    throw asn_versionerror(asn_basename(__FILE__), __LINE__,
                           "zq_asnbase::loadObject() version error.");
  read_buffer_t reader(b + b[0], in.length - b[0]);
  return object.decode(reader);
}
