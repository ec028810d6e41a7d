#include "platform/tidewend/tidewend_path.h"

#include <cstring>
#include <vector>

#include "urlcanon/UrlCanonical.h"

namespace {

bool Refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

// The bytes a path keeps as they stand when it is encoded again.
struct KeptBytes {
    bool kept[256] = {};
    constexpr KeptBytes() {
        for (int c = 'a'; c <= 'z'; ++c) kept[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) kept[c] = true;
        for (int c = '0'; c <= '9'; ++c) kept[c] = true;
        for (const char* p = "-._~!$&'()*+,;=:@/"; *p != '\0'; ++p) kept[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr KeptBytes kKept;

// A path of kept bytes only, with no slash run and no segment that starts with a dot, is its
// own decoded and encoded form: it has no escape to decode, nothing to resolve and nothing to
// encode (what the full reading below would also find).
bool AlreadyCanonical(const std::string& path) {
    char last = '\0';
    for (const char ch : path) {
        if (!kKept.kept[static_cast<unsigned char>(ch)]) return false;
        if (last == '/' && (ch == '/' || ch == '.')) return false;
        last = ch;
    }
    return true;
}

}  // namespace

bool TwCanonicalPath(const std::string& rawPath, TwPath* out, std::string* why) {
    if (rawPath.empty() || rawPath[0] != '/') return Refuse(why, "path does not start with /");
    if (rawPath.find('\0') != std::string::npos) return Refuse(why, "NUL in path");
    // The plug-in takes its decision on a path of at most kUrlMax - 1 characters.
    if (rawPath.size() >= kUrlMax) return Refuse(why, "path too long");
    if (AlreadyCanonical(rawPath)) {
        out->decoded = rawPath;
        out->encoded = rawPath;
        return true;
    }
    // The cells are the plug-in's own reading of the escapes; an escape that names no one
    // byte, or an encoded "/" (which the plug-in would take for a separator, and a file
    // system reader would not), has no file to name.
    UrlCell cells[kUrlMax + 1];
    if (SplitUrlCells(rawPath.data(), rawPath.size(), cells, sizeof cells / sizeof cells[0]) < 0)
        return Refuse(why, "bad escape in path");
    for (const UrlCell* c = cells; c->character != 0; ++c) {
        if (c->kind == '%' || c->kind == 'u' || c->kind == 'U') return Refuse(why, "bad escape in path");
        if (c->kind != 0 && c->character == '/') return Refuse(why, "encoded / in path");
        if (c->kind == 0 && c->character == '#') return Refuse(why, "fragment in path");
    }
    // Slash runs and dot segments go exactly as the plug-in resolves them.
    char resolved[kUrlMax];
    int32_t start = 0;
    if (ResolveDotSegments(rawPath.data(), rawPath.size(), resolved, sizeof resolved, &start, nullptr) != 0)
        return Refuse(why, "path climbs above /");
    const size_t n = SplitUrlCells(resolved, std::strlen(resolved), cells, sizeof cells / sizeof cells[0]) < 0
                         ? 0 : CountUrlCells(cells);
    std::string decoded;
    for (size_t k = 0; k < n; ++k) {
        const unsigned char b = cells[k].character;
        // The plug-in refuses these in a decoded path; a name it cannot decide on is never served.
        if (b < 0x20 || b == 0x7F) return Refuse(why, "control character in path");
        decoded += static_cast<char>(b);
    }
    if (decoded.empty() || decoded[0] != '/') return Refuse(why, "path climbs above /");
    if (IsValidUtf8(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size()) != 0)
        return Refuse(why, "path is not UTF-8");
    out->decoded = decoded;
    out->encoded = TwEncodePath(out->decoded);
    return true;
}

std::string TwEncodePath(const std::string& decoded) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : decoded) {
        if (kKept.kept[c]) {
            r += static_cast<char>(c);
        } else {
            r += '%';
            r += kHex[c >> 4];
            r += kHex[c & 15];
        }
    }
    return r;
}
