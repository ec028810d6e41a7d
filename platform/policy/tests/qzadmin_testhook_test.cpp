// The administration library's test hooks: injected faults, the call journal and the ticket
// lifetime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/policy/policy_testkit.h"
#include "platform/policy/qzadmin_testhook.h"
#include "platform/policy/qzadminapi.h"

namespace {

// Drives the administration library inside the test process while environment variables switch on
// its journal, its injected faults and a short ticket lifetime. SetUp names the journal before any
// login, so the login itself is recorded; a test then sets its own variables and calls Login,
// which fills the context that Create passes on. The variables and the clock belong to the whole
// process, so TearDown resets them before it deletes the context.
long long g_now = 5000;
long long FakeNow() { return g_now; }

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    journal_ = policy_.dir() + "/journal";
    setenv("QZADMIN_JOURNAL", journal_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QZADMIN_JOURNAL");
    unsetenv("QZADMIN_FAULTS");
    unsetenv("QZADMIN_TICKET_SECONDS");
    qzadmin_testhook_set_clock(nullptr);
    if (ctx_) {
      qzadmin_response* r = nullptr;
      qzadmin_context_delete(ctx_, &r);
      qzadmin_free(r);
      qzadmin_free(ctx_);
    }
  }
  // The call's result and its first message ("" for none).
  int Create(const char* path, std::string* message) {
    qzadmin_response* r = nullptr;
    int rc = qzadmin_protobj_create(ctx_, path, 4, "", &r);
    *message = qzadmin_response_getcount(r) ? qzadmin_response_getmessage(r, 0) : "";
    qzadmin_free(r);
    return rc;
  }
  void Login() {
    qzadmin_response* r = nullptr;
    ASSERT_EQ(qzadmin_context_createdefault("sec_master", "secret", &ctx_, &r), 1);
    qzadmin_free(r);
  }
  policy_testkit::TempPolicy policy_{"admin sec_master secret\nobjectspace /JXproxy 11\n"};
  std::string journal_;
  qzadmin_context* ctx_ = nullptr;
};

TEST_F(HookTest, FaultsMatchOperationAndPathWithOrWithoutAMessage) {
  Login();
  // Rules are separated by semicolons. Creating /JXproxy/qx misses the delete rule and a*, then
  // meets q?, whose "silent" drops the message; /JXproxy/b meets no rule and succeeds.
  setenv("QZADMIN_FAULTS", "delete /JXproxy/*;create /JXproxy/a*;create /JXproxy/q? silent", 1);
  std::string msg;
  EXPECT_EQ(Create("/JXproxy/abc", &msg), 0);
  EXPECT_NE(msg.find("injected failure of create"), std::string::npos) << msg;
  EXPECT_EQ(Create("/JXproxy/qx", &msg), 0);
  EXPECT_EQ(msg, "");
  EXPECT_EQ(Create("/JXproxy/b", &msg), 1);
  EXPECT_EQ(msg, "");
  std::ifstream in(journal_);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "login sec_master 0 1\ncreate /JXproxy/abc 4 0\ncreate /JXproxy/qx 4 0\n"
                      "create /JXproxy/b 4 1\n");
}

TEST_F(HookTest, ATicketLapsesAfterItsLifetime) {
  qzadmin_testhook_set_clock(FakeNow);
  setenv("QZADMIN_TICKET_SECONDS", "100", 1);
  Login();
  std::string msg;
  g_now += 99;
  EXPECT_EQ(Create("/JXproxy/a", &msg), 1);
  // The ticket's age is now 99 + 1 = 100, equal to the lifetime, which already counts as expired.
  // The successful call at 99 did not renew it.
  g_now += 1;
  EXPECT_EQ(Create("/JXproxy/b", &msg), 0);
  EXPECT_NE(msg.find("ticket has expired"), std::string::npos) << msg;
}

}  // namespace
