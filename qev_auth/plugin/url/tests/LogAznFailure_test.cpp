// Failure lines of the authorization service, against its client library.
#include "qev_auth/plugin/url/LogAznFailure.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/zqauthzn.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// Each step adds to the same request's logs, so the expected counts are running totals: 0, then 2,
// then 3.
TEST(LogAznFailure, WritesTheServiceTextOrTheStatusWords) {
  FakeHost host;
  FakeRequest* req = host.newRequest();
  ThreadHandle th;
  th.hostHandle = req->handle();

  LogAznFailure(&th, "azn_creds_create", AZN_S_COMPLETE);
  EXPECT_TRUE(req->errorLog().empty());

  azn_string_t text = nullptr;
  ASSERT_EQ(azn_error_minor_get_string(ZQAZN_E_UNKNOWN_PRINCIPAL, &text), AZN_S_COMPLETE);
  // Copied before the release, which ends the life of the service's string. Asking the service for
  // the text keeps its wording out of the test.
  std::string serviceText = text;
  azn_release_string(&text);
  LogAznFailure(&th, "azn_id_get_creds", ZQAZN_E_UNKNOWN_PRINCIPAL);
  ASSERT_EQ(req->errorLog().size(), 2u);
  EXPECT_EQ(req->errorLog()[0], "API failure occured in azn_id_get_creds()");
  EXPECT_EQ(req->errorLog()[1], "API error: " + serviceText + " (0x01050000)");

  LogAznFailure(&th, "azn_initialize", 0x7654321u);  // a word the service has no text for
  ASSERT_EQ(req->errorLog().size(), 3u);
  // Without a text a single line carries both status words, in place of the two lines above.
  EXPECT_EQ(req->errorLog()[2],
            "API failure in azn_initialize(): major/minor status 0x00000001 / 0x07654321");
  // Every error line is matched by one in the trace, and the successful status added none.
  EXPECT_EQ(req->traceLog().size(), 3u);
}

}  // namespace
