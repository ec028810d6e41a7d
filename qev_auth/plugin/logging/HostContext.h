// The part of a request context that the host wrappers and the log writer read: the host's
// handle of the request and, in the global context, the log settings. It sits below the
// request context (ThreadHandle derives from it) so that both can take a context without
// knowing the rest of it.
#pragma once

#include <cstdint>

struct HostContext {
  void* hostHandle;            // null in the global context
  int32_t traceLevel;          // global context only
  const char* traceLetters;    // global context only; not owned; null until Wardex_Init
  const char* traceFile;       // global context only; not owned
};
