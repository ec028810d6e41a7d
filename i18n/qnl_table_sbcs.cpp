// Single-byte code sets: one decoding entry per byte, one encoding row per high byte.
#include "i18n/qnl_table.h"

namespace {

using qnl_table::Image;

struct SbcsDecode : qnl_table::NoState {
    static constexpr bool kAscii = true;
    const uint8_t* dec;
    explicit SbcsDecode(const qnl_codeset_t* cs) : dec(cs->table + QNL_UCV_OFF_DEC_TABLE) {}
    int Decode(const uint8_t* p, const uint8_t*, uint32_t* cp, size_t* used) const {
        const uint16_t v = static_cast<uint16_t>(dec[2 * *p] | (dec[2 * *p + 1] << 8));
        *cp = v == 0xFFFF ? '?' : v;
        *used = 1;
        return qnl_table::kChar;
    }
};

struct SbcsEncode : qnl_table::NoState {
    static constexpr bool kSupplementary = false;
    Image img;
    uint16_t subChar;
    uint8_t subByte;
    explicit SbcsEncode(const qnl_codeset_t* cs)
        : img(cs), subChar(img.Fixed16(QNL_UCV_OFF_SUBCHAR)), subByte(img.Fixed8(QNL_UCV_OFF_SUBBYTE)) {}
    size_t Encode(uint32_t c, uint8_t* buf, uint8_t*) const {
        if (c < 0x80) {
            buf[0] = static_cast<uint8_t>(c);
            return 1;
        }
        const uint64_t off = img.EncodingRow(c) + (c & 0xFF);
        // A row byte equal to the substitution byte means "no mapping", except for the one
        // character that really maps to it.
        if (off >= img.size || (img.p[off] == subByte && (c != subChar || c == 0xFFFF))) {
            buf[0] = '?';
        } else {
            buf[0] = img.p[off];
        }
        return 1;
    }
};

}  // namespace

const qnl_converters qnl_sbcs_converters = qnl_table::MakeConverters<SbcsDecode, SbcsEncode>();
