// Symmetric keys of the cross-domain identity token and the token key file.
//
// Key file: the key bytes in base64 with the plus/minus alphabet ("...0123456789+-"), "="
// padding, nothing else (32 characters for a triple-DES key, no line end). Readers take at
// most the first 512 bytes, skip characters outside the alphabet and stop at the first "=".
// The file is written with mode 0600 through a temporary file in the same folder that is
// renamed over the target, so a failed write leaves the previous key as it was.
//
// Every out buffer is a new malloc() block that the caller releases with free(). Failures are
// results, never exceptions or messages.
#pragma once
#include <cstdint>

#include "crypto/zelk_des.h"
#include "roded/RODEDHash.h"

class RODEDKey {
 public:
  // An empty key. The hash object is not owned and may be null (no sign or verify then).
  explicit RODEDKey(RODEDHash* hash);
  // Takes over bytes (a malloc() block of length bytes) without copying.
  RODEDKey(uint32_t length, uint8_t* bytes, RODEDHash* hash);
  RODEDKey(const RODEDKey&) = delete;
  RODEDKey& operator=(const RODEDKey&) = delete;
  virtual ~RODEDKey();

  // Fresh key bytes. 0, or 1 (key unchanged) when memory or the random source fails.
  virtual int generate() = 0;
  // Encrypts data zero-padded to a multiple of 8. 0, or 1 when the key is unusable.
  virtual int encrypt(uint32_t length, const uint8_t* data, uint32_t* outLength,
                      uint8_t** out) const = 0;
  // The inverse; the zero padding stays. 1 when length is not a multiple of 8 or the key is
  // unusable.
  virtual int decrypt(uint32_t length, const uint8_t* data, uint32_t* outLength,
                      uint8_t** out) const = 0;
  // The encrypted digest of the zero-padded data. 2 without a hash object, 1 on failure.
  virtual int sign(uint32_t length, const uint8_t* data, uint32_t* signatureLength,
                   uint8_t** signature) const = 0;
  // 0 when the signature matches, 1 when not or a step fails, 2 without a hash object.
  virtual int verify(uint32_t length, const uint8_t* data, uint32_t signatureLength,
                     const uint8_t* signature) const = 0;
  virtual const char* name() const = 0;

  const uint8_t* bytes() const { return m_bytes; }
  uint32_t length() const { return m_length; }
  RODEDHash* hash() const { return m_hash; }
  // Takes over bytes (a malloc() block of length bytes) and wipes and releases the block it
  // replaces. Length and bytes go together, so the key can never claim more bytes than its
  // block holds (the schedule would read past it).
  void set_bytes(uint32_t length, uint8_t* bytes);
  // Wipes and releases the bytes; the key is empty afterwards.
  void clear();
  // Hands the block back unwiped and leaves the key empty.
  uint8_t* release_bytes();

  // 0 written, 1 otherwise (null path, encoding, temporary file, short write, rename).
  int saveKeyFile(const char* path) const;
  // 0 loaded, 1 otherwise; the key is empty after a failure.
  int loadKeyFile(const char* path);

  // The three-key schedule of the key in a new malloc() block, or null unless the key holds
  // exactly 24 bytes (so no operation reads past the key).
  zelk_des_schedule_t* make_schedule() const;

 protected:
  // The schedule of the current bytes, or null unless the key holds exactly 24 bytes.
  const zelk_des_schedule_t* schedule() const { return m_schedule; }

  // Every change of the bytes rebuilds the schedule, so that the cipher calls only read the key
  // and a key shared by request threads never changes under them.
  void rebuild_schedule();

  RODEDHash* m_hash;
  uint32_t m_length;
  uint8_t* m_bytes;

 private:
  zelk_des_schedule_t* m_schedule;
};

// Three-key triple DES (K1, K2, K3; encrypt-decrypt-encrypt) in ECB form, name "3DES".
class RODED3DESKey : public RODEDKey {
 public:
  enum : uint32_t { kKeyLength = 24 };
  using RODEDKey::RODEDKey;

  int generate() override;
  int encrypt(uint32_t length, const uint8_t* data, uint32_t* outLength,
              uint8_t** out) const override;
  int decrypt(uint32_t length, const uint8_t* data, uint32_t* outLength,
              uint8_t** out) const override;
  int sign(uint32_t length, const uint8_t* data, uint32_t* signatureLength,
           uint8_t** signature) const override;
  int verify(uint32_t length, const uint8_t* data, uint32_t signatureLength,
             const uint8_t* signature) const override;
  const char* name() const override;
};

// Releases a block after overwriting it, for buffers that held key or token bytes.
void roded_wipe_free(void* block, uint32_t length);
