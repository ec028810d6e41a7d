// qnlgenconv: writes a converter file for one code set from the C library's iconv tables, or a
// redirection file that names another converter.
//
// Every mapping is found by asking iconv about single sequences: decoding tables from each byte
// sequence the code set can hold, encoding rows from each UCS-2 character, so the file converts
// exactly as iconv does in both directions.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <map>
#include <string>
#include <vector>

#include "i18n/qnl_codeset.h"
#include "i18n/qnl_steps.h"

namespace {

// Each converter type has one Write function that asks the Oracle about byte sequences and
// characters and puts the answers into the Writer's image. Small tables go to fixed offsets; rows
// and nodes are appended to the table area, and their block numbers are stored in the fixed tables
// or in other blocks. GB18030 instead appends range tables straight to the image. main checks the
// options, opens the Oracle, runs one of these functions and writes the finished image only when
// it succeeded and is within the size limit.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The 16-bit form of "no mapping" in the image. kNone lies outside Unicode, so in memory a real
// U+FFFF can still be told from a missing character.
constexpr uint16_t kNoMap = 0xFFFF;

void Usage(FILE* f) {
    std::fprintf(f,
                 "usage: qnlgenconv --type TYPE --iconv CHARSET --name NAME -o FILE\n"
                 "       qnlgenconv --redirect TARGET -o FILE\n"
                 "TYPE is sbcs, ebcdic, dbcs, mbcs, ebcdic-mixed or gb18030. NAME is the name\n"
                 "stored in the file (at most 21 characters). A redirection file holds TARGET,\n"
                 "the name of the converter file it stands for in the same folder.\n");
}

// iconv between UTF-32LE and the code set, reset before every question.
class Oracle {
public:
    Oracle() = default;
    // The object owns two iconv handles, and a copy would close them a second time.
    Oracle(const Oracle&) = delete;
    Oracle& operator=(const Oracle&) = delete;
    ~Oracle() {
        if (dec_ != reinterpret_cast<iconv_t>(-1)) iconv_close(dec_);
        if (enc_ != reinterpret_cast<iconv_t>(-1)) iconv_close(enc_);
    }
    // Both handles are tried even if the first fails; the destructor closes whichever did open.
    // Call it once, since a second call would overwrite open handles.
    bool Open(const char* charset) {
        dec_ = iconv_open("UTF-32LE", charset);
        enc_ = iconv_open(charset, "UTF-32LE");
        return dec_ != reinterpret_cast<iconv_t>(-1) && enc_ != reinterpret_cast<iconv_t>(-1);
    }
    // 0 with the characters of bytes, or EINVAL (a valid prefix) or EILSEQ.
    int Decode(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* cps) {
        // Returns the converter to its initial shift state. Without this, a shift byte in one
        // question would change the meaning of the next.
        iconv(dec_, nullptr, nullptr, nullptr, nullptr);
        char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
        size_t inLeft = bytes.size();
        uint32_t buf[16];
        char* out = reinterpret_cast<char*>(buf);
        size_t outLeft = sizeof buf;
        int err = 0;
        if (iconv(dec_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) err = errno;
        // Input left over without an error still means the sequence was not taken as a whole.
        if (!err && inLeft) err = EILSEQ;
        // This also runs after an error, so cps may hold characters decoded before the failure;
        // callers test the result first.
        cps->assign(buf, buf + (sizeof buf - outLeft) / 4);
        return err;
    }
    // The bytes of one character, with a stateful code set's closing shift; empty when iconv
    // has no mapping.
    std::vector<uint8_t> Encode(uint32_t cp) {
        iconv(enc_, nullptr, nullptr, nullptr, nullptr);
        // The character is laid out low byte first by hand, which matches UTF-32LE whatever the
        // host's byte order.
        uint8_t in4[4] = {static_cast<uint8_t>(cp), static_cast<uint8_t>(cp >> 8),
                          static_cast<uint8_t>(cp >> 16), static_cast<uint8_t>(cp >> 24)};
        char* in = reinterpret_cast<char*>(in4);
        size_t inLeft = 4;
        uint8_t buf[32];
        char* out = reinterpret_cast<char*>(buf);
        size_t outLeft = sizeof buf;
        if (iconv(enc_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft) {
            return {};
        }
        // A null input makes iconv write the bytes that return to the initial state. A double-byte
        // character of a mixed EBCDIC set thus comes out as 0E hi lo 0F, the form
        // AddDoubleByteEncoding looks for.
        if (iconv(enc_, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) return {};
        return std::vector<uint8_t>(buf, buf + (sizeof buf - outLeft));
    }
    // One BMP character for bytes, or kNone.
    uint32_t One(const std::vector<uint8_t>& bytes) {
        std::vector<uint32_t> cps;
        // A lone lead byte, a sequence giving two characters and a character above U+FFFF all
        // count as unmapped, since the tables hold one 16-bit value per entry.
        if (Decode(bytes, &cps) != 0 || cps.size() != 1 || cps[0] > 0xFFFF) return kNone;
        return cps[0];
    }

private:
    iconv_t dec_ = reinterpret_cast<iconv_t>(-1);
    iconv_t enc_ = reinterpret_cast<iconv_t>(-1);
};

// Surrogate values are not characters, so the encoders skip them and leave their cells at the
// unmapped value.
bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Stores the low 16 bits, low byte first, over bytes that already exist; Append16 grows the vector
// instead. kNone cut to 16 bits becomes FFFF, the same as kNoMap.
void Put16(std::vector<uint8_t>& v, size_t off, uint32_t x) {
    v[off] = static_cast<uint8_t>(x);
    v[off + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
}
void Append16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// The image: the fixed area and, from T, a table area of blocks addressed in 4-byte units
// (16-byte units for prefix nodes). Identical rows are stored once.
class Writer {
public:
    // The image starts zeroed, so name needs no terminator of its own as long as it is shorter
    // than its field, which main checks first. The second copy is cut to 16 bytes and has no
    // terminating zero when the name fills it.
    Writer(const std::string& name, uint16_t type, uint16_t scheme) : img_(QNL_UCV_MIN_SIZE, 0) {
        Put32(img_, QNL_UCV_OFF_T, QNL_UCV_MIN_SIZE);
        std::memcpy(&img_[QNL_UCV_OFF_MARK], "ucv", 3);
        std::memcpy(&img_[QNL_UCV_OFF_NAME], name.data(), name.size());
        std::memcpy(&img_[QNL_UCV_OFF_COPYNAME], name.data(), name.size() < 16 ? name.size() : 16);
        Put16(img_, QNL_UCV_OFF_TYPE, type);
        Put16(img_, QNL_UCV_OFF_SCHEME, scheme);
    }
    // Gives direct access so that WriteGb18030 can append its tables without the block numbering
    // of Add.
    std::vector<uint8_t>& bytes() { return img_; }
    size_t AreaSize() const { return img_.size() - QNL_UCV_MIN_SIZE; }
    // A block in 4-byte units from T; false when it lies beyond what 16 bits can address.
    bool Add(const std::vector<uint8_t>& block, uint32_t* units, bool share = true) {
        // The whole content is the key, so equal rows get the same number. For example, all high
        // bytes without any mapping share one encoding row.
        if (share) {
            auto it = shared_.find(block);
            if (it != shared_.end()) {
                *units = it->second;
                return true;
            }
        }
        while (AreaSize() % 4) img_.push_back(0);
        // The number counts from the start of the table area, not of the image: after a first row
        // of 256 bytes at unit 0, the next block is unit 64.
        const size_t u = AreaSize() / 4;
        // FFFF stays free because it means "no mapping" in entries that can hold a node number.
        // The last usable start is FFFE * 4 = 262136 bytes into the area.
        if (u > 0xFFFE) return false;
        img_.insert(img_.end(), block.begin(), block.end());
        *units = static_cast<uint32_t>(u);
        if (share) shared_[block] = *units;
        return true;
    }
    void Fixed16(size_t off, uint32_t v) { Put16(img_, off, v); }
    void Fixed8(size_t off, uint8_t v) { img_[off] = v; }

private:
    std::vector<uint8_t> img_;
    std::map<std::vector<uint8_t>, uint32_t> shared_;
};

// Encoding rows for every high byte, each entry made by cell(c) as `width` bytes.
template <typename Cell>
bool AddEncodingRows(Writer& w, size_t width, Cell cell) {
    // A character is found by its high byte in the index and its low byte in the row. U+4E2D uses
    // index slot 4E, and with 2-byte cells its value lies at byte 2 * 2D hex = 90 of that row.
    for (uint32_t hi = 0; hi < 256; ++hi) {
        std::vector<uint8_t> row;
        row.reserve(256 * width);
        // cell must append exactly width bytes for every character, unmapped ones included, or all
        // later cells of the row would shift.
        for (uint32_t lo = 0; lo < 256; ++lo) cell((hi << 8) | lo, row);
        uint32_t units = 0;
        if (!w.Add(row, &units)) return false;
        w.Fixed16(QNL_UCV_OFF_ENC_INDEX + 2 * hi, units);
    }
    return true;
}

bool WriteSingleByte(Writer& w, Oracle& o, bool ebcdic) {
    // The substitution byte is the code set's SUB control, which really stands for U+001A.
    const uint8_t sub = ebcdic ? 0x3F : 0x1A;
    uint32_t subChar = o.One({sub});
    // Without a character for the substitution byte, the field says FFFF.
    if (subChar == kNone) subChar = 0xFFFF;
    w.Fixed16(QNL_UCV_OFF_SUBCHAR, subChar);
    w.Fixed8(QNL_UCV_OFF_SUBBYTE, sub);
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t c = o.One({static_cast<uint8_t>(b)});
        w.Fixed16(QNL_UCV_OFF_DEC_TABLE + 2 * b, c == kNone ? kNoMap : c);
    }
    return AddEncodingRows(w, 1, [&](uint32_t c, std::vector<uint8_t>& row) {
        std::vector<uint8_t> e;
        if (!IsSurrogate(c)) e = o.Encode(c);
        // A character that has no single-byte form gets the substitution byte, so the row alone
        // does not tell it from the character that byte really encodes.
        row.push_back(e.size() == 1 ? e[0] : sub);
    });
}

// Rows of 16-bit values for the double-byte and EBCDIC mixed types.
bool AddDoubleByteEncoding(Writer& w, Oracle& o, bool shifted) {
    // A single-byte result is stored as a value up to FF and a double-byte one as high byte times
    // 256 plus low byte. With shifts, 0E 42 C1 0F is stored as 42C1; results of other shapes stay
    // FFFF.
    return AddEncodingRows(w, 2, [&](uint32_t c, std::vector<uint8_t>& row) {
        uint32_t v = kNoMap;
        if (!IsSurrogate(c)) {
            const std::vector<uint8_t> e = o.Encode(c);
            if (e.size() == 1) {
                v = e[0];
            } else if (!shifted && e.size() == 2) {
                v = (e[0] << 8) | e[1];
            } else if (shifted && e.size() == 4 && e[0] == 0x0E && e[3] == 0x0F) {
                v = (e[1] << 8) | e[2];
            }
        }
        Append16(row, v);
    });
}

// chars holds one entry for each of the 256 possible last bytes. The row's number goes into the
// decoding slot of entryByte; slot 0 is used for the row of single bytes.
bool AddDecodingRow(Writer& w, uint32_t entryByte, const std::vector<uint32_t>& chars) {
    std::vector<uint8_t> row;
    for (uint32_t c : chars) Append16(row, c == kNone ? kNoMap : c);
    uint32_t units = 0;
    if (!w.Add(row, &units)) return false;
    w.Fixed16(QNL_UCV_OFF_DEC_TABLE + 2 * entryByte, units);
    return true;
}

// iconv's answer to a byte on its own classifies it: one character makes it a single byte, EINVAL
// makes it a lead byte, and anything else leaves length 0.
bool WriteDoubleByte(Writer& w, Oracle& o) {
    std::vector<uint32_t> single(256, kNone);
    for (uint32_t b = 0; b < 256; ++b) {
        std::vector<uint32_t> cps;
        const int r = o.Decode({static_cast<uint8_t>(b)}, &cps);
        uint8_t len = 0;
        if (r == 0 && cps.size() == 1 && cps[0] <= 0xFFFF) {
            len = 1;
            single[b] = cps[0];
        } else if (r == EINVAL) {
            len = 2;
            std::vector<uint32_t> row(256, kNone);
            for (uint32_t t = 0; t < 256; ++t) {
                // Trail bytes are not filtered by range; pairs that iconv rejects become unmapped
                // entries.
                row[t] = o.One({static_cast<uint8_t>(b), static_cast<uint8_t>(t)});
            }
            if (!AddDecodingRow(w, b, row)) return false;
        }
        // The length has to be stored for all bytes: decoding slots of non-lead bytes keep 0,
        // which is also the number of the first block.
        w.Fixed8(QNL_UCV_OFF_LENGTHS + b, len);
    }
    // The single-byte row can be added only after the loop, when all 256 bytes have been
    // classified.
    return AddDecodingRow(w, 0, single) && AddDoubleByteEncoding(w, o, false);
}

bool WriteEbcdicMixed(Writer& w, Oracle& o) {
    std::vector<uint32_t> single(256, kNone);
    for (uint32_t b = 0; b < 256; ++b) {
        // 0E and 0F switch between double-byte and single-byte state, so they stand for no
        // character and stay unmapped.
        if (b != 0x0E && b != 0x0F) single[b] = o.One({static_cast<uint8_t>(b)});
    }
    // Lead and trail bytes both run from 40 to FE. All 191 leads get a row, and those without
    // characters share one.
    for (uint32_t b = 0x40; b <= 0xFE; ++b) {
        std::vector<uint32_t> row(256, kNone);
        for (uint32_t t = 0x40; t <= 0xFE; ++t) {
            // The leading 0E is needed because Decode starts in the initial, single-byte state.
            row[t] = o.One({0x0E, static_cast<uint8_t>(b), static_cast<uint8_t>(t)});
        }
        if (!AddDecodingRow(w, b, row)) return false;
    }
    return AddDecodingRow(w, 0, single) && AddDoubleByteEncoding(w, o, true);
}

// Multi-byte: a trie of decoding nodes per lead byte, all characters of a lead one length.
struct Trie {
    // Keyed by the next byte and kept in order, so AddNodes can read the lowest and highest byte
    // from its two ends.
    std::map<uint8_t, Trie> next;
    // Set in leaves only. A node with children keeps kNone, and its parent's entry receives the
    // child's node number instead.
    uint32_t cp = kNone;
};

// Fills t with the characters that start with prefix; the depth of its leaves in *depth.
bool Probe(Oracle& o, std::vector<uint8_t>& prefix, Trie* t, size_t* depth) {
    // prefix holds the bytes so far and grows by one per level of recursion. Only bytes from 80 up
    // are tried after a lead.
    for (uint32_t x = 0x80; x < 256; ++x) {
        prefix.push_back(static_cast<uint8_t>(x));
        std::vector<uint32_t> cps;
        const int r = o.Decode(prefix, &cps);
        if (r == 0 && cps.size() == 1 && cps[0] <= 0xFFFF) {
            // The first leaf sets the depth and later ones must match it, because the image stores
            // one length per lead byte. With the lead counted, a leaf at A4 A2 gives depth 2.
            if (*depth && *depth != prefix.size()) return false;
            *depth = prefix.size();
            t->next[static_cast<uint8_t>(x)].cp = cps[0];
        } else if (r == EINVAL && prefix.size() < 4) {
            Trie child;
            if (!Probe(o, prefix, &child, depth)) return false;
            // Branches without characters are dropped; AddNodes relies on this, as it reads the
            // first and last child of any node it gets.
            if (!child.next.empty()) t->next[static_cast<uint8_t>(x)] = std::move(child);
        }
        // Restores the caller's prefix before the next byte is tried.
        prefix.pop_back();
    }
    return true;
}

// Prefix nodes come first in the table area (16-byte units from T), so they are written
// before the trie; returns the node number or kNone.
bool AddNodes(Writer& w, const Trie& t, uint32_t* number) {
    // t must have at least one child. A node covers the span from its lowest to its highest byte,
    // and gaps are filled with FFFF: bytes A1 to FE give first A1 and 94 entries.
    const uint32_t first = t.next.begin()->first;
    const uint32_t count = t.next.rbegin()->first - first + 1;
    std::vector<uint32_t> entries(count, kNoMap);
    for (const auto& kv : t.next) {
        uint32_t v = kv.second.cp;
        // Children are written before their parent, because the parent's entries hold their
        // numbers.
        if (!kv.second.next.empty() && !AddNodes(w, kv.second, &v)) return false;
        entries[kv.first - first] = v;
    }
    // A node is its entry count, its first byte and then the entries, 16 bits each, so 94 entries
    // take 192 bytes or 48 units.
    std::vector<uint8_t> node;
    Append16(node, count);
    Append16(node, first);
    for (uint32_t v : entries) Append16(node, v);
    return w.Add(node, number, false);
}

bool WriteMultiByte(Writer& w, Oracle& o) {
    // Encoding first: its prefix nodes must sit at 16-byte steps from T.
    std::map<std::vector<uint8_t>, uint32_t> prefixes;
    // The answers are kept here because the encoding rows that use them can be written only after
    // the prefix nodes. A pair is the prefix node's number and the last two bytes.
    std::vector<std::pair<uint32_t, uint32_t>> cells(65536, {kNoMap, kNoMap});
    // Characters below 80 are not asked about, and their cells stay FFFF in both halves.
    for (uint32_t c = 0x80; c < 65536; ++c) {
        if (IsSurrogate(c)) continue;
        const std::vector<uint8_t> e = o.Encode(c);
        if (e.size() == 1) {
            cells[c] = {0, e[0]};
        } else if (e.size() >= 2 && e.size() <= 16) {
            // Everything before the last two bytes is the prefix: 8F B0 A1 gives prefix 8F and
            // value B0A1. A two-byte code has an empty prefix, which gets a node of its own with
            // length 0.
            std::vector<uint8_t> prefix(e.begin(), e.end() - 2);
            auto it = prefixes.find(prefix);
            if (it == prefixes.end()) {
                // A node is 16 bytes: up to 14 prefix bytes and, at offset 14, their count. This
                // is why codes longer than 16 bytes are left out.
                std::vector<uint8_t> node(16, 0);
                if (!prefix.empty()) std::memcpy(node.data(), prefix.data(), prefix.size());
                Put16(node, 14, static_cast<uint32_t>(prefix.size()));
                uint32_t units = 0;
                // Add aligns to 4 bytes only. The nodes stay on 16-byte steps because nothing else
                // has been added yet, and the test on units catches a block put in before them.
                // Unit 4 is node 1.
                if (!w.Add(node, &units, false) || units % 4) return false;
                it = prefixes.emplace(prefix, units / 4).first;
            }
            cells[c] = {it->second, (e[e.size() - 2] << 8) | e.back()};
        }
    }
    for (uint32_t b = 0; b < 256; ++b) {
        // 255 marks a byte that starts no character, unlike the 0 used for double-byte sets.
        uint8_t len = 255;
        uint16_t entry = kNoMap;
        std::vector<uint8_t> prefix{static_cast<uint8_t>(b)};
        std::vector<uint32_t> cps;
        const int r = o.Decode(prefix, &cps);
        if (r == 0 && cps.size() == 1 && cps[0] <= 0xFFFF) {
            len = 1;
            // The slot holds the character itself for a single byte and a trie node's number for a
            // lead byte; the length tells which.
            entry = static_cast<uint16_t>(cps[0]);
        } else if (r == EINVAL) {
            Trie t;
            size_t depth = 0;
            if (!Probe(o, prefix, &t, &depth)) {
                std::fprintf(stderr, "qnlgenconv: lead byte %02X has characters of several lengths\n", b);
                return false;
            }
            // A lead byte under which no character was found keeps length 255 and no entry.
            if (!t.next.empty()) {
                uint32_t node = 0;
                if (!AddNodes(w, t, &node)) return false;
                len = static_cast<uint8_t>(depth);
                entry = static_cast<uint16_t>(node);
            }
        }
        w.Fixed8(QNL_UCV_OFF_LENGTHS + b, len);
        w.Fixed16(QNL_UCV_OFF_DEC_TABLE + 2 * b, entry);
    }
    // Cells are 4 bytes here, so a row takes 1024 bytes; sharing rows of equal content keeps the
    // block numbers within 16 bits for longer.
    return AddEncodingRows(w, 4, [&](uint32_t c, std::vector<uint8_t>& row) {
        Append16(row, cells[c].first);
        Append16(row, cells[c].second);
    });
}

// GB18030: ranges over the combined index (decoding) and over UCS-2 (encoding).
struct Range {
    // first and last are both inclusive. With kind 2, value is what first maps to and the rest
    // count up from it; with kind 1, value is the position in the mapping array of first's entry.
    uint32_t first, last, kind, value;
};

// Runs of at least this many values that go up by one become offset ranges; the rest go
// through the mapping array.
constexpr uint32_t kMinRun = 4;

// Splits the map into ascending ranges that do not overlap; unmapped positions fall in no range.
void BuildRanges(const std::vector<uint32_t>& map, std::vector<Range>* ranges,
                 std::vector<uint16_t>* mapping) {
    const uint32_t n = static_cast<uint32_t>(map.size());
    uint32_t i = 0;
    while (i < n) {
        if (map[i] == kNone) {
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < n && map[j] != kNone && map[j] == map[j - 1] + 1) ++j;
        // A run that ends in FFFF becomes an offset range however short it is, as FFFF in the
        // mapping array would equal the unmapped value. Values 100 to 104 at positions 10 to 14
        // give {10, 14, 2, 100}.
        if (j - i >= kMinRun || map[j - 1] == 0xFFFF) {
            ranges->push_back({i, j - 1, 2, map[i]});
            i = j;
            continue;
        }
        // A stretch of short runs until the next long run or gap.
        const uint32_t start = i;
        const uint32_t value = static_cast<uint32_t>(mapping->size());
        // Values 7, 9, 10, 20, 21, 22, 23 from position 0 give {0, 2, 1, 0} with 7, 9, 10 in the
        // array, then {3, 6, 2, 20}. The first run has already failed the test for a long run, so
        // at least one value is taken and the outer loop moves on.
        while (i < n && map[i] != kNone) {
            uint32_t k = i + 1;
            while (k < n && map[k] != kNone && map[k] == map[k - 1] + 1) ++k;
            // Must be the same test as above, or a stretch could end up empty.
            if (k - i >= kMinRun || map[k - 1] == 0xFFFF) break;
            for (uint32_t x = i; x < k; ++x) mapping->push_back(static_cast<uint16_t>(map[x]));
            i = k;
        }
        ranges->push_back({start, i - 1, 1, value});
    }
}

// Appends the ranges, a block index and the mapping array, in that order. The three offsets count
// 16-bit values from the start of data, so a second table can follow the first.
void AppendRangeTable(std::vector<uint16_t>& data, const std::vector<uint32_t>& map,
                      uint32_t* rangesOff, uint32_t* blocksOff, uint32_t* mappingOff) {
    std::vector<Range> ranges;
    std::vector<uint16_t> mapping;
    BuildRanges(map, &ranges, &mapping);
    // The sentinel ends every scan: it contains only 0xFFFF and its kind maps nothing.
    ranges.push_back({0xFFFF, 0xFFFF, 3, 0});
    *rangesOff = static_cast<uint32_t>(data.size());
    for (const Range& r : ranges) {
        data.push_back(static_cast<uint16_t>(r.first));
        data.push_back(static_cast<uint16_t>(r.last));
        data.push_back(static_cast<uint16_t>(r.kind));
        data.push_back(static_cast<uint16_t>(r.value));
    }
    *blocksOff = static_cast<uint32_t>(data.size());
    // For each block of 512 positions the index names the first range that ends at or after the
    // block's start, so a search can begin there. With ranges ending at 900 and 1500, block 2
    // starts at 1024 and gets range 1. Since the ranges ascend, k only moves forward, and 128
    // blocks cover all 65536 positions.
    size_t k = 0;
    for (uint32_t blk = 0; blk < 128; ++blk) {
        while (k + 1 < ranges.size() && ranges[k].last < blk * 512) ++k;
        data.push_back(static_cast<uint16_t>(k));
    }
    *mappingOff = static_cast<uint32_t>(data.size());
    data.insert(data.end(), mapping.begin(), mapping.end());
}

bool WriteGb18030(Writer& w, Oracle& o) {
    // Two-byte codes take indexes 1 to 24066 and four-byte codes follow from 24067. Index 0 stays
    // unmapped.
    std::vector<uint32_t> dec(0xFFFF, kNone);  // combined index 0..0xFFFE
    for (uint32_t idx = 1; idx <= 0xFFFE; ++idx) {
        std::vector<uint8_t> bytes;
        // There are 126 lead bytes with 191 trail positions each, which makes 24066. Index 1 is 81
        // 40, 192 is 82 40 and 24066 is FE FE.
        if (idx <= 24066) {
            bytes = {static_cast<uint8_t>(0x81 + (idx - 1) / 191),
                     static_cast<uint8_t>(0x40 + (idx - 1) % 191)};
            // 7F is not a trail byte, but its index is kept so that the arithmetic needs no
            // correction for it.
            if (bytes[1] == 0x7F) continue;
        } else {
            // Counts four-byte codes from 81 30 81 30. The second and fourth bytes have 10 values
            // and the third 126, so a step of the second byte is 1260 and of the first 12600.
            // Index 25327 is 81 31 81 30.
            const uint32_t lin = idx - 24067;
            bytes = {static_cast<uint8_t>(0x81 + lin / 12600),
                     static_cast<uint8_t>(0x30 + (lin / 1260) % 10),
                     static_cast<uint8_t>(0x81 + (lin / 10) % 126),
                     static_cast<uint8_t>(0x30 + lin % 10)};
        }
        const uint32_t c = o.One(bytes);
        // The format holds the Basic Multilingual Plane only: the few two-byte codes that
        // newer tables give characters above U+FFFF stay without a mapping.
        if (c != kNone) dec[idx] = c;
    }
    std::vector<uint32_t> enc(0x10000, kNone);
    // Encoding stores combined indexes, not bytes, and leaves characters below 80 unmapped.
    for (uint32_t c = 0x80; c < 0x10000; ++c) {
        if (IsSurrogate(c)) continue;
        const std::vector<uint8_t> e = o.Encode(c);
        if (e.size() == 2) {
            // The inverse of the decoding arithmetic above: 82 40 gives 1 * 191 + 0 + 1 = 192. The
            // two must change together.
            enc[c] = (e[0] - 0x81u) * 191u + (e[1] - 0x40u) + 1;
        } else if (e.size() == 4) {
            const uint32_t lin = (e[0] - 0x81u) * 12600u + (e[1] - 0x30u) * 1260u +
                                 (e[2] - 0x81u) * 10u + (e[3] - 0x30u);
            // An index has to stay below FFFF to fit in 16 bits and not be taken for the unmapped
            // value.
            if (lin + 24067 < 0xFFFF) enc[c] = lin + 24067;
        }
    }
    std::vector<uint16_t> data;
    // Slots 0 to 2 belong to encoding and 4 to 6 to decoding; 3 and 7 stay 0.
    uint32_t off[8] = {};
    AppendRangeTable(data, enc, &off[0], &off[1], &off[2]);
    AppendRangeTable(data, dec, &off[4], &off[5], &off[6]);
    std::vector<uint8_t>& img = w.bytes();
    // The tables start at the current end of the image, and that position has to fit the 16-bit
    // field that records it.
    const size_t g = img.size();
    if (g > 0xFFFF) return false;
    w.Fixed16(QNL_UCV_OFF_G, static_cast<uint32_t>(g));
    // A header of eight 32-bit offsets takes 32 bytes, then the 16-bit data follows. The offsets
    // count from the end of this header.
    img.resize(g + 32 + 2 * data.size());
    for (int i = 0; i < 8; ++i) Put32(img, g + 4 * i, off[i]);
    for (size_t i = 0; i < data.size(); ++i) Put16(img, g + 32 + 2 * i, data[i]);
    return true;
}

bool WriteFile(const char* path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is tested first so that it runs even after a short write, and its own failure counts
    // as well.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Wrong usage returns 2 and a failed conversion or write returns 1.
int main(int argc, char** argv) {
    const char* type = nullptr;
    const char* charset = nullptr;
    const char* name = nullptr;
    const char* output = nullptr;
    const char* redirect = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        // All options other than help take a value, so one at the end of the line is a usage
        // error.
        if (i + 1 >= argc) {
            Usage(stderr);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--type") type = v;
        else if (a == "--iconv") charset = v;
        else if (a == "--name") name = v;
        else if (a == "-o") output = v;
        else if (a == "--redirect") redirect = v;
        else {
            Usage(stderr);
            return 2;
        }
    }
    if (!output) {
        Usage(stderr);
        return 2;
    }
    // A redirection needs no iconv, and any type, charset or name given with it is ignored.
    if (redirect) {
        const std::string text = std::string(redirect) + "\n";
        // The text must stay shorter than the smallest converter image, so the file size tells the
        // two kinds apart. A slash is refused because the target has to be in the same folder.
        if (text.size() >= QNL_UCV_MIN_SIZE || std::strchr(redirect, '/') ||
            !WriteFile(output, std::vector<uint8_t>(text.begin(), text.end()))) {
            std::fprintf(stderr, "qnlgenconv: cannot write redirection %s\n", output);
            return 1;
        }
        return 0;
    }
    // Leaves room for a terminating zero after the name, which the Writer's copy relies on.
    if (!type || !charset || !name || !*name || std::strlen(name) > QNL_UCV_NAME_FIELD - 1) {
        Usage(stderr);
        return 2;
    }
    const std::string t = type;
    uint16_t csType = 0, scheme = 0;
    if (t == "sbcs") csType = QNL_CS_SBCS;
    else if (t == "ebcdic") csType = QNL_CS_EBCDIC_SBCS, scheme = QNL_UCV_SCHEME_EBCDIC_SBCS;
    else if (t == "dbcs") csType = QNL_CS_DBCS;
    else if (t == "mbcs") csType = QNL_CS_MBCS;
    else if (t == "ebcdic-mixed") csType = QNL_CS_EBCDIC_DBCS;
    else if (t == "gb18030") csType = QNL_CS_GB18030;
    else {
        Usage(stderr);
        return 2;
    }
    Oracle o;
    if (!o.Open(charset)) {
        std::fprintf(stderr, "qnlgenconv: iconv does not know %s\n", charset);
        return 1;
    }
    Writer w(name, csType, scheme);
    bool ok = false;
    switch (csType) {
        case QNL_CS_SBCS: ok = WriteSingleByte(w, o, false); break;
        case QNL_CS_EBCDIC_SBCS: ok = WriteSingleByte(w, o, true); break;
        case QNL_CS_DBCS: ok = WriteDoubleByte(w, o); break;
        case QNL_CS_MBCS: ok = WriteMultiByte(w, o); break;
        case QNL_CS_EBCDIC_DBCS: ok = WriteEbcdicMixed(w, o); break;
        default: ok = WriteGb18030(w, o); break;
    }
    // Reached when a block number no longer fits, when one lead byte has codes of several lengths,
    // or when a table would start too far into the image. Nothing has been written to the output
    // yet.
    if (!ok) {
        std::fprintf(stderr, "qnlgenconv: %s does not fit the %s layout\n", charset, type);
        return 1;
    }
    // The size is tested first, so an image that is too large does not open or truncate the
    // output.
    if (w.bytes().size() > QNL_UCV_MAX_FILE || !WriteFile(output, w.bytes())) {
        std::fprintf(stderr, "qnlgenconv: cannot write %s\n", output);
        return 1;
    }
    return 0;
}
