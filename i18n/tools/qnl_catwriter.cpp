/*
 * Converts message catalogs between a text source, a Catalog in memory and a binary file image.
 * ParseSource and ReadBinary fill a Catalog, and WriteBinary and DumpSource turn one into bytes or
 * text, so the Catalog is the only link between the two forms. The readers clear their output
 * first and report failure by returning false with a message in error. What DumpSource escapes,
 * ParseSource can read back.
 */
#include "i18n/tools/qnl_catwriter.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "i18n/qnl_catfile.h"
#include "i18n/qnl_steps.h"

namespace qnlcat {
namespace {

// A zero character is refused as well, because WriteBinary ends each text with a zero byte. An
// empty text passes.
bool ValidUtf8(const std::string& s) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    while (p < end) {
        uint32_t cp = 0;
        size_t used = 0;
        if (qnl_utf8_read(p, end, 0x10FFFF, &cp, &used) != QNL_UTF8_CHAR || cp == 0) return false;
        p += used;
    }
    return true;
}

// Reads decimal digits from *pos on. On failure both *pos and *out keep their old values.
bool ParseNumber(const std::string& s, size_t* pos, uint32_t* out) {
    size_t i = *pos;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        // Testing after each digit limits the value to 2147483647 and keeps v far from overflowing
        // its 64 bits.
        if (v > INT32_MAX) return false;
        ++i;
    }
    if (i == *pos) return false;
    *pos = i;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Big-endian, whatever the host: 258 is stored as 00 00 01 02.
void Put32(std::string& b, size_t off, uint32_t v) {
    b[off] = static_cast<char>(v >> 24);
    b[off + 1] = static_cast<char>(v >> 16);
    b[off + 2] = static_cast<char>(v >> 8);
    b[off + 3] = static_cast<char>(v);
}

}  // namespace

// After a failure out still holds the sets and messages accepted before the bad line.
bool ParseSource(const std::string& text, Catalog* out, std::string* error) {
    out->clear();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline still counts, while a newline at the very end adds no
        // empty line.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = nl + 1;
    }
    bool haveSet = false;
    uint32_t set = 0;
    auto fail = [&](size_t n, const char* why) {
        *error = "line " + std::to_string(n + 1) + ": " + why;
        return false;
    };
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.empty()) continue;
        if (line[0] == '$') {
            // The keyword must end here, so "$settle" is not taken for a set but falls through to
            // the unknown directive error.
            if (line.compare(0, 4, "$set") == 0 && (line.size() == 4 || line[4] == ' ' || line[4] == '\t')) {
                size_t p = 4;
                while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
                if (!ParseNumber(line, &p, &set)) return fail(n, "bad set number");
                // The set is entered at once, even if no message follows. Empty sets are thus
                // kept, and a repeated number is noticed in either case.
                if (out->count(set)) return fail(n, "set given twice");
                (*out)[set];
                haveSet = true;
                continue;
            }
            // A lone $ or a $ followed by a blank starts a comment.
            if (line.size() == 1 || line[1] == ' ' || line[1] == '\t') continue;
            return fail(n, "unknown directive");
        }
        size_t p = 0;
        uint32_t number = 0;
        if (!ParseNumber(line, &p, &number) || number < 1) return fail(n, "bad message number");
        if (p < line.size() && line[p] != ' ' && line[p] != '\t') return fail(n, "bad message number");
        if (!haveSet) return fail(n, "message before any $set");
        if ((*out)[set].count(number)) return fail(n, "message given twice");
        // Continuation lines advance n, so errors about the whole message name its first line,
        // while a bad escape names the line it stands on.
        const size_t first = n;
        // Exactly one blank separates number and text. In "5  x" the second space belongs to the
        // text, and a number alone gives an empty text.
        std::string raw = p < line.size() ? line.substr(p + 1) : std::string();
        std::string value;
        for (;;) {
            bool cont = false;
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] != '\\') {
                    value += raw[i];
                    continue;
                }
                // A backslash at the end of the line joins the next one, whose leading blanks are
                // kept. A doubled backslash there is consumed as a pair and joins nothing.
                if (i + 1 == raw.size()) {
                    cont = true;
                    break;
                }
                const char e = raw[++i];
                if (e == 'n') value += '\n';
                else if (e == 't') value += '\t';
                else if (e == 'r') value += '\r';
                else if (e == '\\' || e == '"') value += e;
                else if (e >= '0' && e <= '7') {
                    int v = 0, k = 0;
                    // Takes up to three octal digits: "\1012" gives 65, the letter A, and then a
                    // plain 2.
                    while (k < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7') {
                        v = v * 8 + (raw[i] - '0');
                        ++i;
                        ++k;
                    }
                    // The loop stopped one past the last digit, and the outer loop will step
                    // forward again.
                    --i;
                    if (v == 0 || v > 255) return fail(n, "bad octal escape");
                    value += static_cast<char>(v);
                } else {
                    return fail(n, "unknown escape");
                }
            }
            if (!cont) break;
            if (++n >= lines.size()) return fail(first, "continuation at the end");
            raw = lines[n];
        }
        // Checked only when all escapes are resolved, so a character may be spelled byte by byte,
        // as in "\303\251".
        if (!ValidUtf8(value)) return fail(first, "text is not valid UTF-8");
        (*out)[set][number] = value;
    }
    return true;
}

// Each set is written as a record, its message index and then its texts. Positions are kept as
// offsets because b may move in memory as it grows.
std::string WriteBinary(const Catalog& cat) {
    std::string b(QNL_CAT_HEADER_SIZE, '\0');
    std::memcpy(&b[0], QNL_CAT_MAGIC, 8);
    Put32(b, 8, QNL_CAT_VERSION);
    Put32(b, 20, static_cast<uint32_t>(cat.size()));
    Put32(b, 24, cat.empty() ? 0u : static_cast<uint32_t>(QNL_CAT_HEADER_SIZE));
    size_t i = 0;
    for (const auto& [number, set] : cat) {
        const size_t rec = b.size();
        b.resize(rec + QNL_CAT_SET_SIZE, '\0');
        const size_t index = b.size();
        b.resize(index + set.size() * QNL_CAT_MSG_SIZE, '\0');
        const size_t texts = b.size();
        size_t k = 0;
        for (const auto& [msg, text] : set) {
            const size_t r = index + k * QNL_CAT_MSG_SIZE;
            Put32(b, r, msg);
            // Counted from the start of this set's texts: "ab" and "c" get 0 and 3, and the set's
            // text size is 5, terminators included.
            Put32(b, r + 4, static_cast<uint32_t>(b.size() - texts));
            b += text;
            b += '\0';
            ++k;
        }
        Put32(b, rec, number);
        // With the texts appended, the end of b is where the next set record will start. Zero
        // marks the last set.
        Put32(b, rec + 4, ++i < cat.size() ? static_cast<uint32_t>(b.size()) : 0);
        Put32(b, rec + 8, static_cast<uint32_t>(index));
        Put32(b, rec + 12, static_cast<uint32_t>(texts));
        Put32(b, rec + 16, static_cast<uint32_t>(b.size() - texts));
        Put32(b, rec + 20, static_cast<uint32_t>(set.size()));
    }
    return b;
}

std::string DumpSource(const Catalog& cat) {
    std::string out;
    for (const auto& [number, set] : cat) {
        out += "$set " + std::to_string(number) + "\n";
        for (const auto& [msg, text] : set) {
            out += std::to_string(msg);
            out += ' ';
            // Bytes from 0x80 up must be unsigned here, or they would pass as control characters
            // and be escaped.
            for (unsigned char c : text) {
                if (c == '\\') out += "\\\\";
                else if (c == '\n') out += "\\n";
                else if (c == '\t') out += "\\t";
                else if (c < 0x20 || c == 0x7F) {
                    char esc[8];
                    // Three digits are always written, so a digit that follows in the text is not
                    // read as part of the escape: byte 1 before a "2" becomes "\0012".
                    std::snprintf(esc, sizeof esc, "\\%03o", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
            }
            out += '\n';
        }
    }
    return out;
}

bool ReadBinary(const std::string& path, Catalog* out, std::string* error) {
    out->clear();
    qnl_codeset_t* utf8 = qnl_codeset_open("UTF8");
    qnl_catalog_t* cat = qnl_cat_read(path.c_str(), QNL_CAT_PRELOAD, utf8);
    if (!cat) {
        qnl_codeset_close(utf8);
        *error = path + ": not a valid catalog";
        return false;
    }
    for (int32_t i = 0; i < cat->setCount; ++i) {
        const qnl_cat_set_t& s = cat->sets[i];
        Set& set = (*out)[s.number];
        // The texts are copied into the Catalog here, before qnl_cat_free releases the structure
        // they are read from.
        for (uint32_t k = 0; k < s.liveCount; ++k) set[s.msgs[k].number] = s.msgs[k].text;
    }
    qnl_cat_free(cat);
    qnl_codeset_close(utf8);
    return true;
}

}  // namespace qnlcat
