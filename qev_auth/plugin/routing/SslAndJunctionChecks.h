// The early SSL and junction-URL checks of the pre-exit step, run after the request is taken
// in and before the user is identified. Either may prepare a redirect and return 400
// (StatusResponseReady); the step then sends it and ends the request.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

// When the URL's section demands SSL ("require_ssl" "yes") and the request did not come over
// TLS (CameOverTls): prepares a "302 Found" to the same URL under https:// (host without
// its port) with the section's require_ssl_errorfile as the page and returns 400
// (StatusResponseReady). Else 0.
int32_t CheckRequireSsl(ThreadHandle* th, const char* url);

// Repairs junction URLs before the user is identified: adds the trailing slash to a request
// for a junction itself (redirect), puts a junction prefix back before an absolute link of a
// junction page (found from the referrer or the "Wardex-Junction" cookie, and only when the
// repaired URL falls under a routed junction of the request's own host), and strips the
// junction prefix from th->encodedPath. url is the pre-exit step's buffer of urlSize bytes
// (kUrlMax) and may be rewritten. 400 when a redirect was prepared, else 0.
int32_t FixJunctionUrls(ThreadHandle* th, char* url, size_t urlSize, const char* method);
