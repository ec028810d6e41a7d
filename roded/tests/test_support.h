// Helpers shared by the token tests: temporary folders, files, and an OpenSSL oracle.
#pragma once
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "gtest/gtest.h"

using Bytes = std::vector<uint8_t>;

// Gives tests a scratch folder, whole-file access and OpenSSL results to check against. A TempDir
// owns its folder from construction to destruction, so a path from file() is good only while the
// object lives. ReadFile returns an empty string for a missing file as well as for an empty one;
// FileMode tells them apart. PadZero8 brings data to the whole blocks that OpenSslDes3 needs.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/roded_test.XXXXXX";
    const char* made = mkdtemp(tmpl);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      const std::string cmd = "rm -rf '" + path_ + "'";
      (void)std::system(cmd.c_str());
    }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline uint32_t FileMode(const std::string& path) {
  struct stat st {};
  // No existing file can give this value, since the mask below leaves at most 0xFFF.
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// 3DES-ECB without padding, as the OpenSSL command line's des-ede3 -nopad.
inline Bytes OpenSslDes3(const Bytes& key, const Bytes& in, bool decrypt) {
  // One block of room beyond the input for EVP_CipherUpdate; 16 bytes in give 24 here, cut back at
  // the end to the 16 written.
  Bytes out(in.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, decrypt ? 0 : 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// 5 bytes become 8; 8 stay 8 and empty stays empty.
inline Bytes PadZero8(Bytes b) {
  while (b.size() % 8 != 0) b.push_back(0);
  return b;
}

inline Bytes Sha1(const Bytes& in) {
  Bytes d(SHA_DIGEST_LENGTH);
  SHA1(in.data(), in.size(), d.data());
  return d;
}

// The key bytes 00 01 ... 17 of the fixed test vectors, in a malloc() block.
inline uint8_t* CountingKey(uint8_t offset = 0) {
  uint8_t* k = static_cast<uint8_t*>(std::malloc(24));
  // Offset 0x10 gives 10 to 27 hex.
  for (uint8_t i = 0; i < 24; ++i) k[i] = static_cast<uint8_t>(i + offset);
  return k;
}
