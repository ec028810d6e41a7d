// Private to i18n: the framing shared by the table-driven converters. Each code-set type
// supplies a decoding rule (bytes to one character) and an encoding rule (one character to
// bytes); the templates here frame them as UCS-2 units or UTF-8 bytes, so every member keeps
// the same contract for pointers, room and results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "i18n/qnl_object.h"
#include "i18n/qnl_steps.h"

extern const qnl_converters qnl_sbcs_converters;
extern const qnl_converters qnl_dbcs_converters;
extern const qnl_converters qnl_mbcs_converters;
extern const qnl_converters qnl_ebcdic_sbcs_converters;
extern const qnl_converters qnl_ebcdic_dbcs_converters;
extern const qnl_converters qnl_gb18030_converters;

namespace qnl_table {

// A converter image, read in place. The fixed area (below QNL_UCV_MIN_SIZE) is inside every
// image the loader accepted; everything the table area points to is read through the checks.
struct Image {
    const uint8_t* p;
    uint32_t size;
    uint64_t t;  // start of the table area

    explicit Image(const qnl_codeset_t* cs)
        : p(cs->table), size(cs->tableSize), t(qnl_ucv_u32(cs->table, cs->tableSize, 0)) {}
    uint16_t Fixed16(uint32_t off) const {
        return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
    }
    uint8_t Fixed8(uint32_t off) const { return p[off]; }
    uint16_t U16(uint64_t off) const { return qnl_ucv_u16(p, size, off); }
    bool Has(uint64_t off, uint64_t len) const { return off + len <= size; }
    // Start of the encoding row of a character's high byte.
    uint64_t EncodingRow(uint32_t c) const {
        return t + 4u * static_cast<uint64_t>(Fixed16(QNL_UCV_OFF_ENC_INDEX + 2 * (c >> 8)));
    }
    uint64_t Row(uint16_t units) const { return t + 4u * static_cast<uint64_t>(units); }
};

enum : int { kChar = 0, kShift = 1, kIncomplete = 2 };

// Decoders: Rule::Decode(p, end, &cp, &used) gives kChar (cp, used bytes), kShift (used bytes
// consumed, the rule's state changed, nothing written) or kIncomplete. Rule::kAscii says that
// bytes below 0x80 are ASCII; Rule::Save writes its state back.
template <typename Rule>
int32_t DecodeToUcs2(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd,
                     uint16_t** out, uint16_t* outEnd) {
    if (!*in) {
        cs->decState = 0;
        return QNL_CONV_DONE;
    }
    Rule rule(cs);
    const uint8_t* p = *in;
    uint16_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        if (Rule::kAscii && *p < 0x80) {
            if (o >= outEnd) {
                result = QNL_CONV_FULL;
                break;
            }
            *o++ = *p++;
            continue;
        }
        uint32_t cp = 0;
        size_t used = 0;
        const int k = rule.Decode(p, inEnd, &cp, &used);
        if (k == kIncomplete) {
            result = QNL_CONV_INCOMPLETE;
            break;
        }
        if (k == kShift) {
            p += used;
            continue;
        }
        if (o >= outEnd) {
            result = QNL_CONV_FULL;
            break;
        }
        // The same rule as for UTF-8 input: UCS-2 has no room beyond U+FFFF, so such a
        // character is one "?", never a surrogate pair, and the caller is told.
        if (cp > 0xFFFF) {
            cp = '?';
            cs->substituted = 1;
        }
        *o++ = static_cast<uint16_t>(cp);
        p += used;
    }
    rule.Save(cs);
    *in = p;
    *out = o;
    return result;
}

template <typename Rule>
int32_t DecodeToUtf8(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                     uint8_t* outEnd) {
    if (!*in) {
        cs->decState = 0;
        return QNL_CONV_DONE;
    }
    Rule rule(cs);
    const uint8_t* p = *in;
    uint8_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        if (Rule::kAscii && *p < 0x80) {
            if (o >= outEnd) {
                result = QNL_CONV_FULL;
                break;
            }
            *o++ = *p++;
            continue;
        }
        uint32_t cp = 0;
        size_t used = 0;
        const int k = rule.Decode(p, inEnd, &cp, &used);
        if (k == kIncomplete) {
            result = QNL_CONV_INCOMPLETE;
            break;
        }
        if (k == kShift) {
            p += used;
            continue;
        }
        const size_t room = static_cast<size_t>(outEnd - o);
        if (cp < 0x80) {
            if (room < 1) {
                result = QNL_CONV_FULL;
                break;
            }
            *o++ = static_cast<uint8_t>(cp);
        } else if (cp < 0x800) {
            if (room < 2) {
                result = QNL_CONV_FULL;
                break;
            }
            o[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            o += 2;
        } else {
            const size_t n = cp < 0x10000 ? 3 : 4;
            if (room < n) {
                result = QNL_CONV_FULL;
                break;
            }
            o += qnl_utf8_encode(cp, o);
        }
        p += used;
    }
    rule.Save(cs);
    *in = p;
    *out = o;
    return result;
}

// Encoders: Rule::Encode(cp, buf, &state) writes at most 16 bytes into buf and returns their
// count, updating a copy of the encode state; the copy is kept only when the bytes fit.
// Rule::Flush(state, buf) gives the bytes that close an open shift. Rule::kSupplementary says
// that the rule takes characters above U+FFFF, so UCS-2 surrogates are combined for it.
template <typename Rule>
int32_t FlushTo(qnl_codeset_t* cs, uint8_t** out, uint8_t* outEnd) {
    Rule rule(cs);
    uint8_t buf[16];
    uint8_t state = cs->encState;
    const size_t n = rule.Flush(&state, buf);
    if (n) {
        if (!*out || static_cast<size_t>(outEnd - *out) < n) return QNL_CONV_FULL;
        std::memcpy(*out, buf, n);
        *out += n;
    }
    cs->encState = 0;
    return QNL_CONV_DONE;
}

template <typename Rule>
int32_t EncodeFromUcs2(qnl_codeset_t* cs, const uint16_t** in, const uint16_t* inEnd,
                       uint8_t** out, uint8_t* outEnd) {
    if (!*in) return FlushTo<Rule>(cs, out, outEnd);
    Rule rule(cs);
    uint8_t state = cs->encState;
    const uint16_t* p = *in;
    uint8_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        uint32_t cp = *p;
        size_t used = 1;
        if (Rule::kSupplementary) {
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (p + 1 >= inEnd) {
                    result = QNL_CONV_INCOMPLETE;
                    break;
                }
                if (p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00u);
                    used = 2;
                } else {
                    cp = '?';  // the next unit is converted on its own
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = '?';
            }
        }
        uint8_t buf[16];
        uint8_t next = state;
        const size_t n = rule.Encode(cp, buf, &next);
        if (static_cast<size_t>(outEnd - o) < n) {
            result = QNL_CONV_FULL;
            break;
        }
        std::memcpy(o, buf, n);
        o += n;
        state = next;
        p += used;
    }
    cs->encState = state;
    *in = p;
    *out = o;
    return result;
}

template <typename Rule>
int32_t EncodeFromUtf8(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd,
                       uint8_t** out, uint8_t* outEnd) {
    if (!*in) return FlushTo<Rule>(cs, out, outEnd);
    Rule rule(cs);
    uint8_t state = cs->encState;
    const uint32_t maxCp = Rule::kSupplementary ? 0x10FFFFu : 0xFFFFu;
    const uint8_t* p = *in;
    uint8_t* o = *out;
    int32_t result = QNL_CONV_DONE;
    while (p < inEnd) {
        uint32_t cp = 0;
        size_t used = 0;
        const int32_t r = qnl_utf8_read(p, inEnd, maxCp, &cp, &used);
        if (r == QNL_UTF8_TRUNCATED) {
            result = QNL_CONV_INCOMPLETE;
            break;
        }
        if (r == QNL_UTF8_INVALID) cp = '?';
        uint8_t buf[16];
        uint8_t next = state;
        const size_t n = rule.Encode(cp, buf, &next);
        if (static_cast<size_t>(outEnd - o) < n) {
            result = QNL_CONV_FULL;
            break;
        }
        std::memcpy(o, buf, n);
        o += n;
        state = next;
        p += used;
    }
    cs->encState = state;
    *in = p;
    *out = o;
    return result;
}

// The four members of a type from its two rules.
template <typename Dec, typename Enc>
constexpr qnl_converters MakeConverters() {
    return {DecodeToUcs2<Dec>, EncodeFromUcs2<Enc>, DecodeToUtf8<Dec>, EncodeFromUtf8<Enc>};
}

// Stateless rules share these.
struct NoState {
    void Save(qnl_codeset_t*) const {}
    size_t Flush(uint8_t* state, uint8_t*) const {
        *state = 0;
        return 0;
    }
};

}  // namespace qnl_table
