// Back-end fetches through libcurl.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_FETCH_H
#define PLATFORM_TIDEWEND_TIDEWEND_FETCH_H

#include <functional>
#include <string>
#include <vector>

#include "platform/tidewend/tidewend_exchange.h"

// Process-wide set-up; call once before any thread fetches. Plain-http back ends are
// fetched with TwBackendFetch, TLS ones and those behind an upstream proxy through
// one libcurl handle of each thread's own. Connections are kept open for the next
// request only to the back ends named in reusableOrigins ("http://host:port", as
// TwFetchOrigin gives them): a connection to anywhere else is opened for its request
// and closed after it.
bool TwFetchInit(const std::vector<std::string>& reusableOrigins = {});
// "scheme://host:port" of an http or https URL, scheme and host in lower case
// and the port always spelled; empty for a URL without a plain host (userinfo,
// a "*", no scheme).
std::string TwFetchOrigin(const std::string& url);
// true when the back end answered completely.
bool TwFetch(const TwFetchRequest& req, TwFetchResult* res);

#endif
