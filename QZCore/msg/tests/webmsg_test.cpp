/*
 * Checks the message set-up, the building of NLSPATH and the text cache, using a small registry
 * file or a missing one. Set-up cases run in EXPECT_EXIT children, which compare the results
 * themselves and pass the verdict back as exit code 0 or 1, while the parent can also match their
 * standard error. The environment carries the test folder, the registry file's name and the fault
 * to inject. The prepend and cache cases run in the test process itself.
 */
#include "QZCore/msg/webmsg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "i18n/qnl_codeset.h"

namespace {

// Set-up state (the program name, the install path) is once per process, so each case that
// depends on it runs in a child of its own.
class WebmsgTest : public ::testing::Test {
 protected:
  // The folder is made once, by the test itself: a death test's child runs the set-up again,
  // and ends without the tear-down, so it takes the folder that the parent made and removes.
  void SetUp() override {
    // This style starts the test program anew for each child and runs the test from its beginning,
    // so Registry calls made earlier in the body are repeated there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* made = std::getenv("WEBMSG_TEST_DIR")) {
      dir_ = made;
    } else {
      char tmpl[] = "/tmp/webmsg_test.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      owner_ = true;
      // Children inherit this variable and take the branch above, which leaves owner_ false.
      setenv("WEBMSG_TEST_DIR", dir_.c_str(), 1);
    }
    registry_ = dir_ + "/registry.reg";
  }
  void TearDown() override {
    if (!owner_) return;
    // rmdir removes only an empty folder, so the registry file has to go first.
    std::remove(registry_.c_str());
    rmdir(dir_.c_str());
    unsetenv("WEBMSG_TEST_DIR");
  }
  // Rewrites the whole file, so a second call in the same test replaces the keys of the first.
  void Registry(bool base, bool install) {
    std::ofstream out(registry_);
    out << "REGEDIT4\n\n";
    if (base) out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly Base]\n\"Path\"=\"/opt/zq\"\n\n";
    if (install)
      out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly ZqWeb\\3.8]\n"
             "\"Path\"=\"/opt/web\"\n";
  }
  // In the child: the search path after webmsg_set_nlspath, with its result.
  void Expect(const char* old, int rc, const std::string& nlspath) {
    setenv("KESTRANE_REGISTRY", registry_.c_str(), 1);
    if (old != nullptr) {
      setenv("NLSPATH", old, 1);
    } else {
      unsetenv("NLSPATH");
    }
    const int got = webmsg_set_nlspath();
    const char* now = std::getenv("NLSPATH");
    const std::string value = now != nullptr ? now : "(unset)";
    std::fprintf(stderr, "rc=%d NLSPATH=%s QNLDIR=%s", got, value.c_str(), qnl_get_dir());
    // A failed expectation inside the child would not count in the parent, so the comparison
    // becomes the exit code.
    std::exit(got == rc && value == nlspath ? 0 : 1);
  }

  std::string dir_, registry_;
  bool owner_ = false;
};

// Within a folder the .cat entry stands first because it is prepended last.
const char kInstall[] = "/opt/web/nls/msg/%L/%N.cat;/opt/web/nls/msg/%L/%N";
const char kBase[] = "/opt/zq/nls/msg/%L/%N.cat;/opt/zq/nls/msg/%L/%N";

TEST_F(WebmsgTest, SearchPathPutsInstallBeforeBaseBeforeTheOldValue) {
  Registry(true, true);
  EXPECT_EXIT(Expect(nullptr, 0, std::string(kInstall) + ";" + kBase),
              ::testing::ExitedWithCode(0), "QNLDIR=/opt/zq/nls/QNL$");
  EXPECT_EXIT(Expect("", 0, std::string(kInstall) + ";" + kBase), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(Expect("/old/%N", 0, std::string(kInstall) + ";" + kBase + ";/old/%N"),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(WebmsgTest, SearchPathKeepsWhatWasPrependedBeforeAStepFailed) {
  Registry(true, false);
  // With the base alone recorded, its two entries stay although the install step makes the result
  // 1.
  EXPECT_EXIT(Expect(nullptr, 1, kBase), ::testing::ExitedWithCode(0), "");
  Registry(false, true);
  // Without a base folder the function returns before it prepends anything, so NLSPATH stays unset
  // here and keeps "/old" below.
  EXPECT_EXIT(Expect(nullptr, 1, "(unset)"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(Expect("/old", 1, "/old"), ::testing::ExitedWithCode(0), "");
}

TEST(PrependEnvPathTest, JoinsWithSemicolons) {
  unsetenv("WEBMSG_TEST_VAR");
  // The newest text goes to the front: "b" and then "a" give "a;b".
  EXPECT_EQ(0, prepend_env_path("WEBMSG_TEST_VAR", "b"));
  EXPECT_EQ(0, prepend_env_path("WEBMSG_TEST_VAR", "a"));
  EXPECT_STREQ("a;b", std::getenv("WEBMSG_TEST_VAR"));
  EXPECT_EQ(1, prepend_env_path(nullptr, "a"));
  EXPECT_EQ(1, prepend_env_path("WEBMSG_TEST_VAR", nullptr));
  EXPECT_EQ(1, webmsg_prepend_nls_dir(nullptr));
}

// Fails the operation named in WEBMSG_FAULT ("register:wms", "define:2", "progname") with the
// status in WEBMSG_FAULT_STATUS.
uint32_t Fault(const char* operation, const char* name) {
  // Counts table definitions in this process. A child starts again at 0, so "define:2" hits the
  // second table defined, the one of wan.
  static int defines = 0;
  const char* spec = std::getenv("WEBMSG_FAULT");
  const uint32_t status = static_cast<uint32_t>(std::atoi(std::getenv("WEBMSG_FAULT_STATUS")));
  if (spec == nullptr) return 0;
  const std::string s = spec;
  if (std::strcmp(operation, "define") == 0) {
    ++defines;
    return s == "define:" + std::to_string(defines) ? status : 0;
  }
  // A bare operation such as "progname" matches whatever the name is, while "register:wms" picks
  // out one component.
  if (s == operation || s == std::string(operation) + ":" + name) return status;
  return 0;
}

void InitWithFault(const char* fault, const char* status, int expected) {
  // The missing registry makes the search path step fail as well, which must not stop the set-up.
  setenv("KESTRANE_REGISTRY", "/nonexistent/registry.reg", 1);
  setenv("WEBMSG_FAULT", fault, 1);
  setenv("WEBMSG_FAULT_STATUS", status, 1);
  zq_svc_set_fault(Fault);
  const int rc = webmsg_init("webmsg_test");
  std::exit(rc == expected ? 0 : 1);
}

TEST_F(WebmsgTest, SetUpFailuresAreReportedAndEndTheSetUp) {
  // Without a registry the search path cannot be set; that alone is no message.
  EXPECT_EXIT(InitWithFault("none", "0", 1), ::testing::ExitedWithCode(0), "^$");
  // The status is printed with %8x, which pads with blanks: 5 becomes seven blanks and a 5.
  EXPECT_EXIT(InitWithFault("progname", "5", 0), ::testing::ExitedWithCode(0),
              "Cannot initialize DCE servicibility messages\\(status 0x       5\\)\n$");
  EXPECT_EXIT(InitWithFault("register:wco", "6", 0), ::testing::ExitedWithCode(0),
              "Cannot initialize DCE servicibility messages\\(status 0x       6\\)\n$");
  // A later component is reported by the registration and once more by the set-up.
  EXPECT_EXIT(InitWithFault("register:wms", "7", 0), ::testing::ExitedWithCode(0),
              "webmsg_test: Could not initialize serviceability component \\(wms, 0x00000007\\)\n"
              "webmsg_test: Could not initialize serviceability component \\(wms, 0x00000007\\)\n$");
  // wco defines its table first and wan second. The table failure is reported before the set-up
  // adds its own line.
  EXPECT_EXIT(InitWithFault("define:2", "9", 0), ::testing::ExitedWithCode(0),
              "Could not register serviceability message table \\(wan, 0x00000009\\)\n"
              "webmsg_test: Could not initialize serviceability component \\(wan, 0x00000009\\)");
}

void InitTwice() {
  setenv("KESTRANE_REGISTRY", "/nonexistent/registry.reg", 1);
  // The second call returns 1 at the init flag, so the program name must still be the first one.
  const bool ok = webmsg_init("webmsg_test") == 1 && webmsg_init("other") == 1 &&
                  wco_svc_handle != nullptr && wan_svc_handle != nullptr &&
                  qzauthn_svc_handle != nullptr &&
                  std::strcmp(webmsg_get_text(WEBMSG_KEYFILE_WRITE_FAILED),
                              "Error writing key file %s") == 0 &&
                  std::strcmp(zq_svc_progname(), "webmsg_test") == 0;
  std::exit(ok ? 0 : 1);
}

// The search path's failure is said once, when a message is then found missing.
void LookUpAMissingMessageTwice() {
  setenv("KESTRANE_REGISTRY", "/nonexistent/registry.reg", 1);
  // Finding a built-in text must leave the warning pending, so nothing may be printed before the
  // bar.
  const bool ok = webmsg_init("webmsg_test") == 1 &&
                  std::strcmp(webmsg_get_text(WEBMSG_KEYFILE_WRITE_FAILED),
                              "Error writing key file %s") == 0;
  std::fputs("|", stderr);
  // Two different numbers are used so that the second one's silence comes from the cleared flag
  // and not from a cached text.
  webmsg_get_text(0x7777);
  webmsg_get_text(0x7778);
  std::exit(ok ? 0 : 1);
}

TEST_F(WebmsgTest, AMissingSearchPathIsSaidOnceAMessageIsMissing) {
  EXPECT_EXIT(LookUpAMissingMessageTwice(), ::testing::ExitedWithCode(0),
              "^\\|Cannot initialize NLSPATH\\.\n$");
}

TEST_F(WebmsgTest, SetUpRunsOnceAndRegistersTheTables) {
  EXPECT_EXIT(InitTwice(), ::testing::ExitedWithCode(0), "");
}

TEST(WebmsgCacheTest, UnknownNumbersGetACachedTextAndTheCacheGrowsInOrder) {
  const char* text = webmsg_get_text(0x2a);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("Unknown message number (0x0000002a).", text);
  // Equal pointers show that the cached entry was reused; a text formatted again would have
  // another address.
  EXPECT_EQ(text, webmsg_get_text(0x2a));
  EXPECT_EQ(text, webmsg_get_default_text(0x2a));
  const char* oem = webmsg_get_oem_text(0x2a);
  EXPECT_STREQ(text, oem);
  EXPECT_EQ(oem, webmsg_get_oem_text(0x2a));

  const uint32_t before = webmsg_cache_count();
  // Descending numbers make each insertion land ahead of the previous ones, so the sorted insert
  // has to move them up every time. With 0x2a already cached there are at least 1101 entries,
  // which takes two steps of 1024.
  for (uint32_t n = 0x71000000 + 1100; n > 0x71000000; --n) webmsg_get_text(n);
  EXPECT_EQ(before + 1100, webmsg_cache_count());
  EXPECT_GE(webmsg_cache_capacity(), 2048u);
  EXPECT_EQ(0u, webmsg_cache_capacity() % 1024);
  char want[64];
  // The lowest number, one in the middle and the highest: 0x44c is 1100.
  for (uint32_t n : {0x71000001u, 0x71000200u, 0x7100044cu}) {
    std::snprintf(want, sizeof want, "Unknown message number (0x%8.8x).", n);
    EXPECT_STREQ(want, webmsg_get_text(n));
  }
  // Growth copies the entries to a new array, but the text they point to must keep its address.
  EXPECT_EQ(text, webmsg_get_text(0x2a));
}

}  // namespace
