// Loaded before the C library into zqqltcfg by the kill tests: the tool's rename of one of its
// working copies (".qltcopy.*") over the file named by QLT_TEST_PAUSE_RENAME stops short of
// the rename, after creating the file QLT_TEST_PAUSED, so that a test can kill the tool there.
// Every other rename, and every other program the tool runs, goes on as usual.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    const char* target = std::getenv("QLT_TEST_PAUSE_RENAME");
    const char* paused = std::getenv("QLT_TEST_PAUSED");
    if (target != nullptr && paused != nullptr && std::strncmp(BaseName(from), ".qltcopy.", 9) == 0 &&
        std::strcmp(BaseName(to), target) == 0) {
        int fd = ::open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        for (;;) ::pause();
    }
    using Rename = int (*)(const char*, const char*);
    static Rename next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}
