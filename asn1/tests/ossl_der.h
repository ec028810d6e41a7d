// DER built by OpenSSL, the oracle the library's encodings are compared with.
#pragma once
#include <openssl/asn1.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ossl {

using Bytes = std::vector<unsigned char>;

// A value to encode: an INTEGER, an OCTET STRING or a SEQUENCE of further values.
struct Node {
  // The kind decides which of the fields below counts; the others stay empty or 0.
  enum Kind { Integer, Octets, Sequence } kind;
  // 64 bits wide, so that tests can build INTEGERs too long for the library's 32-bit values.
  int64_t value = 0;
  Bytes octets;
  std::vector<Node> children;
};
inline Node Int(int64_t v) { return Node{Node::Integer, v, {}, {}}; }
inline Node Oct(const Bytes& b) { return Node{Node::Octets, 0, b, {}}; }
// The text goes in without a terminating NUL; a test that wants one passes bytes.
inline Node Oct(const std::string& s) { return Oct(Bytes(s.begin(), s.end())); }
inline Node Seq(std::vector<Node> children) { return Node{Node::Sequence, 0, {}, std::move(children)}; }

// Copies a block that OpenSSL allocated and then releases it with OpenSSL's own free function. A
// count of 0 or less, which means the encoding failed, gives an empty result.
inline Bytes take(unsigned char* out, int n) {
  Bytes b;
  if (n > 0) b.assign(out, out + n);
  OPENSSL_free(out);
  return b;
}

inline Bytes Der(const Node& node) {
  // A null pointer makes the i2d functions allocate the output themselves; any other value would
  // be written through.
  unsigned char* out = nullptr;
  switch (node.kind) {
    case Node::Integer: {
      ASN1_INTEGER* a = ASN1_INTEGER_new();
      ASN1_INTEGER_set_int64(a, node.value);
      const int n = i2d_ASN1_INTEGER(a, &out);
      ASN1_INTEGER_free(a);
      return take(out, n);
    }
    case Node::Octets: {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, node.octets.data(), static_cast<int>(node.octets.size()));
      const int n = i2d_ASN1_OCTET_STRING(s, &out);
      ASN1_OCTET_STRING_free(s);
      return take(out, n);
    }
    case Node::Sequence: {
      STACK_OF(ASN1_TYPE)* sk = sk_ASN1_TYPE_new_null();
      for (const Node& child : node.children) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        if (child.kind == Node::Integer) {
          ASN1_INTEGER* a = ASN1_INTEGER_new();
          ASN1_INTEGER_set_int64(a, child.value);
          // ASN1_TYPE_set takes over the pointer, so the value is not freed here.
          ASN1_TYPE_set(t, V_ASN1_INTEGER, a);
        } else if (child.kind == Node::Octets) {
          ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
          ASN1_OCTET_STRING_set(s, child.octets.data(), static_cast<int>(child.octets.size()));
          ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        } else {
          // A nested SEQUENCE is carried as its own DER.
          const Bytes inner = Der(child);
          // A string typed as SEQUENCE is copied out as it stands, so it must hold the complete
          // inner encoding, with tag and length.
          ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
          ASN1_STRING_set(s, inner.data(), static_cast<int>(inner.size()));
          ASN1_TYPE_set(t, V_ASN1_SEQUENCE, s);
        }
        sk_ASN1_TYPE_push(sk, t);
      }
      const int n = i2d_ASN1_SEQUENCE_ANY(sk, &out);
      // Frees the list together with its elements and the values they took over, so it must come
      // after the encoding.
      sk_ASN1_TYPE_pop_free(sk, ASN1_TYPE_free);
      return take(out, n);
    }
  }
  return {};
}

}  // namespace ossl
