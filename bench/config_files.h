// What the configuration benchmarks read: a resolver that names only the machine, and the
// object-space file of N Remote sections backendI (domains backendI.example.org) with one
// junction /appI on each.
#pragma once

#include <cstdio>
#include <string>

#include "qev_auth/plugin/net/WardexNet.h"

namespace configbench {

inline int NoName(const char*, char*, size_t) { return 1; }
inline int MachineName(char* out, size_t size) {
  std::snprintf(out, size, "%s", "proxy.example.org");
  return 0;
}
inline const WardexResolver kResolver = {&NoName, &NoName, &MachineName};

inline std::string RemotesFile(int n) {
  std::string text = "[Global]\nlogging_level = 3\n[Local: www]\ndomains = www.example.org\n";
  for (int i = 0; i < n; ++i) {
    std::string h = "backend" + std::to_string(i);
    text += "[Remote: " + h + "]\ndomains = " + h + ".example.org\n";
  }
  for (int i = 0; i < n; ++i) {
    std::string h = "backend" + std::to_string(i);
    text += "[Junction: " + h + ":/app" + std::to_string(i) + "]\nlogging_level = 4\n";
  }
  return text;
}

}  // namespace configbench
