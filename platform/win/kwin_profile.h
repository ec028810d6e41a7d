// Profile (INI) files read the way the Windows profile functions read them, and the
// "Windows directory" where a bare profile file name is looked for.
//
// Reading: section and key names compare without regard to ASCII case; the first matching
// section and, inside it, the first matching key win; blanks around names and values are
// trimmed and one pair of matching quotes ("..." or '...') around a value is removed; lines
// whose first non-blank character is ';' are comments; LF and CR LF both end lines.
// A file that is malformed (a section line without its ']', a line without '=', an empty key
// name, a key before any section, a line over 4096 bytes) is refused with its line number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/kwin_status.h"

constexpr const char* KWIN_WINDIR_ENV = "KESTRANE_WINDIR";
constexpr const char* KWIN_WINDIR_DEFAULT = "/etc/kestrane";

// KESTRANE_WINDIR, else the default; never ends in "/" (except the root itself).
std::string KwinWindowsDirectory();
// Into a caller's buffer; KWIN_ERR_MORE_DATA (and an empty buffer) when it does not fit.
int32_t KwinGetWindowsDirectory(char* buf, size_t size);

// A file name without "/" is taken inside the Windows directory.
std::string KwinProfilePath(const char* file);

// The value, or the default when the file, the section or the key is missing (then *found is
// false, when found is given). KWIN_ERR_BAD_FORMAT with *badLine set for a malformed file;
// KWIN_ERR_IO for a file that exists but cannot be read.
int32_t KwinGetProfileString(const char* file, const char* section, const char* key,
                             const char* defaultValue, std::string* out, bool* found,
                             int32_t* badLine);
// The same lookup over a profile's text, already read.
int32_t KwinProfileLookup(const std::string& text, const char* section, const char* key,
                          const char* defaultValue, std::string* out, bool* found, int32_t* badLine);
// As above into a caller's buffer: a value that does not fit whole is KWIN_ERR_MORE_DATA with
// an empty buffer, never cut (a cut path names another directory).
int32_t KwinGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                    char* buf, size_t size, const char* file, bool* found,
                                    int32_t* badLine);
