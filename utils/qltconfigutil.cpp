// qltconfigutil: edits or lists one key of a flat or stanza settings file.
#include <cstdio>
#include <string>
#include <vector>

#include "utils/SettingsUtil.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) args[0] = "qltconfigutil";
  return RunSettingsUtil(args, stdin, stdout, stderr);
}
