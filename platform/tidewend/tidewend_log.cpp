#include "platform/tidewend/tidewend_log.h"

#include <cstring>

namespace {

bool NeedsEscape(unsigned char c) { return c < 32 || c == 127; }

// Appends p[0, n) with every control character escaped ("\x0a").
void AppendEscaped(const char* p, size_t n, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (!NeedsEscape(c)) continue;
        out->append(p + run, i - run);
        const char b[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        out->append(b, sizeof b);
        run = i + 1;
    }
    out->append(p + run, n - run);
}

}  // namespace

void TwLogSafeAppend(const char* p, size_t n, std::string* out) {
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
    out->reserve(out->size() + n);
    // The userinfo of every "scheme://user:pw@host" is dropped: the host part runs to the
    // first "/", "?", "#", blank, quote or control character, and ends its last "@".
    size_t pos = 0;
    for (;;) {
        const void* found = pos < n ? memmem(p + pos, n - pos, "://", 3) : nullptr;
        if (found == nullptr) break;
        const size_t start = static_cast<size_t>(static_cast<const char*>(found) - p) + 3;
        size_t end = start;
        while (end < n && p[end] != '/' && p[end] != '?' && p[end] != '#' && p[end] != ' ' && p[end] != '"' &&
               static_cast<unsigned char>(p[end]) > 32)
            ++end;
        size_t from = start;
        for (size_t i = end; i > start; --i) {
            if (p[i - 1] == '@') {
                from = i;
                break;
            }
        }
        AppendEscaped(p + pos, start - pos, out);
        AppendEscaped(p + from, end - from, out);
        pos = end;
    }
    AppendEscaped(p + pos, n - pos, out);
}

std::string TwLogSafe(const std::string& text) {
    std::string safe;
    TwLogSafeAppend(text.data(), text.size(), &safe);
    return safe;
}
