/*
 * Looks up a key in INI-style files, by default in a configurable Windows directory.
 * KwinGetPrivateProfileString wraps KwinGetProfileString for fixed buffers; that one resolves the
 * path, reads the file and hands its text to KwinProfileLookup, which does the parsing and can be
 * used alone on text in memory. A missing file, section or key is a success that yields the
 * default, and only the found flag tells the difference. A malformed line fails the whole lookup,
 * even after the key was found.
 */
#include "platform/win/kwin_profile.h"

#include <cstdlib>
#include <vector>

#include "platform/win/kwin_text.h"

namespace {

constexpr size_t kMaxLine = 4096;

std::string Unquote(const std::string& v) {
    // Removes one matching pair; a lone quote or a mixed pair stays. Callers trim first, so blanks
    // inside the quotes survive.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

}  // namespace

std::string KwinWindowsDirectory() {
    const char* env = getenv(KWIN_WINDIR_ENV);
    std::string dir = (env != nullptr && env[0] != '\0') ? env : KWIN_WINDIR_DEFAULT;
    // "/opt/win//" becomes "/opt/win", while "/" alone is kept.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

int32_t KwinGetWindowsDirectory(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    return kwin::CopyBounded(buf, size, KwinWindowsDirectory()) ? KWIN_OK : KWIN_ERR_MORE_DATA;
}

std::string KwinProfilePath(const char* file) {
    if (file == nullptr) {
        return std::string();
    }
    std::string f = file;
    // Any slash means a path to use as given, so "./app.ini" is relative to the working directory
    // and "app.ini" lies in the Windows directory.
    if (f.find('/') != std::string::npos) {
        return f;
    }
    std::string dir = KwinWindowsDirectory();
    return dir == "/" ? dir + f : dir + "/" + f;
}

int32_t KwinGetProfileString(const char* file, const char* section, const char* key,
                             const char* defaultValue, std::string* out, bool* found,
                             int32_t* badLine) {
    if (found) {
        *found = false;
    }
    if (badLine) {
        *badLine = 0;
    }
    if (file == nullptr || file[0] == '\0' || section == nullptr || key == nullptr || out == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    *out = defaultValue ? defaultValue : "";
    std::string text;
    int32_t rc = kwin::ReadWholeFile(KwinProfilePath(file), &text);
    // No file is treated like a file without the key; out already holds the default and found is
    // false.
    if (rc == KWIN_ERR_NOT_FOUND) {
        return KWIN_OK;
    }
    if (rc != KWIN_OK) {
        return rc;
    }
    return KwinProfileLookup(text, section, key, defaultValue, out, found, badLine);
}

int32_t KwinProfileLookup(const std::string& text, const char* section, const char* key,
                          const char* defaultValue, std::string* out, bool* found, int32_t* badLine) {
    if (found) {
        *found = false;
    }
    if (badLine) {
        *badLine = 0;
    }
    if (section == nullptr || key == nullptr || out == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    *out = defaultValue ? defaultValue : "";
    std::vector<std::string> lines;
    if (!kwin::SplitLines(text, kMaxLine, &lines, badLine)) {
        return KWIN_ERR_BAD_FORMAT;
    }
    const std::string wantSection = kwin::TrimBlanks(section);
    const std::string wantKey = kwin::TrimBlanks(key);
    bool inSection = false;
    bool haveSection = false;  // any section seen yet
    bool sectionDone = false;  // the first matching section has been read through
    bool hit = false;
    std::string value;
    // The whole file is checked, so a malformed line is refused wherever it sits.
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = kwin::TrimBlanks(lines[i]);
        if (line.empty() || line[0] == ';') {
            continue;
        }
        bool ok = true;
        if (line[0] == '[') {
            ok = line.back() == ']' && line.size() >= 2;
            if (ok) {
                // A header met while inside the wanted section ends it for good. With [a] x=1,
                // [b], [a] y=2, a lookup of y in a gives the default.
                if (inSection) {
                    sectionDone = true;
                }
                haveSection = true;
                inSection = !sectionDone &&
                            kwin::EqualsNoCase(kwin::TrimBlanks(line.substr(1, line.size() - 2)), wantSection);
            }
        } else {
            const size_t eq = line.find('=');
            // An entry needs a section above it and a name before its "="; anything else is
            // malformed.
            ok = haveSection && eq != std::string::npos && eq > 0;
            if (ok) {
                const std::string name = kwin::TrimBlanks(line.substr(0, eq));
                ok = !name.empty();
                // The first matching key wins; later duplicates are checked for form only.
                if (ok && inSection && !hit && kwin::EqualsNoCase(name, wantKey)) {
                    hit = true;
                    // The split is at the first "=", so "opt=a=b" gives "a=b". A ";" after the
                    // value belongs to the value.
                    value = Unquote(kwin::TrimBlanks(line.substr(eq + 1)));
                }
            }
        }
        // Line numbers reported to the caller count from 1. A value already found is dropped in
        // favour of the default.
        if (!ok) {
            if (badLine) {
                *badLine = static_cast<int32_t>(i + 1);
            }
            *out = defaultValue ? defaultValue : "";
            return KWIN_ERR_BAD_FORMAT;
        }
    }
    // Handed out only here, after each line has passed.
    if (hit) {
        *out = value;
        if (found) {
            *found = true;
        }
    }
    return KWIN_OK;
}

int32_t KwinGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                    char* buf, size_t size, const char* file, bool* found,
                                    int32_t* badLine) {
    // This early return leaves found and badLine as the caller had them; past it,
    // KwinGetProfileString resets both.
    if (buf == nullptr || size == 0) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    // Leaves an empty string, not the default, in the buffer when the lookup fails.
    buf[0] = '\0';
    std::string value;
    int32_t rc = KwinGetProfileString(file, section, key, defaultValue, &value, found, badLine);
    if (rc != KWIN_OK) {
        return rc;
    }
    // found may already be true when the value does not fit, so check the return code first.
    return kwin::CopyBounded(buf, size, value) ? KWIN_OK : KWIN_ERR_MORE_DATA;
}
