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

#if defined(__SSE2__)
// All ones where p[0, 16) may need care: a control character, DEL or the "//" of a "://";
// reads p[0, 17). It also marks a "//" without its colon: a line that holds one takes the
// careful way, which keeps it as it stands. So a line is looked at with one test fewer, and
// no character that needs care is ever passed over.
__m128i MaybeCare16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(31)), v);
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(127));
    const __m128i slashes = _mm_and_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(next, slash));
    return _mm_or_si128(_mm_or_si128(control, del), slashes);
}

// Reads 16 bytes at p and, when d is set, puts them at d.
[[gnu::always_inline]] inline void Copy16(const char* p, char* d) {
    if (d != nullptr)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// False when p[0, n) (n at least 17) surely holds no control character and no "://": nearly
// every line, which is then taken as it stands. With d set, p[0, n) is copied to d on the way,
// which is of use only when the answer is false.
[[gnu::always_inline]] inline bool LongNeedsCare(const char* p, size_t n, char* d) {
    // The blocks' findings are gathered and looked at once: a line that needs care is rare.
    __m128i found = MaybeCare16(p + n - 17);  // the last block ends one before the line
    size_t i = 0;
    for (; i + 33 <= n; i += 32) {
        Copy16(p + i, d ? d + i : nullptr);
        Copy16(p + i + 16, d ? d + i + 16 : nullptr);
        found = _mm_or_si128(found, _mm_or_si128(MaybeCare16(p + i), MaybeCare16(p + i + 16)));
    }
    if (i + 17 < n) found = _mm_or_si128(found, MaybeCare16(p + i));
    // The rest, at most 32 bytes, over what is copied already: two blocks where it is longer
    // than one.
    if (i + 16 < n) Copy16(p + i, d ? d + i : nullptr);
    Copy16(p + n - 16, d ? d + n - 16 : nullptr);
    return _mm_movemask_epi8(found) != 0 || NeedsEscape(static_cast<unsigned char>(p[n - 1]));
}

bool NeedsCare(const char* p, size_t n) {
    if (n < 17) {
        // A short line, followed by a filler that is neither a control character nor a "/".
        char padded[17];
        std::memset(padded, 'a', sizeof padded);
        std::memcpy(padded, p, n);
        return _mm_movemask_epi8(MaybeCare16(padded)) != 0;
    }
    return LongNeedsCare(p, n, nullptr);
}

// NeedsCare of p[0, n), n at least 17, which copies p[0, n) to d as it looks.
bool CopyNeedsCare(const char* p, size_t n, char* d) { return LongNeedsCare(p, n, d); }
#else
bool NeedsCare(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (NeedsEscape(static_cast<unsigned char>(p[i]))) return true;
        if (p[i] == ':' && i + 2 < n && p[i + 1] == '/' && p[i + 2] == '/') return true;
    }
    return false;
}

bool CopyNeedsCare(const char* p, size_t n, char* d) {
    if (NeedsCare(p, n)) return true;
    std::memcpy(d, p, n);
    return false;
}
#endif

// The text without the line ends a caller may have left on it.
size_t WithoutLineEnd(const char* p, size_t n) {
    if (n >= 2 && p[n - 1] == '\n' && p[n - 2] == '\r') n -= 2;  // the usual line end, at once
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
    return n;
}

}  // namespace

bool TwLogSafeCopyLine(const char* p, size_t n, char* line, size_t room, size_t* used) {
    n = WithoutLineEnd(p, n);
    if (n >= room) return false;
    if (n < 17) {
        // A short text is looked at padded, as TwLogSafeAppend does, and then copied.
        if (NeedsCare(p, n)) return false;
        std::memcpy(line, p, n);
    } else if (CopyNeedsCare(p, n, line)) {
        return false;
    }
    line[n] = '\n';
    *used = n + 1;
    return true;
}

void TwLogSafeAppend(const char* p, size_t n, std::string* out) {
    n = WithoutLineEnd(p, n);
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
