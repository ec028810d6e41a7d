// Feeds one input to both file readers. A registry that parses must come back the same
// after it is written out and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win/kwin_profile.h"
#include "platform/win/kwin_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    KwinRegistry reg;
    int32_t line = 0;
    if (reg.Parse(text, &line) == KWIN_OK) {
        const std::string once = reg.Serialize();
        KwinRegistry again;
        if (again.Parse(once, &line) != KWIN_OK || again.Serialize() != once) {
            abort();
        }
        for (const auto& k : reg.Keys()) {
            for (const auto& v : k.values) {
                if (reg.Find(k.path, v.name) == nullptr) {
                    abort();
                }
            }
        }
    }

    std::string out;
    bool found = false;
    KwinProfileLookup(text, "server", "docroot", "", &out, &found, &line);
    return 0;
}
