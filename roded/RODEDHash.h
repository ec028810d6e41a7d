// Digest objects for the token keys' sign and verify.
//
// The first digest object built in the process becomes the process default; the token library
// builds an XDomSHAHash when it is loaded, so its keys always have one. That object is never
// destroyed: keys live until the process ends, and a sign or verify on a thread still running
// while the process exits must not reach a destroyed object.
#pragma once
#include <cstdint>

class RODEDHash {
 public:
  RODEDHash();
  RODEDHash(const RODEDHash&) = delete;
  RODEDHash& operator=(const RODEDHash&) = delete;

  // 0 with *digest a new malloc() block of *digestLength bytes; non-zero, with nothing handed
  // out, on failure.
  virtual int hash(uint32_t length, const uint8_t* data, uint32_t* digestLength,
                   uint8_t** digest) const = 0;
  virtual const char* name() const = 0;
  virtual ~RODEDHash();

  // The process default, or null before any digest object exists.
  static RODEDHash* default_hash();

 protected:
  // Makes hash the default when there is none yet; a later call changes nothing.
  static void register_default(RODEDHash* hash);
};

// SHA-1: 20-byte digests, name "SHA". Stateless, so one object serves every thread.
class XDomSHAHash : public RODEDHash {
 public:
  int hash(uint32_t length, const uint8_t* data, uint32_t* digestLength,
           uint8_t** digest) const override;
  const char* name() const override;
};
