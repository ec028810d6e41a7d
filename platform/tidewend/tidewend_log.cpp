#include "platform/tidewend/tidewend_log.h"

#include <cstdio>

namespace {

// Drops the userinfo of every "scheme://user:pw@host" in the text.
std::string DropUserinfo(const std::string& t) {
    std::string r;
    size_t pos = 0;
    for (;;) {
        size_t at = t.find("://", pos);
        if (at == std::string::npos) break;
        size_t start = at + 3;
        size_t end = start;
        while (end < t.size() && t[end] != '/' && t[end] != '?' && t[end] != '#' && t[end] != ' ' &&
               t[end] != '"' && static_cast<unsigned char>(t[end]) > 32)
            ++end;
        size_t atSign = t.rfind('@', end == start ? start : end - 1);
        r.append(t, pos, start - pos);
        if (atSign != std::string::npos && atSign >= start && atSign < end) {
            r.append(t, atSign + 1, end - atSign - 1);
        } else {
            r.append(t, start, end - start);
        }
        pos = end;
    }
    r.append(t, pos, std::string::npos);
    return r;
}

}  // namespace

std::string TwLogSafe(const std::string& text) {
    std::string t(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    t = DropUserinfo(t);
    std::string safe;
    for (unsigned char c : t) {
        if (c < 32 || c == 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            safe += b;
        } else {
            safe += static_cast<char>(c);
        }
    }
    return safe;
}
