// The identity flows a person sees around a login: the password check and its five results,
// the challenge in the section's login method, the login session that spares the form on
// later requests, a POST or PUT body carried through the login page, the change-password
// form and logout. The authorization step calls them for the calling thread's context.
#pragma once

#include <cstdint>

#include "platform/policy/zqauthzn.h"
#include "platform/xoda/xauthn.h"

struct ThreadHandle;

// Checks user and password through the external module (xoda_loaded and xoda_enabled "yes"
// for the request URL) or the authorization service. 0 accepted; 207 accepted with an
// expired password that a change-password form can replace (login method basic or forms and
// a form_chgpasswd_file); 1 not accepted; 403 disabled, locked or time of day; 500 service
// or module error. On the module path the identity it returned stays in th->xodaIdentity.
int32_t AuthenticatePassword(ThreadHandle* th, const char* user, const char* password);

// AuthenticatePassword for a login: a disabled or locked account is answered with the page of
// account_locked_errorfile and 403 when that is set (400: the page is prepared). The password
// of an identity from a login session (th->sessionIdentity) is checked again without counting
// toward the lockout, whose lock does not refuse it; when it is no longer the account's, the
// session is removed and the result is 1.
int32_t AuthenticateLogin(ThreadHandle* th, const char* user, const char* password);

// Replaces *creds by new credentials that carry the module's attribute pairs (in order) and,
// when userInfo is not null, the user information. 0, or the status of azn_creds_modify; the
// old credentials stay on failure.
azn_status_t AddXodaAttributes(ThreadHandle* th, azn_creds_h_t* creds, int32_t count,
                               const XodaAttribute* attributes, const char* userInfo);

// Answers a request that needs a login in the way of the login method: basic sets ERRORINFO
// and *status 401/407; forms prepares the login (or login error) page, the cookies and the
// saved body, *status 400; certificate prepares the certificate error page, *status 400.
void SendLoginChallenge(ThreadHandle* th, int32_t* status);

// Remembers a form login under the SSL session id or the Wardex-Authorization cookie
// (nothing for other login methods) and deletes Wardex-PreLogin. 0, or not 0 when the login
// could not be kept (logged; no cookie is set): the login must then not be answered as done.
int32_t CreateLoginSession(ThreadHandle* th, const char* user, const char* secondIdentity);

// The answer to a login that could not be kept: the login error page with 503, *status 400.
void AnswerLoginNotKept(ThreadHandle* th, int32_t* status);

// Carries a POST or PUT body through the login page (Wardex-Post cookie and the armed
// response filter); deletes Wardex-Post for other methods. 0; 100 when the body cannot be
// read, is over the cap or cannot be encoded; 1 when a login form's saved field is missing.
int32_t PreservePostData(ThreadHandle* th);

// Processes a change-password submission, or shows the change-password form to a user whose
// password expired. 1 when a response is prepared and *status is 400, else 0.
int32_t HandlePasswordChange(ThreadHandle* th, const char* user, const char* loginName,
                             int32_t expired, int32_t* status);

// Ends the login: session and cached credentials removed, the plug-in's cookies deleted.
// 1 when the logout page is prepared and *status is 400, else 0 (route the request).
int32_t HandleLogout(ThreadHandle* th, const char* loginName, const char* user,
                     const char* secondIdentity, const char* registryUser, const char* certDn,
                     int32_t loginKind, int32_t* status);
