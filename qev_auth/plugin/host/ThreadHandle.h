// Request contexts: one ThreadHandle per host worker thread, found again by the thread id,
// plus the global context that carries the logging settings and serves threads without an
// entry. Also the status words, prepared-response kinds and login kinds every step uses.
#pragma once

#include <cstdint>

#include "platform/xoda/xauthn.h"
#include "qev_auth/plugin/logging/HostContext.h"
#include "qev_auth/plugin/textdata/PtrList.h"

// Status words the steps return to the host and pass between each other.
enum PluginStatus : int32_t {
  StatusContinue = 0,
  StatusOk = 200,
  StatusPasswordExpired = 207,  // internal
  StatusResponseReady = 400,    // internal: send the prepared response with Wardex_Handler
  StatusUnauthorized = 401,
  StatusForbidden = 403,
  StatusProxyAuthRequired = 407,
  StatusServerError = 500,
  StatusResponseSent = -2,
};

// Runs one of the host's step calls so that nothing thrown inside it (a string that cannot get
// memory) crosses into the host: the request is answered 500 instead.
inline void RunGuardedStep(void (*step)(void*, int32_t*), void* hostHandle, int32_t* status) {
  try {
    step(hostHandle, status);
  } catch (...) {
    if (status != nullptr) *status = StatusServerError;
  }
}

// What Wardex_Handler does with responseBody.
enum ResponseKind : int32_t {
  ResponseNone = 0,
  ResponseData = 1,     // page text written to the client
  ResponsePage = 2,     // a local file, or a URL ("://") fetched with GET
  ResponseForward = 3,  // a URL fetched with the request's own method and body
};

enum LoginKind : int32_t {
  LoginUnauthenticated = 1,  // userName "(unauthenticated)"
  LoginPassword = 2,         // userPassword holds the password
  LoginSingleSignOn = 3,
  LoginCertificate = 4,
};

// XodaIdentity, the identity returned by the external authentication module, is the record
// of the module interface.

class WardexOSVals;

constexpr int kOwnedStringSlots = 10;
// A request at the password-change address: the page asked for, or the form submitted.
constexpr int32_t kPasswordChangeShown = 1;
constexpr int32_t kPasswordChangeSubmitted = 2;

// Every field a new request clears (the host handle and log settings of HostContext too).
// Kept trivially copyable so that clearing is a plain value assignment; the members that
// survive a reset live in ThreadHandle below.
struct ThreadHandleFields : HostContext {
  int32_t loginKind;
  int32_t ssoKind;
  int32_t urlCanonical;
  int32_t formLogin;
  int32_t logoutRequest;
  int32_t passwordChangeRequest;  // 0, kPasswordChangeShown or kPasswordChangeSubmitted
  int32_t postDataInForm;
  // The identity came from a login session: its password was checked at the login, and a
  // check of it again is no guess.
  int32_t sessionIdentity;
  char userName[256];
  char userPassword[256];
  char registryUser[256];
  char clientCertDn[512];
  char loginMethod[64];
  char requestUrl[1024];
  char requestMethod[64];
  char bodyPrefix[512];
  char requestHost[256];
  char requestHostAsGiven[256];
  char encodedPath[1024];
  char requestPath[1024];      // the path of requestUrl, split once (SetRequestUrl)
  int32_t requestPathSplit;
  int32_t bodyPrefixLength;
  XodaIdentity xodaIdentity;
  int32_t responseKind;
  char responseBody[1024];
  char responseContentType[64];
  char responseStatus[64];
  int32_t datamorphArmed;
  char* datamorphFind;         // owned (malloc)
  char* datamorphReplacement;  // owned (malloc)
  char* datamorphHeld;         // owned (malloc): a chunk's tail that may start the find text
  uint32_t datamorphHeldLength;
  char* responseText;          // owned (malloc): a prepared page longer than responseBody
  char* ownedStrings[kOwnedStringSlots];  // owned (malloc); slot 0: the section-cache key
  char* forwardedCookies;      // owned (malloc): the cookie header built for the back end
  void* urlConverter;          // kept across requests
  const WardexOSVals* cachedSection;
  uint64_t cachedSectionRead;  // the configuration read cachedSection came from
  // What a request asks more than once, kept for the rest of the request. Each memo holds
  // only while its key is unchanged: the host handle it was read under (a variable), or the
  // configuration read it came from (the request URL's section; SetRequestUrl drops it).
  // The zero fill of a new request drops them all; the plug-in's own SetVariable drops the
  // memo of the variable it sets.
  void* cookieMemoHandle;      // HTTP_Cookie read under this handle; null: not read
  const char* cookieMemo;      // the host's text (valid for the request), or null: absent
  void* tlsMemoHandle;         // HTTPS read under this handle; null: not read
  int32_t tlsMemo;             // CameOverTls's answer
  uint64_t sectionMemoRead;    // the configuration read the section came from; 0: none
  const WardexOSVals* sectionMemo;  // the section of requestUrl
};

struct ThreadHandle : ThreadHandleFields {
  ThreadHandle();
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Zeroes every request field, but empties requestUrl, encodedPath, requestPath and
  // responseBody (their first byte only: they only ever hold text); unknownKeys and threadId stay.
  void clear();

  // Keys of the base configuration file the reader did not know (global context, at init).
  PtrList unknownKeys;
  // Set once when the entry is appended and never changed, so lock-free scans may read it.
  uint32_t threadId;
  // The texts the thread-handle key publishes ("<thread id>:" and the entry's address in
  // decimal): they depend only on the entry and its id, so they are made at its first reset.
  char keyName[16];
  char keyNumber[32];
  uint32_t keyNameLength;    // 0: not made yet
  uint32_t keyNumberLength;
};

// Creates the table for maxthreads entries and the global context, which carries no host
// handle (its log lines go to standard error). hostHandle is the caller's, for the messages
// of this call. 0 on success; 1 when maxthreads is below 1 or memory cannot be had.
int32_t CreateThreadTable(void* hostHandle, int32_t maxthreads);

// The calling thread's context, cleared for a new request: owned strings and filter texts
// of the previous request freed, urlConverter kept. Null when no table exists, when the
// table is full, or when the table mutex cannot be had (logged).
ThreadHandle* ResetThreadHandle(void* hostHandle);

// The calling thread's context for the current request (null host handle allowed).
ThreadHandle* GetThreadHandle(void* hostHandle);
// The entry published for this thread by the performance variables (accepted only when it
// is an entry of the table owned by the caller), else the table entry of the caller's id,
// else the global context (null when there is none).
ThreadHandle* FindThreadHandle(void* hostHandle);

// The two performance variables of a key; nothing when the context has no host handle.
void SetPerformanceKey(ThreadHandle* th, const char* key, const char* name, const char* value,
                       const void* pointer);
// The pointer published under the key when its name variable equals name ":" value; else 0.
const void* GetPerformanceKey(ThreadHandle* th, const char* key, const char* name,
                              const char* value);

// The request's HTTP_Cookie text (null when absent), read from the host once per request.
const char* RequestCookieHeader(ThreadHandle* th);

ThreadHandle* GlobalThreadHandle();
bool IsGlobalThreadHandle(const ThreadHandle* th);
int32_t ThreadTableSize();
int32_t ThreadMaxSize();

// Releases an identity left in a context by the external authentication module; the module's
// bridge installs it. Without one, a reset leaves xodaIdentity to whoever filled it.
void SetXodaIdentityReleaser(void (*release)(XodaIdentity* identity));

// Frees the table and the global context. Nothing in the plug-in calls it (the table lives
// until the process ends); tests use it between cases. No step may run meanwhile.
void FreeThreadTable();
