// A name for mkdtemp or mkstemp under TMPDIR (else /tmp): scripts/fuzz gives every target a
// folder of its own there and removes it afterwards, so a run leaves nothing behind.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<char> FuzzTempTemplate(const char* stem) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "_XXXXXX";
  return std::vector<char>(name.c_str(), name.c_str() + name.size() + 1);
}
