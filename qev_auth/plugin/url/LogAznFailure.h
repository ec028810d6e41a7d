// Turns a failed authorization-service call into log lines. Only the plug-in links it: the
// object space manager has no authorization service.
#pragma once

#include <cstdint>

struct ThreadHandle;

// Logs the failure of apiName with its status word (messages 160 and 161 with the
// service's text of the minor status, or 162 with the major and minor status when there is
// no text). Status 0 writes nothing.
void LogAznFailure(ThreadHandle* th, const char* apiName, uint32_t status);
