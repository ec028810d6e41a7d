// The answers a step prepares in the request context for the handler step to send: the
// redirect every step prepares the same way, and a plain error page.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

// Prepares a "302 Found" redirect to url (a meta-refresh page and HTTP_Location) and returns
// 400 (StatusResponseReady). The target must be a path on the request's own host or an
// absolute http or https URL naming that host; backslashes, blanks, control and non-ASCII
// bytes are percent-encoded; the page holds the target HTML-escaped and is never cut. Any
// other target is refused: the context then holds a "400 Bad Request" page instead (still
// 400, so the caller sends it the usual way).
int32_t PrepareRedirect(ThreadHandle* th, const char* url);

// The same for a target the administrator configured (a response URL after a password
// change, a logout or error URL): taken as written on any host, bytes escaped as above.
int32_t PrepareConfiguredRedirect(ThreadHandle* th, const char* url);

// A plain HTML page with the given status line ("414 Request-URI Too Long"); returns 400
// (StatusResponseReady).
int32_t PrepareErrorPage(ThreadHandle* th, const char* status, const char* page);

// The redirect target as it goes out, for a url PrepareRedirect accepts; false when refused.
// ownHost is the request's host[:port].
bool BuildRedirectTarget(const char* url, const char* ownHost, char* out, size_t outSize);
