// GB18030: one-, two- and four-byte codes through a combined index, with range tables for the
// Basic Multilingual Plane and arithmetic for the supplementary planes.
#include "i18n/qnl_table.h"

namespace {

using qnl_table::Image;

constexpr uint32_t kTwoByteCodes = 24066;      // combined indexes 1..24066
constexpr uint32_t kFourByteBase = 24067;      // combined index of 81 30 81 30
constexpr uint32_t kSupplementaryFirst = 213067;
constexpr uint32_t kSupplementaryLast = 1261642;
constexpr uint32_t kSupplementaryShift = 147531;
constexpr uint32_t kLinearOfU10000 = 189000;   // four-byte linear index of U+10000
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One direction's ranges: first, last, kind, value (16-bit each), a block index of one entry
// per 512 input values, and a mapping array; offsets in 16-bit units from the data start.
struct Ranges {
    const Image* img;
    uint64_t data;
    uint64_t ranges, blocks, mapping;

    Ranges(const Image* image, uint64_t g, uint32_t field) : img(image), data(g + 32) {
        ranges = data + 2u * static_cast<uint64_t>(qnl_ucv_u32(img->p, img->size, g + field));
        blocks = data + 2u * static_cast<uint64_t>(qnl_ucv_u32(img->p, img->size, g + field + 4));
        mapping = data + 2u * static_cast<uint64_t>(qnl_ucv_u32(img->p, img->size, g + field + 8));
    }
    // The value the first range holding v gives (kind 1 through the mapping array, kind 2 by
    // offset); kNone when no range holds it, for kind 0 (*kind0 set) and for unknown kinds.
    uint32_t Find(uint32_t v, bool* kind0, uint32_t* kind0Byte) const {
        *kind0 = false;
        uint64_t at = ranges + 8u * static_cast<uint64_t>(img->U16(blocks + 2u * (v / 512)));
        // Each step reads further into the image, so the scan ends at its end at the latest.
        while (img->Has(at, 8)) {
            const uint16_t first = img->U16(at);
            const uint16_t last = img->U16(at + 2);
            if (last < v) {
                at += 8;
                continue;
            }
            if (first > v) return kNone;
            const uint16_t kind = img->U16(at + 4);
            const uint16_t value = img->U16(at + 6);
            if (kind == 1) {
                const uint16_t m = img->U16(mapping + 2u * (static_cast<uint64_t>(value) + (v - first)));
                return m == 0xFFFF ? kNone : m;
            }
            if (kind == 2) return value + (v - first);
            if (kind == 0) {
                *kind0 = true;
                *kind0Byte = (v - first + value) & 0xFF;
            }
            return kNone;
        }
        return kNone;
    }
};

inline bool IsDigit(uint8_t b) { return b >= 0x30 && b <= 0x39; }
inline bool IsFourByteThird(uint8_t b) { return b >= 0x81 && b <= 0xFE; }

struct GbDecode : qnl_table::NoState {
    static constexpr bool kAscii = true;
    Image img;
    Ranges dec;
    explicit GbDecode(const qnl_codeset_t* cs)
        : img(cs), dec(&img, img.Fixed16(QNL_UCV_OFF_G), 16) {}
    int Decode(const uint8_t* p, const uint8_t* end, uint32_t* cp, size_t* used) const {
        const uint8_t b1 = p[0];
        *cp = '?';
        *used = 1;
        if (b1 == 0x80 || b1 == 0xFF) return qnl_table::kChar;
        if (p + 1 >= end) return qnl_table::kIncomplete;
        const uint8_t b2 = p[1];
        uint32_t index;
        // Bytes outside the code's ranges would alias other codes or index before the tables:
        // the lead alone is invalid and the next byte starts afresh.
        if (IsDigit(b2)) {
            if (p + 2 >= end) return qnl_table::kIncomplete;
            if (!IsFourByteThird(p[2])) return qnl_table::kChar;
            if (p + 3 >= end) return qnl_table::kIncomplete;
            if (!IsDigit(p[3])) return qnl_table::kChar;
            const uint32_t linear = (b1 - 0x81u) * 12600u + (b2 - 0x30u) * 1260u +
                                    (p[2] - 0x81u) * 10u + (p[3] - 0x30u);
            index = linear + kFourByteBase;
            *used = 4;
        } else if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE)) {
            index = (b1 - 0x81u) * 191u + (b2 - 0x40u) + 1;
            *used = 2;
        } else {
            return qnl_table::kChar;
        }
        if (index > 0xFFFE) {
            if (index >= kSupplementaryFirst && index <= kSupplementaryLast) {
                *cp = index - kSupplementaryShift;
            }
            return qnl_table::kChar;
        }
        bool kind0 = false;
        uint32_t unused = 0;
        const uint32_t c = dec.Find(index, &kind0, &unused);
        if (c != kNone && c <= 0xFFFF) *cp = c;
        return qnl_table::kChar;
    }
};

size_t FourBytes(uint32_t linear, uint8_t* buf) {
    buf[0] = static_cast<uint8_t>(0x81 + linear / 12600);
    buf[1] = static_cast<uint8_t>(0x30 + (linear / 1260) % 10);
    buf[2] = static_cast<uint8_t>(0x81 + (linear / 10) % 126);
    buf[3] = static_cast<uint8_t>(0x30 + linear % 10);
    return 4;
}

struct GbEncode : qnl_table::NoState {
    static constexpr bool kSupplementary = true;
    Image img;
    Ranges enc;
    explicit GbEncode(const qnl_codeset_t* cs)
        : img(cs), enc(&img, img.Fixed16(QNL_UCV_OFF_G), 0) {}
    size_t Encode(uint32_t c, uint8_t* buf, uint8_t*) const {
        if (c < 0x80) {
            buf[0] = static_cast<uint8_t>(c);
            return 1;
        }
        if (c >= 0x10000) {
            if (c > 0x10FFFF) {
                buf[0] = '?';
                return 1;
            }
            return FourBytes(c - 0x10000 + kLinearOfU10000, buf);
        }
        bool kind0 = false;
        uint32_t single = 0;
        const uint32_t n = enc.Find(c, &kind0, &single);
        if (kind0) {
            buf[0] = static_cast<uint8_t>(single);
            return 1;
        }
        if (n == kNone || n == 0) {
            buf[0] = '?';
            return 1;
        }
        if (n <= kTwoByteCodes) {
            buf[0] = static_cast<uint8_t>(0x81 + (n - 1) / 191);
            buf[1] = static_cast<uint8_t>(0x40 + (n - 1) % 191);
            return 2;
        }
        return FourBytes(n - kFourByteBase, buf);
    }
};

}  // namespace

const qnl_converters qnl_gb18030_converters = qnl_table::MakeConverters<GbDecode, GbEncode>();
