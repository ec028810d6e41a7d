// Start and end of the authorization service for the plug-in, and the one set of credentials
// that stands for every unauthenticated user.
//
// The initialisation list is built from the base configuration (GlobalWardexCfg) and only
// the attribute names are ever logged: several values are passwords.
#pragma once

#include <cstdint>

#include "platform/policy/zqauthzn.h"

struct ThreadHandle;

// The whole set-up: *status becomes 200 (StatusOk) or 500 (StatusServerError). Runs inside
// Wardex_Init, before any request; th only carries the log calls.
void InitAuthorizationService(ThreadHandle* th, int32_t* status);

// The LDAP registry entries of the initialisation list (none unless the registry is LDAP).
// 0 or the status of the add that failed.
azn_status_t AddRegistryInitAttributes(ThreadHandle* th, azn_attrlist_h_t list);
// The mode entries ("local" with its database entries, else "remote"), then the policy API
// configuration file. 0 or the status of the add that failed.
azn_status_t AddModeInitAttributes(ThreadHandle* th, azn_attrlist_h_t list, const char* dbMode);

// Builds the shared unauthenticated credentials and publishes them only once they are
// complete. 0 or the status of the call that failed.
azn_status_t CreateUnauthCredentials(ThreadHandle* th);

// The shared credentials (null before a successful set-up). Read by any number of threads
// at once; never deleted by request code.
azn_creds_h_t GetUnauthCredentials();

// azn_shutdown for Wardex_Term; its result is of no use to the caller. The shared credentials
// stay.
void ShutdownAuthorizationService();
