// A plug-in for the tidewend tests of the response handler and the response filter. Its
// pre-exit step sets up the request context from X-Harness-* request headers the way the
// real steps would (a page, a redirect, a routed request, an armed filter) and then sends it
// with Wardex_Handler; the Datamorph directive names the filter's own entry points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/WardexDatamorph.h"
#include "qev_auth/plugin/response/ResponseFilter.h"
#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/response/WardexRedirect.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"

namespace {

void Copy(char* out, size_t size, const char* text) {
  std::snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

extern "C" {

void Harness_Init(void* h, uint32_t*, uint32_t*, int32_t* status) {
  ThreadHandle scratch;
  scratch.hostHandle = h;
  const char* threads = GetVariable(&scratch, "MAXACTIVETHREADS");
  int n = threads ? std::atoi(threads) : 0;
  *status = CreateThreadTable(h, n > 0 ? n : 4) == 0 &&
                    GlobalOSConfig().readConfigFile(nullptr, "") == 0
                ? 200
                : 500;
}

void Harness_PreExit(void* h, int32_t* status) {
  *status = 0;
  ThreadHandle* th = ResetThreadHandle(h);
  if (th == nullptr) {
    *status = 500;
    return;
  }
  const char* arm = GetVariable(th, "HTTP_X-Harness-Arm");
  if (arm != nullptr) {
    const char* find = GetVariable(th, "HTTP_X-Harness-Find");
    ArmDatamorph(th, find ? find : "INSERT.POST.DATA.HERE", arm);
  }
  const char* kind = GetVariable(th, "HTTP_X-Harness-Kind");
  if (kind == nullptr) return;  // the host serves the request; the filter may be armed

  Copy(th->requestMethod, sizeof th->requestMethod, GetVariable(th, "REQUEST_METHOD"));
  Copy(th->requestUrl, sizeof th->requestUrl, GetVariable(th, "URL"));
  Copy(th->requestHost, sizeof th->requestHost, GetVariable(th, "HTTP_Host"));
  Copy(th->responseBody, sizeof th->responseBody, GetVariable(th, "HTTP_X-Harness-Body"));
  Copy(th->responseContentType, sizeof th->responseContentType, "text/html");
  Copy(th->responseStatus, sizeof th->responseStatus, "200 OK");
  th->postDataInForm = GetVariable(th, "HTTP_X-Harness-Saved") != nullptr;
  // The pre-exit step reads the start of a body for the login form.
  uint32_t prefix = 0;
  ReadRequestBody(th, th->bodyPrefix, sizeof th->bodyPrefix, &prefix);
  th->bodyPrefixLength = static_cast<int32_t>(prefix);

  if (std::strcmp(kind, "page") == 0) {
    th->responseKind = ResponsePage;
  } else if (std::strcmp(kind, "forward") == 0) {
    th->responseKind = ResponseForward;
  } else if (std::strcmp(kind, "redirect") == 0) {
    PrepareRedirect(th, th->responseBody);
  }
  Wardex_Handler(h, status);
}

}  // extern "C"
