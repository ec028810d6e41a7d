// RSA key blobs: generation, the public form, the modulus, and the raw operation.
#include "crypto/zelk_rsa.h"

#include "crypto/zelk_bn_internal.h"
#include "crypto/zelk_error.h"
#include "crypto/zelk_random.h"
#include "crypto/zelk_sha1.h"

#include <unistd.h>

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

namespace {

// Private operations run on the Montgomery engine with an exponent-independent power and with
// the input blinded: a token reaches them from outside, and neither the time taken nor the
// memory touched may tell the exponent or the input it is raised to. The input x is multiplied
// by a random vi before the power and the result by vf = (vi^-1)^d after it, so the power only
// ever sees a value unrelated to x. A pair serves kBlindUses operations (squared between them,
// which keeps vi^d vf = 1) before a new one is drawn.
constexpr uint32_t kBlindUses = 32;
// Moduli up to this many limbs (8192 bits) keep their pair between calls on a thread; larger
// ones draw a pair for every operation.
constexpr size_t kCachedLimbs = 128;

struct BlindCache {
  uint8_t digest[ZELK_SHA1_DIGEST_LEN];  // of the key blob the pair belongs to
  pid_t pid;                             // a forked child draws its own pair
  uint32_t uses;
  size_t n;                              // limbs of the modulus; 0: empty
  uint64_t vi[kCachedLimbs];             // both in Montgomery form
  uint64_t vf[kCachedLimbs];
};

// Plain data, so that a thread costs nothing until it signs and nothing is left to run at its end.
thread_local BlindCache t_blind;
thread_local zelk_rng_t t_rng;

enum class Private { kDone, kFailed, kDeclined };

// Significant limbs of a big-endian byte string.
size_t limbs_of(const uint8_t* bytes, uint32_t len) {
  uint32_t lead = 0;
  while (lead < len && bytes[lead] == 0) ++lead;
  return (len - lead + 7) / 8;
}

// n limbs of a big-endian byte string that fits into them.
void load_bytes(uint64_t* out, size_t n, const uint8_t* bytes, uint32_t len) {
  std::memset(out, 0, n * sizeof(uint64_t));
  for (uint32_t i = 0; i < len; ++i) {
    size_t limb = i / 8;
    if (limb < n) out[limb] |= uint64_t{bytes[len - 1 - i]} << (8 * (i % 8));
  }
}

// len big-endian bytes of a (n limbs); false when the value needs more.
bool store_bytes(const uint64_t* a, size_t n, uint8_t* out, uint32_t len) {
  for (size_t i = len; i < n * 8; ++i) {
    if (((a[i / 8] >> (8 * (i % 8))) & 0xFF) != 0) return false;
  }
  for (uint32_t i = 0; i < len; ++i) {
    size_t limb = i / 8;
    out[len - 1 - i] = limb < n ? static_cast<uint8_t>(a[limb] >> (8 * (i % 8))) : 0;
  }
  return true;
}

// A bump allocator over one block of limbs, wiped when released.
class Arena {
 public:
  explicit Arena(size_t limbs) : size_(limbs) {
    base_ = static_cast<uint64_t*>(std::calloc(limbs, sizeof(uint64_t)));
  }
  ~Arena() {
    if (base_ != nullptr) {
      explicit_bzero(base_, size_ * sizeof(uint64_t));
      std::free(base_);
    }
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  bool ok() const { return base_ != nullptr; }
  uint64_t* take(size_t limbs) {
    if (base_ == nullptr || used_ + limbs > size_) return nullptr;
    uint64_t* p = base_ + used_;
    used_ += limbs;
    return p;
  }

 private:
  uint64_t* base_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

struct Modulus {
  MontCtx c{};
  uint64_t* r2 = nullptr;   // R^2 mod m
  uint64_t* one = nullptr;  // R mod m
};

// m's limbs, constants and scratch from the arena; false when out of memory.
bool setup_modulus(Modulus* md, const zelk_bignum_t* m, size_t n, Arena& a) {
  uint64_t* lm = a.take(n);
  uint64_t* t = a.take(2 * n);
  md->r2 = a.take(n);
  md->one = a.take(n);
  if (lm == nullptr || t == nullptr || md->r2 == nullptr || md->one == nullptr) return false;
  to_limbs(lm, n, m);
  md->c = MontCtx{lm, mont_minv(lm[0]), n, t};
  if (!mont_r2(m, n, md->r2)) return false;
  std::memset(t, 0, 2 * n * sizeof(uint64_t));
  std::memcpy(t, md->r2, n * sizeof(uint64_t));
  mont_redc(md->c, md->one, t);
  return true;
}

// r = a R^-1 mod m for a of len limbs (len <= 2n, a < m R).
void reduce_wide(const Modulus& md, uint64_t* r, const uint64_t* a, size_t len) {
  uint64_t* t = md.c.t;
  std::memset(t, 0, 2 * md.c.n * sizeof(uint64_t));
  std::memcpy(t, a, len * sizeof(uint64_t));
  mont_redc(md.c, r, t);
}

// The key's private map F(x) = x^d mod n, for x < n of nn limbs, into y (nn limbs).
struct PrivateKey {
  bool crt = false;
  size_t nn = 0;
  Modulus n;
  // type 17
  const uint64_t* d = nullptr;
  uint32_t d_bits = 0;
  // type 16
  size_t h = 0;  // limbs of p and of q
  Modulus p, q;
  const uint64_t* dp = nullptr;
  const uint64_t* dq = nullptr;
  uint32_t dpq_bits = 0;
  uint64_t* r3p = nullptr;  // R^3 mod p: takes x R^-1 into Montgomery form
  uint64_t* r3q = nullptr;
  uint64_t* qinv = nullptr;  // Montgomery form mod p
  const uint64_t* ql = nullptr;
  uint64_t* w[5] = {};        // h-limb temporaries
  uint64_t* wide = nullptr;   // 2h + 1 limbs
  uint64_t* exp = nullptr;    // the power's scratch
};

void private_map(const PrivateKey& k, uint64_t* y, const uint64_t* x) {
  if (!k.crt) {
    const MontCtx& c = k.n.c;
    uint64_t* g = k.w[0];
    mont_mul(c, g, x, k.n.r2);
    mont_exp_ct(c, g, g, k.n.one, k.d, k.d_bits, k.exp);
    reduce_wide(k.n, y, g, c.n);
    return;
  }
  const size_t h = k.h;
  uint64_t *xp = k.w[0], *xq = k.w[1], *yp = k.w[2], *yq = k.w[3], *t = k.w[4];
  // x mod p and x mod q in Montgomery form: a reduction gives x R^-1, a product with R^3 x R.
  reduce_wide(k.p, xp, x, k.nn);
  mont_mul(k.p.c, xp, xp, k.r3p);
  reduce_wide(k.q, xq, x, k.nn);
  mont_mul(k.q.c, xq, xq, k.r3q);
  mont_exp_ct(k.p.c, yp, xp, k.p.one, k.dp, k.dpq_bits, k.exp);
  mont_exp_ct(k.q.c, yq, xq, k.q.one, k.dq, k.dpq_bits, k.exp);
  reduce_wide(k.p, yp, yp, h);
  reduce_wide(k.q, yq, yq, h);
  // Garner: y = yq + q ((yp - yq) qinv mod p), with yq < q < p; the subtraction's borrow is
  // repaid by adding p under a mask.
  uint64_t borrow = 0;
  for (size_t i = 0; i < h; ++i) {
    uint64_t d = yp[i] - yq[i];
    uint64_t b1 = yp[i] < yq[i];
    t[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  uint64_t mask = 0 - borrow, carry = 0;
  for (size_t i = 0; i < h; ++i) {
    unsigned __int128 s = static_cast<unsigned __int128>(t[i]) + (k.p.c.m[i] & mask) + carry;
    t[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  mont_mul(k.p.c, t, t, k.qinv);
  uint64_t* out = k.wide;
  std::memset(out, 0, (2 * h + 1) * sizeof(uint64_t));
  std::memcpy(out, yq, h * sizeof(uint64_t));
  for (size_t i = 0; i < h; ++i) {
    uint64_t c = 0;
    for (size_t j = 0; j < h; ++j) {
      unsigned __int128 s = static_cast<unsigned __int128>(k.ql[i]) * t[j] + out[i + j] + c;
      out[i + j] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    for (size_t j = i + h; c != 0 && j < 2 * h + 1; ++j) {
      unsigned __int128 s = static_cast<unsigned __int128>(out[j]) + c;
      out[j] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
  }
  // y < p q = n fits into nn limbs.
  std::memcpy(y, out, k.nn * sizeof(uint64_t));
}

bool is_one(const uint64_t* a, size_t n) {
  uint64_t rest = 0;
  for (size_t i = 1; i < n; ++i) rest |= a[i];
  return a[0] == 1 && rest == 0;
}

bool random_limbs(uint64_t* out, size_t n) {
  if (t_rng.counter == 0) {
    uint8_t seed[32];
    if (zelk_os_random(seed, sizeof seed) != 0) return false;
    zelk_rng_seed(&t_rng, seed, sizeof seed);
    explicit_bzero(seed, sizeof seed);
  }
  uint8_t bytes[256];
  for (size_t i = 0; i < n; i += 32) {
    size_t k = n - i < 32 ? n - i : 32;
    if (zelk_rng_bytes(&t_rng, bytes, static_cast<uint32_t>(8 * k)) != 0) return false;
    for (size_t j = 0; j < k; ++j) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = (v << 8) | bytes[8 * j + b];
      out[i + j] = v;
    }
  }
  explicit_bzero(bytes, sizeof bytes);
  return true;
}

// Draws a pair: vi random, vf = F(vi^-1), both into Montgomery form mod n. The inverse is taken
// of vi s for a second random s and multiplied by s again, so that its variable-time Euclid
// never sees vi itself.
Private draw_pair(const PrivateKey& k, const zelk_bignum_t* nbn, uint64_t* vi, uint64_t* vf,
                  Arena& a) {
  const size_t nn = k.nn;
  const MontCtx& c = k.n.c;
  uint64_t* r = a.take(nn);
  uint64_t* s = a.take(nn);
  uint64_t* w = a.take(nn);
  if (r == nullptr || s == nullptr || w == nullptr) {
    zelk_error_hook(ZELK_E_NOMEM);
    return Private::kFailed;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!random_limbs(r, nn) || !random_limbs(s, nn)) {
      zelk_error_hook(ZELK_E_RANDOM);
      return Private::kFailed;
    }
    mont_mul(c, r, r, k.n.r2);  // random residues below n
    mont_mul(c, s, s, k.n.r2);
    mont_mul(c, w, r, s);       // vi s R^-1, then vi s
    mont_mul(c, w, w, k.n.r2);
    Owned wb(zelk_bn_alloc(nullptr, static_cast<uint32_t>(2 * nn))), inv, g;
    if (wb.p == nullptr) return Private::kFailed;
    for (size_t i = 0; i < nn; ++i) {
      wb.p->words[2 * i] = static_cast<uint32_t>(w[i]);
      wb.p->words[2 * i + 1] = static_cast<uint32_t>(w[i] >> 32);
    }
    wb.p->used = static_cast<uint32_t>(2 * nn);
    normalize(wb.p);
    if (zelk_bn_ext_gcd(wb.p, nbn, inv.slot(), nullptr, g.slot()) != 0) return Private::kFailed;
    bool unit = g.p->used == 1 && g.p->words[0] == 1;
    if (unit && inv.p->sign && zelk_bn_add(inv.p, nbn, inv.slot()) == nullptr) {
      return Private::kFailed;
    }
    explicit_bzero(wb.p->words, wb.p->capacity * sizeof(uint32_t));
    if (!unit) continue;
    to_limbs(w, nn, inv.p);
    explicit_bzero(inv.p->words, inv.p->capacity * sizeof(uint32_t));
    mont_mul(c, w, w, s);       // (vi s)^-1 s R^-1, then vi^-1
    mont_mul(c, w, w, k.n.r2);
    private_map(k, vf, w);
    mont_mul(c, vi, r, k.n.r2);
    mont_mul(c, vf, vf, k.n.r2);
    return Private::kDone;
  }
  zelk_error_hook(ZELK_E_BADKEY);
  return Private::kFailed;
}

Private crypt_private(const uint8_t* blob, uint32_t blob_length, const BlobView& v,
                      uint8_t* block) {
  Owned x(field(block, v.N)), nb;
  if (x.p == nullptr) return Private::kFailed;
  PrivateKey k;
  Owned p, q, qinv;
  if (v.type == ZELK_RSA_PRIVATE_CRT) {
    const uint8_t* f = v.body;
    const uint32_t L = v.L;
    p.p = field(f, L);
    q.p = field(f + L, L);
    qinv.p = field(f + 4 * L, L);
    if (p.p == nullptr || q.p == nullptr || qinv.p == nullptr) return Private::kFailed;
    // The engine's path wants odd factors p > q > 1 of one limb count.
    if (!is_odd(p.p) || !is_odd(q.p) || q.p->used < 1 || (q.p->used == 1 && q.p->words[0] == 1) ||
        zelk_bn_cmp(p.p, q.p) <= 0 || (p.p->used + 1) / 2 != (q.p->used + 1) / 2) {
      return Private::kDeclined;
    }
    if (zelk_bn_mul(p.p, q.p, nb.slot()) == nullptr) return Private::kFailed;
    k.crt = true;
    k.h = (p.p->used + 1) / 2;
  } else {
    nb.p = field(v.body, v.N);
    if (nb.p == nullptr) return Private::kFailed;
    if (!is_odd(nb.p) || (nb.p->used == 1 && nb.p->words[0] == 1)) return Private::kDeclined;
  }
  const size_t nn = (nb.p->used + 1) / 2;
  k.nn = nn;
  const size_t h = k.h;
  const uint32_t exp_bytes = k.crt ? v.L : v.N;
  const size_t el = (exp_bytes + 7) / 8;
  const size_t pn = k.crt ? h : nn;
  Arena a(24 * nn + 24 * h + 2 * el + 16 + mont_exp_ct_scratch(pn, 8 * exp_bytes));
  if (!a.ok()) {
    zelk_error_hook(ZELK_E_NOMEM);
    return Private::kFailed;
  }
  bool ok = setup_modulus(&k.n, nb.p, nn, a);
  k.exp = a.take(mont_exp_ct_scratch(pn, 8 * exp_bytes));
  for (uint64_t*& w : k.w) w = a.take(pn);
  ok = ok && k.exp != nullptr && k.w[4] != nullptr;
  if (k.crt) {
    uint64_t* dp = a.take(el);
    uint64_t* dq = a.take(el);
    uint64_t* ql = a.take(h);
    k.r3p = a.take(h);
    k.r3q = a.take(h);
    k.qinv = a.take(el > h ? el : h);
    k.wide = a.take(2 * h + 1);
    ok = ok && dp != nullptr && dq != nullptr && ql != nullptr && k.r3p != nullptr &&
         k.r3q != nullptr && k.qinv != nullptr && k.wide != nullptr &&
         setup_modulus(&k.p, p.p, h, a) && setup_modulus(&k.q, q.p, h, a);
    if (ok) {
      load_bytes(dp, el, v.body + 2 * v.L, v.L);
      load_bytes(dq, el, v.body + 3 * v.L, v.L);
      to_limbs(ql, h, q.p);
      k.dp = dp;
      k.dq = dq;
      k.ql = ql;
      k.dpq_bits = 8 * v.L;
      mont_mul(k.p.c, k.r3p, k.p.r2, k.p.r2);
      mont_mul(k.q.c, k.r3q, k.q.r2, k.q.r2);
      // qinv into Montgomery form mod p; it may lie above p but fits the field. Its product
      // with q must be 1 mod p, or the map is no homomorphism and blinding would change the
      // answer: such a key goes the number API's way.
      if (limbs_of(v.body + 4 * v.L, v.L) > h) return Private::kDeclined;
      load_bytes(k.qinv, h, v.body + 4 * v.L, v.L);
      mont_mul(k.p.c, k.qinv, k.qinv, k.p.r2);
      uint64_t* check = k.w[0];
      std::memcpy(check, ql, h * sizeof(uint64_t));
      mont_mul(k.p.c, check, check, k.qinv);
      if (!is_one(check, h)) return Private::kDeclined;
    }
  } else {
    uint64_t* d = a.take(el);
    ok = ok && d != nullptr;
    if (ok) {
      load_bytes(d, el, v.body + v.N, v.N);
      k.d = d;
      k.d_bits = 8 * v.N;
    }
  }
  uint64_t* xl = a.take(nn);
  uint64_t* yl = a.take(nn);
  uint64_t* vi = nullptr;
  uint64_t* vf = nullptr;
  ok = ok && xl != nullptr && yl != nullptr;
  if (!ok) {
    zelk_error_hook(ZELK_E_NOMEM);
    return Private::kFailed;
  }
  // An input at or above n is taken modulo n first, as the number API's powers do.
  Owned reduced;
  if (zelk_bn_cmp(x.p, nb.p) >= 0 &&
      zelk_bn_divmod(x.p, nb.p, nullptr, reduced.slot()) == nullptr) {
    return Private::kFailed;
  }
  to_limbs(xl, nn, reduced.p != nullptr ? reduced.p : x.p);

  BlindCache& bc = t_blind;
  uint8_t digest[ZELK_SHA1_DIGEST_LEN];
  const bool cacheable = nn <= kCachedLimbs;
  const pid_t pid = getpid();
  if (cacheable) zelk_sha1(nullptr, blob, blob_length, digest);
  if (cacheable && bc.n == nn && bc.pid == pid && bc.uses < kBlindUses &&
      std::memcmp(bc.digest, digest, sizeof digest) == 0) {
    vi = bc.vi;
    vf = bc.vf;
  } else {
    if (cacheable) {
      bc.n = 0;
      vi = bc.vi;
      vf = bc.vf;
    } else {
      vi = a.take(nn);
      vf = a.take(nn);
      if (vi == nullptr || vf == nullptr) {
        zelk_error_hook(ZELK_E_NOMEM);
        return Private::kFailed;
      }
    }
    Private r = draw_pair(k, nb.p, vi, vf, a);
    if (r != Private::kDone) return r;
    if (cacheable) {
      std::memcpy(bc.digest, digest, sizeof digest);
      bc.pid = pid;
      bc.uses = 0;
      bc.n = nn;
    }
  }
  const MontCtx& c = k.n.c;
  mont_mul(c, xl, xl, vi);  // x vi
  private_map(k, yl, xl);
  mont_mul(c, yl, yl, vf);  // (x vi)^d vf = x^d
  mont_sqr(c, vi, vi);
  mont_sqr(c, vf, vf);
  if (cacheable) ++bc.uses;
  uint8_t out[0x2000];
  if (v.N > sizeof out || !store_bytes(yl, nn, out, v.N)) {
    zelk_error_hook(ZELK_E_BADKEY);
    return Private::kFailed;
  }
  std::memcpy(block, out, v.N);
  explicit_bzero(out, v.N);
  return Private::kDone;
}

}  // namespace

namespace {

// Every operation by the number API: the public one, and private ones with keys the engine's
// path does not take (even moduli, factors out of order, an inconsistent CRT coefficient).
uint32_t crypt_plain(const BlobView& v, uint8_t* block) {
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

}  // namespace

namespace {

// Keys of the n, d form carry no factors, but nearly every such key was made with one of a few
// public exponents, and with e known n factors at once: e d - 1 = r 2^t (r odd) is a multiple of
// the order of every unit, so for most g some g^(r 2^j) is a square root of 1 other than +-1,
// and that root minus 1 shares exactly one of the factors with n. The CRT path then gives the
// same x^d mod n in about a third of the time. The search runs once per key and thread, on the
// private key alone and never on an input, so it may branch and take its time by the key's
// numbers; the operations that follow on inputs are the constant-time ones.
constexpr uint32_t kRecoveryExponents[] = {65537, 3, 5, 17, 257};
constexpr int kRecoveryBases = 20;
// Keys up to 2048 bits are searched; a thread keeps the outcome for its last few keys, so that
// one switching between keys does not search again at every switch.
constexpr uint32_t kFactorFieldBytes = 128;
constexpr size_t kFactorKeys = 4;

struct FactorEntry {
  uint8_t digest[ZELK_SHA1_DIGEST_LEN];  // of the n, d blob
  enum : uint8_t { kEmpty, kNone, kFound } state;
  uint8_t crt[5 * kFactorFieldBytes];    // the CRT form's fields p, q, dp, dq, qinv
};
struct FactorCache {
  FactorEntry entry[kFactorKeys];
  uint32_t next;  // the entry a new key replaces
};
thread_local FactorCache t_factors;

// Bases for the probable-prime check of the factors found: any sequence serves, the check is on
// the key's own numbers.
thread_local uint64_t t_check_state = 0x9E3779B97F4A7C15ull;
uint8_t check_byte() {
  t_check_state ^= t_check_state << 13;
  t_check_state ^= t_check_state >> 7;
  t_check_state ^= t_check_state << 17;
  return static_cast<uint8_t>(t_check_state >> 24);
}

// Clears the listed numbers' words before they are freed.
struct WipeOnExit {
  Owned* list[8];
  ~WipeOnExit() {
    for (Owned* o : list) {
      if (o != nullptr && o->p != nullptr) {
        explicit_bzero(o->p->words, o->p->capacity * sizeof(uint32_t));
      }
    }
  }
};

// n = p q with primes p > q, from n and d; false when none of the exponents leads there.
bool recover_factors(const zelk_bignum_t* n, const zelk_bignum_t* d, Owned* p, Owned* q) {
  Owned one(set_u64(1, nullptr)), nm1, ev, k, r, g, y, x, wide, f, rest;
  WipeOnExit wipe{{&k, &r, &y, &x, &wide, &f, &rest}};
  if (one.p == nullptr || zelk_bn_sub(n, one.p, nm1.slot()) == nullptr) return false;
  for (uint32_t e : kRecoveryExponents) {
    if (set_u64(e, ev.slot()) == nullptr || zelk_bn_mul(ev.p, d, k.slot()) == nullptr ||
        zelk_bn_sub(k.p, one.p, k.slot()) == nullptr) {
      return false;
    }
    if (is_zero(k.p) || is_odd(k.p)) continue;
    const int32_t t = zelk_bn_lowest_bit(k.p);
    if (zelk_bn_shr(k.p, static_cast<uint32_t>(t), r.slot()) == nullptr) return false;
    bool wrong_exponent = false;
    for (int b = 0; b < kRecoveryBases && !wrong_exponent; ++b) {
      const uint32_t base = b == 0 ? 2 : zelk_small_primes[b - 1];
      if (set_u64(base, g.slot()) == nullptr ||
          zelk_bn_modexp(g.p, r.p, n, y.slot()) == nullptr) {
        return false;
      }
      if (zelk_bn_cmp(y.p, one.p) == 0 || zelk_bn_cmp(y.p, nm1.p) == 0) continue;
      bool reached_minus_one = false;
      for (int32_t j = 0; j < t; ++j) {
        if (zelk_bn_mul(y.p, y.p, wide.slot()) == nullptr ||
            zelk_bn_divmod(wide.p, n, nullptr, x.slot()) == nullptr) {
          return false;
        }
        if (zelk_bn_cmp(x.p, one.p) == 0) {
          // y is a square root of 1 other than +-1.
          if (zelk_bn_sub(y.p, one.p, y.slot()) == nullptr ||
              zelk_bn_gcd(y.p, n, f.slot()) == nullptr ||
              zelk_bn_divmod(n, f.p, rest.slot(), x.slot()) == nullptr) {
            return false;
          }
          if (!is_zero(x.p) || zelk_bn_cmp(f.p, one.p) <= 0 || zelk_bn_cmp(rest.p, one.p) <= 0 ||
              zelk_bn_miller_rabin(f.p, 12, check_byte) != 1 ||
              zelk_bn_miller_rabin(rest.p, 12, check_byte) != 1) {
            return false;  // not two primes: more factors, or not an RSA modulus at all
          }
          const bool f_larger = zelk_bn_cmp(f.p, rest.p) > 0;
          p->p = f_larger ? f.release() : rest.release();
          q->p = f_larger ? rest.release() : f.release();
          return true;
        }
        if (zelk_bn_cmp(x.p, nm1.p) == 0) {
          reached_minus_one = true;
          break;
        }
        std::swap(y.p, x.p);
      }
      // g^(e d - 1) is not 1: e is not this key's exponent.
      if (!reached_minus_one) wrong_exponent = true;
    }
  }
  return false;
}

// The CRT fields of an n, d key into out (5 fields of L bytes), for the engine's CRT path: the
// factors must be of one limb count and fit their fields.
bool derive_crt(const BlobView& v, const zelk_bignum_t* n, const zelk_bignum_t* d, uint8_t* out) {
  Owned p, q, one(set_u64(1, nullptr)), pm1, qm1, dp, dq, qinv;
  WipeOnExit wipe{{&p, &q, &pm1, &qm1, &dp, &dq, &qinv}};
  if (one.p == nullptr || !recover_factors(n, d, &p, &q)) return false;
  if ((p.p->used + 1) / 2 != (q.p->used + 1) / 2) return false;
  const uint32_t L = v.L;
  bool ok = zelk_bn_sub(p.p, one.p, pm1.slot()) != nullptr &&
            zelk_bn_sub(q.p, one.p, qm1.slot()) != nullptr &&
            zelk_bn_divmod(d, pm1.p, nullptr, dp.slot()) != nullptr &&
            zelk_bn_divmod(d, qm1.p, nullptr, dq.slot()) != nullptr &&
            zelk_bn_modinv(q.p, p.p, qinv.slot()) != nullptr && write_field(p.p, out, L) &&
            write_field(q.p, out + L, L) && write_field(dp.p, out + 2 * L, L) &&
            write_field(dq.p, out + 3 * L, L) && write_field(qinv.p, out + 4 * L, L);
  return ok;
}

// A CRT view of an n, d blob when its factors are known or can be found, else false.
bool factored_view(const uint8_t* blob, uint32_t blob_length, const BlobView& v, BlobView* out) {
  if (v.L > kFactorFieldBytes || (v.bits % 2) != 0) return false;
  uint8_t digest[ZELK_SHA1_DIGEST_LEN];
  zelk_sha1(nullptr, blob, blob_length, digest);
  FactorEntry* fc = nullptr;
  for (FactorEntry& e : t_factors.entry) {
    if (e.state != FactorEntry::kEmpty && std::memcmp(e.digest, digest, sizeof digest) == 0) {
      fc = &e;
    }
  }
  if (fc == nullptr) {
    fc = &t_factors.entry[t_factors.next];
    t_factors.next = (t_factors.next + 1) % kFactorKeys;
    explicit_bzero(fc->crt, sizeof fc->crt);
    fc->state = FactorEntry::kNone;
    std::memcpy(fc->digest, digest, sizeof digest);
    Owned n(field(v.body, v.N)), d(field(v.body + v.N, v.N));
    if (n.p == nullptr || d.p == nullptr) {
      fc->state = FactorEntry::kEmpty;  // out of memory: try again next time
      return false;
    }
    WipeOnExit wipe{{&d}};
    const bool found = is_odd(n.p) && !is_zero(d.p) && derive_crt(v, n.p, d.p, fc->crt);
    if (found) {
      fc->state = FactorEntry::kFound;
    } else {
      explicit_bzero(fc->crt, sizeof fc->crt);
    }
  }
  if (fc->state != FactorEntry::kFound) return false;
  *out = v;
  out->type = ZELK_RSA_PRIVATE_CRT;
  out->body = fc->crt;
  return true;
}

}  // namespace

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
  if (v.type != ZELK_RSA_PUBLIC) {
    // An n, d key whose factors are found runs as its CRT form; the blinding pair stays the
    // blob's, under the same n.
    BlobView crt;
    const bool factored = v.type == ZELK_RSA_PRIVATE && factored_view(blob, blob_length, v, &crt);
    Private r = crypt_private(blob, blob_length, factored ? crt : v, block);
    if (r == Private::kDone) return v.N;
    if (r == Private::kFailed) return 0;
  }
  return crypt_plain(v, block);
}
