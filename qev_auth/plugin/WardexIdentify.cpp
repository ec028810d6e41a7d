// Login preparation and the identification of the user in the pre-exit step.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "qev_auth/plugin/sso/CertificateUser.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/settings/RuleFile.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/cookies/WardexCookies.h"
#include "qev_auth/plugin/response/WardexFormFields.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/WardexSteps.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

namespace {

// Most comparisons of a request fail at the first letter: letters that differ by more than
// their case never compare equal, so the call is made only when the first ones agree.
bool Same(const char* a, const char* b) {
  if (a == nullptr) return false;
  const unsigned first = static_cast<unsigned char>(a[0]) ^ static_cast<unsigned char>(b[0]);
  return (first & ~0x20u) == 0 && strcasecmp(a, b) == 0;
}

// What the login preparation reads of the section that governs a request: the same for every
// request of that section while the configuration stays. The texts are the configuration's
// own, which live as long as its sections (sectionsNumber).
struct LoginSettings {
  uint64_t sections = 0;  // 0: nothing kept
  const WardexOSVals* section = nullptr;
  const char* loginMethod = "";
  char signature[64] = "";       // form_signature_login, read for the forms method only
  // The login form's user field and the change form's two new-password fields, whose
  // presence tells a sign-in from a change.
  char userField[64] = "";
  char newPasswordField[64] = "";
  char verifyField[64] = "";
  const char* changeUrl = "";    // form_chgpasswd_submit_url
  const char* logout = "";       // form_logout_url, else form_logout_file
  bool routed = false;           // a route of its own
  char junction[1024] = "";
  const char* proxy = "";
};
thread_local LoginSettings t_loginSettings;

const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The settings of the section that answers url; kept per thread for the section. A login
// method whose lookup logs a message (an unknown method, forms without its pages) is looked
// up on every request, so that every request that meets it says so.
const LoginSettings& ReadLoginSettings(ThreadHandle* th, WardexOSCfgCls& os, const char* url) {
  const uint64_t sections = os.sectionsNumber();
  const WardexOSVals* section = os.findSection(th, url, nullptr);
  LoginSettings& memo = t_loginSettings;
  if (memo.sections == sections && memo.section == section) return memo;
  // Read into a room of the thread's own, so that a request the memo answers builds none.
  thread_local LoginSettings t_read;
  LoginSettings& s = t_read;
  const char* configured =
      os.findListEntryForUrl(th, os.getListValue(th, "login_method", url), "");
  s.loginMethod = os.getLoginMethod(th, url, "");
  const bool quiet = configured[0] == '\0' || strcasecmp(configured, s.loginMethod) == 0;
  s.signature[0] = '\0';
  if (Same(s.loginMethod, "forms"))
    os.getStringValue(th, "form_signature_login", url, s.signature, sizeof s.signature);
  s.changeUrl = Text(os.getStringValue(th, "form_chgpasswd_submit_url", url, nullptr, 0));
  CopyText(s.userField, sizeof s.userField,
           Text(os.getStringValue(th, "form_fieldname_userid", url, nullptr, 0)));
  CopyText(s.newPasswordField, sizeof s.newPasswordField,
           Text(os.getStringValue(th, "form_fieldname_newpassword", url, nullptr, 0)));
  CopyText(s.verifyField, sizeof s.verifyField,
           Text(os.getStringValue(th, "form_fieldname_verifynewpassword", url, nullptr, 0)));
  const char* logout = os.getFormLogoutUrl(th, url, "");
  if (logout == nullptr || logout[0] == '\0') logout = os.getFormLogoutFile(th, url, "");
  s.logout = Text(logout);
  const PtrList* route = os.getListValue(th, "route", url);
  s.routed = route != nullptr && route->count() > 0;
  s.junction[0] = '\0';
  os.getSectionPath(th, url, s.junction, sizeof s.junction);
  s.proxy = Text(os.getStringValue(th, "proxy", url, nullptr, 0));
  s.section = section;
  s.sections = sections;
  // The global context is shared by threads and a noisy method is read anew: neither is kept.
  if (th->hostHandle == nullptr || !quiet) {
    s.sections = 0;
    return s;
  }
  memo = s;
  return memo;
}

// What identification reads of the section that governs a request, kept per thread for the
// section as the login settings are: whether a session is bound to the client's address,
// and the realm that names an identity found.
struct IdentifySettings {
  uint64_t sections = 0;  // 0: nothing kept
  const WardexOSVals* section = nullptr;
  int validation = 0;  // form_client_validation
  char realm[256] = "";
};
thread_local IdentifySettings t_identifySettings;

// The settings for url: the thread's own when they answer, else read anew (and kept, except
// for the global context, which threads share).
const IdentifySettings& ReadIdentifySettings(ThreadHandle* th, WardexOSCfgCls& os,
                                             const char* url) {
  const uint64_t sections = os.sectionsNumber();
  const WardexOSVals* section = os.findSection(th, url, nullptr);
  const bool keep = th->hostHandle != nullptr;
  IdentifySettings& memo = t_identifySettings;
  if (keep && memo.sections == sections && memo.section == section) return memo;
  thread_local IdentifySettings t_unkept;
  IdentifySettings& s = keep ? memo : t_unkept;
  s.sections = 0;
  s.validation = os.getBoolValue(th, "form_client_validation", url);
  s.realm[0] = '\0';  // a realm that is not set leaves the buffer alone
  os.getStringValue(th, "realm", url, s.realm, sizeof s.realm);
  s.section = section;
  if (keep) s.sections = sections;
  return s;
}

}  // namespace

int32_t PrepareLogin(ThreadHandle* th, const char* url, const char* method) {
  WardexOSCfgCls& os = GlobalOSConfig();
  if (std::strcmp(th->requestUrl, url) != 0 || !th->requestPathSplit) SetRequestUrl(th, url);
  CopyText(th->requestMethod, sizeof th->requestMethod, method);
  const LoginSettings& settings = ReadLoginSettings(th, os, url);
  CopyText(th->loginMethod, sizeof th->loginMethod, settings.loginMethod);

  const char* sslSession = TlsSessionId(th);
  if (sslSession != nullptr) {
    const char* certDn = GetVariable(th, "CLIENT_CERT_DN");
    if (certDn != nullptr) CopyText(th->clientCertDn, sizeof th->clientCertDn, certDn);
    if (Same(th->loginMethod, "certificate")) {
      int validation = os.getBoolValue(th, "form_client_validation", url);
      char user[256], dn[256];
      char stored[512] = "";
      if (LookupSslSession(th, sslSession, user, sizeof user, dn, sizeof dn, stored, sizeof stored,
                           validation) == 0) {
        CopyText(th->clientCertDn, sizeof th->clientCertDn, stored);
      } else if (certDn != nullptr) {
        // A later request of the same SSL session finds the DN even when the host gives none.
        StoreSslSession(th, sslSession, os.getIntValue(th, "form_ssl_timeout", url), "", "", certDn,
                        validation);
      }
    }
  }

  // A login-form submission (Wardex-PreLogin "ON", or the configured signature field of the
  // body) and a change-password submission are read here, before anyone is identified.
  // Only a POST carries a submitted form.
  const bool post = Same(method, "POST");
  bool forms = Same(th->loginMethod, "forms");
  char cookie[4096];
  bool preLogin = forms && GetCookieValue(th, "Wardex-PreLogin", cookie, sizeof cookie) == CookieOk;
  bool detected = post && preLogin && Same(cookie, "ON");
  char signature[64] = "";
  if (post && forms && settings.signature[0] != '\0')
    CopyText(signature, sizeof signature, settings.signature);
  bool tessaly = Same(GlobalWardexCfg().AuthMethod, "Tessaly");
  const char* changeUrl = settings.changeUrl;
  bool passwordChange =
      tessaly && changeUrl != nullptr && changeUrl[0] != '\0' && IsSameUrl(th, changeUrl, url);
  if (detected || signature[0] != '\0' || (post && passwordChange)) {
    uint32_t length = 0;
    ReadRequestBody(th, th->bodyPrefix, sizeof th->bodyPrefix, &length);
    th->bodyPrefixLength = static_cast<int32_t>(length);
  }
  if (forms) {
    if (signature[0] != '\0') {
      char* eq = std::strchr(signature, '=');
      const char* value = signature;
      if (eq != nullptr) {
        *eq = '\0';
        value = eq + 1;
      }
      char field[64] = "";
      GetFormCredentials(th, field, sizeof field, nullptr, 0, signature, nullptr, th->bodyPrefix);
      detected = Same(field, value);
    } else if (detected) {
      // While the sign-in page is out, only the form it holds is a login: a reload, the
      // favicon, Back or a link carries no user field, and gets the form again uncounted.
      detected = HasFormField(th->bodyPrefix, settings.userField);
    }
    if (detected) {
      th->formLogin = 1;
      SetVariable(th, "PROXY_METHOD", "GET", 0);
      char fieldName[kFormFieldNameMax + 1] = "";
      PostDataFieldName(th, url, fieldName, sizeof fieldName);
      char saved[512] = "";
      GetFormField(th->bodyPrefix, fieldName, saved, sizeof saved);
      const char* placeholder = os.getStringValue(th, "form_fieldvalue_postdata", url, nullptr, 0);
      char post[4096];
      if (GetCookieValue(th, "Wardex-Post", post, sizeof post) == CookieOk && saved[0] != '\0' &&
          std::strcmp(saved, placeholder ? placeholder : "") != 0) {
        th->postDataInForm = 1;
        th->formLogin = preLogin ? 1 : 0;
      } else {
        CopyText(th->requestMethod, sizeof th->requestMethod, "GET");
      }
    }
  }
  if (passwordChange) {
    SetVariable(th, "PROXY_METHOD", "GET", 0);
    // Only a POST carries a submitted form; any other request at the address asks for the
    // page. So does the sign-in form posted there (its user field, and neither new-password
    // field): the page comes once the user has signed in.
    const char* body = th->bodyPrefix;
    const bool signIn = post && HasFormField(body, settings.userField) &&
                        !HasFormField(body, settings.newPasswordField) &&
                        !HasFormField(body, settings.verifyField);
    th->passwordChangeRequest = post && !signIn ? kPasswordChangeSubmitted : kPasswordChangeShown;
  }

  const char* logout = settings.logout;
  if (logout[0] != '\0' && IsSameUrl(th, logout, url)) th->logoutRequest = 1;

  // Only a section that names a proxy sets anything here: without one, whose host and path
  // the request names need not be worked out.
  const char* proxy = settings.proxy;
  char path[1024];
  bool hostsOwn = proxy[0] == '\0' ||
                  (os.isLocalHost(th, url) &&
                   SplitUrl(th, url, nullptr, 0, path, sizeof path) == 0 &&
                   MatchesRulePrefix(th, path));
  if (!hostsOwn) {
    bool routed = settings.routed;
    // "/" names the request's own host, which the section alone does not say: read anew.
    if (!routed && settings.junction[0] != '\0') {
      const PtrList* top = os.getListValue(th, "route", "/");
      routed = top != nullptr && top->count() > 0;
    }
    if (routed) SetVariable(th, "USE_PROXY", proxy, 0);
  }

  char unauth[] = "(unauthenticated)";  // no realm is added: the name needs no more room
  SetLoginIdentity(th, unauth, sizeof unauth, "", nullptr, LoginUnauthenticated);
  return 0;
}

void IdentifyUser(ThreadHandle* th, const char* url, const char* method) {
  (void)method;
  WardexOSCfgCls& os = GlobalOSConfig();
  WardexCfg& cfg = GlobalWardexCfg();
  char user[kStepNameRoom] = "";
  char password[kStepNameRoom] = "";
  static_assert(sizeof th->registryUser == kStepNameRoom, "the hooks fill it as a name buffer");

  if (!Same(th->loginMethod, "none") && th->formLogin == 0) {
    int32_t kind = LoginSingleSignOn;
    int32_t ssoKind = 0;
    if (StepHooks().acceptSso(th, url, user, password, th->registryUser, &kind, &ssoKind) == 0) {
      th->ssoKind = ssoKind;
      SetLoginIdentity(th, user, sizeof user, password, nullptr, kind);
      return;
    }
  }

  // The realm names an identity that was found; a request without credentials needs none.
  const IdentifySettings* settings = nullptr;
  auto identifySettings = [&]() -> const IdentifySettings& {
    if (settings == nullptr) settings = &ReadIdentifySettings(th, os, url);
    return *settings;
  };
  auto lookUpRealm = [&]() -> const char* { return identifySettings().realm; };
  LogMessage(th, 58, th->loginMethod);

  if (Same(th->loginMethod, "basic")) {
    if (ActsAsForwardProxy(th)) {
      LogMessage(th, 59);
      if (GetBasicCredentials(th, "HTTP_Proxy-Authorization", user, sizeof user, password,
                              sizeof password) == 0) {
        SetLoginIdentity(th, user, sizeof user, password, lookUpRealm(), LoginPassword);
        LogMessage(th, 60, th->userName);
        return;
      }
    } else {
      LogMessage(th, 61);
      if (GetBasicCredentials(th, "HTTP_Authorization", user, sizeof user, password,
                              sizeof password) == 0) {
        SetLoginIdentity(th, user, sizeof user, password, lookUpRealm(), LoginPassword);
        LogMessage(th, 62, th->userName);
        return;
      }
    }
    LogMessage(th, 63);
  } else if (Same(th->loginMethod, "forms")) {
    const int validation = identifySettings().validation;
    const char* sslSession = TlsSessionId(th);
    char security[64] = "";
    if (th->formLogin != 1 && sslSession != nullptr)
      os.getStringValue(th, "form_ssl_security", url, security, sizeof security);
    if (th->formLogin == 1) {
      LogMessage(th, 64);
      if (StepHooks().identifyFormsUser(th, url, lookUpRealm()) == 0) return;
    } else if (sslSession != nullptr && Same(security, "ssl_sessionId")) {
      if (LookupSslSession(th, sslSession, user, sizeof user, password, sizeof password, nullptr, 0,
                           validation) == 0) {
        SetLoginIdentity(th, user, sizeof user, password, lookUpRealm(), LoginPassword);
        th->sessionIdentity = 1;
        LogMessage(th, 66, th->userName);
        return;
      }
      LogMessage(th, 67);
    } else {
      if (LookupCookieSession(th, kSessionCookieName, user, sizeof user, password, sizeof password,
                              validation) == 0) {
        SetLoginIdentity(th, user, sizeof user, password, lookUpRealm(), LoginPassword);
        th->sessionIdentity = 1;
        LogMessage(th, 68, th->userName);
        return;
      }
      LogMessage(th, 70, MessageText(180));
    }
  } else if (Same(th->loginMethod, "certificate")) {
    if (th->clientCertDn[0] == '\0') {
      LogMessage(th, 75);
    } else {
      LogMessage(th, 71);
      LogMessage(th, 72, th->clientCertDn);
      int rc = LookupCertificateUser(th, th->clientCertDn, lookUpRealm(), user, sizeof user, th->registryUser,
                                     sizeof th->registryUser);
      // A certificate that maps to nobody is no identity, whatever the installation
      // supports.
      if (rc == 0) {
        SetLoginIdentity(th, user, sizeof user, "", nullptr, LoginCertificate);
        LogMessage(th, 73, cfg.Tessaly_User_Registry ? cfg.Tessaly_User_Registry : "",
                   th->registryUser);
        return;
      }
      LogMessage(th, 74);
    }
  }
  LogMessage(th, 76);
}
