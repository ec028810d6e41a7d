// Single sign-on entries: identities that another server vouches for, accepted from the
// request (a template cookie or header, a token cookie, the external module, a trusted client
// address), and identities handed on to the back end (a template cookie or header, Basic
// credentials, a token cookie). An entry is an "[SSO: name]" section of osdef.conf.
//
// Templates hold the placeholders <userid>, <userdn>, <zq_cred> and <opaque>; a run of
// spaces stands for at least one white-space character and every other character is
// literal, "%" included. An accepted value must match the whole template.
#pragma once

#include <cstddef>
#include <cstdint>

class PtrList;
struct ThreadHandle;

enum SsoResult {
  kSsoOk = 0,
  kSsoNoIdentity = 260,     // no entry yielded an identity
  kSsoNoDefinition = 261,   // an entry named in the list has no section
  kSsoBadDefinition = 262,  // invalid type or a required option missing
  kSsoCannotUse = 263,      // the entry cannot be used this way
  kSsoNotSubmitted = 265,   // at least one entry could not be submitted
  kSsoNotTrusted = 266,
};

// Identity kinds found by the walk.
enum SsoKind {
  kSsoKindNone = 0,
  kSsoKindMapped = 1,     // a user name, mapped through the user map
  kSsoKindModule = 2,     // a user name from the external module, not mapped
  kSsoKindAsIs = 3,       // a user name taken unchanged
  kSsoKindRegistry = 4,   // a registry identity given directly
};

// Walks the accept_sso list of the url. 0 with the user name and/or registry identity
// filled, *loginKind = 3, and *ssoSource = 2 when the external module gave the identity;
// otherwise 260-263 and all three buffers empty.
int AcceptSso(ThreadHandle* th, const char* url, char* user, size_t userSize, char* dn,
              size_t dnSize, char* registry, size_t registrySize, int32_t* loginKind,
              int32_t* ssoSource);

// The identity kind (1 user name, 4 distinguished name, 0 none) of a value matched against
// the whole template.
int ParseSsoValue(const char* value, const char* format, char* user, size_t userSize,
                  char* dn, size_t dnSize);

// 0 when the sender is trusted by the basis ("IP_address", "basic_auth", "proxy_auth",
// "certificate") and the list, else 266.
int VerifySsoTrust(ThreadHandle* th, const char* entryName, const char* trustBasis,
                   const PtrList* trustList);

// 0 when the identity of that kind is confirmed (registry filled as the kind asks), 1 for a
// kind outside 1 to 4.
int ConfirmSsoUser(ThreadHandle* th, int kind, const char* entryName, const char* defaultUser,
                   const char* ssoRealm, const char* realm, const char* user, char* registry,
                   size_t registrySize);

// Walks the submit_sso list of the url. 0 when every entry was submitted (or there is none),
// 265 when at least one could not be, 261-263 for a configuration error that ends the walk.
int SubmitSso(ThreadHandle* th, const char* url, const char* user, const char* password,
              const char* registryUser, const char* credential, int serverOnly);

// 1 when the format of any submit_sso entry of the url holds <zq_cred>, else 0.
int SubmitSsoNeedsCredential(ThreadHandle* th, const char* url);

// Fills the template in one pass (inserted values are never read as placeholders); an empty
// value, and <opaque> always, give "(unavailable)". Cut at size - 1 characters. 0.
int BuildSsoValue(const char* format, char* out, size_t size, const char* user,
                  const char* registryUser, const char* credential);
