// The host layer linked without a proxy host, as the object space manager links it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qev_auth/plugin/host/HostInterface.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexLog.h"

namespace {

// Checks how the host wrappers and the logger behave with no proxy host behind them: variables are
// absent, body reads succeed with no bytes, setting a variable fails, and messages go to the given
// stream or to standard output.
TEST(NoHostBinding, HostVariablesAreAbsentAndBodiesEmpty) {
  ThreadHandle th;
  int fakeHandle = 0;
  // A non-null handle, so the results below cannot be put down to a context without one.
  th.hostHandle = &fakeHandle;
  EXPECT_EQ(GetVariable(&th, "HTTP_Content-Length"), nullptr);
  char buf[16] = "untouched";
  EXPECT_NE(ExtractVariable(&th, "CLIENT_ADDR", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  uint32_t total = 5;
  EXPECT_EQ(ReadPostData(&th, "", 0, &total), nullptr);
  EXPECT_EQ(total, 5u);
  uint32_t length = 9;
  EXPECT_EQ(ReadRequestBody(&th, buf, sizeof buf, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(DrainRequestBody(&th), 0);
  EXPECT_NE(SetVariable(&th, "STATUS", "200", 1), 0);
}

TEST(NoHostBinding, MessagesGoToTheStreamOrStandardOutput) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buf, &size);
  ASSERT_NE(stream, nullptr);
  LogMessageTo(stream, 531, "/tmp/out.txt");
  std::fclose(stream);
  std::string out(buf, size);
  // The memory stream settles buf and size when it is closed, and the buffer is then the caller's
  // to free.
  std::free(buf);
  EXPECT_NE(out.find("] Error: Failed to create output file /tmp/out.txt\n"), std::string::npos);
  EXPECT_EQ(out[0], '[');

  testing::internal::CaptureStdout();
  LogMessageTo(nullptr, 536);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: Gravholt Plug-in for Rimhollow Object Space Manager daemon is not running\n");
}

}  // namespace
