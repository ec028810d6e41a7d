// Double-byte code sets: the byte-length table tells single bytes from lead bytes, and each
// lead byte has a row of 256 characters indexed by the trailing byte.
#include "i18n/qnl_table.h"

namespace {

using qnl_table::Image;

struct DbcsDecode : qnl_table::NoState {
    static constexpr bool kAscii = true;
    Image img;
    uint64_t singleRow;
    explicit DbcsDecode(const qnl_codeset_t* cs)
        : img(cs), singleRow(img.Row(img.Fixed16(QNL_UCV_OFF_DEC_TABLE))) {}
    int Decode(const uint8_t* p, const uint8_t* end, uint32_t* cp, size_t* used) const {
        const uint8_t b = p[0];
        const uint8_t len = img.Fixed8(QNL_UCV_OFF_LENGTHS + b);
        if (len == 1) {
            const uint16_t v = img.U16(singleRow + 2u * b);
            *cp = v == 0xFFFF ? '?' : v;
            *used = 1;
            return qnl_table::kChar;
        }
        if (len != 2) {
            *cp = '?';
            *used = 1;
            return qnl_table::kChar;
        }
        if (p + 1 >= end) return qnl_table::kIncomplete;
        const uint8_t trail = p[1];
        const uint16_t v =
            img.U16(img.Row(img.Fixed16(QNL_UCV_OFF_DEC_TABLE + 2 * b)) + 2u * trail);
        if (v == 0xFFFF) {
            // An ASCII byte after a lead without a pair is a character of its own (it may be a
            // delimiter), so only the lead becomes "?".
            *cp = '?';
            *used = trail < 0x80 ? 1 : 2;
            return qnl_table::kChar;
        }
        *cp = v;
        *used = 2;
        return qnl_table::kChar;
    }
};

struct DbcsEncode : qnl_table::NoState {
    static constexpr bool kSupplementary = false;
    Image img;
    explicit DbcsEncode(const qnl_codeset_t* cs) : img(cs) {}
    size_t Encode(uint32_t c, uint8_t* buf, uint8_t*) const {
        if (c < 0x80) {
            buf[0] = static_cast<uint8_t>(c);
            return 1;
        }
        const uint16_t v = img.U16(img.EncodingRow(c) + 2u * (c & 0xFF));
        if (v == 0xFFFF) {
            buf[0] = '?';
            return 1;
        }
        if (v >= 256) {
            buf[0] = static_cast<uint8_t>(v >> 8);
            buf[1] = static_cast<uint8_t>(v & 0xFF);
            return 2;
        }
        buf[0] = static_cast<uint8_t>(v);
        return 1;
    }
};

}  // namespace

const qnl_converters qnl_dbcs_converters = qnl_table::MakeConverters<DbcsDecode, DbcsEncode>();
