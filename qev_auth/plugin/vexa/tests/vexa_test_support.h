// Key files and tokens from the independent oracle (tests/vexa_oracle.py), and temporary
// folders for them.
#pragma once

#include <string>
#include <vector>

#include "qev_auth/plugin/vexa/vexatoken.h"

// A folder that is removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::vector<unsigned char> FromHex(const std::string& hex);

// Runs the oracle with the arguments; its standard output, or "<failed>".
std::string RunOracle(const std::vector<std::string>& args);

// An oracle key file in dir (vexa.keys, key.pem, fields). form: "long", "short" or "any".
struct OracleKeys {
  std::string dir;
  std::string keyFile;
  std::string n, d, des;  // hex
};
OracleKeys MakeOracleKeys(const std::string& dir, const std::string& password,
                          const std::string& realm, const std::string& form = "any",
                          const std::string& version = "1.0");

// The key object of a file, or null (with the code in *rc).
vexa_keys* ReadKeys(const std::string& path, const std::string& password, int* rc = nullptr);
