// xdomkeygen <file name>: writes a new triple-DES token key file. Exit 0 when it was written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "QZCore/msg/webmsg.h"
#include "crypto/zelk_error.h"
#include "roded/RODEDKey.h"

// Every failure of the cryptographic library comes back as a result as well; that is enough.
void zelk_error_hook(int32_t) {}

namespace {

void Usage(FILE* to) {
  std::fputs("usage: xdomkeygen FILE\n"
             "Writes a new triple-DES token key to FILE (mode 0600), replacing it whole.\n"
             "  -h, --help  this text\n",
             to);
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments first: a help or a mistyped option must never become a key file's name.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-?") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '\0' || (argv[1][0] == '-' && argv[1][1] != '\0')) {
    if (argc == 2 && argv[1][0] == '-') {
      std::fprintf(stderr, "xdomkeygen: unknown option '%s' (a file name starting with '-' "
                           "is given as ./%s)\n", argv[1], argv[1]);
    }
    Usage(stderr);
    return 1;
  }
  if (!webmsg_init("xdomkeygen")) {
    std::fputs("INTERNAL ERROR: Could not load message catalog\n", stderr);
    return 1;
  }
  const char* path = argv[1];
  RODED3DESKey key(nullptr);
  errno = 0;
  int rc = key.generate();
  if (rc == 0) rc = key.saveKeyFile(path);
  if (rc != 0) {
    // The file and the system's reason, in the message's one argument.
    const int reason = errno;
    const std::string what =
        reason != 0 ? std::string(path) + ": " + std::strerror(reason) : std::string(path);
    zq_svc_printf_withfile(wan_svc_handle, __FILE__, __LINE__, "%s", WEBMSG_SUB_RODED,
                           ZQ_SVC_ERROR, WEBMSG_KEYFILE_WRITE_FAILED, what.c_str());
    return 1;
  }
  return 0;
}
