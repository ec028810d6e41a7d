// The headers a back-end answer loses on its way, the same for both fetch paths.
#include "platform/tidewend/tidewend_exchange.h"

bool TwFetchDroppedHeader(const std::string& name) {
    static const char* kDrop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                  "Content-Length", "TE", "Trailer", "Upgrade", "Proxy-Authenticate"};
    for (const char* d : kDrop)
        if (TwNameEqual(name, d)) return true;
    return false;
}
