// The UTF-8 code set's converters and the "OS" pass-through.
#include <cstring>

#include "i18n/qnl_object.h"
#include "i18n/qnl_steps.h"

// Reads one character and needs at least one byte, p < end. *cp is set only for QNL_UTF8_CHAR;
// *used is set for that and for QNL_UTF8_INVALID, where it is the number of bytes to skip, but not
// for QNL_UTF8_TRUNCATED.
int32_t qnl_utf8_read(const uint8_t* p, const uint8_t* end, uint32_t maxCodePoint, uint32_t* cp,
                      size_t* used) {
    const uint8_t b0 = p[0];
    if (b0 < 0x80) {
        *cp = b0;
        *used = 1;
        return QNL_UTF8_CHAR;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte; later bytes are 80..BF
    uint32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        value = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        value = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;        // shorter forms are overlong
        else if (b0 == 0xED) hi = 0x9F;   // D800..DFFF are surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        value = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        else if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        *used = 1;  // a stray continuation byte, C0, C1 or F5..FF
        return QNL_UTF8_INVALID;
    }
    // Each trailing byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    for (size_t i = 1; i < n; ++i) {
        // Reached only while the bytes so far form a valid beginning, so more input could still
        // complete the character.
        if (p + i >= end) return QNL_UTF8_TRUNCATED;
        const uint8_t b = p[i];
        const uint8_t l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
        // The offending byte is not counted, as it may start a character itself: E2 82 41 skips
        // two bytes and 41 is then read as "A". ED A0 80 fails at its second byte, so each of its
        // three bytes ends up invalid on its own.
        if (b < l || b > h) {
            *used = i;
            return QNL_UTF8_INVALID;
        }
        value = (value << 6) | (b & 0x3Fu);
    }
    *used = n;
    // A well-formed character above the caller's limit is skipped whole, since *used already holds
    // its full length.
    if (value > maxCodePoint) return QNL_UTF8_INVALID;
    *cp = value;
    return QNL_UTF8_CHAR;
}

// Writes the shortest form and returns its length; buf needs room for four bytes. Nothing is
// validated here: surrogates would come out as three bytes, so qnl_utf8_from_ucs2 replaces lone
// ones beforehand. U+1F600 gives F0 9F 98 80.
size_t qnl_utf8_encode(uint32_t cp, uint8_t* buf) {
    if (cp < 0x80) {
        buf[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        buf[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        buf[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        buf[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        buf[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    buf[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    buf[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

int32_t qnl_utf8_to_ucs2(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd,
                         uint16_t** out, uint16_t* outEnd) {
    // A null input pointer only resets the decoding state; the output is left alone.
    if (!*in) {
        cs->decState = 0;
        return QNL_CONV_DONE;
    }
    const uint8_t* p = *in;
    uint16_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        // Runs of ASCII, the bulk of most text, go straight across.
        while (p < inEnd && o < outEnd && *p < 0x80) *o++ = *p++;
        if (p == inEnd) break;
        uint32_t cp = 0;
        size_t used = 0;
        const int32_t r = qnl_utf8_read(p, inEnd, 0x10FFFF, &cp, &used);
        if (r == QNL_UTF8_TRUNCATED) {
            // p stays on the lead byte, so the caller can pass the unfinished character again with
            // the bytes that follow.
            result = QNL_CONV_INCOMPLETE;
            break;
        }
        if (r == QNL_UTF8_INVALID) cp = '?';
        // UCS-2 holds the Basic Multilingual Plane only: a character beyond it becomes one
        // "?", never a surrogate pair, and the caller is told.
        if (cp > 0xFFFF) {
            cp = '?';
            cs->substituted = 1;
        }
        // Room is checked before p moves, so a character that does not fit remains unread and is
        // decoded again on the next call.
        if (o == outEnd) {
            result = QNL_CONV_FULL;
            break;
        }
        *o++ = static_cast<uint16_t>(cp);
        p += used;
    }
    *in = p;
    *out = o;
    return result;
}

// Joins surrogate pairs into one four-byte character and turns each lone surrogate into "?". On
// return, *in and *out stand just after the last character converted completely, so a call can
// resume there.
int32_t qnl_utf8_from_ucs2(qnl_codeset_t* cs, const uint16_t** in, const uint16_t* inEnd,
                           uint8_t** out, uint8_t* outEnd) {
    if (!*in) {
        cs->encState = 0;
        return QNL_CONV_DONE;
    }
    const uint16_t* p = *in;
    uint8_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        uint32_t cp = p[0];
        size_t used = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The low half may arrive with the next input, so the high surrogate is left unread
            // instead of being replaced.
            if (p + 1 >= inEnd) {
                result = QNL_CONV_INCOMPLETE;
                break;
            }
            if (p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00u);
                used = 2;
            } else {
                cp = '?';  // the unit after a lone high surrogate is converted on its own
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = '?';
        }
        // Encoding into a local buffer gives the length before the output is touched, so a
        // character is never written in part.
        uint8_t bytes[4];
        const size_t n = qnl_utf8_encode(cp, bytes);
        if (static_cast<size_t>(outEnd - o) < n) {
            result = QNL_CONV_FULL;
            break;
        }
        std::memcpy(o, bytes, n);
        o += n;
        p += used;
    }
    *in = p;
    *out = o;
    return result;
}

// Serves both directions of the UTF-8 code set: valid text passes unchanged, each ill-formed
// sequence becomes one "?".
int32_t qnl_utf8_copy(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                      uint8_t* outEnd) {
    // Both states are cleared because the same function may be serving either direction.
    if (!*in) {
        cs->encState = 0;
        cs->decState = 0;
        return QNL_CONV_DONE;
    }
    const uint8_t* p = *in;
    uint8_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        uint32_t cp = 0;
        size_t used = 0;
        const int32_t r = qnl_utf8_read(p, inEnd, 0x10FFFF, &cp, &used);
        if (r == QNL_UTF8_TRUNCATED) {
            result = QNL_CONV_INCOMPLETE;
            break;
        }
        // An ill-formed sequence takes one output byte however many input bytes it skips, so the
        // output never grows longer than the input.
        const size_t n = (r == QNL_UTF8_CHAR) ? used : 1;
        if (static_cast<size_t>(outEnd - o) < n) {
            result = QNL_CONV_FULL;
            break;
        }
        if (r == QNL_UTF8_CHAR) {
            std::memcpy(o, p, n);  // validated, so already the shortest form
        } else {
            *o = '?';
        }
        o += n;
        p += used;
    }
    *in = p;
    *out = o;
    return result;
}

// Copies as many bytes as fit without looking at them, so a full output can split a multi-byte
// character between two calls.
int32_t qnl_os_copy(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                    uint8_t* outEnd) {
    if (!*in) {
        cs->encState = 0;
        cs->decState = 0;
        return QNL_CONV_DONE;
    }
    const size_t avail = static_cast<size_t>(inEnd - *in);
    const size_t room = static_cast<size_t>(outEnd - *out);
    const size_t n = avail < room ? avail : room;
    // memcpy requires valid pointers even for a length of zero, so an empty copy skips it.
    if (n) std::memcpy(*out, *in, n);
    *in += n;
    *out += n;
    // Full means input is left over; an exact fit counts as done.
    return n < avail ? QNL_CONV_FULL : QNL_CONV_DONE;
}

// Each byte becomes the unit of the same value, 0 to FF, so E9 becomes U+00E9. No byte is invalid
// and none waits for a successor, hence no incomplete result.
int32_t qnl_os_to_ucs2(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd,
                       uint16_t** out, uint16_t* outEnd) {
    if (!*in) {
        cs->decState = 0;
        return QNL_CONV_DONE;
    }
    const uint8_t* p = *in;
    uint16_t* o = *out;
    while (p < inEnd && o < outEnd) *o++ = *p++;
    *in = p;
    *out = o;
    return p < inEnd ? QNL_CONV_FULL : QNL_CONV_DONE;
}

// Units are converted singly, so a surrogate pair gives two "?", where qnl_utf8_from_ucs2 would
// write one character. Units up to FF return to the bytes qnl_os_to_ucs2 made them from.
int32_t qnl_os_from_ucs2(qnl_codeset_t* cs, const uint16_t** in, const uint16_t* inEnd,
                         uint8_t** out, uint8_t* outEnd) {
    if (!*in) {
        cs->encState = 0;
        return QNL_CONV_DONE;
    }
    const uint16_t* p = *in;
    uint8_t* o = *out;
    // Keeping only the low byte would turn U+012F into "/": a unit without a byte is "?".
    while (p < inEnd && o < outEnd) {
        *o++ = *p <= 0xFF ? static_cast<uint8_t>(*p) : static_cast<uint8_t>('?');
        ++p;
    }
    *in = p;
    *out = o;
    return p < inEnd ? QNL_CONV_FULL : QNL_CONV_DONE;
}
