// The keep-alive HTTP/1.1 client tidewend uses for the plain-http back ends its
// Proxy rules name. A request served on a stack of its own keeps its connections
// with its loop (TwKeptLink), any other with its thread, so a proxied request
// costs one write and, mostly, one read on a connection that is already there,
// with no locks between workers.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_BACKEND_H
#define PLATFORM_TIDEWEND_TIDEWEND_BACKEND_H

#include <string>

#include "platform/tidewend/tidewend_exchange.h"

// Whether TwBackendFetch can carry this request to its back end (origin as
// TwFetchOrigin gives it): a plain http URL whose path and query need no
// rewriting on the way (no spaces, controls, fragment or dot segments).
bool TwBackendHandles(const TwFetchRequest& req, const std::string& origin);
// Sends the request over a kept connection to origin (or a new one, kept for
// the next request if the answer allows it) and reads the whole answer into
// res: status, reason, headers without hop-by-hop and framing ones, and the
// body with any chunked framing taken off. Errors are described as the libcurl
// path describes them. true when the back end answered completely. Without keep the
// connection is a new one, closed after the answer.
bool TwBackendFetch(const TwFetchRequest& req, const std::string& origin, TwFetchResult* res, bool keep = true);
// Open connections the calling thread keeps as its own (for tests).
size_t TwBackendKept();

#endif
