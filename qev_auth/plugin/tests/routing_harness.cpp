// A plug-in for the tidewend run of routing: its pre-exit step takes the request in with the
// real intake (the URL as the client spelled it, canonicalised there), repairs junction URLs,
// looks up the
// user named by X-Harness-User in the policy store, exports the credential headers and routes
// the request, then sends the prepared response with Wardex_Handler. The object-space file and
// the policy configuration come from ROUTING_OSDEF and ROUTING_AZN_CFG.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/net/WardexNet.h"
#include "qev_auth/plugin/settings/WardexOSCfgCls.h"
#include "qev_auth/plugin/routing/CredentialHeaders.h"
#include "qev_auth/plugin/routing/RequestRouting.h"
#include "qev_auth/plugin/routing/SslAndJunctionChecks.h"
#include "qev_auth/plugin/WardexSteps.h"

namespace {

void Copy(char* out, size_t size, const char* text) {
  std::snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

extern "C" {

void Routing_Init(void* h, uint32_t*, uint32_t*, int32_t* status) {
  const char* osdef = std::getenv("ROUTING_OSDEF");
  const char* cfg = std::getenv("ROUTING_AZN_CFG");
  azn_attrlist_h_t data = nullptr;
  azn_attrlist_create(&data);
  azn_attrlist_add_entry(data, azn_init_cfg_file, cfg ? cfg : "");
  bool azn = azn_initialize(data, nullptr) == AZN_S_COMPLETE;
  azn_attrlist_delete(&data);
  SetLocalCodeset("ISO-8859-1");
  *status = azn && CreateThreadTable(h, 4) == 0 &&
                    GlobalOSConfig().readConfigFile(nullptr, osdef ? osdef : "") == 0
                ? 200
                : 500;
}

void Routing_PreExit(void* h, int32_t* status) {
  *status = 0;
  ThreadHandle* th = ResetThreadHandle(h);
  if (th == nullptr) {
    *status = 500;
    return;
  }
  char url[kUrlMax];
  char method[64];
  if (AcceptRequest(th, url, sizeof url, method, sizeof method) != 0 || th->urlCanonical == 0) {
    *status = 400;
    return;
  }
  Copy(th->requestMethod, sizeof th->requestMethod, method);
  int32_t rc = FixJunctionUrls(th, url, sizeof url, th->requestMethod);
  if (rc == 0) rc = CheckRequireSsl(th, url);
  if (rc != 0) {
    Wardex_Handler(h, status);
    return;
  }
  SetRequestUrl(th, url);
  const char* user = GetVariable(th, "HTTP_X-Harness-User");
  if (user != nullptr) {
    zqazn_ldap_mech_info rec = {};
    rec.principal = user;
    azn_buffer_desc info = {sizeof rec, &rec};
    azn_creds_h_t creds = nullptr;
    if (azn_id_get_creds(nullptr, QZ_LDAP, &info, &creds) == 0) {
      ExportCredentialAttributes(th, nullptr, 0, nullptr, 0, nullptr, creds, 1);
      azn_creds_delete(&creds);
    }
  }
  int32_t routed = 200;
  RouteRequest(th, &routed);
  if (routed == StatusResponseReady) Wardex_Handler(h, status);
}

}  // extern "C"
