// The collaborators of the request steps: the login flows, routing, single sign-on and the
// token cookie modules, each called the way the steps need it.
#include <cstring>

#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/response/WardexFormFields.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/login/WardexLogin.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/routing/CredentialHeaders.h"
#include "qev_auth/plugin/routing/RequestRouting.h"
#include "qev_auth/plugin/routing/RouteLookup.h"
#include "qev_auth/plugin/routing/SslAndJunctionChecks.h"
#include "qev_auth/plugin/sso/WardexSso.h"
#include "qev_auth/plugin/WardexSteps.h"
#include "qev_auth/plugin/vexa/vexatoken.h"
#include "roded/roded_token.h"

namespace {

// The keys become the module's default keys, which the token handlers use.
int32_t ReadVexaKeys(ThreadHandle*, const char* keyFile, const char* password) {
  return vexa_read_key_file(keyFile, password, nullptr);
}

int32_t AddPalisarKeys(ThreadHandle*, const char* keyLabel, const char* keyFile) {
  return roded_keytab_add_file(keyLabel, keyFile);
}

int32_t RepairJunctionUrls(ThreadHandle* th, char* url, const char* method) {
  return FixJunctionUrls(th, url, kUrlMax, method);
}

int32_t AcceptSsoIdentity(ThreadHandle* th, const char* url, char* user, char* dn,
                          char* registryUser, int32_t* loginKind, int32_t* ssoKind) {
  return AcceptSso(th, url, user, kStepNameRoom, dn, kStepNameRoom, registryUser, kStepNameRoom,
                   loginKind, ssoKind);
}

// A submitted login form: the user and password fields of the body read so far.
int32_t FormFieldsIdentity(ThreadHandle* th, const char* url, const char* realm) {
  WardexOSCfgCls& os = GlobalOSConfig();
  char userField[64] = "";
  char passwordField[64] = "";
  os.getStringValue(th, "form_fieldname_userid", url, userField, sizeof userField);
  os.getStringValue(th, "form_fieldname_password", url, passwordField, sizeof passwordField);
  char user[256] = "";
  char password[256] = "";
  // A refused name leaves both empty: the login fails like a wrong password.
  GetFormCredentials(th, user, sizeof user, password, sizeof password, userField, passwordField,
                     th->bodyPrefix);
  SetLoginIdentity(th, user, sizeof user, password, realm, LoginPassword);
  LogMessage(th, 65, th->userName);
  return 0;
}

int32_t ChangePassword(ThreadHandle* th, const char* user, const char* loginName, int expired,
                       int32_t* status) {
  return HandlePasswordChange(th, user, loginName, expired, status);
}

// What an allowed, authenticated request hands on: the credentials' facts as back-end
// headers, the single sign-on entries of the URL and the service-quality variables.
void SubmitIdentity(ThreadHandle* th, char* user, const char* dn, char* registryUser,
                    void* credentials) {
  const char* url = th->requestUrl;
  azn_creds_h_t creds = static_cast<azn_creds_h_t>(credentials);
  const SectionFacts facts = SectionFactsFor(th, url);
  bool xoda = (facts.xodaLoaded && facts.xodaEnabled) || th->ssoKind == 2;
  int exportHeaders = xoda && facts.xodaSsoHeaders;
  if (xoda && facts.xodaSsoMapping) std::memset(user, 0, kStepNameRoom);
  ExportCredentialAttributes(th, user, kStepNameRoom, registryUser, kStepNameRoom, nullptr, creds,
                             exportHeaders);
  // Most sections submit no single sign-on entries: one look at the list spares both walks.
  const PtrList* entries = facts.submitSso;
  if (entries != nullptr && entries->count() > 0) {
    azn_buffer_t pac = nullptr;
    if (SubmitSsoNeedsCredential(th, url) != 0 &&
        azn_creds_get_pac(creds, 0, &pac) != AZN_S_COMPLETE)
      pac = nullptr;
    const char* credential = pac && pac->value ? static_cast<const char*>(pac->value) : "";
    // Failures are logged by the walk; the request goes on.
    SubmitSso(th, url, user, dn, registryUser, credential, th->logoutRequest);
    if (pac != nullptr) azn_release_buffer(&pac);
  }
  SetQosVariables(th, user, registryUser, creds);
}

int32_t Logout(ThreadHandle* th, const char* loginName, const char* user, const char* dn,
               const char* registryUser, const char* certDn, int32_t loginKind, int32_t* status) {
  return HandleLogout(th, loginName, user, dn, registryUser, certDn, loginKind, status);
}

void Route(ThreadHandle* th, int32_t* status) { RouteRequest(th, status); }

// Filled member by member: hooks that share a signature would take each other's place
// without a word in a table filled by position.
constexpr WardexStepHooks DefaultHooks() {
  WardexStepHooks h{};
  h.initVexaCookies = &ReadVexaKeys;
  h.initPalisarCookies = &AddPalisarKeys;
  h.fixJunctionUrls = &RepairJunctionUrls;
  h.checkRequireSsl = &CheckRequireSsl;
  h.acceptSso = &AcceptSsoIdentity;
  h.identifyFormsUser = &FormFieldsIdentity;
  h.authenticatePassword = &AuthenticateLogin;
  h.createLoginSession = &CreateLoginSession;
  h.handlePasswordChange = &ChangePassword;
  h.submitIdentity = &SubmitIdentity;
  h.handleLogout = &Logout;
  h.routeRequest = &Route;
  h.sendLoginChallenge = &SendLoginChallenge;
  return h;
}

constexpr WardexStepHooks kDefaults = DefaultHooks();
// A member added to the hooks stops the build here until it is filled above.
static_assert(sizeof(WardexStepHooks) == 13 * sizeof(void (*)()), "every hook has its default");

WardexStepHooks g_hooks = kDefaults;

}  // namespace

WardexStepHooks& StepHooks() { return g_hooks; }
void ResetStepHooks() { g_hooks = kDefaults; }
