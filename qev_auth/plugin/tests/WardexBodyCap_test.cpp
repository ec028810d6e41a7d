// The request-body cap comes from the base configuration's Max_Post_Data_Size when the plug-in
// initialises: a routed body over it is refused with 413, one within it is forwarded whole.
#include "qev_auth/plugin/WardexHandler.h"
#include "qev_auth/plugin/WardexSteps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/hostplug/fakehost.h"
#include "platform/policy/policy_testkit.h"
#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// The temporary stream closes when the statement ends, so the text is on disk before the next line
// runs.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(BodyCap, TheConfiguredCapGovernsRoutedBodies) {
  // Keeps the policy directory in use for the whole test; the other configuration files are
  // written beside it.
  policy_testkit::TempPolicy policy("user alice pw1-Alice\nobjectspace /JXproxy\n");
  ASSERT_TRUE(policy.ok()) << policy.error();
  const std::string d = policy.dir();
  WriteFile(d + "/usermap.conf", "");
  WriteFile(d + "/rules.conf", "Pass /docs/* /srv/docs/*\n");
  WriteFile(d + "/osdef.conf",
            "[Global]\nobjectspace_branch_root = /JXproxy/\nobjectspace_branch_reverse = reverse/\n"
            "objectspace_branch_forward = forward/\nlogin_method = basic\n"
            "reverse_dns_lookup = no\n[Local]\ndomains = host1\n");
  // Max_Post_Data_Size 16 is the setting under test. The other two files are named here by full
  // path, while the rules file reaches the plug-in through RULE_FILE_PATH below.
  WriteFile(d + "/base.conf",
            "AuthMethod Tessaly\nTessaly_User_Registry none\nTessaly_DB_Mode local\n"
            "Tessaly_SSL_File " + policy.cfgFile() + "\nObjectSpace_File " + d +
                "/osdef.conf\nUserMap_File " + d + "/usermap.conf\nMax_Post_Data_Size 16\n");
  // Whatever the cap was before, init sets the configured one.
  SetMaxPostDataSize(kDefaultMaxPostData);
  FakeHost host;
  FakeRequest* init = host.newRequest();
  init->setVariable("INIT_STRING", d + "/base.conf");
  init->setVariable("MAXACTIVETHREADS", "4");
  init->setVariable("RULE_FILE_PATH", d + "/rules.conf");
  uint32_t major = 1, minor = 0;
  int32_t status = 0;
  Wardex_Init(init->handle(), &major, &minor, &status);
  // An assertion, because the requests below mean nothing unless initialisation succeeded and set
  // the cap.
  ASSERT_EQ(status, 200);
  EXPECT_EQ(MaxPostDataSize(), 16u);

  // The bodies sit on either side of the limit: 16 bytes equals the cap and must pass, 17 is one
  // over and must be refused. So the cap is inclusive.
  struct {
    std::string body;
    bool forwarded;
  } cases[] = {{"sixteen bytes!!!", true}, {"seventeen bytes!!", false}};
  for (const auto& c : cases) {
    FakeRequest* req = host.newRequest();
    // The handler is given only the request handle, so the routing decision filled in below
    // reaches it through this thread handle. Setting it by hand lets the test skip the steps that
    // would normally choose a backend.
    ThreadHandle* th = ResetThreadHandle(req->handle());
    ASSERT_NE(th, nullptr);
    th->responseKind = ResponseForward;
    std::snprintf(th->responseBody, sizeof th->responseBody, "http://backend.test/app");
    std::snprintf(th->requestMethod, sizeof th->requestMethod, "PUT");
    th->bodyPrefixLength = 0;
    req->setVariable("REQUEST_METHOD", "PUT");
    // The declared length matches the real body, so the two never disagree about which side of the
    // cap a request is on.
    req->setVariable("HTTP_Content-Length", std::to_string(c.body.size()));
    req->setBody(c.body, 3);
    int32_t handled = -1;
    Wardex_Handler(req->handle(), &handled);
    if (c.forwarded) {
      // The count is asserted first because the next line indexes the first fetch.
      ASSERT_EQ(req->fetches().size(), 1u) << c.body;
      EXPECT_EQ(req->fetches()[0].body, c.body);
    } else {
      // Refusal has to come before any contact with the backend, so the 413 alone is not enough.
      EXPECT_TRUE(req->fetches().empty()) << c.body;
      EXPECT_EQ(req->value("STATUS"), "413 Request Entity Too Large");
    }
  }
  FakeRequest* term = host.newRequest();
  Wardex_Term(term->handle(), &status);
}

}  // namespace
