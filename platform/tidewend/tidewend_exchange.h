// A back-end request and its answer as both fetch paths carry them (the libcurl one
// and the keep-alive client), and the headers that neither passes on.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_EXCHANGE_H
#define PLATFORM_TIDEWEND_TIDEWEND_EXCHANGE_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/tidewend/tidewend_request.h"

struct TwFetchRequest {
    std::string method = "GET";
    std::string url;  // http or https only
    std::string body;
    bool sendBody = false;
    std::vector<TwHeader> headers;
    std::string proxy;  // upstream proxy (USE_PROXY); empty: none, whatever the environment says
    long timeoutSeconds = 300;
    size_t maxBody = 256u * 1024u * 1024u;
};

struct TwFetchResult {
    int status = 0;
    std::string reason;
    std::vector<TwHeader> headers;  // without hop-by-hop and framing headers
    std::string body;
    bool partial = false;  // the answer began but did not complete
    bool timedOut = false;  // the back end's time ran out (504), not its answer (502)
    std::string error;
};

// Response headers that describe the hop or the framing rather than the answer.
bool TwFetchDroppedHeader(const std::string& name);

#endif
