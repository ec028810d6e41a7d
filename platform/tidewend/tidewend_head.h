// Checks of a request head before the HTTP library reads it. Heads that
// RFC 9112 calls invalid, and framing that two readers could take two ways,
// are refused whole so that no request is read differently by a peer.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_HEAD_H
#define PLATFORM_TIDEWEND_TIDEWEND_HEAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "platform/tidewend/tidewend_request.h"

// The length of the head at the start of buf, up to and including the CRLF
// CRLF that ends it; npos while it is incomplete.
size_t TwHeadLength(const std::string& buf);

struct TwHeadInfo {
    std::string method, target, version;
    std::vector<TwHeader> headers;
    bool chunked = false;
    bool hasLength = false;
    uint64_t contentLength = 0;
    int refuseCode = 400;  // the answer to a refused head: 505 for a version not served
};

// The longest line of a head, without its CRLF, that tidewend hands on: the HTTP library
// refuses a line of 8192 bytes with its CRLF, and its method may grow by three bytes to
// "POST". A longer one is refused here whole (414 for the request line, 431 for a field).
const size_t kTwMaxHeadLine = 8192 - 16;

// A whole head (request line, header lines, the blank line). false with *why
// for a head to answer with refuseCode: a malformed request line, a line not
// ended by CRLF, an obs-fold line, white space before a colon, a control
// character in a value, a "#" in the target, a HEAD with a body, and whatever
// TwCheckFields refuses (400); a well-formed version other than HTTP/1.0 and
// HTTP/1.1 (505); a line longer than kTwMaxHeadLine (414, 431).
bool TwCheckRequestHead(std::string_view head, TwHeadInfo* info, std::string* why);

// Where in buf a LF comes without the CR before it; npos when none does. A head
// with one is refused as soon as it is seen, not once the head deadline passes.
size_t TwBareLf(const std::string& buf);

// The checks on a split header list: HTTP/1.1 needs exactly one Host; every
// Content-Length is digits and all agree; Transfer-Encoding is exactly
// "chunked", never beside Content-Length, never in HTTP/1.0.
bool TwCheckFields(const std::string& version, const std::vector<TwHeader>& headers, TwHeadInfo* info,
                   std::string* why);

// A chunked request body, read strictly by RFC 9112 (the HTTP library reads it
// loosely: "0x1c", "+1c" and " 1c" would be sizes to it). A chunk-size line, without
// its CRLF: 1*HEXDIG, then chunk extensions only; false with *why for anything else,
// or a size beyond 2^60.
bool TwParseChunkLine(const std::string& line, uint64_t* size, std::string* why);
// Whether the start of a chunk-size line can still become one, so that a line that
// cannot is refused before its end arrives.
bool TwChunkLinePrefixOk(const std::string& prefix);
// One field line of a head or a trailer section, without its CRLF: not empty, no obs-fold,
// a token before the colon, no control character but HTAB in the value; its name and its
// value without the white space around it in *name and *value (views into line).
bool TwSplitFieldLine(std::string_view line, std::string_view* name, std::string_view* value, std::string* why);
// A field line of the trailer section, without its CRLF, as a header line is checked.
bool TwCheckTrailerLine(const std::string& line, std::string* why);

// Whether a comma-separated list of options (a Connection value) holds token, in any case.
bool TwHasToken(std::string_view list, std::string_view token);

// The HTTP library knows a few methods only, and reads a body it was given no
// framing for until the peer closes. So each checked head is handed to it in a
// form it reads as HTTP/1.1 says: a method it does not know, and a GET or
// OPTIONS that frames a body, and a DELETE with a chunked body, travel as POST
// (read through the body handler);
// a request that the library would read a body for but that has neither
// Content-Length nor Transfer-Encoding gets "Content-Length: 0", its real length.
// What the client sent is kept beside, for the request's own variables.
struct TwLibraryHead {
    std::string head;          // the head the library reads
    std::string method;        // the method the client sent
    bool lengthAdded = false;  // "Content-Length: 0" is the host's, not the client's
    // Set while the body is read: the framing was refused (400) or declares more than
    // the body may hold (413), and why.
    int refusedCode = 0;
    std::string refusedWhy;
};
void TwHeadForLibrary(std::string_view head, const TwHeadInfo& info, TwLibraryHead* out);

// The same, but every header line other than Content-Length and Transfer-Encoding
// (which the library frames the body by, and which the checks allow only in forms it
// reads as they are) is left out of the head and put in *lifted, its value as the
// client sent it without the white space around it: the library would decode
// %-escapes in values, and decide on a Range or an Expect before tidewend could. Their
// names and values are moved out of info->headers. TwLiftIntoTable then puts those with
// a value (the library keeps no empty one) into the request's table, once the library
// has read the head and before anything looks at it.
void TwHeadForLibrary(std::string_view head, TwHeadInfo* info, TwLibraryHead* out, std::vector<TwHeader>* lifted);
void TwLiftIntoTable(std::vector<TwHeader>* lifted, httplib::Headers* table);

// What the HTTP library reads of a request with a chunked body: the head as it is,
// then the body checked strictly as it arrives and passed on in the plain form
// "SIZE CRLF data CRLF ... 0 CRLF CRLF" (extensions and trailers dropped), which the
// library cannot read two ways. Framing that breaks the rules ends the read at once,
// the reason set on the carried head; nothing past the body's end is ever read.
class TwChunkedStream : public httplib::Stream {
public:
    // in: the connection, whose first headBytes bytes are the head, passed on as they are.
    TwChunkedStream(httplib::Stream* in, size_t headBytes, size_t maxBody, size_t maxTrailer)
        : in_(*in), headLeft_(headBytes), maxBody_(maxBody), maxTrailer_(maxTrailer) {}
    bool is_readable() const override { return !out_.empty() || in_.is_readable(); }
    bool is_writable() const override { return in_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override { return in_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { in_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { in_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return in_.socket(); }

private:
    enum State { kSize, kData, kDataEnd, kTrailer, kDone };
    static const size_t kMaxLine = 4096;

    bool Fail(int code, const std::string& why);
    // One line up to its CRLF (not kept), a byte at a time so that none past it is taken.
    bool Line(std::string* line, size_t max, bool sizeLine);
    bool Step();

    httplib::Stream& in_;
    size_t headLeft_;
    const uint64_t maxBody_;
    const size_t maxTrailer_;
    State state_ = kSize;
    uint64_t left_ = 0, total_ = 0;
    size_t trailer_ = 0;
    std::string out_;
    size_t outOff_ = 0;
};

// The head a worker thread is carrying through the library, set around each
// request (empty method: none; the library's own reading then holds).
TwLibraryHead& TwCarriedHead();

#endif
