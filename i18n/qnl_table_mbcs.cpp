// Multi-byte code sets: a lead byte names the length of its character and the first node of a
// decoding trie; encoding rows give a prefix node (leading bytes) and the last two bytes.
#include "i18n/qnl_table.h"

namespace {

using qnl_table::Image;

constexpr uint32_t kPrefixNodeSize = 16;
constexpr uint32_t kMaxPrefix = 14;

struct MbcsDecode : qnl_table::NoState {
    static constexpr bool kAscii = true;
    Image img;
    explicit MbcsDecode(const qnl_codeset_t* cs) : img(cs) {}
    int Decode(const uint8_t* p, const uint8_t* end, uint32_t* cp, size_t* used) const {
        const uint8_t b = p[0];
        const uint8_t len = img.Fixed8(QNL_UCV_OFF_LENGTHS + b);
        const uint16_t entry = img.Fixed16(QNL_UCV_OFF_DEC_TABLE + 2 * b);
        *used = 1;
        if (len == 1) {
            *cp = entry == 0xFFFF ? '?' : entry;
            return qnl_table::kChar;
        }
        if (len < 2 || len >= 0x80) {  // 0, 255 and the unused values mark invalid bytes
            *cp = '?';
            return qnl_table::kChar;
        }
        uint16_t node = entry;
        for (size_t i = 1; i < len; ++i) {
            if (p + i >= end) return qnl_table::kIncomplete;
            const uint8_t x = p[i];
            if (x < 0x80) {  // never a trailing byte: the lead alone is invalid
                *cp = '?';
                return qnl_table::kChar;
            }
            if (node == 0xFFFF) continue;  // no mapping; the sequence is still consumed whole
            const uint64_t at = img.Row(node);
            const uint16_t count = img.U16(at);
            const uint16_t first = img.U16(at + 2);
            node = (count != 0xFFFF && x >= first && x - first < count)
                       ? img.U16(at + 4 + 2u * (x - first))
                       : 0xFFFF;
        }
        *cp = node == 0xFFFF ? '?' : node;
        *used = len;
        return qnl_table::kChar;
    }
};

struct MbcsEncode : qnl_table::NoState {
    static constexpr bool kSupplementary = false;
    Image img;
    explicit MbcsEncode(const qnl_codeset_t* cs) : img(cs) {}
    size_t Encode(uint32_t c, uint8_t* buf, uint8_t*) const {
        if (c < 0x80) {
            buf[0] = static_cast<uint8_t>(c);
            return 1;
        }
        const uint64_t at = img.EncodingRow(c) + 4u * (c & 0xFF);
        const uint16_t node = img.U16(at);
        const uint16_t value = img.U16(at + 2);
        if (value < 256) {
            buf[0] = static_cast<uint8_t>(value);
            return 1;
        }
        const uint64_t pn = img.t + static_cast<uint64_t>(kPrefixNodeSize) * node;
        if (node == 0xFFFF || !img.Has(pn, kPrefixNodeSize)) {
            buf[0] = '?';
            return 1;
        }
        const uint16_t count = img.U16(pn + kMaxPrefix);
        if (count > kMaxPrefix) {
            buf[0] = '?';
            return 1;
        }
        std::memcpy(buf, img.p + pn, count);
        buf[count] = static_cast<uint8_t>(value >> 8);
        buf[count + 1] = static_cast<uint8_t>(value & 0xFF);
        return count + 2u;
    }
};

}  // namespace

const qnl_converters qnl_mbcs_converters = qnl_table::MakeConverters<MbcsDecode, MbcsEncode>();
