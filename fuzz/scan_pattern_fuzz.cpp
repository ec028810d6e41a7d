// Formats come from configuration and texts from clients (single sign-on values): the scanner
// and the tokenizers must stay in bounds on anything.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qev_auth/plugin/textdata/ScanPattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: format, NUL, text.
  const char* begin = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(begin, '\0', size));
  std::string format(begin, nul ? nul : begin + size);
  std::string text = nul ? std::string(nul + 1, begin + size) : std::string();
  text = std::string(text.c_str());

  char a[8], b[32], c[1], d[64];
  ScanBuf bufs[4] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}, {d, sizeof d}};
  ScanPatternRev(ScanRevisionCurrent, format.c_str(), text.c_str(), bufs, 4);
  ScanPatternRev(ScanRevisionLegacy, format.c_str(), text.c_str(), bufs, 2);
  // A format split once answers as the scan that splits it on every call.
  {
    char e[4][16], f[4][16];
    ScanBuf once[4] = {{e[0], 16}, {e[1], 16}, {e[2], 16}, {e[3], 16}};
    ScanBuf each[4] = {{f[0], 16}, {f[1], 16}, {f[2], 16}, {f[3], 16}};
    const ScanFormat split(format.c_str());
    const int n = split.scan(text.c_str(), text.size(), once, 4);
    if (n != ScanPatternRev(ScanRevisionCurrent, format.c_str(), text.c_str(), each, 4)) __builtin_trap();
    for (int i = 0; i < n && i < 4; ++i) {
      if (std::strcmp(e[i], f[i]) != 0) __builtin_trap();
    }
  }

  CountTokens(text.c_str(), " \t", 1);
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  char* tokens[5];
  SplitTokens(copy.data(), ",; ", tokens, 5, 1);

  WildcardMatch(text.c_str(), format.c_str(), 0);
  char out[40];
  ReplaceAll(text.c_str(), out, sizeof out, "<userid>", format.c_str());
  return 0;
}
