// The host operations for programs that link the plug-in's host layer but run without a proxy
// host (the object space manager). Every operation fails, GetVariable therefore yields null,
// and the logger's host output reports failure; nothing here is reached in normal use.
#include "platform/hostplug/hostplug.h"

namespace {
inline void Fail(int32_t* status) {
  if (status) *status = HOSTPLUG_NO_HOST;
}
}  // namespace

extern "C" {

void host_extract_variable(void*, const char*, uint32_t*, char* buf, uint32_t* bufLen,
                           int32_t* status) {
  if (buf && bufLen && *bufLen > 0) buf[0] = '\0';
  Fail(status);
}
void host_set_variable(void*, const char*, uint32_t*, const char*, uint32_t*, int32_t* status) {
  Fail(status);
}
void host_send_file(void*, const char*, uint32_t*, int32_t* status) { Fail(status); }
void host_read_body(void*, char*, uint32_t* bufLen, int32_t* status) {
  if (bufLen) *bufLen = 0;
  Fail(status);
}
void host_write(void*, const char*, uint32_t*, int32_t* status) { Fail(status); }
void host_error_log(void*, const char*, uint32_t*, int32_t* status) { Fail(status); }
const char* host_get_variable(void*, const char*, int32_t* status) {
  Fail(status);
  return nullptr;
}
void host_set_variable_ex(void*, const char*, const char*, int32_t*) {}
void host_open_stream(void*, int32_t* status) { Fail(status); }
void host_close_stream(void*, int32_t* status) { Fail(status); }
void host_proxy_url(void*, const char*, uint32_t*, const char*, uint32_t*, int32_t* status) {
  Fail(status);
}
void host_trace_log(void*, const char*, uint32_t*, int32_t* status) { Fail(status); }
void host_run_blocking(void*, void (*fn)(void*), void* arg, int32_t* status) {
  if (fn != nullptr) fn(arg);
  if (status != nullptr) *status = 0;
}
int32_t hostplug_register(const struct HostplugOps*) { return -1; }

}  // extern "C"
