// The test host through the public host operations, as a plug-in sees it.
#include "platform/hostplug/fakehost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostplug/hostplug.h"

namespace {

// Lengths travel by pointer and leave out the terminating zero. The status starts at -1, so a call
// that stores no status does not hand back a stale one from an earlier call.
int32_t Set(void* h, const char* name, const char* value) {
  uint32_t nl = static_cast<uint32_t>(std::strlen(name));
  uint32_t vl = static_cast<uint32_t>(std::strlen(value));
  int32_t st = -1;
  host_set_variable(h, name, &nl, value, &vl, &st);
  return st;
}

int32_t Extract(void* h, const char* name, char* buf, uint32_t room, uint32_t* delivered) {
  uint32_t nl = static_cast<uint32_t>(std::strlen(name));
  int32_t st = -1;
  // room goes in as the buffer's capacity and comes back as a text length: the delivered length on
  // success, the needed length when the buffer is too small.
  host_extract_variable(h, name, &nl, buf, &room, &st);
  if (delivered) *delivered = room;
  return st;
}

TEST(FakeHost, HeaderFamiliesCollectValuesOtherVariablesAreReplaced) {
  FakeHost host;
  FakeRequest* r = host.newRequest();
  void* h = r->handle();
  // The second call spells the name in lower case and still lands in the same list, so names match
  // without regard to case. HTTP_ and PROXY_ names append on a plain set, while STATUS keeps just
  // the last value.
  EXPECT_EQ(Set(h, "HTTP_Set-Cookie", "a=1"), HOSTPLUG_OK);
  EXPECT_EQ(Set(h, "http_set-cookie", "b=2"), HOSTPLUG_OK);
  EXPECT_EQ(Set(h, "PROXY_X-User", "u1"), HOSTPLUG_OK);
  EXPECT_EQ(Set(h, "PROXY_X-User", "u2"), HOSTPLUG_OK);
  EXPECT_EQ(Set(h, "STATUS", "200"), HOSTPLUG_OK);
  EXPECT_EQ(Set(h, "STATUS", "302"), HOSTPLUG_OK);
  EXPECT_EQ(r->values("HTTP_Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r->value("PROXY_X-User"), "u1, u2");
  EXPECT_EQ(r->values("STATUS"), std::vector<std::string>{"302"});

  // Two Cookie values are joined with "; ", unlike the ", " seen for PROXY_X-User above, because a
  // comma is not the separator between cookies.
  r->addValue("HTTP_Cookie", "x=1");
  r->addValue("HTTP_Cookie", "y=2");
  int32_t st = -1;
  const char* p = host_get_variable(h, "HTTP_COOKIE", &st);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "x=1; y=2");
  EXPECT_EQ(host_get_variable(h, "HTTP_Absent", &st), nullptr);
  EXPECT_EQ(st, HOSTPLUG_NOT_FOUND);

  int32_t mode = HOSTPLUG_MODE_REMOVE;
  host_set_variable_ex(h, "HTTP_Cookie", nullptr, &mode);
  EXPECT_FALSE(r->has("HTTP_Cookie"));
  EXPECT_STREQ(p, "x=1; y=2") << "a handed-out value lives until the request ends";
  // Set mode replaces the whole list: u1 and u2 give way to the single value, where the plain set
  // call would have appended a third.
  mode = HOSTPLUG_MODE_SET;
  host_set_variable_ex(h, "PROXY_X-User", "only", &mode);
  EXPECT_EQ(r->values("PROXY_X-User"), std::vector<std::string>{"only"});
}

TEST(FakeHost, SetRefusesLineBreaks) {
  FakeHost host;
  FakeRequest* r = host.newRequest();
  // A CR LF inside a value could start a second header line, so the call is refused and nothing is
  // stored. The next case puts the line feed in the name instead.
  EXPECT_EQ(Set(r->handle(), "HTTP_Location", "/a\r\nSet-Cookie: x=1"), HOSTPLUG_BAD_ARGUMENT);
  EXPECT_EQ(Set(r->handle(), "HTTP_X\nY", "v"), HOSTPLUG_BAD_ARGUMENT);
  EXPECT_FALSE(r->has("HTTP_Location"));
}

TEST(FakeHost, ExtractNeverCuts) {
  FakeHost host;
  FakeRequest* r = host.newRequest();
  r->setVariable("CLIENT_ADDR", "127.0.0.1");  // 9 characters
  char buf[16];
  uint32_t n = 0;
  // Room for 10 is the smallest that fits: 9 characters plus the terminating zero. The reported
  // length of 9 leaves the zero out.
  EXPECT_EQ(Extract(r->handle(), "CLIENT_ADDR", buf, 10, &n), HOSTPLUG_OK);
  EXPECT_STREQ(buf, "127.0.0.1");
  EXPECT_EQ(n, 9u);
  // With non-zero bytes throughout, the '\0' found at buf[0] afterwards must have been written by
  // the failing call.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(Extract(r->handle(), "CLIENT_ADDR", buf, 9, &n), HOSTPLUG_TOO_SMALL);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(n, 9u) << "the needed length is reported";
  EXPECT_EQ(Extract(r->handle(), "SERVER_PORT", buf, sizeof buf, &n), HOSTPLUG_NOT_FOUND);
  EXPECT_EQ(buf[0], '\0');
}

TEST(FakeHost, BodyIsDeliveredInChunksThenEnds) {
  FakeHost host;
  FakeRequest* r = host.newRequest();
  // Ten bytes in chunks of at most 4 arrive as 4, 4 and 2; a fourth read delivers 0 bytes and
  // reports the end.
  r->setBody("abcdefghij", 4);
  std::string got;
  int32_t st = HOSTPLUG_OK;
  std::vector<uint32_t> sizes;
  // The limit of 10 passes keeps a host that never reports the end from hanging the test.
  for (int i = 0; i < 10 && st == HOSTPLUG_OK; ++i) {
    char buf[64];
    // The capacity must be set again on every pass, because the read overwrites it with the number
    // of bytes delivered.
    uint32_t room = sizeof buf;
    host_read_body(r->handle(), buf, &room, &st);
    sizes.push_back(room);
    got.append(buf, room);
  }
  EXPECT_EQ(got, "abcdefghij");
  EXPECT_EQ(sizes, (std::vector<uint32_t>{4, 4, 2, 0}));
  EXPECT_EQ(st, HOSTPLUG_END_OF_BODY);
  EXPECT_EQ(r->bodyCursor(), 10u);
}

TEST(FakeHost, CapturesOutputLogsFetchesAndJournal) {
  FakeHost host;
  FakeRequest* r = host.newRequest();
  void* h = r->handle();
  int32_t st = -1;
  uint32_t len = 5;
  host_write(h, "hello", &len, &st);
  len = 3;
  host_write(h, "!!!", &len, &st);
  EXPECT_EQ(r->written(), "hello!!!");

  // Nine bytes: "trace" is 5, CR LF makes 7, the zero byte 8 and the x 9. The log goes by the
  // length, so the zero byte and the line break are kept.
  len = 9;
  host_trace_log(h, "trace\r\n\0x", &len, &st);
  len = 3;
  host_error_log(h, "err", &len, &st);
  EXPECT_EQ(r->traceLog(), std::vector<std::string>{std::string("trace\r\n\0x", 9)});
  EXPECT_EQ(r->errorLog(), std::vector<std::string>{"err"});

  // A fetch takes the request's own method, here POST, until PROXY_METHOD is set; the second fetch
  // therefore goes out as GET.
  r->setVariable("REQUEST_METHOD", "POST");
  len = 14;
  uint32_t bodyLen = 3;
  host_proxy_url(h, "http://b/x?q=1", &len, "a=b", &bodyLen, &st);
  Set(h, "PROXY_METHOD", "GET");
  len = 8;
  bodyLen = 0;
  host_proxy_url(h, "http://c", &len, nullptr, &bodyLen, &st);
  ASSERT_EQ(r->fetches().size(), 2u);
  EXPECT_EQ(r->fetches()[0].url, "http://b/x?q=1");
  EXPECT_EQ(r->fetches()[0].method, "POST");
  EXPECT_EQ(r->fetches()[0].body, "a=b");
  EXPECT_EQ(r->fetches()[1].method, "GET");
  EXPECT_EQ(r->fetches()[1].body, "");

  // The path is recorded in sentFiles even though sending it fails.
  len = 19;
  host_send_file(h, "/nonexistent/f.html", &len, &st);
  EXPECT_EQ(st, HOSTPLUG_FAILED);
  EXPECT_EQ(r->sentFiles(), std::vector<std::string>{"/nonexistent/f.html"});

  host_open_stream(h, &st);
  host_close_stream(h, &st);
  EXPECT_EQ(r->streamOpens(), 1);
  EXPECT_EQ(r->streamCloses(), 1);
  EXPECT_EQ(r->countCalls("write"), 2u);
  EXPECT_EQ(r->countCalls("proxy_url"), 2u);
  EXPECT_EQ(r->journal().back(), "close_stream");
}

TEST(FakeHost, UnknownHandlesFailAndTheirLogsAreKept) {
  FakeHost host;
  int other = 0;
  int32_t st = -1;
  uint32_t len = 4;
  // Neither null nor the address of a local int is a handle this host gave out. Both calls count
  // as stray, but only the log call leaves text, prefixed with the call's name.
  host_trace_log(nullptr, "lost", &len, &st);
  EXPECT_EQ(st, HOSTPLUG_BAD_ARGUMENT);
  EXPECT_EQ(host_get_variable(&other, "URL", &st), nullptr);
  EXPECT_EQ(host.strayCalls(), 2u);
  EXPECT_EQ(host.strayLog(), std::vector<std::string>{"trace_log: lost"});
}

TEST(FakeHost, NoHostAfterDestruction) {
  { FakeHost host; }
  int32_t st = -1;
  uint32_t len = 1;
  // The inner block has already destroyed the host, so the same null handle now yields
  // HOSTPLUG_NO_HOST rather than HOSTPLUG_BAD_ARGUMENT.
  host_trace_log(nullptr, "x", &len, &st);
  EXPECT_EQ(st, HOSTPLUG_NO_HOST);
}

TEST(FakeHost, RequestsOnSeveralThreadsStaySeparate) {
  FakeHost host;
  std::vector<FakeRequest*> reqs;
  for (int i = 0; i < 8; ++i) reqs.push_back(host.newRequest());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. reqs can be shared
    // by reference, since it is filled before the first thread starts.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) Set(reqs[i]->handle(), "PROXY_N", std::to_string(i).c_str());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    auto v = reqs[i]->values("PROXY_N");
    // PROXY_ names append, so 200 sets must leave exactly 200 values; a lost update or one that
    // strayed to another request would change the count.
    ASSERT_EQ(v.size(), 200u);
    EXPECT_EQ(v.front(), std::to_string(i));
  }
}

}  // namespace
