// A plain GET routed and answered by the loop itself. Its head was read and checked whole
// (TwCheckRequestHead); the HTTP library would read it once more, build its request with
// a table it looks names up in, route it through its patterns and write the answer through
// string streams, which together cost more than the rest of serving a small page. Here the
// server's own handlers (the ones the library was given) run on a request built from the
// checked head, and the answer goes out in the form the library writes, byte for byte.
//
// A request goes through the library whenever anything of it is what the library decides
// on: a body, an interim answer (Expect), compression (Accept-Encoding), or a target that
// its request line reader might refuse.
#include "platform/tidewend/tidewend_conn_internal.h"

#include <algorithm>
#include <charconv>
#include <exception>

namespace httplib {
namespace detail {
// The library's reason phrase of a status, which its status line carries.
const char* status_message(int status);
}  // namespace detail
}  // namespace httplib

namespace {

// What the library's Stream::write of data does: everything, or false once a write fails.
bool WriteAll(ConnStream* s, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = s->write(data + done, size - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void AppendNumber(std::string* out, uint64_t n) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
    out->append(digits, static_cast<size_t>(end.ptr - digits));
}

// The first value of name in the table, the one the library's get_header_value gives: the
// table keeps lines of one name in the order they came. Walked through, since its own
// lookup folds the case of every letter it compares, which costs more than the walk over
// the few lines of a request or an answer.
const std::string* FirstValue(const httplib::Headers& headers, std::string_view name) {
    for (const auto& kv : headers)
        if (TwNameEqual(kv.first, name)) return &kv.second;
    return nullptr;
}

}  // namespace

// What a file's provider writes through: the library's sink, whose stream costs more to make
// than the rest of a small answer's writing, made once for the connection, and the write it
// serves now.
struct TwDirectSink {
    httplib::DataSink sink;
    ConnStream* stream = nullptr;
    size_t offset = 0;
    bool ok = true;
    TwDirectSink() {
        // As the library writes content of a known length: a failed write ends it.
        sink.write = [this](const char* data, size_t size) -> bool {
            if (ok) {
                if (stream->is_writable() && WriteAll(stream, data, size)) offset += size;
                else ok = false;
            }
            return ok;
        };
        sink.is_writable = [this]() { return ok && stream->is_writable(); };
    }
    void Begin(ConnStream* s) {
        stream = s;
        offset = 0;
        ok = true;
        sink.os.clear();
    }
};

void TwDirectSinkFree::operator()(TwDirectSink* sink) const { delete sink; }

bool TwPlainServer::AnswersDirectly(const TwHeadInfo& info) const {
    if (!direct_.get || info.method != "GET" || info.chunked || info.hasLength) return false;
    // The library's request line reader refuses a target with more than one "?".
    if (std::count(info.target.begin(), info.target.end(), '?') > 1) return false;
    for (const TwHeader& h : info.headers)
        if (TwNameEqual(h.name, "Expect") || TwNameEqual(h.name, "Accept-Encoding")) return false;
    return true;
}

bool TwPlainServer::AnswerDirectly(Conn* c, TwHeadInfo* info, ConnStream* s, bool last, bool* closed) {
    httplib::Request req;
    httplib::Response res;
    res.version = "HTTP/1.1";
    req.method = std::move(info->method);
    req.target = std::move(info->target);
    req.version = std::move(info->version);
    // The table as the library holds it once TwLiftIntoTable ran: no line frames a body.
    // (The library's own entries for the addresses are not the client's, and nothing
    // reads them.)
    TwLiftIntoTable(&info->headers, &req.headers);
    // The library reads no Connection line of its own then: it takes every HTTP/1.0
    // request for one that closes its connection (Serve decides on it).
    *closed = req.version == "HTTP/1.0";
    s->get_remote_ip_and_port(req.remote_addr, req.remote_port);
    s->get_local_ip_and_port(req.local_addr, req.local_port);
    if (c->ssl) req.ssl = c->ssl;

    // The library's routing: the pre-routing handler, then the one GET handler, whose
    // pattern matches every path; an exception is answered by the exception handler.
    try {
        if (!direct_.preRouting || direct_.preRouting(req, res) != httplib::Server::HandlerResponse::Handled)
            direct_.get(req, res);
    } catch (...) {
        if (direct_.exception) direct_.exception(req, res, std::current_exception());
    }
    if (res.status == -1) res.status = 200;
    // Every error answer passes the error handler (which decides nothing else here).
    if (res.status >= 400 && direct_.error) direct_.error(req, res);

    // The headers the library adds, in its order: the length (no range was asked for, and
    // no compression), how the connection goes on, a type for any content. (Each as its
    // set_header adds it: none holds a line break.)
    const size_t contentLength = res.body.empty() ? res.content_length_ : res.body.size();
    if (contentLength > 0) {
        std::string length;
        AppendNumber(&length, contentLength);
        res.headers.emplace("Content-Length", std::move(length));
    } else if (res.content_provider_ && res.is_chunked_content_provider_) {
        res.headers.emplace("Transfer-Encoding", "chunked");
    }
    const std::string* connection = FirstValue(req.headers, "Connection");
    if (last || (connection && *connection == "close")) {
        res.headers.emplace("Connection", "close");
    } else {
        std::string keep = "timeout=";
        AppendNumber(&keep, static_cast<uint64_t>(keep_alive_timeout_sec_));
        keep.append(", max=");
        AppendNumber(&keep, keep_alive_max_count_);
        res.headers.emplace("Keep-Alive", std::move(keep));
    }
    if (!FirstValue(res.headers, "Content-Type") && (!res.body.empty() || res.content_length_ > 0 || res.content_provider_))
        res.headers.emplace("Content-Type", "text/plain");
    if (!FirstValue(res.headers, "Content-Length") && res.body.empty() && !res.content_length_ && !res.content_provider_)
        res.headers.emplace("Content-Length", "0");
    RenderAnswerHead(res);  // the post-routing handler

    // The status line, what is left in the table, the blank line: one write, which the
    // stream completes with the rendered headers.
    std::string head = "HTTP/1.1 ";
    AppendNumber(&head, static_cast<uint64_t>(res.status));
    head.append(" ", 1).append(httplib::detail::status_message(res.status)).append("\r\n", 2);
    for (const auto& kv : res.headers)
        head.append(kv.first.c_str()).append(": ", 2).append(kv.second.c_str()).append("\r\n", 2);
    head.append("\r\n", 2);
    s->write(head.data(), head.size());

    if (!res.body.empty()) {
        // The library takes a failed write of a body for a written one; the broken stream
        // says otherwise to Serve.
        WriteAll(s, res.body.data(), res.body.size());
        return true;
    }
    if (!res.content_provider_) return true;
    if (res.content_length_ == 0) {
        // Content of no stated length, which the answer does not frame: the library reads
        // its provider until it fails, and the connection closes.
        return false;
    }
    // As the library writes content of a known length: the provider is asked for what is
    // left until all of it went out; a failed write or a provider that fails ends it.
    if (!c->sink) c->sink.reset(new TwDirectSink);
    TwDirectSink& out = *c->sink;
    out.Begin(s);
    const size_t end = res.content_length_;
    bool success = true;
    while (out.offset < end && !stopping_) {
        if (!res.content_provider_(out.offset, end - out.offset, out.sink) || !out.ok) {
            success = false;
            break;
        }
    }
    res.content_provider_success_ = success;
    return success;
}
