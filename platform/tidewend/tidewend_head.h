// Checks of a request head before the HTTP library reads it. Heads that
// RFC 9112 calls invalid, and framing that two readers could take two ways,
// are refused whole so that no request is read differently by a peer.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_HEAD_H
#define PLATFORM_TIDEWEND_TIDEWEND_HEAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
};

// A whole head (request line, header lines, the blank line). false with *why
// for a head to answer 400: a malformed request line, a line not ended by
// CRLF, an obs-fold line, white space before a colon, a control character in
// a value, and whatever TwCheckFields refuses.
bool TwCheckRequestHead(const std::string& head, TwHeadInfo* info, std::string* why);

// The checks on a split header list: HTTP/1.1 needs exactly one Host; every
// Content-Length is digits and all agree; Transfer-Encoding is exactly
// "chunked", never beside Content-Length, never in HTTP/1.0.
bool TwCheckFields(const std::string& version, const std::vector<TwHeader>& headers, TwHeadInfo* info,
                   std::string* why);

// The HTTP library knows a few methods only, and reads a body it was given no
// framing for until the peer closes. So each checked head is handed to it in a
// form it reads as HTTP/1.1 says: a method it does not know, and a GET or
// OPTIONS that frames a body, travel as POST (read through the body handler);
// a request that the library would read a body for but that has neither
// Content-Length nor Transfer-Encoding gets "Content-Length: 0", its real length.
// What the client sent is kept beside, for the request's own variables.
struct TwLibraryHead {
    std::string head;          // the head the library reads
    std::string method;        // the method the client sent
    bool lengthAdded = false;  // "Content-Length: 0" is the host's, not the client's
};
void TwHeadForLibrary(const std::string& head, const TwHeadInfo& info, TwLibraryHead* out);

// The head a worker thread is carrying through the library, set around each
// request (empty method: none; the library's own reading then holds).
TwLibraryHead& TwCarriedHead();

#endif
