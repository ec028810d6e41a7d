// kestraneproxy.conf may be written by hand: the reader and the rule walk over
// whatever it accepted must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tidewend/tidewend_config.h"
#include "platform/tidewend/tidewend_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TwConfig cfg;
    std::vector<std::string> errors;
    TwParseConfig(text, "/etc/k/kestraneproxy.conf", &cfg, &errors);
    for (const char* path : {"/", "/docs/a.txt", "/cgi-bin/x/y", "/old/z"}) {
        TwRuleMatch m = TwApplyRules(cfg, path);
        (void)m;
        TwContentTypeFor(cfg, path);
    }
    return 0;
}
