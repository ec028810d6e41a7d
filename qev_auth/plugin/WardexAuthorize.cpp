// The authorization step: credentials for the identified user, the access decision, and
// either the actions of an allowed request or the refusal with its challenge.
#include <string.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/login/AuthorizationService.h"
#include "qev_auth/plugin/url/CheckAccess.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/url/LogAznFailure.h"
#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/login/UserCache.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/WardexCfg.h"
#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/logging/WardexLog.h"
#include "qev_auth/plugin/logging/WardexMessages.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/login/WardexLogin.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/routing/CredentialHeaders.h"
#include "qev_auth/plugin/routing/RouteLookup.h"
#include "qev_auth/plugin/WardexSteps.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"
#include "qev_auth/plugin/login/XodaBridge.h"

namespace {

bool Same(const char* a, const char* b) { return a != nullptr && strcasecmp(a, b) == 0; }

// The request headers for the log, with every credential and cookie value masked.
void LogHeaders(ThreadHandle* th, int32_t number, char letter, int32_t level, const char* format) {
  // A dump the settings drop costs no header block and no masking.
  if (number != 0) {
    const WardexMessage* m = FindWardexMessage(number);
    letter = m ? m->letter : 'E';
    level = m ? m->level : 1;
  }
  LogSettings s = CurrentLogSettings();
  if (!LogGatePasses(letter, level, s.letters, s.level)) return;
  const char* block = GetVariable(th, "REQHDR");
  char* masked = MaskHeaderBlock(block ? block : "");
  if (number != 0)
    LogMessage(th, number, masked ? masked : "");
  else
    LogText(th, letter, level, format, masked ? masked : "");
  std::free(masked);
}

struct Call {
  // The texts start empty; every writer ends what it writes with a NUL and every reader
  // stops there, so only their first bytes are set (not 1.8 KiB zeroed on each request).
  Call() {
    loginName[0] = user[0] = dn[0] = registryUser[0] = certDn[0] = xodaParameter[0] = '\0';
  }
  ThreadHandle* th = nullptr;
  azn_creds_h_t creds = nullptr;
  bool shared = false;  // creds is the shared unauthenticated handle
  int expired = 0;
  char loginName[256];
  char user[kStepNameRoom];
  char dn[kStepNameRoom];
  char registryUser[kStepNameRoom];
  char certDn[512];
  int32_t kind = LoginUnauthenticated;
  char xodaParameter[256];
};

// The user's credentials, in the order: shared, cached, new from the service. 0 or the
// status of the refusal.
int32_t GetCredentials(Call& c, const SectionFacts& facts) {
  ThreadHandle* th = c.th;
  WardexCfg& cfg = GlobalWardexCfg();
  if (c.kind == LoginUnauthenticated) {
    c.creds = GetUnauthCredentials();
    c.shared = true;
    LogMessage(th, 14);
    return c.creds ? 0 : StatusServerError;
  }
  // Read before anything of the store is, so that a change made while this request reads
  // leaves its cache entry checked again at the next one.
  uint64_t epoch = 0;
  const bool cacheable = zqazn_store_epoch(&epoch) == AZN_S_COMPLETE;
  if (cacheable && LookupUserCache(c.user, sizeof c.user, c.dn, c.registryUser,
                                   sizeof c.registryUser, c.certDn, c.kind, &c.creds,
                                   c.xodaParameter, epoch) == 0) {
    LogMessage(th, 8, c.user[0] ? c.user : c.registryUser);
    return 0;
  }
  UserCacheCheck check = {};
  check.epoch = epoch;
  // The account whose password is checked is stamped before the check: a password set
  // meanwhile then never stands for the one that was checked.
  const bool storePassword = c.kind == LoginPassword && !(facts.xodaLoaded && facts.xodaEnabled);
  if (storePassword) {
    CopyText(check.principal, sizeof check.principal, c.user);
    if (zqazn_account_stamp(check.principal, &check.stamp) != AZN_S_COMPLETE) check.stamp = 0;
  }
  azn_status_t st = azn_creds_create(&c.creds);
  if (st != AZN_S_COMPLETE) {
    LogAznFailure(th, "azn_creds_create", st);
    LogMessage(th, 9);
    c.creds = nullptr;
    return StatusServerError;
  }
  if (c.kind == LoginPassword) {
    int32_t rc = StepHooks().authenticatePassword(th, c.user, c.dn);
    if (rc == StatusPasswordExpired) {
      c.expired = 1;
    } else if (rc == 1) {
      return ChallengeStatus(th);
    } else if (rc != 0) {
      return rc;
    }
  }
  const char* name = th->xodaIdentity.principal && th->xodaIdentity.principal[0]
                         ? th->xodaIdentity.principal
                         : (c.registryUser[0] ? c.registryUser : c.user);
  bool ldap = Same(cfg.Tessaly_User_Registry, "LDAP");
  zqazn_ldap_mech_info ldapRecord = {};
  zqazn_registry_mech_info otherRecord = {};
  azn_buffer_desc info;
  if (ldap) {
    ldapRecord.principal = name;
    info = {sizeof ldapRecord, &ldapRecord};
    LogMessage(th, 11, name);
  } else {
    otherRecord.principal = name;
    info = {sizeof otherRecord, &otherRecord};
    LogText(th, 'I', 3, "Creating %s identity for user '%s'",
            cfg.Tessaly_User_Registry ? cfg.Tessaly_User_Registry : "", name);
  }
  LogMessage(th, 12, name);
  st = azn_id_get_creds(nullptr, ldap ? QZ_LDAP : nullptr, &info, &c.creds);
  if (st != AZN_S_COMPLETE) {
    LogAznFailure(th, "azn_id_get_creds", st);
    LogMessage(th, 13);
    return StatusForbidden;
  }
  // The module's extended attributes join the credentials (and so the back end's headers);
  // without them the request goes on with the credentials as they are.
  const XodaIdentity& xoda = th->xodaIdentity;
  if (xoda.attributeCount > 0 &&
      AddXodaAttributes(th, &c.creds, xoda.attributeCount, xoda.attributes, xoda.userInfo) != 0)
    LogMessage(th, 200);
  // Credentials of an expired password are never cached.
  // Other identities rest only on the account's state, read after the credentials were.
  if (!storePassword) {
    CopyText(check.principal, sizeof check.principal, name);
    if (zqazn_account_stamp(check.principal, &check.stamp) != AZN_S_COMPLETE) check.stamp = 0;
  }
  if (!c.expired && cacheable && check.stamp != 0) {
    int32_t timeout = GlobalOSConfig().getIntValue(th, "user_cache_timeout", th->requestUrl);
    StoreUserCache(c.user, c.dn, c.registryUser, c.certDn, c.kind, c.creds, timeout,
                   c.xodaParameter, 0, &check);
  }
  explicit_bzero(&check, sizeof check);
  return 0;
}

void Finish(Call& c, int32_t* status) {
  ThreadHandle* th = c.th;
  LogHeaders(th, 0, 'D', 4, "\nPROXY Headers:\n%s");
  LogMessage(th, 2);
  FreeXodaIdentity(&th->xodaIdentity);
  if (c.creds != nullptr && !c.shared) azn_creds_delete(&c.creds);
  bool answered = *status != StatusOk;
  if (*status == StatusResponseReady) {
    Wardex_Handler(th->hostHandle, status);
    *status = StatusResponseSent;
  }
  // A partly read body is thrown away only when the plug-in answered; when the host serves
  // the request it must get the whole body.
  if (th->bodyPrefixLength != 0 && answered) DrainRequestBody(th);
}

void Refuse(Call& c, int32_t* status) {
  if (*status == StatusForbidden) SetVariable(c.th, "ERRORINFO", "hpforbidden", 0);
  if (*status == StatusUnauthorized || *status == StatusProxyAuthRequired)
    StepHooks().sendLoginChallenge(c.th, status);
  Finish(c, status);
}

// tessaly: the authentication method is the policy service's (the caller has asked).
void Allowed(Call& c, int32_t* status, bool tessaly) {
  ThreadHandle* th = c.th;
  WardexStepHooks& hooks = StepHooks();
  if (th->formLogin && tessaly && hooks.createLoginSession(th, c.loginName, c.dn) != 0) {
    AnswerLoginNotKept(th, status);
    Finish(c, status);
    return;
  }
  if (tessaly && c.kind != LoginUnauthenticated &&
      hooks.handlePasswordChange(th, c.user, c.loginName, c.expired, status) != 0) {
    Finish(c, status);
    return;
  }
  // Without a checked password (the service is off) a claimed identity asserts nothing.
  if (c.kind != LoginUnauthenticated && tessaly)
    hooks.submitIdentity(th, c.user, c.dn, c.registryUser, c.creds);
  if (th->logoutRequest && hooks.handleLogout(th, c.loginName, c.user, c.dn, c.registryUser,
                                              c.certDn, c.kind, status) != 0) {
    Finish(c, status);
    return;
  }
  hooks.routeRequest(th, status);
  Finish(c, status);
}

}  // namespace

namespace {

void Authorize(void* hostHandle, int32_t* status) {
  *status = StatusServerError;
  if (!WardexInitialised()) return;
  ThreadHandle* th = GetThreadHandle(hostHandle);
  // The global context serves no request: its fields belong to no one.
  if (th == nullptr || IsGlobalThreadHandle(th)) return;
  Call c;
  c.th = th;
  LogMessage(th, 1);
  LogMessage(th, 3);
  LogHeaders(th, 4, 'D', 3, nullptr);

  GetLoginIdentity(th, c.loginName, sizeof c.loginName, c.dn, sizeof c.dn, c.registryUser,
                   sizeof c.registryUser, c.certDn, sizeof c.certDn, &c.kind);
  std::memcpy(c.user, c.loginName, sizeof c.user);
  // Before anything sets identity headers for the back end: none of them is the client's.
  StripIdentityHeaders(th, th->requestUrl);

  if (Same(th->loginMethod, "none")) {
    LogMessage(th, 17);
    *status = StatusOk;
    if (th->logoutRequest && StepHooks().handleLogout(th, c.loginName, c.user, c.dn, c.registryUser,
                                                       c.certDn, c.kind, status) != 0) {
      Finish(c, status);
      return;
    }
    StepHooks().routeRequest(th, status);
    Finish(c, status);
    return;
  }

  WardexOSCfgCls& os = GlobalOSConfig();
  const SectionFacts facts = SectionFactsFor(th, th->requestUrl);
  if (facts.xodaLoaded && facts.xodaEnabled)
    os.getStringValue(th, "xoda_auth_parameter", th->requestUrl, c.xodaParameter,
                      sizeof c.xodaParameter);

  if (!Same(GlobalWardexCfg().AuthMethod, "Tessaly")) {
    *status = StatusOk;
    Allowed(c, status, false);
    return;
  }

  int32_t rc = GetCredentials(c, facts);
  if (rc != 0) {
    *status = rc;
    Refuse(c, status);
    return;
  }
  *status = CheckAccess(th, c.creds);
  if (*status != StatusOk) {
    if (c.kind == LoginUnauthenticated && *status == StatusForbidden) *status = ChallengeStatus(th);
    LogMessage(th, 15, c.user[0] ? c.user : c.registryUser, static_cast<int>(*status));
    Refuse(c, status);
    return;
  }
  LogMessage(th, 16, c.user[0] ? c.user : c.registryUser, static_cast<int>(*status));
  Allowed(c, status, true);
}

}  // namespace

extern "C" void Wardex_Authorize(void* hostHandle, int32_t* status) {
  RunGuardedStep(Authorize, hostHandle, status);
}
