// Who answers an allowed request and with what: the early SSL and junction-URL checks of the
// pre-exit step, the routing of an allowed request to the host or a back end, and the facts
// of the user's credentials handed to the host (quality-of-service variables) and to the back
// end (request headers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/policy/zqauthzn.h"

struct ThreadHandle;
class PtrList;

// When the URL's section demands SSL ("require_ssl" "yes") and the request did not come over
// TLS (HTTPS is not "ON"): prepares a "302 Found" to the same URL under https:// (host without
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

// Routes an allowed request: a login-form completion becomes a redirect to the URL; a local
// rule-prefix request or a URL without route stays with the host (status untouched); else the
// back-end URL is built from the section's route and recorded as a forward response, and
// *status becomes 400. Always returns 0.
int32_t RouteRequest(ThreadHandle* th, int32_t* status);

// The back-end URL of a route and the text to append (the encoded path and query as the
// decision saw them). The route's scheme, host and port are never changed by the appended
// text: a remainder that does not begin with "/" or "?" gets a "/" before it, and bytes
// <= 0x20, 0x7F and >= 0x80 are percent-encoded. false when it does not fit in size - 1.
bool BuildBackendUrl(const char* route, const char* remainder, char* out, size_t size);

// Reads subject 0 of the credentials: the principal into an empty principal buffer, the LDAP
// DN or authorization id (by Tessaly_User_Registry) into an empty name buffer, the group names
// appended (as malloc'd copies) to groups, and with exportHeaders every "tagvalue_X" attribute
// as the back-end header X (PROXY_X, replacing what the client sent). Any buffer may be null.
// 0, or the status of the attribute-list request.
uint32_t ExportCredentialAttributes(ThreadHandle* th, char* principal, size_t principalSize,
                                    char* name, size_t nameSize, PtrList* groups,
                                    azn_creds_h_t creds, int exportHeaders);

// Removes from the request forwarded to a back end every identity header the client sent
// under a name the plug-in or a trusted front server could fill in, whoever the user is: the
// names of Identity_Headers (base configuration), the header name of every "header" and
// "auth_header" single sign-on entry of the object space (an "auth_header" entry named
// Authorization or Proxy-Authorization only where the url's submit_sso names it, so that a
// user's own login header is not taken from back ends that do not expect it). Runs before
// anything sets such headers for the request; what is set later is the plug-in's. The number
// of headers removed.
int32_t StripIdentityHeaders(ThreadHandle* th, const char* url);

// When the host asks for it (QOS_CONTROL "yes"): sets QOSUSER and QOSGROUPS from the user and
// the credentials' groups. 1 when set, else 0.
int32_t SetQosVariables(ThreadHandle* th, const char* userName, const char* registryUser,
                        azn_creds_h_t creds);
