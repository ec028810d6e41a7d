// EBCDIC code sets: the built-in Latin table for the characters all of them share, the
// single-byte type, and the mixed type whose shift-out and shift-in bytes switch between
// single and double bytes (the shift state survives across calls).
#include "i18n/qnl_table.h"

namespace {

using qnl_table::Image;

// Supplies the decoding and encoding rules that the templates in qnl_table.h turn into converters
// for two EBCDIC types. Invariant characters come from tables built at compile time and bypass the
// image; the others are looked up in the image, where a missing mapping becomes a question mark.
// The mixed rules also carry a shift state: the decoder loads it from the object and saves it
// back, while the encoder changes a copy that the template keeps only when the bytes fit.
constexpr uint8_t kShiftOut = 0x0E;
constexpr uint8_t kShiftIn = 0x0F;
constexpr uint8_t kEbcdicSub = 0x6F;  // the EBCDIC question mark

// Code page 1047 read as Latin-1, except that 0x15 is a line feed like 0x25.
constexpr uint16_t kTo1047[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x0A, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0x5B, 0xDE, 0xAE,
    0xAC, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0xDD, 0xA8, 0xAF, 0x5D, 0xB4, 0xD7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,
};

struct Tables {
    uint8_t toEbcdic[256];
    uint8_t ebcdicInvariant[256];
    uint8_t latinInvariant[256];
};

// Punctuation outside these ranges, such as ! # $ @ [ ] { }, is left to the image because its byte
// differs between EBCDIC code pages.
constexpr bool LatinInvariant(unsigned c) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '_') return true;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return (c >= '%' && c <= '/') || (c >= ':' && c <= '?');
}

constexpr Tables MakeTables() {
    Tables t{};
    for (unsigned c = 0; c < 256; ++c) t.toEbcdic[c] = kEbcdicSub;
    for (unsigned b = 0; b < 256; ++b) {
        const uint16_t c = kTo1047[b];
        if (c < 256 && b != 0x15) t.toEbcdic[c] = static_cast<uint8_t>(b);
    }
    // Both 0x15 and 0x25 read as a line feed, and the inversion above leaves 0x25 here. This must
    // precede the next loop, which marks 0x15 as invariant through toEbcdic.
    t.toEbcdic[0x0A] = 0x15;
    t.toEbcdic[0x85] = kEbcdicSub;  // U+0085 only through a converter's rows
    for (unsigned c = 0; c < 256; ++c) {
        if (!LatinInvariant(c)) continue;
        t.latinInvariant[c] = 1;
        t.ebcdicInvariant[t.toEbcdic[c]] = 1;
    }
    // No character encodes to 0x25, so the loop cannot mark it; unmarked, it would be decoded
    // through the image instead of as a line feed.
    t.ebcdicInvariant[0x25] = 1;
    return t;
}

constexpr Tables kTables = MakeTables();

inline bool EbcdicInvariant(uint8_t b) { return kTables.ebcdicInvariant[b] != 0; }
inline bool LatinInv(uint32_t c) { return c < 256 && kTables.latinInvariant[c] != 0; }

struct EbcdicSbcsDecode : qnl_table::NoState {
    static constexpr bool kAscii = false;
    const uint8_t* dec;
    explicit EbcdicSbcsDecode(const qnl_codeset_t* cs) : dec(cs->table + QNL_UCV_OFF_DEC_TABLE) {}
    int Decode(const uint8_t* p, const uint8_t*, uint32_t* cp, size_t* used) const {
        const uint8_t b = *p;
        *used = 1;
        if (EbcdicInvariant(b)) {
            *cp = kTo1047[b];
        } else {
            // In this type the fixed table holds the characters themselves, low byte first: AC 20
            // at 2 * b gives U+20AC. The mixed type keeps row positions there instead.
            const uint16_t v = static_cast<uint16_t>(dec[2 * b] | (dec[2 * b + 1] << 8));
            *cp = v == 0xFFFF ? '?' : v;
        }
        return qnl_table::kChar;
    }
};

struct EbcdicSbcsEncode : qnl_table::NoState {
    static constexpr bool kSupplementary = false;
    Image img;
    uint16_t subChar;
    uint8_t subByte;
    explicit EbcdicSbcsEncode(const qnl_codeset_t* cs)
        : img(cs), subChar(img.Fixed16(QNL_UCV_OFF_SUBCHAR)), subByte(img.Fixed8(QNL_UCV_OFF_SUBBYTE)) {}
    size_t Encode(uint32_t c, uint8_t* buf, uint8_t*) const {
        if (LatinInv(c)) {
            buf[0] = kTables.toEbcdic[c];
            return 1;
        }
        const uint64_t off = img.EncodingRow(c) + (c & 0xFF);
        // The substitution byte in a row can mean "no mapping", so it is accepted only for
        // subChar. With subByte 0x4A and subChar 0xA2, U+00A2 is written as 0x4A, while another
        // character whose row holds 0x4A becomes 0x6F. Rows here have one byte per character, not
        // two as in the mixed type.
        if (off >= img.size || (img.p[off] == subByte && (c != subChar || c == 0xFFFF))) {
            buf[0] = kEbcdicSub;
        } else {
            buf[0] = img.p[off];
        }
        return 1;
    }
};

// decState: 0 single bytes, 1 double bytes after a shift-out.
struct EbcdicMixedDecode {
    static constexpr bool kAscii = false;
    Image img;
    uint64_t singleRow;
    uint8_t state;
    explicit EbcdicMixedDecode(const qnl_codeset_t* cs)
        : img(cs), singleRow(img.Row(img.Fixed16(QNL_UCV_OFF_DEC_TABLE))), state(cs->decState) {}
    void Save(qnl_codeset_t* cs) const { cs->decState = state; }
    // Only a shift byte may change state. When the output is full, the template drops the decoded
    // character and decodes the same bytes again on the next call, so a state change made along
    // with a character would take effect too early.
    int Decode(const uint8_t* p, const uint8_t* end, uint32_t* cp, size_t* used) {
        const uint8_t b = p[0];
        *used = 1;
        if (state == 0) {
            if (b == kShiftOut) {
                state = 1;
                return qnl_table::kShift;
            }
            if (EbcdicInvariant(b)) {
                *cp = kTo1047[b];
            } else {
                const uint16_t v = img.U16(singleRow + 2u * b);
                *cp = v == 0xFFFF ? '?' : v;
            }
            return qnl_table::kChar;
        }
        if (b == kShiftIn) {
            state = 0;
            return qnl_table::kShift;
        }
        // These stay single bytes inside a shifted run and leave it open: 0x15 gives a line feed,
        // and the bytes after it are still read in pairs.
        if (b < 0x40 || b == 0xFF) {
            *cp = kTo1047[b];
            return qnl_table::kChar;
        }
        if (p + 1 >= end) return qnl_table::kIncomplete;
        const uint8_t second = p[1];
        // *used is still 1 here, so in 0E 42 0F the 42 becomes "?" and 0F is then read as the
        // shift-in.
        if (second < 0x40) {
            // A shift or control byte never completes a double byte; taking it as one would
            // lose the shift-in and misread the rest of the stream.
            *cp = '?';
            return qnl_table::kChar;
        }
        const uint16_t v =
            img.U16(img.Row(img.Fixed16(QNL_UCV_OFF_DEC_TABLE + 2 * b)) + 2u * second);
        *cp = v == 0xFFFF ? '?' : v;
        *used = 2;
        return qnl_table::kChar;
    }
};

// encState: 0 single bytes, 1 inside a shift-out run that a shift-in must close.
struct EbcdicMixedEncode {
    static constexpr bool kSupplementary = false;
    Image img;
    explicit EbcdicMixedEncode(const qnl_codeset_t* cs) : img(cs) {}
    size_t Flush(uint8_t* state, uint8_t* buf) const {
        if (*state == 0) return 0;
        *state = 0;
        buf[0] = kShiftIn;
        return 1;
    }
    size_t Encode(uint32_t c, uint8_t* buf, uint8_t* state) const {
        if (LatinInv(c)) {
            const uint8_t e = kTables.toEbcdic[c];
            // U+000E is written as the shift-out byte itself, which a decoder takes as the start
            // of a run. The state must therefore be 1 after it, even when a shift-in first closes
            // the previous run (0F 0E).
            if (*state) {
                buf[0] = kShiftIn;
                buf[1] = e;
                *state = c == kShiftOut ? 1 : 0;
                return 2;
            }
            buf[0] = e;
            if (c == kShiftOut) *state = 1;
            return 1;
        }
        uint16_t v = img.U16(img.EncodingRow(c) + 2u * (c & 0xFF));
        // The replacement is below 256, so inside a run it goes out as 0F 6F and ends the run.
        if (v == 0xFFFF) v = kEbcdicSub;
        // From single bytes, the entries 0x4281 and 0x4282 followed by "A" give 0E 42 81, then 42
        // 82, then 0F C1.
        if (*state == 0) {
            if (v < 256) {
                buf[0] = static_cast<uint8_t>(v);
                return 1;
            }
            buf[0] = kShiftOut;
            buf[1] = static_cast<uint8_t>(v >> 8);
            buf[2] = static_cast<uint8_t>(v & 0xFF);
            *state = 1;
            return 3;
        }
        if (v < 256) {
            buf[0] = kShiftIn;
            buf[1] = static_cast<uint8_t>(v);
            *state = 0;
            return 2;
        }
        buf[0] = static_cast<uint8_t>(v >> 8);
        buf[1] = static_cast<uint8_t>(v & 0xFF);
        return 2;
    }
};

}  // namespace

// The extern declarations in qnl_table.h give these const objects external linkage; without them
// kTypes in qnl_converters.cpp could not refer to them.
const qnl_converters qnl_ebcdic_sbcs_converters =
    qnl_table::MakeConverters<EbcdicSbcsDecode, EbcdicSbcsEncode>();
const qnl_converters qnl_ebcdic_dbcs_converters =
    qnl_table::MakeConverters<EbcdicMixedDecode, EbcdicMixedEncode>();
