/*
 * Checks registry paths and once-only calls against a throwaway registry file, and the service
 * message calls by what they write to standard error. The fixture points KESTRANE_REGISTRY at a
 * file in a fresh directory, which the path test rewrites between lookups. The message test runs
 * in a child process, because the program name, components and tables it sets are process-wide.
 * The last test reads the program name while another thread keeps replacing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/runtime/zq_svc.h"
#include "platform/runtime/zq_util.h"

namespace {

class ZqUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/zq_runtime_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    registry_ = dir_ + "/registry.reg";
    setenv("KESTRANE_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the file has to go first.
    std::remove(registry_.c_str());
    rmdir(dir_.c_str());
    unsetenv("KESTRANE_REGISTRY");
  }
  std::string dir_, registry_;
};

// Frees the malloc text once it is copied, and turns null into "(null)" so that a failed lookup
// compares like any other result.
std::string Take(char* p) {
  std::string s = p != nullptr ? p : "(null)";
  std::free(p);
  return s;
}

TEST_F(ZqUtilTest, PathsComeFromTheBaseInstallRecord) {
  EXPECT_EQ("(null)", Take(zq_get_path("/nls")));
  std::ofstream(registry_) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly "
                              "Base]\n\"Path\"=\"/opt/zq\"\n";
  // Slashes are turned after joining: /opt/zq plus \nls\QNL gives /opt/zq/nls/QNL.
  EXPECT_EQ("/opt/zq/nls/QNL", Take(zq_get_path("\\nls\\QNL")));
  EXPECT_EQ("/opt/zq", Take(zq_get_path("")));
  // The record says "Path", so this lookup also shows that the case of a value name does not
  // matter.
  EXPECT_EQ("/opt/zq", Take(zq_registry_string(ZQ_BASE_REGISTRY_KEY, "path")));
  EXPECT_EQ("(null)", Take(zq_registry_string(ZQ_BASE_REGISTRY_KEY, "Version")));
  std::ofstream(registry_) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly "
                              "Base]\n\"Path\"=\"\"\n";
  EXPECT_EQ("(null)", Take(zq_get_path("/x")));
}

int g_runs = 0;
void CountRun() { ++g_runs; }

TEST(ZqOnceTest, RunsTheRoutineOnce) {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  EXPECT_EQ(0, zq_pthread_once(&once, CountRun));
  EXPECT_EQ(0, zq_pthread_once(&once, CountRun));
  EXPECT_EQ(1, g_runs);
  EXPECT_NE(0, zq_pthread_once(nullptr, CountRun));
}

const zq_svc_subcomp_t kService[] = {{"general", "General", 0, 0}, {nullptr, nullptr, 0, 0}};
const zq_msg_row_t kMessages[] = {
    {0x100, "Error writing key file %s"},
    {0x101, "Component %s failed (0x%8.8lx)"},
    {0x102, "Count %d of %s"},
};

// Runs in the death test's child and ends it with exit, so it never returns to the test.
void Render() {
  uint32_t st = 1;
  EXPECT_EQ(nullptr, zq_svc_register(kService, "early", &st));  // no program name yet
  EXPECT_EQ(ZQ_SVC_E_NOT_SET, st);
  zq_svc_set_progname("prog", &st);
  zq_svc_handle_t h = zq_svc_register(kService, "comp", &st);
  zq_msg_define_msg_table(kMessages, 3, &st);
  const bool ok = st == 0 && h != nullptr && std::string("comp") == zq_svc_component_name(h);
  zq_svc_printf_withfile(h, __FILE__, __LINE__, "%s", 0, ZQ_SVC_ERROR, 0x100, "/k");
  // Width and precision do not count in the comparison, so %8.8lx matches %lx and 7 prints as
  // 00000007.
  zq_svc_printf_withfile(h, __FILE__, __LINE__, "%s%lx", 0, ZQ_SVC_WARNING, 0x101, "wms", 7ul);
  // A text whose conversions differ from the arguments is not used as a format.
  zq_svc_printf_withfile(h, __FILE__, __LINE__, "%s", 0, ZQ_SVC_ERROR, 0x102, "x");
  zq_svc_printf_withfile(h, __FILE__, __LINE__, "%s", 0, ZQ_SVC_ERROR, 0x999, "x");
  std::exit(ok ? 0 : 1);
}

TEST(ZqSvcTest, RendersMessagesFromTheDefinedTablesToStandardError) {
  // The threadsafe style starts the test binary afresh for the child, so no program name is set
  // when Render first tries to register.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Render(), ::testing::ExitedWithCode(0),
              "^prog: Error writing key file /k\n"
              "prog: Component wms failed \\(0x00000007\\)\n"
              "prog: Count %d of %s\n"
              "prog: Unknown message number \\(0x00000999\\)\\.\n$");
  uint32_t st = 0;
  EXPECT_EQ(nullptr, zq_msg_get_msg(0x100, &st));  // tables live in the child only
  EXPECT_NE(0u, st);
}

}  // namespace

// A name handed out stays readable while other threads set new ones (ASan and
// ThreadSanitizer see a freed or racing buffer here).
TEST(ZqSvcProgname, APointerHandedOutOutlivesTheNextName) {
  uint32_t st = 0;
  zq_svc_set_progname("first-name-long-enough-to-live-on-the-heap", &st);
  ASSERT_EQ(st, 0u);
  std::atomic<bool> done{false};
  std::thread setter([&done] {
    uint32_t s = 0;
    // The last pass has i = 1999, an odd number, so the odd name is the one left at the end.
    for (int i = 0; i < 2000; ++i)
      zq_svc_set_progname(i % 2 ? "an-odd-name-long-enough-to-live-on-the-heap"
                                : "an-even-name-long-enough-to-live-on-the-heap", &s);
    done = true;
  });
  size_t seen = 0;
  while (!done) {
    const char* p = zq_svc_progname();
    seen += std::strlen(p) > 0;
  }
  setter.join();
  (void)seen;
  EXPECT_STREQ(zq_svc_progname(), "an-odd-name-long-enough-to-live-on-the-heap");
  zq_svc_set_progname("prog", &st);
}
