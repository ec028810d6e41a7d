// Request heads come straight from clients: the head checks, the chunk-size reader and
// the path canonicaliser must stay in bounds, and a canonical path must be a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewend/tidewend_head.h"
#include "platform/tidewend/tidewend_path.h"
#include "urlcanon/UrlCanonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string buf(reinterpret_cast<const char*>(data), size);
    const size_t len = TwHeadLength(buf);
    TwHeadInfo info;
    std::string why;
    const std::string head = len == std::string::npos ? buf : buf.substr(0, len);
    std::string target = buf;
    if (TwCheckRequestHead(head, &info, &why)) {
        target = info.target;
        // The head handed to the HTTP library is a sound head for the same request.
        TwLibraryHead lib;
        TwHeadForLibrary(head, info, &lib);
        TwHeadInfo again;
        if (!TwCheckRequestHead(lib.head, &again, &why) || again.target != info.target ||
            again.version != info.version || lib.method != info.method ||
            again.headers.size() != info.headers.size() + (lib.lengthAdded ? 1 : 0))
            std::abort();
    }
    // A chunk-size line that parses is never refused early for any of its prefixes.
    uint64_t chunk = 0;
    if (size < 256 && TwParseChunkLine(buf, &chunk, &why))
        for (size_t i = 0; i <= size; ++i)
            if (!TwChunkLinePrefixOk(buf.substr(0, i))) std::abort();
    TwPath p;
    if (TwCanonicalPath(target.substr(0, target.find('?')), &p)) {
        if (p.decoded.empty() || p.decoded[0] != '/' || p.decoded.find("//") != std::string::npos ||
            p.decoded.find("/../") != std::string::npos)
            std::abort();
        // Re-encoding can make a path longer than a client may send, which is then refused
        // for its length alone; within the limit the encoded form must come back the same.
        TwPath again;
        if (p.encoded.size() < kUrlMax &&
            (!TwCanonicalPath(p.encoded, &again) || again.decoded != p.decoded))
            std::abort();
    }
    return 0;
}
