// Writes the message source of wardexmsg.cat from the message table, in the catalog
// compiler's source form: one set (1), one line per message, "NUMBER TEXT" with the
// characters a line cannot hold escaped (\n, \t, \\, octal for other control characters).
//   wardexmsg_source [output file]      (standard output without one)
#include <cstdio>
#include <cstring>

#include "qev_auth/plugin/logging/WardexMessages.h"

namespace {

void WriteEscaped(FILE* out, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '\n': std::fputs("\\n", out); break;
      case '\t': std::fputs("\\t", out); break;
      case '\\': std::fputs("\\\\", out); break;
      default:
        if (*p < 0x20 || *p == 0x7f) {
          std::fprintf(out, "\\%03o", *p);
        } else {
          std::fputc(*p, out);
        }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))) {
    std::fprintf(argc > 2 ? stderr : stdout, "usage: wardexmsg_source [output file]\n");
    return argc > 2 ? 1 : 0;
  }
  const char* path = argc == 2 ? argv[1] : nullptr;
  char temp[4096];
  FILE* out = stdout;
  if (path) {
    int n = std::snprintf(temp, sizeof temp, "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
      std::fprintf(stderr, "wardexmsg_source: output path too long\n");
      return 1;
    }
    out = std::fopen(temp, "w");
    if (!out) {
      std::perror(temp);
      return 1;
    }
  }
  size_t count = 0;
  const WardexMessage* table = WardexMessageTable(&count);
  std::fprintf(out, "$ Messages of the plug-in and the object space manager (%s)\n",
               kWardexCatalogName);
  std::fprintf(out, "$set %d\n", static_cast<int>(kWardexMessageSet));
  for (size_t i = 0; i < count; ++i) {
    std::fprintf(out, "%d ", static_cast<int>(table[i].number));
    WriteEscaped(out, table[i].text);
    std::fputc('\n', out);
  }
  if (path) {
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    ok = (std::fclose(out) == 0) && ok;
    if (!ok || std::rename(temp, path) != 0) {
      std::perror(path);
      std::remove(temp);
      return 1;
    }
  } else if (std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}
