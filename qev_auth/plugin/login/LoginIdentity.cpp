// The identity fields of a request context, read and set as one unit.
#include <cstring>

#include "qev_auth/plugin/login/SessionCaches.h"
#include "qev_auth/plugin/login/SessionCacheTools.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

// Copies the identity out of the request context, and its counterpart below writes it back,
// leaving registryUser and clientCertDn alone. The last three outputs may be null and are then
// skipped.
int32_t GetLoginIdentity(ThreadHandle* th, char* user, size_t userSize, char* dn, size_t dnSize,
                         char* registryUser, size_t registryUserSize, char* certDn,
                         size_t certDnSize, int32_t* loginKind) {
  CopyText(user, userSize, th->userName);
  // The buffer called dn receives the password, so callers must handle it as one.
  CopyText(dn, dnSize, th->userPassword);
  if (registryUser) CopyText(registryUser, registryUserSize, th->registryUser);
  if (certDn) CopyText(certDn, certDnSize, th->clientCertDn);
  if (loginKind) *loginKind = th->loginKind;
  return 0;
}

// Completes the name in the caller's own buffer, so the caller sees the realm too.
int32_t SetLoginIdentity(ThreadHandle* th, char* user, size_t userSize, const char* dn,
                         const char* realm, int32_t loginKind) {
  if (user && userSize > 0 && user[0] && realm && realm[0] && strchr(user, '@') == nullptr) {
    size_t used = strnlen(user, userSize - 1);
    // Room without the final NUL: "bob" with realm "corp" in 8 bytes leaves 4, one for '@' and
    // three for the realm, giving "bob@cor".
    size_t room = userSize - 1 - used;
    if (room > 0) {
      user[used++] = '@';
      --room;
      size_t n = strnlen(realm, room);
      memcpy(user + used, realm, n);
      used += n;
    }
    user[used] = '\0';
  }
  CopyText(th->userName, sizeof th->userName, user);
  CopyText(th->userPassword, sizeof th->userPassword, dn);
  th->loginKind = loginKind;
  return 0;
}
