/*
 * Works on zero-terminated arrays of 16-bit units, one unit at a time, until the zero unit or a
 * count stops it. The copying functions do not check the destination's capacity, so its room is
 * the caller's duty. The set searches share one membership test, and the tokenizer is built on
 * them, keeping its position only in the caller's save pointer.
 */
#include "i18n/qnl_ucs2.h"

size_t qnl_ucs2_strlen(const uint16_t* s) {
    const uint16_t* p = s;
    while (*p) ++p;
    return static_cast<size_t>(p - s);
}

size_t qnl_ucs2_strnlen(const uint16_t* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n]) ++n;
    return n;
}

uint16_t* qnl_ucs2_strcat(uint16_t* dst, const uint16_t* src) {
    qnl_ucs2_strcpy(dst + qnl_ucs2_strlen(dst), src);
    return dst;
}

uint16_t* qnl_ucs2_strchr(const uint16_t* s, uint16_t c) {
    // The match is tested before the end, so searching for 0 returns the terminator rather than
    // null.
    for (;; ++s) {
        if (*s == c) return const_cast<uint16_t*>(s);
        if (!*s) return nullptr;
    }
}

uint16_t* qnl_ucs2_strcpy(uint16_t* dst, const uint16_t* src) {
    uint16_t* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

// Zero ends the set and so never belongs to it; qnl_ucs2_strcspn therefore tests for the end of
// its text separately.
static bool InSet(uint16_t c, const uint16_t* set) {
    for (; *set; ++set) {
        if (*set == c) return true;
    }
    return false;
}

size_t qnl_ucs2_strcspn(const uint16_t* s, const uint16_t* set) {
    size_t n = 0;
    while (s[n] && !InSet(s[n], set)) ++n;
    return n;
}

uint16_t* qnl_ucs2_strncat(uint16_t* dst, const uint16_t* src, size_t n) {
    uint16_t* d = dst + qnl_ucs2_strlen(dst);
    size_t i = 0;
    for (; i < n && src[i]; ++i) d[i] = src[i];
    // The terminator comes on top of the n units, so up to n + 1 are written.
    d[i] = 0;
    return dst;
}

int32_t qnl_ucs2_strncmp(const uint16_t* a, const uint16_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i] || !a[i]) {
            // Widening first keeps the full difference, -65535 to 65535.
            return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
        }
    }
    return 0;
}

uint16_t* qnl_ucs2_strncpy(uint16_t* dst, const uint16_t* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    // Zeros fill the rest; a source of n or more units leaves no terminator.
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

uint16_t* qnl_ucs2_strpbrk(const uint16_t* s, const uint16_t* set) {
    for (; *s; ++s) {
        if (InSet(*s, set)) return const_cast<uint16_t*>(s);
    }
    return nullptr;
}

uint16_t* qnl_ucs2_strrchr(const uint16_t* s, uint16_t c) {
    const uint16_t* last = nullptr;
    for (;; ++s) {
        if (*s == c) last = s;
        if (!*s) return const_cast<uint16_t*>(last);
    }
}

size_t qnl_ucs2_strspn(const uint16_t* s, const uint16_t* set) {
    size_t n = 0;
    while (s[n] && InSet(s[n], set)) ++n;
    return n;
}

// Cuts tokens in place by overwriting the delimiter after each. With "a,,b" and ",", the first
// call returns "a" and saves the second comma; the next skips it and returns "b".
uint16_t* qnl_ucs2_strtok_r(uint16_t* s, const uint16_t* delim, uint16_t** save) {
    if (!s) s = *save;
    s += qnl_ucs2_strspn(s, delim);
    if (!*s) {
        *save = s;
        return nullptr;
    }
    uint16_t* end = s + qnl_ucs2_strcspn(s, delim);
    if (*end) {
        *end = 0;
        *save = end + 1;
    } else {
        *save = end;
    }
    return s;
}

uint16_t* qnl_ucs2_strstr(const uint16_t* s, const uint16_t* pattern) {
    if (!*pattern) return const_cast<uint16_t*>(s);
    for (; *s; ++s) {
        // The text's terminator differs from any nonzero pattern unit, so the comparison stops
        // there at the latest.
        size_t i = 0;
        while (pattern[i] && s[i] == pattern[i]) ++i;
        if (!pattern[i]) return const_cast<uint16_t*>(s);
    }
    return nullptr;
}
