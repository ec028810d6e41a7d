// Back-end answers come from anywhere a Proxy rule points: the reader must stay in bounds,
// end an answer alike wherever its bytes are cut, and end it where it ended before when
// the bytes behind it are left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewend/tidewend_answer.h"

namespace {

const size_t kMaxBody = 4096;

struct Outcome {
    TwAnswerReader::State state = TwAnswerReader::kMore;
    size_t used = 0;
    TwFetchResult res;
    bool reusable = false;
};

// Fed in pieces of `piece` bytes (0: whole), then End() if end.
Outcome Run(const std::string& in, bool head, bool end, size_t piece) {
    Outcome o;
    TwAnswerReader r(head, kMaxBody, &o.res);
    for (size_t at = 0; at < in.size() && o.state == TwAnswerReader::kMore;) {
        const size_t n = piece == 0 ? in.size() - at : std::min(piece, in.size() - at);
        size_t used = 0;
        o.state = r.Feed(in.data() + at, n, &used);
        if (used > n || (o.state == TwAnswerReader::kMore && used != n)) std::abort();
        o.used += used;
        at += n;
    }
    if (end) o.state = r.End();
    o.reusable = r.Reusable();
    if (o.res.body.size() > kMaxBody) std::abort();
    return o;
}

// Where a refusal is seen depends on the cuts; what a done answer took does not.
bool Same(const Outcome& a, const Outcome& b) {
    return a.state == b.state && (a.state != TwAnswerReader::kDone || a.used == b.used) &&
           a.res.status == b.res.status && a.res.body == b.res.body && a.res.partial == b.res.partial &&
           a.res.headers.size() == b.res.headers.size() && a.reusable == b.reusable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool head = data[0] & 1;
    const bool end = data[0] & 2;
    const size_t piece = 1 + (data[0] >> 2);
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = Run(in, head, end, 0);
    if (!Same(whole, Run(in, head, end, piece))) std::abort();
    if (whole.state == TwAnswerReader::kDone && whole.used > 0) {
        // The bytes it took make the same answer on their own; what followed was no part of it.
        const Outcome alone = Run(in.substr(0, whole.used), head, end, 0);
        if (!Same(whole, alone)) std::abort();
    }
    return 0;
}
