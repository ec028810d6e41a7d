// The credential facts handed to the host and the back end, read from a real policy store:
// the credential headers in place of the client's, and the quality-of-service variables.
#include "qev_auth/plugin/routing/CredentialHeaders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qev_auth/plugin/textdata/PtrList.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/routing/tests/RoutingFixture.h"

namespace {

using routing_test::RoutingTest;

TEST_F(RoutingTest, CredentialHeadersReplaceTheClients) {
  Start("/jct/x", "/x");
  req_->setVariable("PROXY_Dept", "Forged");
  char principal[64] = "", name[256] = "";
  PtrList groups;
  EXPECT_EQ(ExportCredentialAttributes(&th_, principal, sizeof principal, name, sizeof name,
                                       &groups, alice_, 1),
            0u);
  EXPECT_STREQ(principal, "alice");
  EXPECT_NE(name[0], '\0');
  EXPECT_EQ(groups.count(), 2);
  for (int i = 0; i < groups.count(); ++i) std::free(groups.get(i));
  EXPECT_EQ(req_->values("PROXY_Dept"), std::vector<std::string>{"Sales"});
  EXPECT_FALSE(req_->has("PROXY_X"));
  EXPECT_FALSE(req_->has("PROXY_Bad@Name"));  // no header name

  // Pre-set buffers stay.
  char preset[64] = "kept";
  EXPECT_EQ(ExportCredentialAttributes(&th_, preset, sizeof preset, nullptr, 0, nullptr, alice_, 0),
            0u);
  EXPECT_STREQ(preset, "kept");

  // An unreadable credentials handle: message 33, nothing set.
  Start("/x");
  EXPECT_NE(ExportCredentialAttributes(&th_, nullptr, 0, nullptr, 0, nullptr, nullptr, 1), 0u);
  EXPECT_NE(Log().find("Could not extract"), std::string::npos) << Log();
}

// The principal and the name come out the same whether the call needs the whole attribute
// list (groups) or not, for every mix of empty and pre-set buffers; an unreadable handle is
// refused on either way.
TEST_F(RoutingTest, CredentialFactsAreTheSameWithOrWithoutTheAttributeList) {
  Start("/x");
  // A user's credentials, and unauthenticated ones, which have no name attribute.
  azn_creds_h_t nobody = nullptr;
  char zero[16] = {};
  azn_buffer_desc unauth = {sizeof zero, zero};
  ASSERT_EQ(azn_id_get_creds(nullptr, QZ_UNAUTH, &unauth, &nobody), AZN_S_COMPLETE);
  for (azn_creds_h_t creds : {alice_, nobody}) {
    char fullPrincipal[64] = "", fullName[256] = "";
    PtrList none;
    ASSERT_EQ(ExportCredentialAttributes(&th_, fullPrincipal, sizeof fullPrincipal, fullName,
                                         sizeof fullName, &none, creds, 0),
              0u);
    for (int i = 0; i < none.count(); ++i) std::free(none.get(i));
    ASSERT_STREQ(fullPrincipal, creds == alice_ ? "alice" : "unauthenticated");
    EXPECT_EQ(fullName[0] != '\0', creds == alice_);
    for (int mix = 0; mix < 8; ++mix) {
      const bool list = mix & 1, presetPrincipal = mix & 2, presetName = mix & 4;
      SCOPED_TRACE(std::string(fullPrincipal) + " " + std::to_string(mix));
      char principal[64], name[256];
      std::snprintf(principal, sizeof principal, "%s", presetPrincipal ? "kept" : "");
      std::snprintf(name, sizeof name, "%s", presetName ? "kept" : "");
      PtrList groups;
      EXPECT_EQ(ExportCredentialAttributes(&th_, principal, sizeof principal, name, sizeof name,
                                           list ? &groups : nullptr, creds, 0),
                0u);
      for (int i = 0; i < groups.count(); ++i) std::free(groups.get(i));
      EXPECT_STREQ(principal, presetPrincipal ? "kept" : fullPrincipal);
      EXPECT_STREQ(name, presetName ? "kept" : fullName);

      Start("/x");
      std::snprintf(principal, sizeof principal, "%s", presetPrincipal ? "kept" : "");
      std::snprintf(name, sizeof name, "%s", presetName ? "kept" : "");
      EXPECT_NE(ExportCredentialAttributes(&th_, principal, sizeof principal, name, sizeof name,
                                           list ? &groups : nullptr, nullptr, 0),
                0u);
      EXPECT_NE(Log().find("Could not extract"), std::string::npos) << Log();
      EXPECT_STREQ(name, presetName ? "kept" : "");
    }
  }
  azn_creds_delete(&nobody);
}

TEST_F(RoutingTest, QosVariables) {
  Start("/x");
  EXPECT_EQ(SetQosVariables(&th_, "alice", "", alice_), 0);
  req_->setVariable("QOS_CONTROL", "no");
  EXPECT_EQ(SetQosVariables(&th_, "alice", "", alice_), 0);
  EXPECT_FALSE(req_->has("QOSUSER"));

  req_->setVariable("QOS_CONTROL", "YES");
  EXPECT_EQ(SetQosVariables(&th_, "alice", "", alice_), 1);
  EXPECT_EQ(req_->value("QOSUSER"), "alice");
  std::string groups = req_->value("QOSGROUPS");
  // Each group is a length byte and its short name, in the store's order.
  EXPECT_TRUE(groups == std::string("\5staff\6admins") || groups == std::string("\6admins\5staff"))
      << groups;

  Start("/x");
  req_->setVariable("QOS_CONTROL", "yes");
  EXPECT_EQ(SetQosVariables(&th_, "bob", "", bob_), 1);
  EXPECT_EQ(req_->value("QOSUSER"), "bob");
  EXPECT_FALSE(req_->has("QOSGROUPS"));

  Start("/x");
  req_->setVariable("QOS_CONTROL", "yes");
  EXPECT_EQ(SetQosVariables(&th_, "", "reg", nullptr), 0);
  EXPECT_NE(Log().find("for user 'reg'"), std::string::npos) << Log();
}

}  // namespace
