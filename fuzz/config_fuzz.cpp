// The base configuration and user-map files are read at start-up, and the user map then
// rewrites identities that clients supply: both readers and the lookup must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/UserMap.h"
#include "qev_auth/plugin/settings/WardexCfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: one selector byte, the file, then after a NUL the identity to map.
  if (size < 1) return 0;
  const char* begin = reinterpret_cast<const char*>(data) + 1;
  const char* end = reinterpret_cast<const char*>(data) + size;
  const char* nul = static_cast<const char*>(std::memchr(begin, '\0', static_cast<size_t>(end - begin)));
  std::string file(begin, nul ? nul : end);
  std::string identity = nul ? std::string(nul + 1, end) : std::string("user@realm");
  identity = std::string(identity.c_str());

  ThreadHandle th;
  FILE* f = fmemopen(file.empty() ? nullptr : &file[0], file.size(), "r");
  if (f == nullptr && !file.empty()) return 0;
  if (f == nullptr) f = std::tmpfile();
  if (data[0] & 1) {
    WardexCfg cfg;
    cfg.readConfigStream(&th, f, "fuzz.conf");
    for (int i = 0; i < th.unknownKeys.count(); ++i) std::free(th.unknownKeys.get(i));
  } else {
    UserMap map;
    map.readStream(&th, f, "usermap.conf");
    char out[256];
    map.mapSsoUser(identity.c_str(), "realm", (data[0] & 2) ? "sso" : "", out, sizeof out);
    map.mapCertificateUser(identity.c_str(), "realm", "", out, sizeof out);
    char small[7];
    map.matchEntry(identity.c_str(), identity.c_str(), "", "x", small, sizeof small);
  }
  std::fclose(f);
  return 0;
}
