// xdomkeygen <file name>: writes a new triple-DES token key file. Exit 0 when it was written.
#include <cstdio>
#include <cstring>

#include "QZCore/msg/webmsg.h"
#include "crypto/zelk_error.h"
#include "roded/RODEDKey.h"

// Every failure of the cryptographic library comes back as a result as well; that is enough.
void zelk_error_hook(int32_t) {}

int main(int argc, char** argv) {
  if (!webmsg_init("xdomkeygen")) {
    std::fputs("INTERNAL ERROR: Could not load message catalog", stderr);
    return 1;
  }
  if (argc != 2 || std::strcmp(argv[1], "-?") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs("Usage: xdomkeygen <file name>\n", stdout);
    return 1;
  }
  const char* path = argv[1];
  RODED3DESKey key(nullptr);
  int rc = key.generate();
  if (rc == 0) rc = key.saveKeyFile(path);
  if (rc != 0) {
    zq_svc_printf_withfile(wan_svc_handle, __FILE__, __LINE__, "%s", WEBMSG_SUB_RODED,
                           ZQ_SVC_ERROR, WEBMSG_KEYFILE_WRITE_FAILED, path);
    return 1;
  }
  return 0;
}
