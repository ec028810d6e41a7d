// The default collaborators of the request steps: each one does the safe thing on its own,
// until the full piece takes its place.
#include <cstring>

#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/HostInterface.h"
#include "qev_auth/plugin/ThreadHandle.h"
#include "qev_auth/plugin/WardexSteps.h"

namespace {

// No token-cookie module here: a configuration that enables one fails initialisation.
int32_t NoCookieModule(ThreadHandle*, const char*, const char*) { return 1; }
int32_t NothingToRedirect(ThreadHandle*, char*, const char*) { return StatusContinue; }
int32_t NoSslRequirement(ThreadHandle*, const char*) { return StatusContinue; }
int32_t NoSso(ThreadHandle*, const char*, char*, char*, char*, int32_t*, int32_t*) { return 1; }
int32_t NoFormsIdentity(ThreadHandle*, const char*, const char*) { return 1; }

// The password check of the authorization service itself.
int32_t CheckPassword(ThreadHandle*, const char* user, const char* password) {
  azn_status_t st = azn_util_password_authenticate(user, password, nullptr, nullptr);
  if (st == AZN_S_COMPLETE) return 0;
  switch (azn_error_minor(st)) {
    case ZQAZN_E_AUTHENTICATION_FAILED:
    case ZQAZN_E_UNKNOWN_PRINCIPAL:
      return 1;
    // Without the change-password form an expired password is no way in.
    case ZQAZN_E_PASSWORD_EXPIRED:
    case ZQAZN_E_ACCOUNT_DISABLED:
    case ZQAZN_E_ACCOUNT_LOCKED:
    case ZQAZN_E_TIME_OF_DAY:
      return StatusForbidden;
    default:
      return azn_error_major(st) == AZN_S_FAILURE ? 1 : StatusServerError;
  }
}

void NoLoginSession(ThreadHandle*, const char*, const char*) {}
int32_t NoPasswordChange(ThreadHandle*, const char*, const char*, int, int32_t*) { return 0; }
void NoIdentityExport(ThreadHandle*, const char*, const char*, const char*, void*) {}
int32_t NoLogout(ThreadHandle*, const char*, const char*, int32_t, int32_t*) { return 0; }
void HostServes(ThreadHandle*, int32_t*) {}

// The basic-authentication challenge: the host answers 401 or 407 with its Basic realm.
void BasicChallenge(ThreadHandle* th, int32_t* status) {
  SetVariable(th, "ERRORINFO",
              *status == StatusProxyAuthRequired ? "proxynotauth" : "notauthorized", 0);
}

const WardexStepHooks kDefaults = {
    &NoCookieModule, &NoCookieModule, &NothingToRedirect, &NoSslRequirement, &NoSso,
    &NoFormsIdentity, &CheckPassword, &NoLoginSession, &NoPasswordChange, &NoIdentityExport,
    &NoLogout, &HostServes, &BasicChallenge,
};

WardexStepHooks g_hooks = kDefaults;

}  // namespace

WardexStepHooks& StepHooks() { return g_hooks; }
void ResetStepHooks() { g_hooks = kDefaults; }
