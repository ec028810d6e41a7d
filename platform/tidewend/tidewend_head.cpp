#include "platform/tidewend/tidewend_head.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

bool Refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// The characters of a token: visible ASCII but the separators. A table, since every
// header name of every request goes through it.
struct TcharTable {
    bool is[256];
};

constexpr TcharTable MakeTcharTable() {
    TcharTable t{};
    for (int c = 33; c < 127; ++c) {
        bool separator = false;
        for (const char* s = "()<>@,;:\\\"/[]?={}"; *s; ++s)
            if (*s == c) separator = true;
        t.is[c] = !separator;
    }
    return t;
}

constexpr TcharTable kTchar = MakeTcharTable();

inline bool IsTchar(unsigned char c) { return kTchar.is[c]; }

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTchar(c)) return false;
    return true;
}

std::string TrimOws(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string_view TrimOwsView(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether some byte of w is below n (n at most 128): exact, as no borrow reaches a byte
// below the first such one.
inline bool WordHasBelow(uint64_t w, unsigned n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }
inline bool WordHasByte(uint64_t w, unsigned char c) { return WordHasBelow(w ^ (kOnes * c), 1); }

// Whether s holds a byte that bad() takes. Values are long (cookies, credentials) and
// nearly always clean: eight bytes are passed at a time when none of them is below
// `below` nor 127, and only a word that has one is looked at byte by byte. The last
// few bytes of a value of eight or more are the last eight, overlapping those before.
template <typename Bad>
bool HasBadByte(std::string_view s, unsigned below, Bad bad) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t i = 0;
    for (;;) {
        if (i + 8 > n) {
            if (n < 8 || i == n) break;
            i = n - 8;
        }
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (WordHasBelow(w, below) || WordHasByte(w, 127))
            for (size_t k = i; k < i + 8; ++k)
                if (bad(static_cast<unsigned char>(p[k]))) return true;
        i += 8;
    }
    for (; i < n; ++i)
        if (bad(static_cast<unsigned char>(p[i]))) return true;
    return false;
}

bool IsValueControl(unsigned char c) { return (c < 32 && c != '\t') || c == 127; }
bool IsTargetControl(unsigned char c) { return c <= 32 || c == 127; }

}  // namespace

bool TwSplitFieldLine(std::string_view l, std::string_view* name, std::string_view* value, std::string* why) {
    if (l.empty()) return Refuse(why, "empty field line");
    if (l[0] == ' ' || l[0] == '\t') return Refuse(why, "obs-fold line");
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return Refuse(why, "header line without colon");
    *name = l.substr(0, colon);
    if (!IsToken(*name)) return Refuse(why, "bad header name");
    *value = TrimOwsView(l.substr(colon + 1));
    if (HasBadByte(*value, 32, IsValueControl)) return Refuse(why, "control character in header value");
    return true;
}

namespace {

size_t SkipBws(const std::string& s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

size_t SkipToken(const std::string& s, size_t i) {
    while (i < s.size() && IsTchar(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// A quoted-string starting at s[i]; the index after it, or npos.
size_t SkipQuoted(const std::string& s, size_t i) {
    if (i >= s.size() || s[i] != '"') return std::string::npos;
    for (++i; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (++i >= s.size()) return std::string::npos;
            const unsigned char q = static_cast<unsigned char>(s[i]);
            if (q != '\t' && (q < 0x20 || q == 0x7F)) return std::string::npos;
        } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
            return std::string::npos;
        }
    }
    return std::string::npos;
}

}  // namespace

bool TwChunkLinePrefixOk(const std::string& prefix) {
    size_t i = 0;
    while (i < prefix.size() && IsHex(static_cast<unsigned char>(prefix[i]))) ++i;
    if (i == prefix.size()) return true;
    // Digits first, then only an extension or the line end.
    return i > 0 && std::strchr("; \t\r", prefix[i]) != nullptr;
}

bool TwParseChunkLine(const std::string& line, uint64_t* size, std::string* why) {
    size_t i = 0;
    uint64_t n = 0;
    for (; i < line.size() && IsHex(static_cast<unsigned char>(line[i])); ++i) {
        const char c = line[i];
        const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (n >> 60) return Refuse(why, "chunk size too large");
        n = n << 4 | d;
    }
    if (i == 0) return Refuse(why, "bad chunk size");
    // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
    while (i < line.size()) {
        i = SkipBws(line, i);
        if (i >= line.size() || line[i] != ';') return Refuse(why, "bad chunk size");
        i = SkipBws(line, i + 1);
        const size_t name = i;
        i = SkipToken(line, i);
        if (i == name) return Refuse(why, "bad chunk extension");
        const size_t before = i;
        i = SkipBws(line, i);
        if (i < line.size() && line[i] == '=') {
            i = SkipBws(line, i + 1);
            const size_t value = i;
            i = i < line.size() && line[i] == '"' ? SkipQuoted(line, i) : SkipToken(line, i);
            if (i == std::string::npos || i == value) return Refuse(why, "bad chunk extension");
        } else {
            i = before;
        }
    }
    *size = n;
    return true;
}

bool TwCheckTrailerLine(const std::string& line, std::string* why) {
    std::string_view name, value;
    return TwSplitFieldLine(line, &name, &value, why);
}

size_t TwHeadLength(const std::string& buf) {
    size_t at = buf.find("\r\n\r\n");
    return at == std::string::npos ? std::string::npos : at + 4;
}

bool TwCheckFields(const std::string& version, const std::vector<TwHeader>& headers, TwHeadInfo* info,
                   std::string* why) {
    int hosts = 0;
    bool te = false;
    std::string teValue;
    for (const TwHeader& h : headers) {
        if (TwNameEqual(h.name, "Host")) {
            ++hosts;
        } else if (TwNameEqual(h.name, "Content-Length")) {
            // "5, 5" is one length said twice; anything else that differs is two framings.
            size_t pos = 0;
            const std::string& v = h.value;
            do {
                size_t comma = v.find(',', pos);
                std::string item = TrimOws(v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
                if (item.empty() || item.size() > 18 || item.find_first_not_of("0123456789") != std::string::npos)
                    return Refuse(why, "bad Content-Length");
                uint64_t n = std::stoull(item);
                if (info->hasLength && n != info->contentLength) return Refuse(why, "conflicting Content-Length");
                info->hasLength = true;
                info->contentLength = n;
                pos = comma == std::string::npos ? std::string::npos : comma + 1;
            } while (pos != std::string::npos);
        } else if (TwNameEqual(h.name, "Transfer-Encoding")) {
            if (te) teValue += ",";
            teValue += h.value;
            te = true;
        }
    }
    if (version == "HTTP/1.1" && hosts != 1) return Refuse(why, hosts ? "more than one Host" : "no Host");
    if (hosts > 1) return Refuse(why, "more than one Host");
    if (te) {
        if (version != "HTTP/1.1") return Refuse(why, "Transfer-Encoding in HTTP/1.0");
        if (info->hasLength) return Refuse(why, "Transfer-Encoding beside Content-Length");
        if (Lower(TrimOws(teValue)) != "chunked") return Refuse(why, "unsupported Transfer-Encoding");
        info->chunked = true;
    }
    return true;
}

bool TwCheckRequestHead(std::string_view head, TwHeadInfo* info, std::string* why) {
    *info = TwHeadInfo();
    // The lines' framing first, all of it, before anything within a line: a head refused
    // for both is refused for its framing. Lines are found again below, not kept.
    const char* p = head.data();
    const size_t n = head.size();
    size_t pos = 0;
    size_t lines = 0;
    for (;;) {
        const void* at = std::memchr(p + pos, '\n', n - pos);
        if (!at) {
            if (pos != n) return Refuse(why, "head does not end with a blank line");
            break;
        }
        const size_t lf = static_cast<size_t>(static_cast<const char*>(at) - p);
        if (lf == pos || p[lf - 1] != '\r') return Refuse(why, "line not ended by CRLF");
        const size_t length = lf - 1 - pos;
        if (std::memchr(p + pos, '\r', length)) return Refuse(why, "bare CR in head");
        if (length > kTwMaxHeadLine) {
            info->refuseCode = lines == 0 ? 414 : 431;
            return Refuse(why, lines == 0 ? "request line too long" : "header line too long");
        }
        pos = lf + 1;
        if (length == 0) {
            if (pos != n) return Refuse(why, "data after the blank line");
            break;
        }
        ++lines;
    }
    if (lines == 0 || pos != n || n < 4 || head.compare(n - 4, 4, "\r\n\r\n") != 0)
        return Refuse(why, "incomplete head");

    // From here every line ends with CRLF and the last one is empty.
    auto lineAt = [p, n](size_t from) {
        const char* lf = static_cast<const char*>(std::memchr(p + from, '\n', n - from));
        return std::string_view(p + from, static_cast<size_t>(lf - 1 - (p + from)));
    };
    const std::string_view rl = lineAt(0);
    size_t sp1 = rl.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : rl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos)
        return Refuse(why, "malformed request line");
    info->method.assign(rl.data(), sp1);
    info->target.assign(rl.data() + sp1 + 1, sp2 - sp1 - 1);
    info->version.assign(rl.data() + sp2 + 1, rl.size() - sp2 - 1);
    if (!IsToken(info->method)) return Refuse(why, "bad method");
    if (info->target.empty()) return Refuse(why, "empty target");
    if (HasBadByte(info->target, 33, IsTargetControl)) return Refuse(why, "control character in target");
    // A fragment is the client's own; sent, it would be cut off and the rest served.
    if (info->target.find('#') != std::string::npos) return Refuse(why, "fragment in target");
    const std::string& v = info->version;
    if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(v[5])) ||
        v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7])))
        return Refuse(why, "malformed version");
    if (v != "HTTP/1.1" && v != "HTTP/1.0") {
        info->refuseCode = 505;
        return Refuse(why, "unsupported version " + v);
    }

    info->headers.reserve(lines - 1);
    for (size_t at = rl.size() + 2, i = 1; i < lines; ++i) {
        const std::string_view line = lineAt(at);
        at += line.size() + 2;
        std::string_view name, value;
        if (!TwSplitFieldLine(line, &name, &value, why)) return false;
        info->headers.push_back(TwHeader{std::string(name), std::string(value)});
    }
    if (!TwCheckFields(info->version, info->headers, info, why)) return false;
    // The library never reads the body of a HEAD, and would take it for the next request.
    if (info->method == "HEAD" && (info->chunked || info->contentLength > 0)) return Refuse(why, "HEAD with a body");
    return true;
}

bool TwHasToken(std::string_view list, std::string_view token) {
    for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string_view item = TrimOwsView(list.substr(from, comma - from));
        if (item.size() == token.size() && TwNameEqual(item, token)) return true;
        from = comma + 1;
    }
    return false;
}

size_t TwBareLf(const std::string& buf) {
    for (size_t at = buf.find('\n'); at != std::string::npos; at = buf.find('\n', at + 1))
        if (at == 0 || buf[at - 1] != '\r') return at;
    return std::string::npos;
}

namespace {

thread_local TwLibraryHead t_carried;

// The methods the library parses and routes to a handler itself, and the
// ones among them it reads a body for.
bool LibraryRoutes(const std::string& m) {
    static const char* kKnown[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT"};
    for (const char* k : kKnown)
        if (m == k) return true;
    return false;
}

bool LibraryReadsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

}  // namespace

TwLibraryHead& TwCarriedHead() { return t_carried; }

namespace {

// The lines the library reads itself: it frames the body by them.
bool FramesBody(std::string_view name) {
    return (name.size() == 14 && TwNameEqual(name, "Content-Length")) ||
           (name.size() == 17 && TwNameEqual(name, "Transfer-Encoding"));
}

void ForLibrary(std::string_view head, TwHeadInfo* info, TwLibraryHead* out, std::vector<TwHeader>* lifted) {
    out->method = info->method;
    out->lengthAdded = false;
    const bool framed = info->chunked || (info->hasLength && info->contentLength > 0);
    const char* carrier = info->method.c_str();
    // The library reads a DELETE's body only when Content-Length frames it: a chunked one
    // would reach the steps empty and be left on the connection as the next request.
    if (!LibraryRoutes(info->method) || ((info->method == "GET" || info->method == "OPTIONS") && framed) ||
        (info->method == "DELETE" && info->chunked))
        carrier = "POST";
    const bool lift = lifted != nullptr;
    if (lifted) lifted->clear();
    // The request line is "METHOD SP target SP version"; only the method changes.
    const size_t carrierSize = std::strlen(carrier);
    out->head.reserve(carrierSize + head.size() - info->method.size() + 20);
    out->head.assign(carrier, carrierSize);
    if (!lift) {
        out->head.append(head.substr(info->method.size()));
    } else {
        // Every line ends with CRLF, and the lines after the request line are the
        // headers in order.
        const char* p = head.data();
        const size_t n = head.size();
        size_t at = static_cast<size_t>(static_cast<const char*>(std::memchr(p, '\n', n)) - p) + 1;
        out->head.append(p + info->method.size(), at - info->method.size());
        for (TwHeader& h : info->headers) {
            const size_t next = static_cast<size_t>(static_cast<const char*>(std::memchr(p + at, '\n', n - at)) - p) + 1;
            if (FramesBody(h.name)) out->head.append(p + at, next - at);
            else lifted->push_back(TwHeader{std::move(h.name), std::move(h.value)});
            at = next;
        }
        out->head.append("\r\n", 2);
    }
    if (LibraryReadsBody(carrier) && !info->chunked && !info->hasLength) {
        // In front of the blank line that ends the head.
        out->head.insert(out->head.size() - 2, "Content-Length: 0\r\n");
        out->lengthAdded = true;
    }
}

}  // namespace

void TwHeadForLibrary(std::string_view head, const TwHeadInfo& info, TwLibraryHead* out) {
    ForLibrary(head, const_cast<TwHeadInfo*>(&info), out, nullptr);
}

void TwHeadForLibrary(std::string_view head, TwHeadInfo* info, TwLibraryHead* out, std::vector<TwHeader>* lifted) {
    ForLibrary(head, info, out, lifted);
}

void TwLiftIntoTable(std::vector<TwHeader>* lifted, httplib::Headers* table) {
    // A multimap puts each after those of an equal name: the order they came in. The
    // library keeps no header whose value is empty.
    for (TwHeader& h : *lifted)
        if (!h.value.empty()) table->emplace(std::move(h.name), std::move(h.value));
    lifted->clear();
}

ssize_t TwChunkedStream::read(char* ptr, size_t size) {
    if (headLeft_ > 0) {
        const ssize_t n = in_.read(ptr, std::min(size, headLeft_));
        if (n > 0) headLeft_ -= static_cast<size_t>(n);
        return n;
    }
    while (out_.empty() && state_ != kData && state_ != kDone)
        if (!Step()) return -1;
    if (!out_.empty()) {
        const size_t n = std::min(size, out_.size() - outOff_);
        std::memcpy(ptr, out_.data() + outOff_, n);
        outOff_ += n;
        if (outOff_ == out_.size()) {
            out_.clear();
            outOff_ = 0;
        }
        return static_cast<ssize_t>(n);
    }
    if (state_ == kDone) return 0;  // the body ended; what follows is the next request's
    const ssize_t n = in_.read(ptr, static_cast<size_t>(std::min<uint64_t>(size, left_)));
    if (n <= 0) return -1;
    left_ -= static_cast<uint64_t>(n);
    if (left_ == 0) state_ = kDataEnd;
    return n;
}

bool TwChunkedStream::Fail(int code, const std::string& why) {
    TwLibraryHead& carried = TwCarriedHead();
    if (!carried.refusedCode) {
        carried.refusedCode = code;
        carried.refusedWhy = why;
    }
    return false;
}

bool TwChunkedStream::Line(std::string* line, size_t max, bool sizeLine) {
    line->clear();
    for (;;) {
        char ch;
        if (in_.read(&ch, 1) != 1) return false;  // cut short: answered as any body cut short
        if (ch == '\n') {
            if (line->empty() || line->back() != '\r') return Fail(400, "chunk line not ended by CRLF");
            line->pop_back();
            if (line->find('\r') != std::string::npos) return Fail(400, "bare CR in chunked body");
            return true;
        }
        *line += ch;
        if (sizeLine && !TwChunkLinePrefixOk(*line)) return Fail(400, "bad chunk size");
        if (line->size() > max) return Fail(400, "chunk line too long");
    }
}

bool TwChunkedStream::Step() {
    std::string line, why;
    switch (state_) {
        case kSize: {
            uint64_t n = 0;
            if (!Line(&line, kMaxLine, true)) return false;
            if (!TwParseChunkLine(line, &n, &why)) return Fail(400, why);
            if (n > maxBody_ || total_ + n > maxBody_) return Fail(413, "chunked body too large");
            total_ += n;
            if (n == 0) {
                state_ = kTrailer;
                return true;
            }
            static const char kHex[] = "0123456789abcdef";
            char digits[17];
            size_t d = sizeof digits;
            for (uint64_t v = n; v; v >>= 4) digits[--d] = kHex[v & 15];
            out_.assign(digits + d, sizeof digits - d);
            out_ += "\r\n";
            left_ = n;
            state_ = kData;
            return true;
        }
        case kDataEnd:
            for (const char want : {'\r', '\n'}) {
                char ch;
                if (in_.read(&ch, 1) != 1) return false;
                if (ch != want) return Fail(400, "chunk data not followed by CRLF");
            }
            out_ = "\r\n";
            state_ = kSize;
            return true;
        case kTrailer:
            if (!Line(&line, kMaxLine, false)) return false;
            if (line.empty()) {
                out_ = "0\r\n\r\n";
                state_ = kDone;
                return true;
            }
            trailer_ += line.size() + 2;
            if (trailer_ > maxTrailer_) return Fail(400, "trailer section too large");
            if (!TwCheckTrailerLine(line, &why)) return Fail(400, "trailer: " + why);
            return true;
        default:
            return false;
    }
}
