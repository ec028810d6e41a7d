/*
 * Holds key bytes together with the cipher schedule derived from them, moves them to and from a
 * base64 file, and runs triple DES over whole 8-byte blocks. Changes to the bytes end in a rebuild
 * of the schedule, which encrypt and decrypt only read. Signing hashes the zero-padded data and
 * encrypts the digest; verifying decrypts the signature, hashes the data the same way and compares
 * the two.
 */
#include "roded/RODEDKey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QZCore/mime64_new.h"
#include "crypto/zelk_ct.h"
#include "crypto/zelk_random.h"

namespace {

constexpr size_t kKeyFileReadLimit = 512;

// Zero-padded view of data: the data itself when its length is a multiple of 8, else a padded
// copy that the view releases.
struct Padded8 {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t* copy = nullptr;
  bool ok = false;

  // ok stays false for null data with a length, a padded length beyond 32 bits or a failed
  // allocation. For n = 20, (20 + 7) / 8 * 8 gives 24, so calloc leaves four zero bytes after the
  // data. For n = 24 the view points at the caller's data, which must outlive it.
  Padded8(const uint8_t* in, uint32_t n) {
    if (in == nullptr && n != 0) return;
    if (n % 8 == 0) {
      data = in;
      length = n;
      ok = true;
      return;
    }
    const uint64_t padded = (uint64_t{n} + 7) / 8 * 8;
    if (padded > UINT32_MAX) return;
    copy = static_cast<uint8_t*>(std::calloc(1, padded));
    if (copy == nullptr) return;
    std::memcpy(copy, in, n);
    data = copy;
    length = static_cast<uint32_t>(padded);
    ok = true;
  }
  // copy is null when the view borrowed the caller's data, so that data is neither wiped nor freed
  // here.
  ~Padded8() { roded_wipe_free(copy, length); }
  Padded8(const Padded8&) = delete;
  Padded8& operator=(const Padded8&) = delete;
};

// write() may take fewer bytes than asked, so the loop continues from where it stopped. An
// interrupted call is retried, and a return of zero counts as failure instead of looping forever.
bool write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, text, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// length must not exceed the block, since that many bytes are overwritten. A plain memset just
// before free could be optimised away; explicit_bzero is not.
void roded_wipe_free(void* block, uint32_t length) {
  if (block == nullptr) return;
  explicit_bzero(block, length);
  std::free(block);
}

RODEDKey::RODEDKey(RODEDHash* hash)
    : m_hash(hash), m_length(0), m_bytes(nullptr), m_schedule(nullptr) {}

// A null block forces the length to 0 whatever was passed. m_schedule must start as null because
// rebuild_schedule() first frees what it points at.
RODEDKey::RODEDKey(uint32_t length, uint8_t* bytes, RODEDHash* hash)
    : m_hash(hash), m_length(bytes != nullptr ? length : 0), m_bytes(bytes), m_schedule(nullptr) {
  rebuild_schedule();
}

RODEDKey::~RODEDKey() { clear(); }

// The old schedule is wiped as well as freed because it is derived from the key. No lock is taken,
// so a change of the bytes must not overlap a cipher call on the same key.
void RODEDKey::rebuild_schedule() {
  roded_wipe_free(m_schedule, zelk_des_schedule_size(3));
  m_schedule = make_schedule();
}

void RODEDKey::set_bytes(uint32_t length, uint8_t* bytes) {
  // Passing the block already held updates only the length and the schedule; freeing it here would
  // leave m_bytes dangling.
  if (m_bytes != nullptr && m_bytes != bytes) roded_wipe_free(m_bytes, m_length);
  m_bytes = bytes;
  m_length = bytes != nullptr ? length : 0;
  rebuild_schedule();
}

void RODEDKey::clear() {
  roded_wipe_free(m_bytes, m_length);
  m_bytes = nullptr;
  m_length = 0;
  rebuild_schedule();
}

// The length is reset as well, so a caller that needs it must read length() first.
uint8_t* RODEDKey::release_bytes() {
  uint8_t* bytes = m_bytes;
  m_bytes = nullptr;
  m_length = 0;
  rebuild_schedule();
  return bytes;
}

zelk_des_schedule_t* RODEDKey::make_schedule() const {
  if (m_bytes == nullptr || m_length != RODED3DESKey::kKeyLength) return nullptr;
  return zelk_des_schedule(m_bytes, 3, nullptr);
}

int RODEDKey::saveKeyFile(const char* path) const {
  if (path == nullptr || path[0] == '\0' || m_bytes == nullptr || m_length == 0) return 1;
  char* text = mime64_encode_dash(m_bytes, m_length);
  if (text == nullptr) return 1;
  const size_t textLength = std::strlen(text);

  // The temporary file sits beside the target so that the rename cannot cross file systems.
  static const char kSuffix[] = ".tmpXXXXXX";
  const size_t pathLength = std::strlen(path);
  char* temp = static_cast<char*>(std::malloc(pathLength + sizeof kSuffix));
  if (temp == nullptr) {
    roded_wipe_free(text, static_cast<uint32_t>(textLength));
    return 1;
  }
  std::memcpy(temp, path, pathLength);
  // sizeof kSuffix is 11, ten characters and the terminator, so this copy also ends the string.
  std::memcpy(temp + pathLength, kSuffix, sizeof kSuffix);

  // A key file that is there already keeps its owner and group, and the group's read when the
  // file was its owner's and its group's alone (the service's group, which reads it); one that
  // others could read becomes its owner's alone.
  struct stat old{};
  const bool replacing = ::stat(path, &old) == 0;
  // An old mode of 0640 stays 0640, 0660 becomes 0640 as group write is dropped, and 0644 becomes
  // 0600 because others could read it.
  const mode_t mode = replacing && (old.st_mode & 0007) == 0 ? (old.st_mode & 0040) | 0600 : 0600;
  int result = 1;
  const int fd = ::mkostemp(temp, O_CLOEXEC);  // mode 0600
  if (fd >= 0) {
    // Ownership and mode are settled before any key text is written. fsync() comes before the
    // rename, so the new file does not take over the name before its contents have been flushed.
    bool ok = (!replacing || ::geteuid() != 0 || ::fchown(fd, old.st_uid, old.st_gid) == 0) &&
              ::fchmod(fd, mode) == 0 && write_all(fd, text, textLength) && ::fsync(fd) == 0;
    // close() stands first in the expression so that the descriptor is closed even when an earlier
    // step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp, path) == 0) {
      result = 0;
    } else {
      ::unlink(temp);
    }
  }
  std::free(temp);
  roded_wipe_free(text, static_cast<uint32_t>(textLength));
  return result;
}

int RODEDKey::loadKeyFile(const char* path) {
  // The old key goes before the path is even checked, so every failure below leaves the key empty.
  // A file that decodes to a length other than 24 still loads with result 0, but encrypt and
  // decrypt then return 1.
  clear();
  if (path == nullptr) return 1;
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 1;
  char buffer[kKeyFileReadLimit];
  const size_t got = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  if (got == 0) return 1;

  uint8_t* bytes = nullptr;
  uint32_t count = 0;
  mime64_decode_dash(buffer, static_cast<uint32_t>(got), &bytes, &count);
  // The buffer held the key in encoded form, so it is wiped before the decoding result is
  // examined.
  explicit_bzero(buffer, sizeof buffer);
  if (bytes == nullptr || count == 0) {
    roded_wipe_free(bytes, count);
    return 1;
  }
  // clear() has already left m_bytes null, so storing the decoded block directly leaks nothing.
  m_bytes = bytes;
  m_length = count;
  rebuild_schedule();
  return 0;
}

namespace {

// Runs the cipher in place over a zero-padded copy of data.
int des3_ecb(int decrypt, uint32_t length, const uint8_t* data, uint32_t* outLength,
             uint8_t** out, const zelk_des_schedule_t& schedule) {
  // The out parameters are written only on success, so a caller must not read them after a
  // failure.
  if (outLength == nullptr || out == nullptr || (data == nullptr && length != 0)) return 1;
  const uint64_t padded = (uint64_t{length} + 7) / 8 * 8;
  // Lengths above 4294967288 would round up to 2^32, which the 32-bit output length cannot hold.
  if (padded > UINT32_MAX) return 1;
  // At least one byte, so that an empty result is still a block the caller can free.
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(padded != 0 ? padded : 1));
  if (buffer == nullptr) return 1;
  if (length != 0) std::memcpy(buffer, data, length);
  std::memset(buffer + length, 0, padded - length);
  if (padded != 0)
    zelk_des_crypt(decrypt, &schedule, nullptr, buffer, buffer, static_cast<uint32_t>(padded));
  *outLength = static_cast<uint32_t>(padded);
  *out = buffer;
  return 0;
}

}  // namespace

int RODED3DESKey::generate() {
  uint8_t* fresh = static_cast<uint8_t*>(std::malloc(kKeyLength));
  if (fresh == nullptr) return 1;
  zelk_entropy_pool_t pool;
  std::memset(&pool, 0, sizeof pool);
  // The pool's bytes come mixed with getrandom(2); without the kernel's share the key would
  // rest on clock jitter alone, so that is a failure.
  const int32_t rc = zelk_entropy_fill(&pool, fresh, kKeyLength);
  // The pool is wiped before the result is checked, so both outcomes are covered.
  explicit_bzero(&pool, sizeof pool);
  if (rc != 0) {
    roded_wipe_free(fresh, kKeyLength);
    return 1;
  }
  // The old key is dropped only once the fresh bytes exist, which keeps it intact on the failures
  // above.
  clear();
  m_bytes = fresh;
  m_length = kKeyLength;
  rebuild_schedule();
  return 0;
}

int RODED3DESKey::encrypt(uint32_t length, const uint8_t* data, uint32_t* outLength,
                          uint8_t** out) const {
  if (schedule() == nullptr) return 1;
  return des3_ecb(0, length, data, outLength, out, *schedule());
}

int RODED3DESKey::decrypt(uint32_t length, const uint8_t* data, uint32_t* outLength,
                          uint8_t** out) const {
  // A partial block is refused here because des3_ecb() would otherwise pad it with zeros and
  // decrypt the result.
  if (length % 8 != 0) return 1;
  if (schedule() == nullptr) return 1;
  return des3_ecb(1, length, data, outLength, out, *schedule());
}

int RODED3DESKey::sign(uint32_t length, const uint8_t* data, uint32_t* signatureLength,
                       uint8_t** signature) const {
  if (m_hash == nullptr) return 2;
  if (signatureLength == nullptr || signature == nullptr) return 1;
  Padded8 padded(data, length);
  if (!padded.ok) return 1;
  uint32_t digestLength = 0;
  uint8_t* digest = nullptr;
  if (m_hash->hash(padded.length, padded.data, &digestLength, &digest) != 0) return 1;
  if (digest == nullptr || digestLength == 0) {
    std::free(digest);
    return 1;
  }
  // A 20-byte SHA-1 digest is padded to 24 bytes by encrypt(), so the signature is three blocks
  // long. The digest block belongs to this method and is released whether or not encryption
  // succeeds.
  const int rc = encrypt(digestLength, digest, signatureLength, signature);
  roded_wipe_free(digest, digestLength);
  return rc;
}

int RODED3DESKey::verify(uint32_t length, const uint8_t* data, uint32_t signatureLength,
                         const uint8_t* signature) const {
  if (m_hash == nullptr) return 2;
  uint32_t plainLength = 0;
  uint8_t* plain = nullptr;
  if (decrypt(signatureLength, signature, &plainLength, &plain) != 0) return 1;
  int result = 1;
  Padded8 padded(data, length);
  uint32_t digestLength = 0;
  uint8_t* digest = nullptr;
  // Decryption keeps the zero padding: a 20-byte digest comes back as 24 bytes, so the lengths
  // need not be equal and the first digestLength bytes are compared.
  if (padded.ok && m_hash->hash(padded.length, padded.data, &digestLength, &digest) == 0 &&
      digest != nullptr && digestLength != 0 && plainLength >= digestLength &&
      zelk_ct_equal(plain, digestLength, digest, digestLength) == 1) {
    result = 0;
  }
  // digest may still be null when padding or hashing failed; roded_wipe_free() accepts that.
  roded_wipe_free(digest, digestLength);
  roded_wipe_free(plain, plainLength);
  return result;
}

const char* RODED3DESKey::name() const { return "3DES"; }
