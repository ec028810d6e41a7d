// Cookies of the request and the response, the cookie header forwarded to the back end, and
// HTTP basic credentials, all through the host variables HTTP_Cookie, HTTP_Set-Cookie,
// PROXY_Cookie and the authorization headers.
//
// Cookie names match whole names, case-sensitively: "xc" is never found for "c", so a client
// cannot slip its own copy of a plug-in cookie past the one the plug-in sets or strips.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

enum CookieStatus {
  CookieOk = 0,
  CookieAbsent = 120,    // the cookie is not in the request (or the request has no cookies)
  CookieTooLong = 121,   // the value does not fit the caller's buffer
  CookieRefused = 122,   // a name, value, path or domain that a header cannot carry safely
};

enum BasicStatus {
  BasicOk = 0,
  BasicBadText = 1,      // not base64, no ":", a NUL inside, or a part that does not fit
  BasicNoCredentials = 2,
};

// The domain argument that stands for the base cookie domain of the request's host.
constexpr const char* kBaseDomainName = "BASE DOMAIN NAME";

// Every cookie the plug-in issues, comma-separated, as the host learns them at start
// (PLUGIN_COOKIES) so that no back end's answer sets one of them.
constexpr const char* kOwnCookieNames =
    "Wardex-Authorization,Wardex-PreLogin,Wardex-Post,Wardex-Junction,ZQ-ID,VexaToken,"
    "Wardex-CredTimer1,Wardex-CredTimer2";

// The first cookie of that exact name in HTTP_Cookie.
int GetCookieValue(ThreadHandle* th, const char* name, char* buffer, size_t size);

// One more Set-Cookie header. Lifetime in minutes (0: a session cookie; negative: expired);
// path and domain may be null; domain kBaseDomainName is the request host's base domain.
int SetCookie(ThreadHandle* th, const char* name, const char* value, int32_t minutes,
              const char* path, const char* domain, int secure);

// 1 when a cookie of the plug-in asks for the secure attribute: the request came over TLS
// and the section's cookie_security_enabled is "yes". (SetCookie marks every cookie of a
// request that came over TLS secure in any case.)
int CookieSecure(ThreadHandle* th);

// Expires the cookie ("DELETE", 100000 minutes ago), secure as CookieSecure says.
int DeleteCookie(ThreadHandle* th, const char* name, const char* path, const char* domain);

// Removes every cookie of that name from the header forwarded to the back end (the client's
// header at first, the one built so far in this request later) and sets PROXY_Cookie to the
// rest. 120 when the cookie is not there (PROXY_Cookie is then left alone). With a buffer,
// the remaining text is copied into it, cut at size - 1 characters.
int StripCookie(ThreadHandle* th, const char* name, char* buffer, size_t size);

// Forwards name=value in PROXY_Cookie in place of any cookie of that name. Cookies forwarded
// earlier in the same request are kept.
int ForwardCookie(ThreadHandle* th, const char* name, const char* value);

int DecodeBasicCredentials(const char* base64, char* user, size_t userSize, char* password,
                           size_t passwordSize);
// AUTH_STRING holds the base64 text itself; any other header must start with the scheme
// "Basic" (any case) followed by blanks and the base64 text.
int GetBasicCredentials(ThreadHandle* th, const char* variable, char* user, size_t userSize,
                        char* password, size_t passwordSize);
// Sets the header (replacing) to "Basic " and base64 of user ":" password. 1 when the user
// holds a ":" or a control character, or the header would exceed 4095 characters.
int SetBasicCredentials(ThreadHandle* th, const char* variable, const char* user,
                        const char* password);

// The expiry text of a Set-Cookie header, "Wednesday, 09-Jun-21 10:18:14 GMT", always in
// English whatever the locale.
void FormatCookieDate(int64_t when, char* out, size_t size);
