// qltpwgen: prints one random server password, without a newline.
#include <cstdio>
#include <cstring>

#include "utils/PasswordGen.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-?") == 0)) {
    std::printf("usage: %s\nPrints a random nine-character password on standard output.\n", argv[0]);
    return 0;
  }
  char password[10];
  if (!generate_password(password)) {
    std::fprintf(stderr, "Could not read random bytes\n");
    return 1;
  }
  std::printf("%s", password);
  return 0;
}
