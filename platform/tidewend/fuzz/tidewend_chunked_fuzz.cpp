// A chunked request body comes straight from the client: the reader must stay in bounds,
// never take a byte past the body's end, and pass on a plain form that it reads back as
// itself, within the body limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewend/tests/tidewend_memory_stream.h"
#include "platform/tidewend/tidewend_head.h"

namespace {

const size_t kMaxBody = 4096;

// What the reader passes on from in, whether it reached the body's end, and how much of
// in it took.
bool ReadBody(const std::string& in, std::string* out, size_t* taken) {
    TwMemoryStream m(in);
    TwChunkedStream s(&m, 0, kMaxBody, 1024);
    TwCarriedHead() = TwLibraryHead();
    out->clear();
    char buf[37];  // an odd size, so reads end anywhere
    for (;;) {
        const ssize_t n = s.read(buf, sizeof buf);
        if (n < 0) break;
        if (n == 0) {
            *taken = m.off;
            return true;
        }
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > 4 * kMaxBody + 1024) std::abort();
    }
    *taken = m.off;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    std::string out;
    size_t taken = 0;
    if (!ReadBody(in, &out, &taken)) return 0;
    if (taken > size) std::abort();
    // The body ended where the reader stopped: the same bytes without what follows end it
    // alike, and the plain form is read back as itself, to its last byte.
    std::string again, plain;
    size_t t2 = 0, t3 = 0;
    if (!ReadBody(in.substr(0, taken), &again, &t2) || again != out || t2 != taken) std::abort();
    if (!ReadBody(out, &plain, &t3) || plain != out || t3 != out.size()) std::abort();
    return 0;
}
