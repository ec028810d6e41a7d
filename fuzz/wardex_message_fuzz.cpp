// A message catalog's texts become formats for the plug-in's own arguments; a text that
// does not take the default's arguments must never be used as a format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qev_auth/plugin/logging/MessageCatalog.h"
#include "qev_auth/plugin/logging/WardexLog.h"

namespace {
std::string g_text;
int g_token;
void* Open(const char*, int32_t) { return &g_token; }
const char* Get(void*, int32_t, int32_t, const char*) { return g_text.c_str(); }
int32_t Close(void*) { return 0; }
const CatalogBackend kBackend = {&Open, &Get, &Close};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    GlobalMessageCatalog().reopenWith(&kBackend);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  g_text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  char* text = nullptr;
  switch (data[0] % 3) {
    case 0: text = BuildMessage(82, "Server Error: %s", "arg\r\n"); break;
    case 1:
      text = BuildMessage(162, "API failure in %s(): major/minor status 0x%08x / 0x%08x", "f",
                          1u, 2u);
      break;
    default: text = BuildMessage(157, "Could not allocate (%lu) %*d %.*s %g", 5ul, 3, 4, 2, "ab", 1.5);
  }
  if (text && std::strlen(text) >= kMessageRoom) std::abort();
  std::free(text);
  return 0;
}
