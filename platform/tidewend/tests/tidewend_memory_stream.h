// A connection in memory for the HTTP library and tidewend's readers: reads take what is
// left of `in`, writes gather in `out`.
#ifndef PLATFORM_TIDEWEND_TESTS_TIDEWEND_MEMORY_STREAM_H
#define PLATFORM_TIDEWEND_TESTS_TIDEWEND_MEMORY_STREAM_H

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>

// Plays one connection's input to a reader once through, without a socket: `off` is the only thing
// that ties one read to the next, and it never goes back. A test hands it the request bytes, lets
// the code under test read and write, then looks at `out`.
struct TwMemoryStream : httplib::Stream {
    explicit TwMemoryStream(const std::string& in) : in(in) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        // Once the input is used up this is 0, which a reader takes as the end of the connection.
        const size_t n = std::min(size, in.size() - off);
        std::memcpy(ptr, in.data() + off, n);
        off += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return 3; }
    // A reference, so the caller's string must outlive the stream.
    const std::string& in;
    size_t off = 0;
    std::string out;
};

#endif
