// The headers a back-end answer loses on its way, the same for both fetch paths.
#include "platform/tidewend/tidewend_exchange.h"

bool TwFetchDroppedHeader(const std::string& name) {
    // Strings made once: every header of every answer is held against them.
    static const std::string kDrop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                        "Content-Length", "TE", "Trailer", "Upgrade", "Proxy-Authenticate"};
    for (const std::string& d : kDrop)
        if (TwNameEqual(name, d)) return true;
    return false;
}
