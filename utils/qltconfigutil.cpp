// qltconfigutil: edits or lists one key of a flat or stanza settings file.
#include <cstdio>
#include <string>
#include <vector>

#include "utils/SettingsUtil.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (argc == 2 && args[1] == "--help") {
    std::printf(
        "usage: %s -f file [-t out] (-g | -o | -u) (-a | -m | -d | -l) [selectors]\n"
        "  -g flat file, -o stanza file, -u stanza file with flat lines\n"
        "  -a add, -m modify, -d delete, -l list\n"
        "  selectors: -G | -J [branch [path [route]]] | -L [name] | -R [name] | -S [name]\n"
        "             | -U:name, then -P key [value words], -I (value from standard input)\n",
        argv[0]);
    return 0;
  }
  return RunSettingsUtil(args, stdin, stdout, stderr);
}
