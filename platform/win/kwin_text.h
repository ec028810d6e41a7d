// Helpers shared by the file readers and writers of this layer (private to platform/win).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwin {

inline char AsciiLower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<char>(u - 'A' + 'a') : c;
}

bool EqualsNoCase(const std::string& a, const std::string& b);
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
std::string TrimBlanks(const std::string& s);

// Splits text into lines: "\n" ends a line and a "\r" before it is dropped. A line longer than
// maxLine is refused: the result is false and *badLine is its 1-based number.
bool SplitLines(const std::string& text, size_t maxLine, std::vector<std::string>* lines,
                int32_t* badLine);

// KWIN_OK, KWIN_ERR_NOT_FOUND or KWIN_ERR_IO.
int32_t ReadWholeFile(const std::string& path, std::string* out);

// Writes to a temporary file in the target's folder and renames it over the target, so readers
// see the old or the new contents whole. An existing target keeps its mode; a new one gets
// newMode. KWIN_OK or KWIN_ERR_IO.
int32_t WriteFileAtomic(const std::string& path, const std::string& data, unsigned newMode);

// Copies text into a caller's buffer; false (and an empty buffer when size > 0) when it does
// not fit whole.
bool CopyBounded(char* buf, size_t size, const std::string& text);

}  // namespace kwin
