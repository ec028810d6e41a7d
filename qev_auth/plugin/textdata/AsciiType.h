// Locale-independent character classes over bytes. The plug-in runs inside the host process,
// whose locale is not ours to change, and a byte >= 0x80 must never count as a blank.
#pragma once

inline bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool IsAsciiAlnum(unsigned char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
inline unsigned char AsciiToLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline unsigned char AsciiToUpper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// The characters of an HTTP token (a header or cookie name): visible ASCII but the
// separators. A table, since names are checked a character at a time on every request.
struct AsciiTokenTable {
  bool is[256];
};
constexpr AsciiTokenTable MakeAsciiTokenTable() {
  AsciiTokenTable t{};
  const char separators[] = "()<>@,;:\\\"/[]?={}";
  for (int c = 0x21; c < 0x7f; ++c) {
    t.is[c] = true;
    for (const char* s = separators; *s != '\0'; ++s)
      if (*s == c) t.is[c] = false;
  }
  return t;
}
inline constexpr AsciiTokenTable kAsciiToken = MakeAsciiTokenTable();
inline bool IsAsciiTokenChar(unsigned char c) { return kAsciiToken.is[c]; }

// Compares without regard to ASCII case; other bytes compare as they are.
int AsciiCaseCompare(const char* a, const char* b);
int AsciiCaseCompareN(const char* a, const char* b, unsigned long n);
