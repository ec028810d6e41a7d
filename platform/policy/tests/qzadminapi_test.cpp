// The administration library: logins, object spaces and protected objects.
#include "platform/policy/qzadminapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/policy/policy_testkit.h"
#include "platform/policy/tests/policy_test_util.h"

namespace {

// Exercises the administration library through its C interface, with one logged-in context per
// fixture and a fresh temporary policy for every test. SetUp logs in and creates the object space
// /JXproxy, under which the tests then create their objects. Nearly every call goes through Check,
// which turns the result code and the response into a bool, holds both to one rule and frees the
// response. Two tests also run zqadmin as a separate process, to show that library and tool work
// on the same store.
const char kPolicy[] = R"(
setting password-hash sha512
admin sec_master secret-admin
user alice pw-alice-1
)";

// Takes a response (by reference: it is read after the call that set it), checks its message
// count against success, and frees it.
bool Check(int result, qzadmin_response *&resp, std::string *message = nullptr) {
  // The count and the message are read before the response is freed; the message is copied into
  // the caller's string because the library's text belongs to the response.
  unsigned long n = qzadmin_response_getcount(resp);
  if (message) *message = n ? qzadmin_response_getmessage(resp, 0) : "";
  qzadmin_free(resp);
  // Every failure explains itself; a success has nothing to say.
  EXPECT_EQ(result == 1, n == 0) << "result " << result << ", " << n << " messages";
  return result == 1;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(policy_.ok()) << policy_.error();
    qzadmin_response *r = nullptr;
    ASSERT_TRUE(Check(qzadmin_context_createdefault("sec_master", "secret-admin", &ctx_, &r), r));
    ASSERT_TRUE(Check(qzadmin_objectspace_create(ctx_, "/JXproxy", OBJ_TYPE_CONTAINER, "test", &r), r));
  }
  void TearDown() override {
    // A login that failed in SetUp leaves the context null, and TearDown still runs then. Deleting
    // ends the context in the library; the memory is released separately.
    if (ctx_) {
      qzadmin_response *r = nullptr;
      qzadmin_context_delete(ctx_, &r);
      qzadmin_free(r);
      qzadmin_free(ctx_);
    }
  }
  bool Create(const char *path, int type, std::string *msg = nullptr) {
    qzadmin_response *r = nullptr;
    return Check(qzadmin_protobj_create(ctx_, path, type, "", &r), r, msg);
  }
  int TypeOf(const char *path) {
    qzadmin_response *r = nullptr;
    qzadmin_protobj *o = nullptr;
    // A failed lookup gives -1, which stays distinct from 0, the type of a path that was never
    // created.
    if (!Check(qzadmin_protobj_get(ctx_, path, &o, &r), r)) return -1;
    int t = qzadmin_protobj_gettype(o);
    qzadmin_free(o);
    return t;
  }
  std::vector<std::string> Children(const char *path) {
    qzadmin_response *r = nullptr;
    // The odd starting count shows that the library sets it: an empty listing must store 0, or the
    // loop below would read names that are not there.
    unsigned long n = 99;
    char **names = nullptr;
    std::vector<std::string> out;
    if (!Check(qzadmin_protobj_list2(ctx_, path, &n, &names, &r), r)) return {"(failed)"};
    for (unsigned long i = 0; i < n; ++i) {
      out.push_back(names[i]);
      // The caller owns each name as well as the array that holds them, so the names go first and
      // the array last.
      qzadmin_free(names[i]);
    }
    qzadmin_free(names);
    return out;
  }
  bool Delete(const char *path, std::string *msg = nullptr) {
    qzadmin_response *r = nullptr;
    return Check(qzadmin_protobj_delete(ctx_, path, &r), r, msg);
  }

  policy_testkit::TempPolicy policy_{kPolicy};
  qzadmin_context *ctx_ = nullptr;
};

TEST(AdminLogin, RefusesWrongPasswordsAndNonAdministrators) {
  policy_testkit::TempPolicy policy(kPolicy);
  ASSERT_TRUE(policy.ok()) << policy.error();
  // In turn: a known administrator with a wrong password, an unknown id with a valid password, a
  // real user with the right password who is no administrator, and an empty password.
  const struct {
    const char *id, *pw;
  } cases[] = {{"sec_master", "wrong"}, {"nobody", "secret-admin"}, {"alice", "pw-alice-1"},
               {"sec_master", ""}};
  for (const auto &c : cases) {
    // A non-null start value proves that a failed login resets the pointer, so a caller can test
    // it without having cleared it first.
    qzadmin_context *ctx = reinterpret_cast<qzadmin_context *>(1);
    qzadmin_response *r = nullptr;
    std::string msg;
    EXPECT_FALSE(Check(qzadmin_context_createdefault(c.id, c.pw, &ctx, &r), r, &msg)) << c.id;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(msg.empty());
  }
}

TEST_F(AdminTest, ObjectsAreCreatedTypedListedAndDeleted) {
  ASSERT_TRUE(Create("/JXproxy/host1", OBJ_TYPE_SERVER));
  ASSERT_TRUE(Create("/JXproxy/host1/docs/a.html", OBJ_TYPE_FILE));
  EXPECT_EQ(TypeOf("/JXproxy/host1"), OBJ_TYPE_SERVER);
  // A path below which objects exist, but that was never created, is there with type 0.
  EXPECT_EQ(TypeOf("/JXproxy/host1/docs"), 0);
  EXPECT_EQ(TypeOf("/JXproxy/never"), 0);
  EXPECT_EQ(Children("/JXproxy"), (std::vector<std::string>{"host1"}));
  // Only the next path component is listed: a.html lies two levels down, so the listing shows
  // docs, which exists only because of it.
  EXPECT_EQ(Children("/JXproxy/host1"), (std::vector<std::string>{"docs"}));
  EXPECT_TRUE(Children("/JXproxy/missing").empty());

  // The implicit directory can be created in place; creating it twice fails.
  ASSERT_TRUE(Create("/JXproxy/host1/docs", OBJ_TYPE_DIRECTORY));
  std::string msg;
  EXPECT_FALSE(Create("/JXproxy/host1/docs", OBJ_TYPE_DIRECTORY, &msg));
  EXPECT_NE(msg.find("already exists"), std::string::npos) << msg;

  qzadmin_response *r = nullptr;
  ASSERT_TRUE(Check(qzadmin_protobj_settype(ctx_, "/JXproxy/host1/docs", OBJ_TYPE_JUNCTION, &r), r));
  EXPECT_EQ(TypeOf("/JXproxy/host1/docs"), OBJ_TYPE_JUNCTION);
  EXPECT_FALSE(Check(qzadmin_protobj_settype(ctx_, "/JXproxy/nothing", OBJ_TYPE_FILE, &r), r));
  // The object exists here, so it is the type 99 that is refused; the call before fails for the
  // missing object instead.
  EXPECT_FALSE(Check(qzadmin_protobj_settype(ctx_, "/JXproxy/host1", 99, &r), r));

  // Children go before their parents.
  EXPECT_FALSE(Delete("/JXproxy/host1", &msg));
  EXPECT_NE(msg.find("below"), std::string::npos) << msg;
  EXPECT_TRUE(Delete("/JXproxy/host1/docs/a.html"));
  EXPECT_TRUE(Delete("/JXproxy/host1/docs"));
  EXPECT_TRUE(Delete("/JXproxy/host1"));
  EXPECT_TRUE(Children("/JXproxy").empty());
  // The object space's root stays.
  EXPECT_FALSE(Delete("/JXproxy"));
}

TEST_F(AdminTest, RefusesBadPathsAndObjectsOutsideAnObjectSpace) {
  // Covers a missing leading slash, a trailing slash, an empty component, the two dot components,
  // a control character and the empty path.
  for (const char *bad : {"JXproxy/a", "/JXproxy/a/", "/JXproxy//a", "/JXproxy/../etc", "/JXproxy/./a",
                          "/JXproxy/a\nb", ""}) {
    std::string msg;
    EXPECT_FALSE(Create(bad, OBJ_TYPE_FILE, &msg)) << bad;
    EXPECT_FALSE(msg.empty());
  }
  std::string msg;
  EXPECT_FALSE(Create("/Other/x", OBJ_TYPE_FILE, &msg));
  EXPECT_NE(msg.find("object space"), std::string::npos) << msg;
  qzadmin_response *r = nullptr;
  EXPECT_FALSE(Check(qzadmin_objectspace_create(ctx_, "/JXproxy", OBJ_TYPE_CONTAINER, "", &r), r));
  // An object space can be neither created twice nor nested inside another one.
  EXPECT_FALSE(Check(qzadmin_objectspace_create(ctx_, "/JXproxy/inner", OBJ_TYPE_CONTAINER, "", &r), r));
}

TEST_F(AdminTest, ADeletedContextIsRefused) {
  qzadmin_response *r = nullptr;
  ASSERT_TRUE(Check(qzadmin_context_delete(ctx_, &r), r));
  std::string msg;
  EXPECT_FALSE(Create("/JXproxy/x", OBJ_TYPE_FILE, &msg));
  EXPECT_FALSE(msg.empty());
  // Deleting leaves the structure itself allocated, so it can be passed in again and refused.
  // TearDown makes one more such call, ignores its result and then frees the memory.
  EXPECT_FALSE(Check(qzadmin_context_delete(ctx_, &r), r));
}

TEST_F(AdminTest, AnAdministratorRemovedFromTheStoreLosesTheContext) {
  ASSERT_TRUE(Create("/JXproxy/before", OBJ_TYPE_FILE));
  // A second administrator is needed because the tool must log in as someone other than the
  // account it removes.
  ASSERT_EQ(policy_.Build("admin other secret-other"), "");
  auto res = policytest::Zqadmin("other", "secret-other", {"user", "delete", "sec_master"});
  ASSERT_EQ(res.status, 0) << res.out;
  // The context was valid when it was made and its password has not changed; the call still fails,
  // so the account is looked up again after login.
  EXPECT_FALSE(Create("/JXproxy/after", OBJ_TYPE_FILE));
}

TEST_F(AdminTest, ObjectsCreatedHereAreListedByTheTool) {
  ASSERT_TRUE(Create("/JXproxy/host1", OBJ_TYPE_SERVER));
  ASSERT_TRUE(Create("/JXproxy/host1/docs", OBJ_TYPE_DIRECTORY));
  auto res = policytest::Zqadmin("sec_master", "secret-admin", {"object", "list"});
  ASSERT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(policytest::Lines(res.out),
            (std::vector<std::string>{"/JXproxy", "/JXproxy/host1", "/JXproxy/host1/docs"}));
  // Without a path the tool lists every object at any depth; with one it lists the direct children
  // only, so docs is absent here.
  res = policytest::Zqadmin("sec_master", "secret-admin", {"object", "list", "/JXproxy"});
  EXPECT_EQ(policytest::Lines(res.out), (std::vector<std::string>{"/JXproxy/host1"}));
}

}  // namespace
