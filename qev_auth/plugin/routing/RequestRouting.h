// Request routing: who answers an allowed request, the host or a back end, and at which URL.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

// Routes an allowed request: a login-form completion becomes a redirect to the URL; a local
// rule-prefix request or a URL without route stays with the host (status untouched); else the
// back-end URL is built from the section's route and recorded as a forward response, and
// *status becomes 400. Always returns 0.
int32_t RouteRequest(ThreadHandle* th, int32_t* status);

// The back-end URL of a route and the text to append (the encoded path and query as the
// decision saw them). The route's scheme, host and port are never changed by the appended
// text: a remainder that does not begin with "/" (a query alone too) gets a "/" before it,
// and bytes <= 0x20, 0x7F and >= 0x80, and "#", are percent-encoded. false when it does not
// fit in size - 1.
bool BuildBackendUrl(const char* route, const char* remainder, char* out, size_t size);
