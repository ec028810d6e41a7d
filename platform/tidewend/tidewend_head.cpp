#include "platform/tidewend/tidewend_head.h"

#include <cstring>

namespace {

bool Refuse(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool IsTchar(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(const std::string& s) {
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

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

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

bool TwCheckRequestHead(const std::string& head, TwHeadInfo* info, std::string* why) {
    *info = TwHeadInfo();
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t lf = head.find('\n', pos);
        if (lf == std::string::npos) {
            if (pos != head.size()) return Refuse(why, "head does not end with a blank line");
            break;
        }
        if (lf == pos || head[lf - 1] != '\r') return Refuse(why, "line not ended by CRLF");
        std::string line = head.substr(pos, lf - 1 - pos);
        if (line.find('\r') != std::string::npos) return Refuse(why, "bare CR in head");
        pos = lf + 1;
        if (line.empty()) {
            if (pos != head.size()) return Refuse(why, "data after the blank line");
            break;
        }
        lines.push_back(line);
    }
    if (lines.empty() || pos != head.size() || head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
        return Refuse(why, "incomplete head");

    const std::string& rl = lines[0];
    size_t sp1 = rl.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : rl.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || rl.find(' ', sp2 + 1) != std::string::npos)
        return Refuse(why, "malformed request line");
    info->method = rl.substr(0, sp1);
    info->target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    info->version = rl.substr(sp2 + 1);
    if (!IsToken(info->method)) return Refuse(why, "bad method");
    if (info->target.empty()) return Refuse(why, "empty target");
    for (unsigned char c : info->target)
        if (c <= 32 || c == 127) return Refuse(why, "control character in target");
    if (info->version != "HTTP/1.1" && info->version != "HTTP/1.0") return Refuse(why, "unsupported version");

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l[0] == ' ' || l[0] == '\t') return Refuse(why, "obs-fold line");
        size_t colon = l.find(':');
        if (colon == std::string::npos) return Refuse(why, "header line without colon");
        std::string name = l.substr(0, colon);
        if (!IsToken(name)) return Refuse(why, "bad header name");
        std::string value = TrimOws(l.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < 32 && c != '\t') || c == 127) return Refuse(why, "control character in header value");
        info->headers.push_back(TwHeader{name, value});
    }
    return TwCheckFields(info->version, info->headers, info, why);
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

bool LibraryReadsBody(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

}  // namespace

TwLibraryHead& TwCarriedHead() { return t_carried; }

void TwHeadForLibrary(const std::string& head, const TwHeadInfo& info, TwLibraryHead* out) {
    out->method = info.method;
    out->lengthAdded = false;
    const bool framed = info.chunked || (info.hasLength && info.contentLength > 0);
    std::string carrier = info.method;
    if (!LibraryRoutes(info.method) || ((info.method == "GET" || info.method == "OPTIONS") && framed))
        carrier = "POST";
    // The request line is "METHOD SP target SP version"; only the method changes.
    out->head = carrier + head.substr(info.method.size());
    if (LibraryReadsBody(carrier) && !info.chunked && !info.hasLength) {
        // In front of the blank line that ends the head.
        out->head.insert(out->head.size() - 2, "Content-Length: 0\r\n");
        out->lengthAdded = true;
    }
}
