// The policy API configuration file reader on arbitrary bytes; what it accepts must survive
// a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/policy/policy_cfgfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  policy::CfgFile cfg;
  std::string err;
  if (!policy::ParseCfgText(text, &cfg, &err)) return 0;
  std::string once = policy::FormatCfg(cfg);
  policy::CfgFile again;
  if (!policy::ParseCfgText(once, &again, &err)) abort();
  if (policy::FormatCfg(again) != once) abort();
  return 0;
}
