#include "platform/tidewend/tidewend_log.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TW_LOG_WIDE 1
#endif

namespace {

bool NeedsEscape(unsigned char c) { return c < 32 || c == 127; }

// How many bytes p[0, n) starts with that need no escape: sixteen looked at a step where the
// processor can, since a line that takes the careful way is mostly plain text around a URL.
size_t PlainRun(const char* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(31)), v);
        const int mask = _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8(127))));
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && !NeedsEscape(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

// Appends p[0, n) with every control character escaped ("\x0a").
void AppendEscaped(const char* p, size_t n, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0;;) {
        const size_t run = PlainRun(p + i, n - i);
        out->append(p + i, run);
        i += run;
        if (i == n) return;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const char b[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        out->append(b, sizeof b);
        ++i;
    }
}

// Where the first "://" of p[0, n) starts, or null: found from its colon, which a line holds
// few of, without a general search for the three bytes.
const char* FindSchemeEnd(const char* p, size_t n) {
    const char* end = p + n;
    for (const char* c = p; end - c >= 3; ++c) {
        c = static_cast<const char*>(std::memchr(c, ':', static_cast<size_t>(end - c) - 2));
        if (c == nullptr) return nullptr;
        if (c[1] == '/' && c[2] == '/') return c;
    }
    return nullptr;
}

#if defined(__SSE2__)
// What the blocks of a line looked at so far hold, lane by lane: `low` the least byte (below 32
// where a control character sits); `odd` the least of each byte XOR DEL and of the pair
// (byte ^ '/') | (next byte ^ '/'), which is 0 where a DEL or the "//" of a "://" sits. A "//"
// without its colon is caught too: a line that holds one takes the careful way, which keeps
// it as it stands. Gathering the least keeps the look at a block to a few operations, and no
// character that needs care is ever passed over.
struct Look {
    __m128i low = _mm_set1_epi8(static_cast<char>(0xff));
    __m128i odd = _mm_set1_epi8(static_cast<char>(0xff));
    // Takes in p[0, 16), with p[16] as the last one's next byte; returns p[0, 16).
    [[gnu::always_inline]] __m128i At(const char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i slash = _mm_set1_epi8('/');
        low = _mm_min_epu8(low, v);
        const __m128i slashes = _mm_or_si128(_mm_xor_si128(v, slash), _mm_xor_si128(next, slash));
        odd = _mm_min_epu8(odd, _mm_min_epu8(_mm_xor_si128(v, _mm_set1_epi8(127)), slashes));
        return v;
    }
    // True when a block held something that may need care.
    [[gnu::always_inline]] bool Found() const {
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(low, _mm_set1_epi8(31)), low);
        return _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(odd, _mm_setzero_si128()))) != 0;
    }
};

[[gnu::always_inline]] inline void Store16(char* d, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}

// False when p[0, n) (n at least 17) surely holds no control character and no "://": nearly
// every line, which is then taken as it stands. With d set, p[0, n) is copied to d on the way,
// which is of use only when the answer is false.
[[gnu::always_inline]] inline bool LongNeedsCare(const char* p, size_t n, char* d) {
    // The blocks' findings are gathered and looked at once: a line that needs care is rare.
    Look look;
    const __m128i last = look.At(p + n - 17);  // the last block ends one before the line
    size_t i = 0;
    for (; i + 33 <= n; i += 32) {
        const __m128i a = look.At(p + i);
        const __m128i b = look.At(p + i + 16);
        if (d != nullptr) {
            Store16(d + i, a);
            Store16(d + i + 16, b);
        }
    }
    // The rest, at most 32 bytes: one block more where it is longer than the last one, which
    // is put over what is copied already.
    if (i + 16 < n) {
        const __m128i a = look.At(p + i);
        if (d != nullptr) Store16(d + i, a);
    }
    if (d != nullptr) {
        Store16(d + n - 17, last);
        d[n - 1] = p[n - 1];
    }
    return look.Found() || NeedsEscape(static_cast<unsigned char>(p[n - 1]));
}

#if defined(TW_LOG_WIDE)
// The same look 32 bytes at a time, for processors that have the wide registers: a line takes
// about half the operations.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i WideAt(__m256i* low, __m256i* odd,
                                                                            const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i slash = _mm256_set1_epi8('/');
    *low = _mm256_min_epu8(*low, v);
    const __m256i slashes = _mm256_or_si256(_mm256_xor_si256(v, slash), _mm256_xor_si256(next, slash));
    *odd = _mm256_min_epu8(*odd, _mm256_min_epu8(_mm256_xor_si256(v, _mm256_set1_epi8(127)), slashes));
    return v;
}

// LongNeedsCare for n at least 33.
__attribute__((target("avx2"))) bool WideNeedsCare(const char* p, size_t n, char* d) {
    __m256i low = _mm256_set1_epi8(static_cast<char>(0xff));
    __m256i odd = low;
    const __m256i last = WideAt(&low, &odd, p + n - 33);  // the last block ends one before the line
    size_t i = 0;
    for (; i + 33 <= n; i += 32) {
        const __m256i a = WideAt(&low, &odd, p + i);
        if (d != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), a);
    }
    // The rest, at most 32 bytes, is covered by the last block, put over what is copied already.
    if (d != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 33), last);
        d[n - 1] = p[n - 1];
    }
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(low, _mm256_set1_epi8(31)), low);
    const __m256i marked = _mm256_cmpeq_epi8(odd, _mm256_setzero_si256());
    return _mm256_movemask_epi8(_mm256_or_si256(control, marked)) != 0 ||
           NeedsEscape(static_cast<unsigned char>(p[n - 1]));
}

bool HasWideRegisters() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool kHasWide = HasWideRegisters();
#else
const bool kHasWide = false;
#endif

// Whether lines are looked at 32 bytes at a time.
std::atomic<bool> g_wide{kHasWide};

// LongNeedsCare, the wide way where it serves.
[[gnu::always_inline]] inline bool LookNeedsCare(const char* p, size_t n, char* d) {
#if defined(TW_LOG_WIDE)
    if (n >= 33 && g_wide.load(std::memory_order_relaxed)) return WideNeedsCare(p, n, d);
#endif
    return LongNeedsCare(p, n, d);
}

bool NeedsCare(const char* p, size_t n) {
    if (n < 17) {
        // A short line, followed by a filler that is neither a control character nor a "/".
        char padded[17];
        std::memset(padded, 'a', sizeof padded);
        std::memcpy(padded, p, n);
        Look look;
        look.At(padded);
        return look.Found();
    }
    return LookNeedsCare(p, n, nullptr);
}

// NeedsCare of p[0, n), n at least 17, which copies p[0, n) to d as it looks.
bool CopyNeedsCare(const char* p, size_t n, char* d) { return LookNeedsCare(p, n, d); }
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
[[gnu::always_inline]] inline size_t WithoutLineEnd(const char* p, size_t n) {
    if (n >= 2 && p[n - 1] == '\n' && p[n - 2] == '\r') n -= 2;  // the usual line end, at once
    while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
    return n;
}

}  // namespace

bool TwLogWideLook(bool on) {
#if defined(__SSE2__)
    return g_wide.exchange(on && kHasWide);
#else
    (void)on;
    return false;
#endif
}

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
        const char* found = pos < n ? FindSchemeEnd(p + pos, n - pos) : nullptr;
        if (found == nullptr) break;
        const size_t start = static_cast<size_t>(found - p) + 3;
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
