#include "platform/tidewend/tidewend_log.h"

#include <cstdint>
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

// Byte masks of eight characters at a time: the high bit of a byte is set exactly where the
// byte is zero, or below 32. No carry crosses from one byte into the next.
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
constexpr uint64_t kEach = 0x0101010101010101ULL;
inline uint64_t ZeroBytes(uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); }
inline uint64_t BelowSpace(uint64_t x) { return ~(((x & kLow7) + 0x60 * kEach) | x) & kHigh; }

bool StartsScheme(const char* p, size_t i, size_t n) {
    return p[i] == ':' && i + 2 < n && p[i + 1] == '/' && p[i + 2] == '/';
}

// True when p[0, n) holds a control character or a "://": nearly every line holds neither and
// is appended as it stands. Eight characters are tested at a time; a colon (every time of
// day has two) is looked at more closely only where one is.
bool NeedsCare(const char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if ((BelowSpace(w) | ZeroBytes(w ^ (0x7f * kEach))) != 0) return true;
        if (ZeroBytes(w ^ (':' * kEach)) == 0) continue;
        for (size_t k = i; k < i + 8; ++k)
            if (StartsScheme(p, k, n)) return true;
    }
    for (; i < n; ++i)
        if (NeedsEscape(static_cast<unsigned char>(p[i])) || StartsScheme(p, i, n)) return true;
    return false;
}

}  // namespace

void TwLogSafeAppend(const char* p, size_t n, std::string* out) {
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
    if (!NeedsCare(p, n)) {
        out->append(p, n);
        return;
    }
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
