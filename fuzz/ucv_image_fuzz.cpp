// Converter files are untrusted: the read with its redirections and the image checks must stay
// in bounds on anything, and an accepted image must convert without reading outside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_temp.h"
#include "i18n/qnl_codeset.h"
#include "i18n/qnl_conv.h"
#include "i18n/qnl_steps.h"

namespace {

std::string Folder() {
    static std::string dir = [] {
        std::vector<char> tmpl = FuzzTempTemplate("ucv_fuzz");
        const char* d = mkdtemp(tmpl.data());
        return std::string(d ? d : "/tmp") + "/";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is one file named CS; redirections it names resolve beside it and fail.
    const std::string path = Folder() + "CS";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    uint32_t n = 0;
    const uint8_t* img = qnl_ucv_read(Folder().c_str(), "CS", &n);
    if (img) {
        qnl_codeset_t* cs = qnl_codeset_from_image(img, n);
        if (!cs) {
            qnl_ucv_free(img);
            return 0;
        }
        volatile size_t len = std::strlen(qnl_codeset_name(cs));
        (void)len;
        if (qnl_converters_for_type(cs->type)) {
            char out[64];
            uint16_t units[64];
            const char* text = reinterpret_cast<const char*>(data);
            const int32_t len32 = static_cast<int32_t>(size < 64 ? size : 64);
            qnl_to_utf8(cs, text, len32, out, sizeof out);
            qnl_from_utf8(cs, text, len32, out, sizeof out);
            qnl_to_ucs2(cs, text, len32, units, 64);
            qnl_from_ucs2(cs, units, 16, out, sizeof out);
        }
        qnl_codeset_close(cs);
    }
    return 0;
}
