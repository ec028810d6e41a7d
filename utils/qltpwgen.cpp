// qltpwgen: prints one random server password, without a newline.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/PasswordGen.h"

namespace {

void Usage(FILE* to) {
  std::fputs("usage: qltpwgen\n"
             "Prints a random nine-character password on standard output, without a newline.\n"
             "  -h, --help  this text\n",
             to);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const char* a = argv[1];
    if (argc == 2 && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0 ||
                      std::strcmp(a, "-?") == 0)) {
      Usage(stdout);
      return 0;
    }
    // Nothing else is accepted: a mistyped option must not print a password to a script.
    std::fprintf(stderr, "qltpwgen: unknown argument '%s'\n", argc == 2 ? a : argv[argc - 1]);
    Usage(stderr);
    return 2;
  }
  char password[10];
  if (!generate_password(password)) {
    std::fprintf(stderr, "qltpwgen: could not read random bytes: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%s", password);
  return 0;
}
