// Catalogs are untrusted files: the loader must refuse or accept any bytes without reading
// outside the file or its buffers, and never loop on the set chain.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_temp.h"
#include "i18n/qnl_catalog.h"
#include "i18n/qnl_catfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        std::vector<char> tmpl = FuzzTempTemplate("cat_fuzz");
        const char* d = mkdtemp(tmpl.data());
        return std::string(d ? d : "/tmp") + "/f.cat";
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (int32_t flags : {1, 3}) {
        qnl_catalog_t* cat = qnl_cat_read(path.c_str(), flags, nullptr);
        if (!cat) continue;
        for (int32_t s = -1; s < 4; ++s) {
            for (int32_t m = 0; m < 6; ++m) {
                const char* t = qnl_catgets(cat, s, m, "");
                volatile size_t n = std::string(t).size();
                (void)n;
            }
        }
        qnl_cat_free(cat);
    }
    return 0;
}
