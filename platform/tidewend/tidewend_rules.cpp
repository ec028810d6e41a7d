/*
 * Takes a request path from its encoded text to what serves it: decoding and the dot-segment check
 * work on plain strings, the rule walk picks the deciding rule, and the extension gives a content
 * type. Nothing is kept between calls. A match points into the configuration's rules, so these
 * must outlive it and stay in place.
 */
#include "platform/tidewend/tidewend_rules.h"

#include <vector>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool TwPercentDecode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // Both digits must be there: "a%4" fails since 1 + 2 >= 3, while "%41" gives 4 * 16 + 1 =
        // 65, "A".
        if (i + 2 >= in.size()) return false;
        int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        char v = static_cast<char>(hi * 16 + lo);
        if (v == '\0') return false;
        out->push_back(v);
        i += 2;
    }
    // Escapes giving NUL were refused above; this catches a raw one copied from the input.
    return out->find('\0') == std::string::npos;
}

bool TwSafeRelative(const std::string& decoded) {
    if (decoded.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        // The end closes the last segment too, so "a/.." is refused; empty segments pass.
        if (end == std::string::npos) end = decoded.size();
        std::string seg = decoded.substr(start, end - start);
        if (seg == ".." || seg == ".") return false;
        start = end + 1;
    }
    return true;
}

TwRuleMatch TwApplyRules(const TwConfig& cfg, const std::string& normalizedPath) {
    TwRuleMatch m;
    m.path = normalizedPath;
    for (const TwRule& r : cfg.rules) {
        std::string star;
        if (!TwMatchTemplate(r.tmpl, m.path, &star)) continue;
        if (r.kind == TW_RULE_MAP) {
            // Only the rules after this one see the new path, so Maps cannot loop. If none
            // decides, it is returned with matched false.
            m.path = TwSubstitute(r.target, star);
            continue;
        }
        m.matched = true;
        m.kind = r.kind;
        m.rule = &r;
        m.star = star;
        m.target = r.target.empty() ? std::string() : TwSubstitute(r.target, star);
        return m;
    }
    return m;
}

std::string TwContentTypeFor(const TwConfig& cfg, const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // In "/v1.2/readme" the dot at 3 precedes the slash at 5: a folder's dot, no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path, dot);
    for (char& ch : ext) ch = LowerAscii(ch);
    auto it = cfg.types.find(ext);
    if (it != cfg.types.end()) return it->second;
    static const struct { const char* ext; const char* type; } kBuiltin[] = {
        {".html", "text/html"}, {".htm", "text/html"}, {".txt", "text/plain"},
        {".css", "text/css"}, {".js", "application/javascript"}, {".json", "application/json"},
        {".xml", "text/xml"}, {".gif", "image/gif"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"}, {".pdf", "application/pdf"},
    };
    for (const auto& b : kBuiltin)
        if (ext == b.ext) return b.type;
    return "application/octet-stream";
}
