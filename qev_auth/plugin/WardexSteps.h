// The step entry points the proxy host calls for every request (Wardex_Init, Wardex_PreExit,
// Wardex_Authorize, Wardex_Term), the request intake they share, and the hooks through which
// they reach the pieces built elsewhere (login pages, login sessions, routing, single
// sign-on, token cookies). The defaults are those pieces; tests may put others in place.
#pragma once
#include <cstddef>
#include <cstdint>

struct ThreadHandle;

extern "C" {
void Wardex_Init(void* hostHandle, uint32_t* major, uint32_t* minor, int32_t* status);
void Wardex_Term(void* hostHandle, int32_t* status);
void Wardex_PreExit(void* hostHandle, int32_t* status);
void Wardex_Authorize(void* hostHandle, int32_t* status);
}

// The room of the name buffers (user, DN, registry user) the steps hand the hooks below.
constexpr size_t kStepNameRoom = 256;

// The collaborators of the steps. A null member means "use the default".
struct WardexStepHooks {
  // Token cookie modules at init: 0 when the keys loaded.
  int32_t (*initVexaCookies)(ThreadHandle* th, const char* keyFile, const char* password);
  int32_t (*initPalisarCookies)(ThreadHandle* th, const char* keyLabel, const char* keyFile);
  // Pre-exit: 400 when a redirect was prepared (default 0: nothing to correct).
  int32_t (*fixJunctionUrls)(ThreadHandle* th, char* url, const char* method);
  int32_t (*checkRequireSsl)(ThreadHandle* th, const char* url);
  // Identification by single sign-on: 0 and the identity when one was accepted (default 1);
  // user, dn and registryUser have kStepNameRoom bytes.
  int32_t (*acceptSso)(ThreadHandle* th, const char* url, char* user, char* dn,
                       char* registryUser, int32_t* loginKind, int32_t* ssoKind);
  // Forms login identification (form fields, login sessions): 0 when an identity was set
  // (default 1: none).
  int32_t (*identifyFormsUser)(ThreadHandle* th, const char* url, const char* realm);
  // 0 accepted, 207 accepted but expired, 1 rejected, 403 refused account, 500 error.
  int32_t (*authenticatePassword)(ThreadHandle* th, const char* user, const char* password);
  int32_t (*createLoginSession)(ThreadHandle* th, const char* user, const char* dn);
  // Non-zero when it prepared a response and set *status.
  int32_t (*handlePasswordChange)(ThreadHandle* th, const char* user, const char* loginName,
                                  int expired, int32_t* status);
  // Credential headers, single sign-on to the back end and service-quality variables of an
  // allowed, authenticated request. user and registryUser have kStepNameRoom bytes; an empty
  // one is filled from the credentials (the later steps see the filled names).
  void (*submitIdentity)(ThreadHandle* th, char* user, const char* dn, char* registryUser,
                         void* credentials);
  // Non-zero when the logout page was prepared and *status set.
  int32_t (*handleLogout)(ThreadHandle* th, const char* loginName, const char* user,
                          const char* dn, const char* registryUser, const char* certDn,
                          int32_t loginKind, int32_t* status);
  // Sets *status to 400 when it prepared a redirect or fetch (default: the host serves).
  void (*routeRequest)(ThreadHandle* th, int32_t* status);
  // The challenge of the login method for a 401/407 refusal; may turn it into 400.
  void (*sendLoginChallenge)(ThreadHandle* th, int32_t* status);
};

// The hooks in use; callers change members before Wardex_Init runs.
WardexStepHooks& StepHooks();
// Restores every default hook (tests).
void ResetStepHooks();

// True once Wardex_Init has succeeded; every request step answers 500 before that.
bool WardexInitialised();
// Forgets that init ran, so a test may run it again on fresh configuration (tests only).
void ResetWardexInitState();


// Request intake of the pre-exit step: the canonical URL into url (size bytes), the method
// into method. 0; 130 when the request's host is not a valid host text (refuse the request).
int32_t AcceptRequest(ThreadHandle* th, char* url, size_t size, char* method, size_t methodSize);
int32_t PrepareLogin(ThreadHandle* th, const char* url, const char* method);
void IdentifyUser(ThreadHandle* th, const char* url, const char* method);
