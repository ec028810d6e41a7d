// Converter files: the directory search, whole-file reads with redirections, and the mark
// that tells a converter image from a redirection.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "i18n/qnl_settings.h"
#include "i18n/qnl_ucv.h"

namespace {

constexpr size_t kPathMax = 255;  // with the terminator
constexpr int kMaxFiles = 5;      // the named file and at most four redirections

// Regular files only (never a FIFO or a device), and none too big to be a converter.
uint8_t* ReadWhole(const char* path, uint32_t* size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > QNL_UCV_MAX_FILE) {
        close(fd);
        return nullptr;
    }
    const size_t n = static_cast<size_t>(st.st_size);
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != n) {
        std::free(buf);
        return nullptr;
    }
    *size = static_cast<uint32_t>(n);
    return buf;
}

// The target a redirection file names: its characters without control characters and white
// space. It must be a plain file name, so a redirection never leaves the folder it is in.
bool RedirectionTarget(const uint8_t* img, uint32_t size, char* out, size_t outSize) {
    size_t o = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t c = img[i];
        if (c <= 0x20 || c == 0x7F) continue;
        if (o + 1 >= outSize) return false;
        out[o++] = static_cast<char>(c);
    }
    out[o] = '\0';
    if (!o || std::strchr(out, '/') || std::strchr(out, '\\')) return false;
    return std::strcmp(out, ".") != 0 && std::strcmp(out, "..") != 0;
}

}  // namespace

bool qnl_ucv_is_converter(const uint8_t* img, uint32_t size) {
    return size >= QNL_UCV_MIN_SIZE && std::memcmp(img + QNL_UCV_OFF_MARK, "ucv", 3) == 0;
}

void qnl_ucv_free(const uint8_t* image) { std::free(const_cast<uint8_t*>(image)); }

const uint8_t* qnl_ucv_read(const char* prefix, const char* name, uint32_t* size) {
    if (size) *size = 0;
    if (!prefix || !name || !*name) return nullptr;
    if (std::strlen(prefix) + std::strlen(name) + 2 > kPathMax) return nullptr;
    char path[kPathMax + 1];
    const size_t plen = std::strlen(prefix);
    std::memcpy(path, prefix, plen);
    std::memcpy(path + plen, name, std::strlen(name) + 1);
    for (int i = 0; i < kMaxFiles; ++i) {
        uint32_t n = 0;
        uint8_t* img = ReadWhole(path, &n);
        if (!img) return nullptr;
        if (qnl_ucv_is_converter(img, n)) {
            if (size) *size = n;
            return img;
        }
        char target[kPathMax];
        const bool ok = RedirectionTarget(img, n, target, sizeof target);
        std::free(img);
        if (!ok) return nullptr;
        char* slash = std::strrchr(path, '/');
        const size_t dirLen = slash ? static_cast<size_t>(slash - path) + 1 : 0;
        if (dirLen + std::strlen(target) > kPathMax - 1) return nullptr;
        std::memcpy(path + dirLen, target, std::strlen(target) + 1);
    }
    return nullptr;  // a fifth redirection
}

const uint8_t* qnl_ucv_search(const char* name, uint32_t* size) {
    if (size) *size = 0;
    char prefix[kPathMax + 1];
    const char* dir = qnl_get_dir();
    const size_t dlen = std::strlen(dir);
    const char* bindir = std::getenv("BINDIR");
    const size_t blen = bindir ? std::strlen(bindir) : 0;
    for (int step = 0; step < 4; ++step) {
        if (step == 0) {
            if (!dlen || dlen + 10 >= kPathMax) continue;
            std::snprintf(prefix, sizeof prefix, "%s%c%s%c", dir, '/', "codeset", '/');
        } else if (step == 1) {
            if (!dlen || dlen + 2 >= kPathMax) continue;
            std::snprintf(prefix, sizeof prefix, "%s%c", dir, '/');
        } else if (step == 2) {
            if (!blen || blen + 21 >= kPathMax) continue;
            std::snprintf(prefix, sizeof prefix, "%s%c%s%c%s%c%s%c", bindir, '/', "..", '/',
                          "generic", '/', "codeset", '/');
        } else {
            prefix[0] = '\0';
        }
        const uint8_t* img = qnl_ucv_read(prefix, name, size);
        if (img) return img;
    }
    return nullptr;
}
