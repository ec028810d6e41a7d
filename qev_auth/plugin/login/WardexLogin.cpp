// The login flows of the authorization step. Every function works on the calling thread's
// context and reads its options for the request URL.
#include "qev_auth/plugin/login/WardexLogin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/textdata/AsciiType.h"
#include "qev_auth/plugin/textdata/Base64.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/url/LogAznFailure.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/response/ResponseFilter.h"
#include "qev_auth/plugin/response/WardexFormFields.h"
#include "qev_auth/plugin/response/WardexRedirect.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/login/XodaBridge.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

// Set to "ON" with the login form by SendLoginChallenge and deleted by CreateLoginSession once the
// login is kept; HandleLogout deletes it too.
constexpr const char* kPreLoginCookie = "Wardex-PreLogin";
// Carries the method and content type of a saved request through the login page; the body itself
// travels in the page's form field.
constexpr const char* kPostCookie = "Wardex-Post";

// Passes no buffer, so the caller gets the pointer getStringValue returns. Several callers
// dereference it without a null test, so an option that is not set must still come back as a text.
const char* Option(ThreadHandle* th, const char* key) {
  return GlobalOSConfig().getStringValue(th, key, th->requestUrl, nullptr, 0);
}

bool OptionIsYes(ThreadHandle* th, const char* key) {
  return AsciiCaseCompare(Option(th, key), "yes") == 0;
}

// The password check, the password change and the cache key suffix all ask this one function, so
// that they agree on which service holds the user's password.
bool XodaPath(ThreadHandle* th) {
  return OptionIsYes(th, "xoda_loaded") && OptionIsYes(th, "xoda_enabled");
}

// The kind suffix of the user cache key. A removal finds its entry when this text equals the one
// used at storing, which is why the service path gives an empty text and not the unused option.
const char* XodaParameter(ThreadHandle* th) {
  return XodaPath(th) ? Option(th, "xoda_auth_parameter") : "";
}

// CreateLoginSession makes the same choice when it stores a session. The two tests must stay
// alike, or a removal would look for the session in the wrong place. Without an SSL session id the
// cookie is used, whatever the option says.
bool UsesSslSession(ThreadHandle* th) {
  return TlsSessionId(th) != nullptr &&
         AsciiCaseCompare(Option(th, "form_ssl_security"), kSslSessionKind) == 0;
}

int ClientValidation(ThreadHandle* th) { return OptionIsYes(th, "form_client_validation"); }

bool MethodIs(const ThreadHandle* th, const char* method) {
  // Letters that differ by more than their case never compare equal: most calls end there.
  const unsigned first =
      static_cast<unsigned char>(th->loginMethod[0]) ^ static_cast<unsigned char>(method[0]);
  // For 'f' and 'F' the XOR is 0x20, which the mask clears, so the full comparison decides; for
  // 'f' and 'b' it is 0x04 and the answer is false at once. An empty login method also ends here.
  return (first & ~0x20u) == 0 && AsciiCaseCompare(th->loginMethod, method) == 0;
}

// The body text is the name of a page, not its content. The status is set to 200 OK, so a caller
// that wants another one must write it after this call, as AuthenticateLogin and
// AnswerLoginNotKept do.
void PreparePage(ThreadHandle* th, const char* body, const char* contentType) {
  th->responseKind = ResponsePage;
  CopyText(th->responseBody, sizeof th->responseBody, body);
  CopyText(th->responseContentType, sizeof th->responseContentType,
           contentType != nullptr && *contentType != '\0' ? contentType : "text/html");
  CopyText(th->responseStatus, sizeof th->responseStatus, "200 OK");
}

const char* FormType(ThreadHandle* th) {
  return GlobalOSConfig().getFormType(th, th->requestUrl, "");
}

// Removes the browser's present login session (SSL id or cookie), as logout and a new
// challenge do.
void RemoveLoginSession(ThreadHandle* th) {
  // Timeout 0 with null identities asks the store to drop the session rather than keep one.
  if (UsesSslSession(th)) {
    StoreSslSession(th, TlsSessionId(th), 0, nullptr, nullptr, nullptr, ClientValidation(th));
  } else {
    StoreCookieSession(th, kSessionCookieName, 0, nullptr, nullptr, 0, "/", kBaseDomainName,
                       CookieSecure(th), ClientValidation(th));
  }
}

// The client a failed login is told of.
const char* ClientAddr(ThreadHandle* th) {
  const char* addr = GetVariable(th, "CLIENT_ADDR");
  return addr != nullptr && *addr != '\0' ? addr : "(unknown client)";
}

// Decides which page a refused password change shows: these words lead to the new-password error
// page, while others, such as 0x01000000, lead to the generic one. The match is on the whole word.
bool IsPolicyRefusal(uint32_t word) {
  switch (word) {
    case 0x010A0000u:
    case 0x01110000u:
    case 0x01120000u:
    case 0x01130000u:
    case 0x01140000u:
    case 0x01150000u:
      return true;
    default:
      return false;
  }
}

// Separates a failing service from a wrong password: a word listed here gives 500, and one that no
// test in CheckPassword recognises counts as a password that was not accepted.
bool IsServiceError(uint32_t word) {
  switch (word) {
    case 0x0001B303u:
    case 0x0001B309u:
    case 0x0001B30Bu:
    case 0x01000000u:
    case 0x01060000u:
    case 0x01160000u:
      return true;
    default:
      return false;
  }
}

// accountRefused: set when the account is disabled or locked (the password was not looked at).
// kept: the password is a login session's, checked at its login; checked again it is no guess.
int32_t CheckPassword(ThreadHandle* th, const char* user, const char* password, bool kept,
                      bool* accountRefused) {
  if (user == nullptr) user = "";
  if (password == nullptr) password = "";
  const bool xoda = XodaPath(th);
  uint32_t moduleCode = 0;
  // Each of the three branches below sets it. The lambdas write it through a reference to this
  // stack frame, so HostRunBlocking must have finished them before it returns.
  uint32_t word;
  azn_string_t mechanism = nullptr;
  azn_buffer_t info = nullptr;
  if (xoda) {
    LogMessage(th, 201, user);
    // XodaAuthenticate releases an identity left from an earlier call before it stores one.
    moduleCode = XodaAuthenticate(th, Option(th, "xoda_auth_parameter"), user, password, nullptr,
                                  &th->xodaIdentity);
    // Brings the module's code into the service's status words, so that one chain of tests below
    // serves both paths. The raw code is kept for the log.
    word = MapXodaStatus(moduleCode);
  } else if (kept) {
    LogMessage(th, 34, user);
    // The password hash takes milliseconds of processor time.
    HostRunBlocking(th, [&] { word = zqazn_password_recheck(user, password); });
  } else {
    LogMessage(th, 34, user);
    // The password hash takes milliseconds of processor time.
    HostRunBlocking(th, [&] { word = azn_util_password_authenticate(user, password, &mechanism, &info); });
  }

  int32_t result;
  if (word == 0) {
    LogMessage(th, 35, user);
    result = StatusContinue;
  } else if (word == ZQAZN_E_PASSWORD_EXPIRED) {
    LogMessage(th, 36, user);
    // 207 makes sense only where a form can follow. With basic and a form_chgpasswd_file the
    // result is 207; with certificate, or with no such file, the expired password is let through
    // as StatusContinue.
    const bool formShown = (MethodIs(th, "basic") || MethodIs(th, "forms")) &&
                           *Option(th, "form_chgpasswd_file") != '\0';
    result = formShown ? StatusPasswordExpired : StatusContinue;
  } else if (word == ZQAZN_E_TIME_OF_DAY) {
    LogMessage(th, 37, user, ClientAddr(th));
    // Also 403, but accountRefused stays false, so AuthenticateLogin does not show the
    // locked-account page for a login at the wrong time.
    result = StatusForbidden;
  } else if (word == ZQAZN_E_ACCOUNT_DISABLED || word == ZQAZN_E_ACCOUNT_LOCKED) {
    LogMessage(th, 38, user, ClientAddr(th));
    *accountRefused = true;
    result = StatusForbidden;
  } else if (IsServiceError(word)) {
    // This branch stands before the one for kept sessions on purpose: a service that fails during
    // a recheck must give 500, because a result of 1 would make AuthenticateLogin remove a session
    // whose password may still be right.
    if (xoda && moduleCode != 0) {
      LogMessage(th, 202, static_cast<unsigned long>(moduleCode));
    } else {
      LogAznFailure(th, "azn_util_password_authenticate", word);
    }
    LogMessage(th, 39);
    result = StatusServerError;
  } else if (kept) {
    // Not a failed login: the account's password is no longer the one the session holds.
    LogText(th, 'I', 1, "Login session of user '%s' ended: its password is no longer valid",
            user);
    // The same result as a wrong password; AuthenticateLogin tells the two apart by its own kept
    // flag and removes the session.
    result = 1;
  } else {
    LogMessage(th, 40, user, ClientAddr(th));
    result = 1;
  }
  // Only azn_util_password_authenticate fills these two. After a module check or a recheck they
  // are still null and there is nothing to release.
  if (mechanism != nullptr && info != nullptr) {
    azn_release_string(&mechanism);
    azn_release_buffer(&info);
  }
  return result;
}

}  // namespace

// Checks as a fresh attempt, never as a kept session, and drops the reason for a 403.
// HandlePasswordChange uses it for the old password a person typed.
int32_t AuthenticatePassword(ThreadHandle* th, const char* user, const char* password) {
  bool accountRefused = false;
  return CheckPassword(th, user, password, false, &accountRefused);
}

int32_t AuthenticateLogin(ThreadHandle* th, const char* user, const char* password) {
  bool accountRefused = false;
  // A non-zero sessionIdentity means the user and password come from a stored login session and
  // not from what was just typed.
  const bool kept = th->sessionIdentity != 0;
  int32_t result = CheckPassword(th, user, password, kept, &accountRefused);
  // A session whose password was changed ends here: the login form follows, and the next
  // request of its browser finds no session to check again.
  if (kept && result == 1) RemoveLoginSession(th);
  // A person is told why the login failed and what to do, in place of the host's bare 403;
  // after the lockout's limit a name that is no account gets this same page.
  const char* page = Option(th, "account_locked_errorfile");
  // Without a configured page the plain 403 goes back to the caller, as do all results that are
  // not about a disabled or locked account.
  if (!accountRefused || *page == '\0') return result;
  PreparePage(th, page, "text/html");
  // Must follow PreparePage, which has just written 200 OK.
  CopyText(th->responseStatus, sizeof th->responseStatus, "403 Forbidden");
  return StatusResponseReady;
}

azn_status_t AddXodaAttributes(ThreadHandle* th, azn_creds_h_t* creds, int32_t count,
                               const XodaAttribute* attributes, const char* userInfo) {
  // The new credentials are built beside the old ones and swapped in at the end, so a failure at
  // any step leaves the caller's handle as it was.
  azn_attrlist_h_t list = nullptr;
  azn_status_t status = azn_attrlist_create(&list);
  if (status != 0) {
    LogAznFailure(th, "azn_attrlist_create", status);
    return status;
  }
  // A null array adds nothing even when count is positive, and a pair that lacks its name or value
  // is skipped without failing the call.
  for (int32_t i = 0; i < count && attributes != nullptr; ++i) {
    if (attributes[i].name == nullptr || attributes[i].value == nullptr) continue;
    azn_attrlist_add_entry(list, attributes[i].name, attributes[i].value);
  }
  if (userInfo != nullptr) azn_attrlist_add_entry(list, azn_cred_user_info, userInfo);

  azn_creds_h_t fresh = nullptr;
  azn_creds_create(&fresh);
  status = azn_creds_modify(creds != nullptr ? *creds : nullptr, 0, list, &fresh);
  LogAznFailure(th, "azn_creds_modify", status);
  if (status == 0) {
    // The old credentials are deleted only now that the modified ones exist. Ownership of the new
    // handle passes to the caller through *creds.
    azn_creds_delete(creds);
    *creds = fresh;
  } else {
    // azn_creds_create was called for this handle before the modify, so it has to be given back
    // when the modify fails.
    azn_creds_delete(&fresh);
  }
  azn_attrlist_delete(&list);
  return status;
}

// For a login method other than the three tested here nothing is prepared and *status keeps the
// caller's value.
void SendLoginChallenge(ThreadHandle* th, int32_t* status) {
  if (MethodIs(th, "basic")) {
    int32_t challenge = ChallengeStatus(th);
    SetVariable(th, "ERRORINFO",
                challenge == StatusProxyAuthRequired ? "proxynotauth" : "notauthorized", 0);
    *status = challenge;
    return;
  }
  if (MethodIs(th, "forms")) {
    // Without SSL the cookie session stays in the table until it expires; the browser's
    // cookie is deleted below, which ends it for the browser.
    if (TlsSessionId(th) != nullptr) RemoveLoginSession(th);
    WardexOSCfgCls& os = GlobalOSConfig();
    // formLogin tells that this request was itself a submitted login form, so the person sees the
    // error page instead of the blank form.
    const char* page = th->formLogin ? os.getFormLoginErrorFile(th, th->requestUrl, "")
                                     : os.getFormLoginFile(th, th->requestUrl, "");
    PreparePage(th, page, FormType(th));
    // The value is not used; the read only tells whether the browser sent the cookie, so that no
    // deletion is sent for one it does not have.
    char cookie[4096];
    if (GetCookieValue(th, kSessionCookieName, cookie, sizeof cookie) == CookieOk) {
      DeleteCookie(th, kSessionCookieName, "/", kBaseDomainName);
    }
    SetCookie(th, kPreLoginCookie, "ON", 0, "/", kBaseDomainName, CookieSecure(th));
    // The result is ignored: the login page goes out even when the body could not be saved.
    PreservePostData(th);
    *status = StatusResponseReady;
    return;
  }
  if (MethodIs(th, "certificate")) {
    PreparePage(th, Option(th, "require_cert_errorfile"), "text/html");
    *status = StatusResponseReady;
  }
}

// Other login methods return 0 at once, which callers read as success, since there is no session
// to keep for them.
int32_t CreateLoginSession(ThreadHandle* th, const char* user, const char* secondIdentity) {
  if (!MethodIs(th, "forms")) return 0;
  if (user == nullptr) user = "";
  if (secondIdentity == nullptr) secondIdentity = "";
  char security[64] = "";
  GlobalOSConfig().getStringValue(th, "form_ssl_security", th->requestUrl, security,
                                  sizeof security);
  int32_t timeout = GlobalOSConfig().getIntValue(th, "form_ssl_timeout", th->requestUrl);
  const char* ssl = TlsSessionId(th);
  int32_t kept;
  // Must choose as UsesSslSession does, because RemoveLoginSession relies on it to find the
  // session again.
  if (ssl != nullptr && AsciiCaseCompare(security, kSslSessionKind) == 0) {
    kept = StoreSslSession(th, ssl, timeout, user, secondIdentity, nullptr, ClientValidation(th));
    LogMessage(th, kept == 0 ? 18 : 19, user);
  } else {
    kept = StoreCookieSession(th, kSessionCookieName, timeout, user, secondIdentity, 0, "/",
                              kBaseDomainName, CookieSecure(th), ClientValidation(th));
    LogMessage(th, kept == 0 ? 20 : 22, user);
  }
  // Returns before Wardex-PreLogin is deleted, so the browser still counts as being in the middle
  // of a login.
  if (kept != 0) return kept;
  DeleteCookie(th, kPreLoginCookie, "/", kBaseDomainName);
  return 0;
}

void AnswerLoginNotKept(ThreadHandle* th, int32_t* status) {
  PreparePage(th, GlobalOSConfig().getFormLoginErrorFile(th, th->requestUrl, ""), FormType(th));
  // Written after PreparePage, which would otherwise leave 200 OK on the answer.
  CopyText(th->responseStatus, sizeof th->responseStatus, "503 Service Unavailable");
  *status = StatusResponseReady;
}

int32_t PreservePostData(ThreadHandle* th) {
  if (AsciiCaseCompare(th->requestMethod, "POST") != 0 &&
      AsciiCaseCompare(th->requestMethod, "PUT") != 0) {
    // Clears what an earlier POST may have left, so that its method and type are not applied to
    // this request.
    DeleteCookie(th, kPostCookie, "/", kBaseDomainName);
    return 0;
  }
  // A negative length counts as no prefix; cast directly, -1 would become 4294967295.
  uint32_t prefixLength = th->bodyPrefixLength > 0 ? static_cast<uint32_t>(th->bodyPrefixLength) : 0;
  uint32_t total = 0;
  char* body = ReadPostData(th, th->bodyPrefix, prefixLength, &total);
  if (body == nullptr) {
    // No length, or a body over the cap: the login page goes out without it.
    const char* length = GetVariable(th, "HTTP_Content-Length");
    if (length != nullptr && *length != '\0') {
      LogText(th, 'W', 1, "Request body of %s bytes is not saved through the login page",
              length);
    }
    return 100;
  }
  // The prefix is now part of the body that was read. It is marked empty only after a successful
  // read, so that on failure it can still be used.
  th->bodyPrefixLength = 0;

  int32_t result = 0;
  char* replacement = nullptr;
  // Zero means the body is the request's own and is encoded here. Otherwise the body is a login
  // form that already carries the encoded text from an earlier round, which is taken out and armed
  // again.
  if (th->postDataInForm == 0) {
    replacement = Base64Encode(reinterpret_cast<const unsigned char*>(body), total);
    std::free(body);
    body = nullptr;
    if (replacement == nullptr) return 100;
    char value[4096] = {};
    auto append = [&value](const char* text) { AppendText(value, sizeof value, text); };
    append(th->requestMethod);
    append(" ");
    const char* type = GetVariable(th, "HTTP_Content-Type");
    append(type != nullptr && *type != '\0' ? type : "application/octet-stream");
    const char* params = GetVariable(th, "HTTP_CONTENT_TYPE_PARAMETERS");
    if (params != nullptr && *params != '\0') {
      append("| ");
      append(params);
    }
    // A semicolon would end the cookie's value, so each one becomes '|', the mark also put before
    // the parameters. A POST of text/plain with charset=utf-8 is stored as "POST text/plain|
    // charset=utf-8".
    for (char* p = value; *p != '\0'; ++p) {
      if (*p == ';') *p = '|';
    }
    SetCookie(th, kPostCookie, value, 0, "/", kBaseDomainName, CookieSecure(th));
  } else {
    char fieldName[kFormFieldNameMax + 1] = "";
    PostDataFieldName(th, th->requestUrl, fieldName, sizeof fieldName);
    // Goes in as the size of the body and comes back as the length of the field's value, which is
    // left at the start of the same buffer.
    uint32_t length = total;
    if (GetPostDataField(fieldName, body, &length, 0) == 0) {
      // The index is held to total: with total 10, a length of 4 ends the text at body[4] and a
      // length of 10 at body[10]. The buffer must therefore have one byte more than total.
      body[length < total ? length : total] = '\0';
      replacement = body;
      // Ownership moves to replacement. Clearing body keeps the free at the end from releasing the
      // same block twice. No Wardex-Post cookie is set on this path, so the browser's earlier one
      // stays in force.
      body = nullptr;
    } else {
      result = 1;
    }
  }
  if (replacement != nullptr) {
    // Only strict base64 is ever armed: a client's own text never reaches the page.
    ArmDatamorph(th, Option(th, "form_fieldvalue_postdata"), replacement);
    // Released straight after arming, so ArmDatamorph must not hold on to this pointer.
    std::free(replacement);
  }
  std::free(body);
  return result;
}

int32_t HandlePasswordChange(ThreadHandle* th, const char* user, const char* loginName,
                             int32_t expired, int32_t* status) {
  // Most requests neither ask for the form nor come with an expired password: all they get
  // is an empty page text, which a reset request already has.
  if (th->passwordChangeRequest != kPasswordChangeShown &&
      th->passwordChangeRequest != kPasswordChangeSubmitted && !expired) {
    // The text is emptied only for the two methods that can show the form; for others a page name
    // already there is left alone.
    if (th->responseBody[0] != '\0' && (MethodIs(th, "basic") || MethodIs(th, "forms")))
      th->responseBody[0] = '\0';
    return 0;
  }
  if (!MethodIs(th, "basic") && !MethodIs(th, "forms")) return 0;
  if (user == nullptr) user = "";
  if (loginName == nullptr) loginName = "";
  bool handled = false;
  bool redirect = false;
  // From here the text records the outcome: a branch below writes an error page or the redirect
  // target into it, and if it is still empty at the end, the plain change-password form is shown.
  th->responseBody[0] = '\0';
  if (th->passwordChangeRequest == kPasswordChangeShown) {
    // Nothing was submitted yet: the blank form, with no message about what was typed.
    handled = true;
  } else if (th->passwordChangeRequest == kPasswordChangeSubmitted) {
    LogMessage(th, 24, user);
    handled = true;
    // The whole body (under the cap): long or escaped passwords can lie past the prefix.
    uint32_t prefixLength =
        th->bodyPrefixLength > 0 ? static_cast<uint32_t>(th->bodyPrefixLength) : 0;
    uint32_t total = 0;
    char* whole = ReadPostData(th, th->bodyPrefix, prefixLength, &total);
    if (whole != nullptr) th->bodyPrefixLength = 0;
    // When the whole body cannot be read, the fields are looked for in the prefix alone.
    const char* body = whole != nullptr ? whole : th->bodyPrefix;
    char oldPassword[kFormCredentialRoom] = "";
    char newPassword[kFormCredentialRoom] = "";
    char verify[kFormCredentialRoom] = "";
    GetFormCredentials(th, oldPassword, sizeof oldPassword, nullptr, 0,
                       Option(th, "form_fieldname_password"), nullptr, body);
    GetFormCredentials(th, newPassword, sizeof newPassword, verify, sizeof verify,
                       Option(th, "form_fieldname_newpassword"),
                       Option(th, "form_fieldname_verifynewpassword"), body);
    // The fields have been copied into local arrays, so body is not used after this point.
    std::free(whole);

    // Checked before the old password, so a typing slip in the new one costs no login attempt. The
    // comparison is exact, including case.
    if (newPassword[0] == '\0' || std::strcmp(newPassword, verify) != 0) {
      LogMessage(th, 25);
      CopyText(th->responseBody, sizeof th->responseBody,
               Option(th, "form_chgpasswd_verifypasswd_errorfile"));
    } else {
      int32_t check = AuthenticatePassword(th, user, oldPassword);
      // An expired old password is accepted, since replacing it is what the form is for. Every
      // other result, including 403 and 500, shows the old-password error page.
      if (check != StatusContinue && check != StatusPasswordExpired) {
        LogMessage(th, 26);
        CopyText(th->responseBody, sizeof th->responseBody,
                 Option(th, "form_chgpasswd_oldpasswd_errorfile"));
      } else {
        const bool xoda = XodaPath(th);
        uint32_t moduleCode = 0;
        uint32_t word;
        if (xoda) {
          moduleCode = XodaChangePassword(th, Option(th, "xoda_auth_parameter"), user,
                                          oldPassword, newPassword);
          word = MapXodaStatus(moduleCode);
        } else {
          // The service takes just the user and the new password, so the old-password check above
          // is what guards this call. The module is given both.
          HostRunBlocking(th, [&] { word = azn_util_password_change(user, newPassword); });
        }
        if (word == 0) {
          LogMessage(th, 29, user);
          redirect = true;
          CopyText(th->responseBody, sizeof th->responseBody,
                   Option(th, "form_chgpasswd_response_url"));
          // The login session holds the password and has it checked again on later requests, so it
          // must be stored anew with the new one or the person would be sent back to the login
          // form.
          CreateLoginSession(th, loginName, newPassword);
          // Removes only. The key is built with the old password, so credentials cached under it
          // stop being found now and not at their timeout.
          StoreUserCache(user, oldPassword, "", "", LoginPassword, nullptr, 0,
                         XodaParameter(th), 1);
        } else if (IsPolicyRefusal(word)) {
          LogMessage(th, 27);
          CopyText(th->responseBody, sizeof th->responseBody,
                   Option(th, "form_chgpasswd_newpasswd_errorfile"));
        } else {
          if (xoda && moduleCode != 0) {
            LogMessage(th, 203, static_cast<unsigned long>(moduleCode));
          } else {
            LogAznFailure(th, "azn_util_password_change", word);
          }
          LogMessage(th, 28);
          CopyText(th->responseBody, sizeof th->responseBody,
                   Option(th, "form_chgpasswd_generic_errorfile"));
        }
      }
    }
    // Reached from every branch of the submission, since none returns early; a return added above
    // would leave the passwords on the stack. explicit_bzero is used because a compiler may drop a
    // plain memset of arrays that are not read again.
    explicit_bzero(oldPassword, sizeof oldPassword);
    explicit_bzero(newPassword, sizeof newPassword);
    explicit_bzero(verify, sizeof verify);
  } else if (expired && (th->formLogin || !MethodIs(th, "forms"))) {
    // With forms the page is shown just after a submitted login form; with basic there is no such
    // form, so any request with an expired password gets it.
    LogMessage(th, 30);
    handled = true;
  }
  // An expired password under forms, on a request that was not a form login, ends here and the
  // request goes on.
  if (!handled) return 0;

  if (th->responseBody[0] == '\0') {
    CopyText(th->responseBody, sizeof th->responseBody, Option(th, "form_chgpasswd_file"));
  }
  if (redirect) {
    char target[sizeof th->responseBody];
    CopyText(target, sizeof target, th->responseBody);
    // The administrator's response URL, used as written on whatever host it names.
    *status = PrepareConfiguredRedirect(th, target);
  } else {
    // A local copy, because PreparePage writes responseBody and would otherwise have the same
    // array as source and target. The redirect above takes a copy for the same reason.
    char page[sizeof th->responseBody];
    CopyText(page, sizeof page, th->responseBody);
    PreparePage(th, page, FormType(th));
    *status = StatusResponseReady;
  }
  return 1;
}

int32_t HandleLogout(ThreadHandle* th, const char* /*loginName*/, const char* user,
                     const char* secondIdentity, const char* registryUser, const char* certDn,
                     int32_t loginKind, int32_t* status) {
  if (user == nullptr) user = "";
  if (registryUser == nullptr) registryUser = "";
  if (MethodIs(th, "forms")) RemoveLoginSession(th);
  // Removal finds the entry by its key, so the identity texts, the login kind and the suffix must
  // be those it was stored under. No credentials are needed for it.
  StoreUserCache(user, secondIdentity != nullptr ? secondIdentity : "", registryUser,
                 certDn != nullptr ? certDn : "", loginKind, nullptr, 0, XodaParameter(th), 1);

  static const char* const kCookies[] = {"VexaToken",       "Wardex-CredTimer1",
                                         "ZQ-ID",           "Wardex-CredTimer2",
                                         kPreLoginCookie,   kSessionCookieName,
                                         "Wardex-Junction", kPostCookie};
  for (const char* name : kCookies) {
    const bool junction = std::strcmp(name, "Wardex-Junction") == 0;
    // A browser drops a cookie only when name, path and domain match those it was set with, so the
    // junction cookie, deleted without a domain, needs its own case.
    DeleteCookie(th, name, "/", junction ? nullptr : kBaseDomainName);
  }
  if (loginKind == LoginUnauthenticated) {
    LogMessage(th, 48);
  } else {
    LogMessage(th, 49, *user != '\0' ? user : registryUser);
  }

  WardexOSCfgCls& os = GlobalOSConfig();
  const char* logoutUrl = os.getFormLogoutUrl(th, th->requestUrl, "");
  // Both options must be set for a logout page. With a URL but no file, for example, the result is
  // 0 and the request is routed on, although the session, cached credentials and cookies are
  // already dealt with.
  const char* logoutFile = os.getFormLogoutFile(th, th->requestUrl, "");
  if (logoutUrl == nullptr || *logoutUrl == '\0' || logoutFile == nullptr ||
      *logoutFile == '\0') {
    return 0;
  }
  PreparePage(th, logoutFile, FormType(th));
  *status = StatusResponseReady;
  return 1;
}
