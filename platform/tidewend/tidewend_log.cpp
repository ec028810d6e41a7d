#include "platform/tidewend/tidewend_log.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Sixteen characters at a time (the compiler's vector type, one instruction per test on
// processors that have them).
typedef unsigned char Chars16 __attribute__((vector_size(16)));

Chars16 Load16(const char* p) {
    Chars16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether any of p[0, 16) is a control character or starts a "://"; reads p[0, 18).
bool BlockNeedsCare(const char* p) {
    const Chars16 v = Load16(p);
    const auto found = (v < 32) | (v == 127) | ((v == ':') & (Load16(p + 1) == '/') & (Load16(p + 2) == '/'));
#if defined(__SSE2__)
    return _mm_movemask_epi8(reinterpret_cast<__m128i>(found)) != 0;
#else
    uint64_t half[2];
    std::memcpy(half, &found, sizeof half);
    return (half[0] | half[1]) != 0;
#endif
}

// True when p[0, n) holds a control character or a "://": nearly every line holds neither and
// is appended as it stands.
bool NeedsCare(const char* p, size_t n) {
    if (n < 18) {
        // A short line, followed by a filler that is neither a control character nor part of
        // a "://".
        char padded[34];
        std::memset(padded, 'a', sizeof padded);
        std::memcpy(padded, p, n);
        return BlockNeedsCare(padded) || BlockNeedsCare(padded + 16);
    }
    for (size_t i = 0; i + 18 < n; i += 16)
        if (BlockNeedsCare(p + i)) return true;
    // The last block ends with the line (it may look at some characters again); its last two
    // characters can start no "://" but may be control characters.
    return BlockNeedsCare(p + n - 18) || NeedsEscape(static_cast<unsigned char>(p[n - 2])) ||
           NeedsEscape(static_cast<unsigned char>(p[n - 1]));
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
