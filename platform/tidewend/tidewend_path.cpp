#include "platform/tidewend/tidewend_path.h"

#include <cstring>
#include <vector>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool TwCanonicalPath(const std::string& rawPath, TwPath* out, std::string* why) {
    if (rawPath.empty() || rawPath[0] != '/') return Refuse(why, "path does not start with /");
    // Segments are split on literal "/" only, then decoded, so an encoded "/"
    // could never be told from a separator by whoever reads the path next.
    std::vector<std::string> segs;
    bool trailing = false;
    size_t i = 1;
    for (;;) {
        size_t end = rawPath.find('/', i);
        const bool last = end == std::string::npos;
        if (last) end = rawPath.size();
        std::string seg;
        for (size_t k = i; k < end; ++k) {
            char c = rawPath[k];
            if (c == '\0') return Refuse(why, "NUL in path");
            if (c != '%') {
                seg += c;
                continue;
            }
            if (k + 2 >= end) return Refuse(why, "bad escape in path");
            int hi = HexValue(rawPath[k + 1]), lo = HexValue(rawPath[k + 2]);
            if (hi < 0 || lo < 0) return Refuse(why, "bad escape in path");
            char v = static_cast<char>(hi * 16 + lo);
            if (v == '\0') return Refuse(why, "NUL in path");
            if (v == '/') return Refuse(why, "encoded / in path");
            seg += v;
            k += 2;
        }
        if (seg == "..") {
            if (segs.empty()) return Refuse(why, "path climbs above /");
            segs.pop_back();
            trailing = last;
        } else if (seg == "." || seg.empty()) {
            trailing = last;
        } else {
            segs.push_back(seg);
            trailing = false;
        }
        if (last) break;
        i = end + 1;
    }
    out->decoded.clear();
    for (const std::string& s : segs) out->decoded += "/" + s;
    if (out->decoded.empty() || trailing) out->decoded += "/";
    out->encoded = TwEncodePath(out->decoded);
    return true;
}

std::string TwEncodePath(const std::string& decoded) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : decoded) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
        if (keep) {
            r += static_cast<char>(c);
        } else {
            r += '%';
            r += kHex[c >> 4];
            r += kHex[c & 15];
        }
    }
    return r;
}
