// Back-end fetches through libcurl.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_FETCH_H
#define PLATFORM_TIDEWEND_TIDEWEND_FETCH_H

#include <cstddef>
#include <functional>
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
    std::string error;
};

// Process-wide set-up; call once before any thread fetches. Each thread fetches
// through one libcurl handle of its own, whose connection cache keeps
// connections open for the next request, but only to the back ends named in
// reusableOrigins ("http://host:port", as TwFetchOrigin gives them): a
// connection to anywhere else is opened for its request and closed after it.
bool TwFetchInit(const std::vector<std::string>& reusableOrigins = {});
// "scheme://host:port" of an http or https URL, scheme and host in lower case
// and the port always spelled; empty for a URL without a plain host (userinfo,
// a "*", no scheme).
std::string TwFetchOrigin(const std::string& url);
// true when the back end answered completely.
bool TwFetch(const TwFetchRequest& req, TwFetchResult* res);

#endif
