// osdef.conf is read at start-up from a file an administrator or a tool wrote: the reader,
// the section tree and the lookups over it must stay in bounds on any file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {
int NoName(const char*, char*, size_t) { return 1; }
int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
const WardexResolver kResolver = {&NoName, &NoName, &MachineName};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetWardexResolver(&kResolver);
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (stream == nullptr) return 0;
  ThreadHandle th;  // no host: messages go nowhere
  std::snprintf(th.requestHost, sizeof th.requestHost, "%s", "www1.example.org");
  {
    WardexOSCfgCls cfg;
    if (cfg.readConfigStream(&th, stream, "osdef.conf") == 0) {
      const char* urls[] = {"/", "/app/x?y", "http://backend.example.org/shop/cart",
                            "http://proxy.example.org:8080/a", "myentry"};
      for (const char* url : urls) {
        cfg.getLongValue(&th, "logging_level", url);
        cfg.getStringValue(&th, "realm", url, nullptr, 0);
        cfg.getSectionPath(&th, url, nullptr, 0);
        cfg.getLoginMethod(&th, url, "");
        cfg.getListValue(&th, "trust_list", url);
      }
    }
    std::free(th.ownedStrings[0]);
    th.ownedStrings[0] = nullptr;
  }
  std::fclose(stream);
  return 0;
}
