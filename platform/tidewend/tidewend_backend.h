// The HTTP/1.1 client tidewend uses for its back ends, plain and TLS. Every wait of it
// (a name looked up, a connect, a handshake, a request that does not fit the socket, the
// answer) holds up no other request: a request served on a stack of its own parks, its
// thread serving the loop's other connections. Plain connections are kept with the loop
// of the request that made them (TwKeptLink), each carrying one exchange at a time, so a
// proxied request costs one write and, mostly, one read on a connection already there,
// with no locks between workers; a request on its thread's own stack, and a TLS back end,
// has a connection of its own. Answers are read strictly (TwAnswerReader).
#ifndef PLATFORM_TIDEWEND_TIDEWEND_BACKEND_H
#define PLATFORM_TIDEWEND_TIDEWEND_BACKEND_H

#include <string>

#include "platform/tidewend/tidewend_exchange.h"

// Whether TwBackendFetch can carry this request to its back end (origin as
// TwFetchOrigin gives it): an http or https URL, without an upstream proxy, whose path
// and query need no rewriting on the way (no spaces, controls, fragment or dot segments).
bool TwBackendHandles(const TwFetchRequest& req, const std::string& origin);
// Sends the request over a kept connection to origin (or a new one, kept for
// the next request if the answer allows it) and reads the whole answer into
// res: status, reason, headers without hop-by-hop and framing ones, and the
// body with any chunked framing taken off. Errors are described as the libcurl
// path describes them. true when the back end answered completely. Without keep the
// connection is a new one, closed after the answer. A connection is used again only
// when its last answer was read whole by its own framing, the whole request went out,
// and nothing arrived past the answer's end, then or since.
bool TwBackendFetch(const TwFetchRequest& req, const std::string& origin, TwFetchResult* res, bool keep = true);

#endif
