// RSA key blobs: generation, the public form, the modulus, and the raw operation.
#include "crypto/zelk_rsa.h"

#include "crypto/zelk_bn_internal.h"
#include "crypto/zelk_error.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

using namespace zelk_bn_internal;

namespace {

uint32_t half_len(uint32_t bits) { return (bits + 15) / 16; }
uint32_t full_len(uint32_t bits) { return (bits + 7) / 8; }

struct BlobView {
  uint8_t type = 0;
  uint32_t bits = 0;
  uint32_t N = 0;
  uint32_t L = 0;
  const uint8_t* body = nullptr;  // the numbers, after the 3-byte header
  uint32_t elen = 0;              // type 18: length of e
};

// False (without the hook) when the blob is not one of the three forms at exactly its length.
bool parse_blob(const uint8_t* blob, uint32_t length, BlobView* v) {
  if (blob == nullptr || length < 3) return false;
  v->type = blob[0];
  v->bits = (uint32_t{blob[1]} << 8) | blob[2];
  v->N = full_len(v->bits);
  v->L = half_len(v->bits);
  v->body = blob + 3;
  if (v->bits == 0) return false;
  switch (v->type) {
    case ZELK_RSA_PRIVATE_CRT:
      return (v->bits % 2) == 0 && length == 3 + 5 * v->L;
    case ZELK_RSA_PRIVATE:
      return length == 3 + 2 * v->N;
    case ZELK_RSA_PUBLIC:
      if (length < 4 + v->N) return false;
      v->elen = blob[3 + v->N];
      return length == 4 + v->N + v->elen;
    default:
      return false;
  }
}

zelk_bignum_t* field(const uint8_t* bytes, uint32_t len) {
  return zelk_bn_from_bytes(1, bytes, static_cast<int32_t>(len), nullptr);
}

// The exponent argument: a length byte and that many bytes, inside exponent_length.
bool exponent_ok(const uint8_t* exponent, uint32_t exponent_length) {
  return exponent != nullptr && exponent_length >= 1 && exponent[0] != 0 &&
         uint32_t{exponent[0]} + 1 <= exponent_length;
}

zelk_bignum_t* read_exponent(const uint8_t* exponent, uint32_t exponent_length) {
  if (!exponent_ok(exponent, exponent_length)) return nullptr;
  return field(exponent + 1, exponent[0]);
}

bool write_field(const zelk_bignum_t* x, uint8_t* out, uint32_t len) {
  return zelk_bn_to_bytes_bounded(x, out, len, len, 1) == static_cast<int32_t>(len);
}

// A prime of exactly h bits (the top two set) with gcd(p - 1, e) = 1, or false.
bool draw_prime(uint32_t h, const zelk_bignum_t* limit, const zelk_bignum_t* e, int32_t test,
                zelk_byte_source_fn source, zelk_bignum_t** p) {
  Owned r, pm1, g, one(set_u64(1, nullptr));
  if (one.p == nullptr) return false;
  // Bounded so that an exponent sharing a factor with nearly every p - 1 cannot spin forever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (zelk_bn_random_below(limit, source, r.slot()) == nullptr) return false;
    for (uint32_t bit : {h - 1, h - 2, 0u}) {
      zelk_bignum_t* grown = zelk_bn_set_bit(r.p, bit, 1);
      if (grown == nullptr) return false;
      r.p = grown;
    }
    // The limit keeps a prime from overshooting h bits and its field.
    if (zelk_bn_next_prime(r.p, limit, test, 0, source, p) == nullptr) return false;
    if ((*p)->used == 0) continue;
    if (zelk_bn_sub(*p, one.p, pm1.slot()) == nullptr) return false;
    if (zelk_bn_gcd(pm1.p, e, g.slot()) == nullptr) return false;
    if (zelk_bn_cmp(g.p, one.p) == 0) return true;
  }
  zelk_error_hook(ZELK_E_ARG);
  return false;
}

bool arg_error() {
  zelk_error_hook(ZELK_E_ARG);
  return false;
}

// The caller's blob, or a new one of size bytes (null after ZELK_E_NOMEM to the hook).
uint8_t* blob_or_new(uint8_t* blob, uint32_t size) {
  if (blob != nullptr) return blob;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size));
  if (out == nullptr) zelk_error_hook(ZELK_E_NOMEM);
  return out;
}

void write_header(uint8_t* out, uint8_t type, uint32_t bits) {
  out[0] = type;
  out[1] = static_cast<uint8_t>(bits >> 8);
  out[2] = static_cast<uint8_t>(bits);
}

}  // namespace

uint32_t zelk_rsa_blob_size(uint8_t type, uint32_t bits, uint32_t exponent_bytes) {
  if (bits == 0 || bits > 0xFFFF) return 0;
  switch (type) {
    case ZELK_RSA_PRIVATE_CRT:
      return bits % 2 == 0 ? 3 + 5 * half_len(bits) : 0;
    case ZELK_RSA_PRIVATE:
      return 3 + 2 * full_len(bits);
    case ZELK_RSA_PUBLIC:
      return exponent_bytes >= 1 && exponent_bytes <= 255 ? 4 + full_len(bits) + exponent_bytes
                                                          : 0;
    default:
      return 0;
  }
}

int32_t zelk_rsa_prime_test(int32_t bits, uint32_t t) {
  if (t == 0) return bits < 512 ? -80 : -12;
  if (t < 12) return static_cast<int32_t>(t);
  return -static_cast<int32_t>(t);
}

uint8_t* zelk_rsa_keygen(int32_t bits, uint32_t kind, const uint8_t* exponent,
                         uint32_t exponent_length, uint8_t* blob, uint32_t blob_capacity,
                         zelk_byte_source_fn source) {
  uint8_t type = static_cast<uint8_t>(kind & 0x7F);
  uint32_t t = (kind >> 8) & 0xFF;
  // Fermat base 1 never passes, and tiny moduli leave too few candidates: both would never end.
  if ((kind & ~0xFF7Fu) != 0 || (type != ZELK_RSA_PRIVATE_CRT && type != ZELK_RSA_PRIVATE) ||
      t == 1 || bits < ZELK_RSA_MIN_BITS || bits > 0xFFFE || bits % 2 != 0 || source == nullptr) {
    arg_error();
    return nullptr;
  }
  // An even e (or e = 1) shares a factor with every p - 1, or gives no key at all.
  Owned e(read_exponent(exponent, exponent_length));
  if (e.p == nullptr || !is_odd(e.p) || (e.p->used == 1 && e.p->words[0] < 3)) {
    arg_error();
    return nullptr;
  }
  uint32_t ubits = static_cast<uint32_t>(bits);
  uint32_t size = zelk_rsa_blob_size(type, ubits, 0);
  if (blob != nullptr && blob_capacity < size) {
    arg_error();
    return nullptr;
  }
  uint32_t h = ubits / 2;
  int32_t test = zelk_rsa_prime_test(bits, t);
  Owned limit(zelk_bn_set_bit(nullptr, h, 1));
  Owned p, q;
  if (limit.p == nullptr || !draw_prime(h, limit.p, e.p, test, source, p.slot())) {
    return nullptr;
  }
  do {
    if (!draw_prime(h, limit.p, e.p, test, source, q.slot())) return nullptr;
  } while (zelk_bn_cmp(p.p, q.p) == 0);
  if (zelk_bn_cmp(p.p, q.p) < 0) std::swap(p.p, q.p);

  Owned one(set_u64(1, nullptr)), pm1, qm1, phi, d, n, dp, dq, qinv;
  if (one.p == nullptr || zelk_bn_sub(p.p, one.p, pm1.slot()) == nullptr ||
      zelk_bn_sub(q.p, one.p, qm1.slot()) == nullptr ||
      zelk_bn_mul(pm1.p, qm1.p, phi.slot()) == nullptr ||
      zelk_bn_modinv(e.p, phi.p, d.slot()) == nullptr) {
    return nullptr;
  }
  uint8_t* out = blob_or_new(blob, size);
  if (out == nullptr) return nullptr;
  bool ok;
  uint8_t* body = out + 3;
  if (type == ZELK_RSA_PRIVATE) {
    uint32_t N = full_len(ubits);
    ok = zelk_bn_mul(p.p, q.p, n.slot()) != nullptr && write_field(n.p, body, N) &&
         write_field(d.p, body + N, N);
  } else {
    uint32_t L = half_len(ubits);
    ok = zelk_bn_divmod(d.p, pm1.p, nullptr, dp.slot()) != nullptr &&
         zelk_bn_divmod(d.p, qm1.p, nullptr, dq.slot()) != nullptr &&
         zelk_bn_modinv(q.p, p.p, qinv.slot()) != nullptr && write_field(p.p, body, L) &&
         write_field(q.p, body + L, L) && write_field(dp.p, body + 2 * L, L) &&
         write_field(dq.p, body + 3 * L, L) && write_field(qinv.p, body + 4 * L, L);
  }
  if (!ok) {
    if (blob == nullptr) std::free(out);
    return nullptr;
  }
  write_header(out, type, ubits);
  return out;
}

uint32_t zelk_rsa_modulus(const uint8_t* blob, uint32_t blob_length, uint8_t* out,
                          uint32_t out_capacity) {
  BlobView v;
  if (!parse_blob(blob, blob_length, &v) || v.type == ZELK_RSA_PUBLIC || out == nullptr) {
    arg_error();
    return 0;
  }
  if (v.type == ZELK_RSA_PRIVATE) {
    if (out_capacity < v.N) {
      arg_error();
      return 0;
    }
    std::memcpy(out, v.body, v.N);
    return v.N;
  }
  Owned p(field(v.body, v.L)), q(field(v.body + v.L, v.L)), n;
  if (p.p == nullptr || q.p == nullptr || zelk_bn_mul(p.p, q.p, n.slot()) == nullptr) return 0;
  uint32_t len = full_len(zelk_bn_bits(n.p));
  if (len > out_capacity) {
    arg_error();
    return 0;
  }
  if (zelk_bn_to_bytes_bounded(n.p, out, out_capacity, len, 1) != static_cast<int32_t>(len)) {
    return 0;
  }
  return len;
}

uint8_t* zelk_rsa_public_key(const uint8_t* private_blob, uint32_t private_length,
                             const uint8_t* exponent, uint32_t exponent_length, uint8_t* blob,
                             uint32_t blob_capacity) {
  BlobView v;
  if (!parse_blob(private_blob, private_length, &v) || v.type == ZELK_RSA_PUBLIC ||
      !exponent_ok(exponent, exponent_length)) {
    arg_error();
    return nullptr;
  }
  uint32_t elen = exponent[0];
  uint32_t size = 4 + v.N + elen;
  if (blob != nullptr && blob_capacity < size) {
    arg_error();
    return nullptr;
  }
  // The modulus goes into its N-byte field right-aligned, whatever its own length.
  uint8_t modulus[0x2000];
  uint32_t len = zelk_rsa_modulus(private_blob, private_length, modulus, sizeof modulus);
  if (len == 0 || len > v.N) {
    if (len > v.N) arg_error();
    return nullptr;
  }
  uint8_t* out = blob_or_new(blob, size);
  if (out == nullptr) return nullptr;
  write_header(out, ZELK_RSA_PUBLIC, v.bits);
  std::memset(out + 3, 0, v.N - len);
  std::memcpy(out + 3 + v.N - len, modulus, len);
  std::memcpy(out + 3 + v.N, exponent, elen + 1);
  return out;
}

uint32_t zelk_rsa_crypt(const uint8_t* blob, uint32_t blob_length, uint8_t* block,
                        uint32_t block_length) {
  BlobView v;
  if (!parse_blob(blob, blob_length, &v)) {
    zelk_error_hook(ZELK_E_BADKEY);
    return 0;
  }
  if (block == nullptr || block_length < v.N) {
    arg_error();
    return 0;
  }
  Owned x(field(block, v.N)), y;
  if (x.p == nullptr) return 0;
  if (v.type == ZELK_RSA_PRIVATE_CRT) {
    const uint8_t* f = v.body;
    uint32_t L = v.L;
    Owned p(field(f, L)), q(field(f + L, L)), dp(field(f + 2 * L, L)), dq(field(f + 3 * L, L)),
        qinv(field(f + 4 * L, L));
    Owned m1, m2, h, t;
    if (p.p == nullptr || q.p == nullptr || dp.p == nullptr || dq.p == nullptr ||
        qinv.p == nullptr) {
      return 0;
    }
    if (p.p->used == 0 || q.p->used == 0) {
      zelk_error_hook(ZELK_E_BADKEY);
      return 0;
    }
    if (zelk_bn_modexp(x.p, dq.p, q.p, m1.slot()) == nullptr ||
        zelk_bn_modexp(x.p, dp.p, p.p, m2.slot()) == nullptr ||
        zelk_bn_sub(m2.p, m1.p, h.slot()) == nullptr ||
        zelk_bn_mul(h.p, qinv.p, t.slot()) == nullptr ||
        zelk_bn_divmod(t.p, p.p, nullptr, h.slot()) == nullptr) {
      return 0;
    }
    // m2 - m1 may be negative; its residue modulo p is the same either way.
    if (h.p->sign && zelk_bn_add(h.p, p.p, h.slot()) == nullptr) return 0;
    if (zelk_bn_mul(h.p, q.p, t.slot()) == nullptr || zelk_bn_add(t.p, m1.p, y.slot()) == nullptr) {
      return 0;
    }
  } else {
    Owned n(field(v.body, v.N));
    Owned e(v.type == ZELK_RSA_PRIVATE ? field(v.body + v.N, v.N)
                                       : field(v.body + v.N + 1, v.elen));
    if (n.p == nullptr || e.p == nullptr) return 0;
    if (n.p->used == 0) {
      zelk_error_hook(ZELK_E_BADKEY);
      return 0;
    }
    if (zelk_bn_modexp(x.p, e.p, n.p, y.slot()) == nullptr) return 0;
  }
  uint8_t out[0x2000];
  if (v.N > sizeof out || !write_field(y.p, out, v.N)) {
    zelk_error_hook(ZELK_E_BADKEY);
    return 0;
  }
  std::memcpy(block, out, v.N);
  return v.N;
}
