// A chunked request body comes straight from the client: the reader must stay in bounds,
// never take a byte past the body's end, and pass on a plain form that it reads back as
// itself, within the body limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/tidewend/tidewend_head.h"

namespace {

struct Memory : httplib::Stream {
    explicit Memory(const std::string& in) : in(in) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, in.size() - off);
        std::memcpy(ptr, in.data() + off, n);
        off += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 2;
    }
    socket_t socket() const override { return -1; }
    const std::string& in;
    size_t off = 0;
};

const size_t kMaxBody = 4096;

// What the reader passes on from in, whether it reached the body's end, and how much of
// in it took.
bool ReadBody(const std::string& in, std::string* out, size_t* taken) {
    Memory m(in);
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
