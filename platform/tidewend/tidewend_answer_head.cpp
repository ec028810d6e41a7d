// The answer's head: the headers added outside the HTTP library's table, rendered with the
// library's own in its order.
#include "platform/tidewend/tidewend_conn_internal.h"

#include <cstring>
#include <string_view>

// Declared, each with what it is for, in tidewend_conn_internal.h.
thread_local AnswerHead t_head;

namespace {

// The library's order of header names is byte by byte through tolower(), which in the
// C locale the process keeps lowers A-Z alone: TwNameLess.

void AppendHeaderLine(std::string* out, const std::string& name, const std::string& value) {
    // As the library's formatted "%s: %s": each ends at its first NUL.
    const size_t nl = std::strlen(name.c_str());
    const size_t vl = std::strlen(value.c_str());
    const size_t at = out->size();
    out->resize(at + nl + vl + 4);
    char* p = &(*out)[at];
    std::memcpy(p, name.data(), nl);
    p += nl;
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), vl);
    p += vl;
    *p++ = '\r';
    *p = '\n';
}

}  // namespace

// Run by the library once it has set every header of the answer, before it writes the
// head: the headers of both kinds are rendered here, in the table's order, and the
// table is set aside so that the library writes the status line alone; the connection's
// stream puts the rendered headers behind it and gives the table back.
void RenderAnswerHead(httplib::Response& res) {
    AnswerHead& h = t_head;
    if (!h.serving) return;
    auto& added = h.added;
    // Stable insertion sort: a few headers, and no buffer to allocate.
    for (size_t i = 1; i < added.size(); ++i) {
        for (size_t j = i; j > 0 && TwNameLess(added[j].first, added[j - 1].first); --j)
            std::swap(added[j], added[j - 1]);
    }
    h.text.clear();
    // An answer after which the handler closes the connection says so, whatever the
    // library, which decided before the handler ran, would announce.
    if (t_closeAfter) {
        res.headers.erase("Keep-Alive");
        if (res.headers.find("Connection") == res.headers.end()) res.headers.emplace("Connection", "close");
    }
    auto it = res.headers.begin();
    for (const auto& a : added) {
        // An equal name of the table was added later (by the library), so goes after.
        for (; it != res.headers.end() && TwNameLess(it->first, a.first); ++it)
            AppendHeaderLine(&h.text, it->first, it->second);
        AppendHeaderLine(&h.text, a.first, a.second);
    }
    for (; it != res.headers.end(); ++it) AppendHeaderLine(&h.text, it->first, it->second);
    // An HTTP/1.0 client keeps the connection only when the answer says it is kept; the
    // library says so only of closing it.
    if (t_conn && t_conn->keptOld && !t_closeAfter && res.headers.find("Connection") == res.headers.end())
        AppendHeaderLine(&h.text, "Connection", "keep-alive");
    added.clear();
    h.set.clear();
    h.set.swap(res.headers);
    h.res = &res;
    h.rendered = true;
}

// Ends what RenderAnswerHead began, whether or not the head was written.
void RestoreAnswerTable() {
    AnswerHead& h = t_head;
    if (h.rendered && h.res) h.res->headers.swap(h.set);
    h.rendered = false;
    h.res = nullptr;
    h.set.clear();
}

bool TwAddAnswerHeader(std::string&& name, std::string&& value) {
    AnswerHead& h = t_head;
    if (!h.serving) return false;
    // What set_header(name.c_str(), value) keeps: the name to its first NUL, and
    // nothing with a line break before the first NUL of either.
    const char* n = name.c_str();
    const char* v = value.c_str();
    if (std::strpbrk(n, "\r\n") || std::strpbrk(v, "\r\n")) return true;
    name.resize(std::strlen(n));
    h.added.emplace_back(std::move(name), std::move(value));
    return true;
}

bool TwLibraryReadsHeader(const std::string& name) {
    // Asked for every header of every answer: the length rules out most at once.
    static const std::string_view kRead[] = {"Content-Type",     "Content-Length",    "Accept-Ranges",
                                             "Content-Range",    "Content-Encoding",  "Transfer-Encoding",
                                             "Connection",       "Keep-Alive",        "Vary",
                                             "Location"};
    const std::string_view held(name.c_str());  // as the library's table would hold it
    for (std::string_view k : kRead)
        if (TwNameEqual(held, k)) return true;
    return false;
}
