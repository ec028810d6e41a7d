// Decodes outside text as a "VexaToken" cookie value, with and without the signature check,
// under the fixed test key. Whatever decodes must hand back a name and realm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "qev_auth/plugin/vexa/tests/vexa_fixture.h"
#include "fuzz/fuzz_temp.h"
#include "qev_auth/plugin/vexa/vexatoken_internal.h"

namespace {

vexa_keys* Keys() {
  static vexa_keys* keys = [] {
    std::vector<char> name = FuzzTempTemplate("vexa_fuzz");
    char* path = name.data();
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    FILE* f = fdopen(fd, "w");
    std::fputs(kFixedKeyFile, f);
    std::fclose(f);
    vexa_keys* k = nullptr;
    if (vexa_read_key_file(path, kFixedPassword, &k) != 0) std::abort();
    std::remove(path);
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const int validate = data[0] & 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  char* name = nullptr;
  char* user = nullptr;
  char* realm = nullptr;
  int reserved = 0, version = 0;
  int64_t expiry = 0;
  int rc = vexa_token_decode(Keys(), text, static_cast<int>(size - 1), &name, &user, &realm,
                             &reserved, &expiry, &version, validate);
  if (rc == 0 && (name == nullptr || realm == nullptr || name[0] == '\0')) __builtin_trap();
  vexa_free(name);
  vexa_free(user);
  vexa_free(realm);
  // The same bytes as a decrypted text, to reach the parser without the cipher in the way.
  std::string plain(text, size - 1);
  rc = vexa_parse_token(Keys(), plain.data(), plain.size(), &name, &user, &realm, &reserved,
                        &expiry, &version);
  if (rc == 0) {
    vexa_free(name);
    vexa_free(user);
    vexa_free(realm);
  }
  return 0;
}
