/*
 * Builds a password one character at a time: generate_password asks Draw for an index and draws
 * again until the character suits its position, while Draw takes its words from RandomWord, which
 * reads g_source, the kernel's generator unless a test has replaced it.
 */
#include "utils/PasswordGen.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace {

const char kAlphabet[] = "123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetSize = sizeof kAlphabet - 1;

ssize_t (*g_source)(void*, size_t, unsigned int) = getrandom;

// An interrupted or short read is tried again; other errors end the draw.
bool RandomWord(uint32_t* out) {
  for (;;) {
    ssize_t n = g_source(out, sizeof *out, 0);
    if (n == static_cast<ssize_t>(sizeof *out)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool IsLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '1' && c <= '9'; }

bool Draw(int low, int high, int* out) {
  *out = low;
  if (high <= low) return true;
  // For the 35 characters the limit is 4294967285, a multiple of 35, so each index gets equally
  // many words.
  const uint32_t span = static_cast<uint32_t>(high - low);
  // Reject the top of the range that would favour small indexes.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % span);
  uint32_t v;
  do {
    if (!RandomWord(&v)) return false;
  } while (v >= limit);
  *out = low + static_cast<int>(v % span);
  return true;
}

}  // namespace

int random_index(int low, int high) {
  int index;
  return Draw(low, high, &index) ? index : -1;
}

void password_gen_set_random_source(ssize_t (*source)(void*, size_t, unsigned int)) {
  g_source = source ? source : getrandom;
}

bool generate_password(char* buffer) {
  for (int pos = 0; pos < 9; ++pos) {
    char c;
    for (;;) {
      int index;
      if (!Draw(0, kAlphabetSize, &index)) return false;
      c = kAlphabet[index];
      if (pos == 1 ? IsDigit(c) : pos < 6 ? IsLetter(c) : true) break;
    }
    buffer[pos] = c;
  }
  buffer[9] = '\0';
  return true;
}
