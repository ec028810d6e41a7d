// Certificate users: the distinguished name of a client certificate turned into the user's
// registry names, through the external authentication module, or through the user map, the
// user cache and a search of the registry's LDAP directory on one shared session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev_auth/plugin/settings/UserMap.h"

struct ThreadHandle;
class QevLdapClient;

constexpr int kCertUserFound = 0;
constexpr int kCertUserFailed = 1;
constexpr int kCertUserNotMapped = 280;

constexpr int kLdapTimeLimitSeconds = 60;
// Connecting and binding hold the LDAP mutex; no longer than a search may take.
constexpr int kLdapNetworkTimeoutSeconds = 30;
constexpr size_t kLdapFilterMax = 4095;

// How long a lookup waits for the shared session another lookup holds (default and 0: the
// search limit, kLdapTimeLimitSeconds); tests shorten it.
void SetLdapWaitLimit(int seconds);

// What one lookup is configured with: the base configuration and the options of the
// request's section.
struct CertificateLookupSettings {
  const char* authMethod;
  const char* ldapHost;
  int ldapPort;
  const char* ldapBindDn;
  const char* ldapBindPassword;
  const char* sslKeyFile;  // non-empty: TLS, with the CA certificates in this PEM file
  const char* sslKeyFilePassword;
  const char* userSuffix;  // ldap_user_suffix
  bool xodaOn;             // xoda_loaded and xoda_enabled both "yes"
  const char* xodaAuthParameter;
};

// The settings for the context's request URL; the texts live as long as the configuration.
void CertificateLookupSettingsFor(ThreadHandle* th, CertificateLookupSettings* settings);

// The user cache lookup the certificate paths use (LookupUserCache without credentials):
// user, its size, DN, registry user, its size, certificate DN, login kind, kind suffix; 0
// on a hit (user and registry user filled).
using CertUserCacheLookup = int (*)(char* user, size_t userSize, const char* dn,
                                    char* registryUser, size_t registrySize,
                                    const char* certDn, int32_t loginKind,
                                    const char* kindSuffix);
// Installs another cache lookup; null puts the user cache back.
void SetCertUserCacheLookup(CertUserCacheLookup lookup);

// 0 when a registry user was found (registryUser filled, user too when the directory or the
// cache gave one); 280 when the certificate maps to no user (also when more than one
// directory entry holds its DN); 1 when the search or the module failed. Both outputs are
// cleared first; longer texts are cut to size - 1 characters.
int LookupCertificateUser(const UserMap& map, const CertificateLookupSettings& settings,
                          ThreadHandle* th, const char* certDn, const char* realm, char* user,
                          size_t userSize, char* registryUser, size_t registrySize);
// The same with the plug-in's user map and configuration.
int LookupCertificateUser(ThreadHandle* th, const char* certDn, const char* realm, char* user,
                          size_t userSize, char* registryUser, size_t registrySize);

// Searches on the shared session (opened and bound on first use, opened again after any
// failure). attributes is null-terminated with n names; results has n + 1 slots: on success
// slot i holds a copy of the first value of attribute i of the first entry (null when
// absent), slot n a copy of that entry's DN (null when nothing was found); free() them.
// *entryCount (may be null) receives the number of entries. 0, or the client's code.
int LdapLookup(ThreadHandle* th, const char* host, int port, const char* bindDn,
               const char* bindPassword, const char* base, const char* filter, int scope,
               const char* sslKeyFile, const char* sslKeyFilePassword,
               const char* const* attributes, char** results, int* entryCount);

// The assertion value of a search filter for text: "*", "(", ")" and "\" written as "\"
// and two hex digits. False when it does not fit in size - 1 characters.
bool EscapeLdapFilterValue(const char* text, char* out, size_t size);

// The client the lookups use (the system's libldap unless a test installs another), and the
// close of the shared session with it. The plug-in keeps its session to the end of the
// process; tests close it between cases.
void SetLdapClient(QevLdapClient* client);
void CloseLdapSession();
