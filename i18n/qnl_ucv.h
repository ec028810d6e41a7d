// Converter files: the folder search and whole-file reads with redirections, the layout of
// a converter image and the checked reads that make it safe to index.
#pragma once

#include <cstddef>
#include <cstdint>

// Converter files. The image returned by the search and read belongs to the caller
// (release it with qnl_ucv_free).
const uint8_t* qnl_ucv_search(const char* name, uint32_t* size);
const uint8_t* qnl_ucv_read(const char* prefix, const char* name, uint32_t* size);
void qnl_ucv_free(const uint8_t* image);
// Big enough for the fixed area and marked as a converter (not a redirection).
bool qnl_ucv_is_converter(const uint8_t* img, uint32_t size);

// Converter images. Checked reads: an offset outside the image gives the "no mapping" value
// (0xFFFF for 16-bit entries, 0 for bytes), never a read outside it.
enum : uint32_t {
    QNL_UCV_MIN_SIZE = 1760,
    QNL_UCV_OFF_T = 0,
    QNL_UCV_OFF_MARK = 8,
    QNL_UCV_OFF_NAME = 16,
    QNL_UCV_NAME_FIELD = 22,
    QNL_UCV_OFF_G = 38,
    QNL_UCV_OFF_TYPE = 48,
    QNL_UCV_OFF_SCHEME = 50,
    QNL_UCV_OFF_VALUE56 = 56,
    QNL_UCV_OFF_SUBCHAR = 58,
    QNL_UCV_OFF_SUBBYTE = 60,
    QNL_UCV_OFF_VALUE62 = 62,
    QNL_UCV_OFF_COPYNAME = 64,
    QNL_UCV_OFF_ENC_INDEX = 224,
    QNL_UCV_OFF_DEC_TABLE = 736,
    QNL_UCV_OFF_LENGTHS = 1248,
    QNL_UCV_SCHEME_EBCDIC_SBCS = 0x1100,
    QNL_UCV_MAX_FILE = 16u * 1024u * 1024u,
};
inline uint16_t qnl_ucv_u16(const uint8_t* img, uint32_t size, uint64_t off) {
    if (off + 2 > size) return 0xFFFF;
    return static_cast<uint16_t>(img[off] | (img[off + 1] << 8));
}
inline uint32_t qnl_ucv_u32(const uint8_t* img, uint32_t size, uint64_t off) {
    if (off + 4 > size) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(img[off]) | (static_cast<uint32_t>(img[off + 1]) << 8) |
           (static_cast<uint32_t>(img[off + 2]) << 16) | (static_cast<uint32_t>(img[off + 3]) << 24);
}
inline uint8_t qnl_ucv_u8(const uint8_t* img, uint32_t size, uint64_t off) {
    return off < size ? img[off] : 0;
}
