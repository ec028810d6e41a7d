/*
 * Splits a failed status word into its major and minor parts and logs the service's text for the
 * minor part, or both numbers when it has none.
 */
#include "qev_auth/plugin/url/LogAznFailure.h"

#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"

void LogAznFailure(ThreadHandle* th, const char* apiName, uint32_t status) {
  if (status == AZN_S_COMPLETE) return;
  const char* name = apiName ? apiName : "";
  azn_status_t minor = azn_error_minor(status);
  azn_string_t text = nullptr;
  azn_status_t rc = azn_error_minor_get_string(minor, &text);
  if (rc != AZN_S_COMPLETE || text == nullptr || text[0] == '\0') {
    LogMessage(th, 162, name, static_cast<unsigned>(azn_error_major(status)),
               static_cast<unsigned>(minor));
  } else {
    LogMessage(th, 160, name);
    LogMessage(th, 161, text, static_cast<unsigned>(minor));
  }
  // Runs after both branches, so a text that came back empty is released too.
  if (text != nullptr) azn_release_string(&text);
}
