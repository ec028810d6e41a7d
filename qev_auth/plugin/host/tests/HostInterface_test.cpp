// The host wrappers against the test host.
#include "qev_auth/plugin/host/HostInterface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/hostplug/hostplug.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// Runs the variable and body wrappers against a fake host and checks both their results and the
// host calls they cost. Each test gets a fresh host with one request, whose handle goes into a
// ThreadHandle built directly, so no thread table is needed. A test scripts the request's body or
// variables, calls a wrapper with that context, then compares the output with the request's
// journal, call counts or body cursor.
class HostInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    req = host.newRequest();
    th.hostHandle = req->handle();
  }
  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

struct BodyCase {
  size_t bodyLength;
  size_t chunk;
  uint32_t size;
  uint32_t expected;  // bytes read
};

// size counts the terminator, so the expected count is the smaller of bodyLength and size - 1: a
// body of 100 with size 16 gives 15, and a cursor of 15 shows that the other 85 bytes stay with
// the host.
TEST_F(HostInterfaceTest, ReadRequestBodyStopsAtRoomOrEnd) {
  const BodyCase cases[] = {
      {10, 3, 64, 10},   // short body in chunks: stops at the host's end
      {100, 0, 16, 15},  // long body: exactly size - 1, the rest stays with the host
      {15, 4, 16, 15},   // exactly fills the room
      {0, 0, 16, 0},     // empty body
      {5, 0, 1, 0},      // room for the terminator only: nothing read
  };
  for (const BodyCase& c : cases) {
    std::string body;
    for (size_t i = 0; i < c.bodyLength; ++i) body += static_cast<char>('a' + i % 26);
    req->setBody(body, c.chunk);
    req->clearJournal();
    // No byte starts as zero, so the terminator that ends the string compared below must come from
    // the call itself.
    std::vector<char> buf(c.size + 1, 'X');
    uint32_t length = 12345;
    EXPECT_EQ(ReadRequestBody(&th, buf.data(), c.size, &length), 0);
    EXPECT_EQ(length, c.expected) << "body " << c.bodyLength << " size " << c.size;
    EXPECT_EQ(std::string(buf.data()), body.substr(0, c.expected));
    EXPECT_EQ(req->bodyCursor(), c.expected);
    if (c.size == 1) {
      EXPECT_EQ(req->countCalls("read_body"), 0u);
    }
  }
}

// With size 0 there is no room even for a terminator, so the buffer stays as it was, yet length is
// still set to 0.
TEST_F(HostInterfaceTest, ReadRequestBodyWithNoRoomTouchesNothing) {
  req->setBody("abc");
  char buf = 'X';
  uint32_t length = 7;
  EXPECT_EQ(ReadRequestBody(&th, &buf, 0, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buf, 'X');
  EXPECT_EQ(req->countCalls("read_body"), 0u);
}

TEST_F(HostInterfaceTest, ZeroByteDeliveriesEndTheReadLoops) {
  req->setBody("abc");
  // A loop that waited only for an end status would spin here; the bound of four calls covers the
  // read and the drain together.
  req->setStallAtEnd(1000000);  // status 0, no bytes, for ever in practice
  char buf[64];
  uint32_t length = 0;
  EXPECT_EQ(ReadRequestBody(&th, buf, sizeof buf, &length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(DrainRequestBody(&th), 0);
  EXPECT_LE(req->countCalls("read_body"), 4u);
}

TEST_F(HostInterfaceTest, DrainReadsTheRestOfTheBody) {
  req->setBody(std::string(10000, 'z'), 1000);
  char buf[8];
  uint32_t length = 0;
  ReadRequestBody(&th, buf, sizeof buf, &length);
  // The first read takes 7 of the 10000 bytes (8 less the terminator), which leaves 9993 for the
  // drain.
  EXPECT_EQ(DrainRequestBody(&th), 0);
  EXPECT_EQ(req->bodyCursor(), 10000u);
}

TEST_F(HostInterfaceTest, SetVariableRemovesBeforeItSets) {
  req->setVariable("HTTP_Cookie", "client=1");
  // A plain set adds a value beside those already there, as the two Set-Cookie calls below show,
  // so replacing has to remove the client's value first.
  EXPECT_EQ(SetVariable(&th, "HTTP_Cookie", "mine=2", 1), 0);
  ASSERT_EQ(req->journal().size(), 2u);
  EXPECT_EQ(req->journal()[0], "set_variable_ex HTTP_Cookie mode=3 mine=2");
  EXPECT_EQ(req->journal()[1], "set_variable HTTP_Cookie=mine=2");
  EXPECT_EQ(req->values("HTTP_Cookie"), std::vector<std::string>{"mine=2"});

  req->clearJournal();
  EXPECT_EQ(SetVariable(&th, "HTTP_Set-Cookie", "", 0), 0);
  EXPECT_TRUE(req->journal().empty()) << "an empty value without replace calls nothing";

  EXPECT_EQ(SetVariable(&th, "HTTP_Cookie", "", 1), 0);
  EXPECT_EQ(req->journal().size(), 1u) << "only the removal runs";
  EXPECT_FALSE(req->has("HTTP_Cookie"));

  EXPECT_EQ(SetVariable(&th, "HTTP_Set-Cookie", "a=1", 0), 0);
  EXPECT_EQ(SetVariable(&th, "HTTP_Set-Cookie", "b=2", 0), 0);
  EXPECT_EQ(req->values("HTTP_Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(SetVariable(&th, "HTTP_Location", "/x\r\nEvil: 1", 0), HOSTPLUG_BAD_ARGUMENT)
      << "the host's status comes back unchanged";
}

TEST_F(HostInterfaceTest, ExtractAndGetVariable) {
  req->setVariable("SERVER_PORT", "8080");
  char buf[8];
  EXPECT_EQ(ExtractVariable(&th, "SERVER_PORT", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "8080");
  // "8080" needs five bytes with its terminator. On failure the buffer is emptied, so the value
  // read before cannot be taken for a new one.
  EXPECT_NE(ExtractVariable(&th, "SERVER_PORT", buf, 4), 0) << "a value that does not fit";
  EXPECT_STREQ(buf, "");
  EXPECT_NE(ExtractVariable(&th, "SSL_SESSIONID", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  ASSERT_NE(GetVariable(&th, "server_port"), nullptr);
  EXPECT_STREQ(GetVariable(&th, "server_port"), "8080");
  EXPECT_EQ(GetVariable(&th, "SSL_SESSIONID"), nullptr);
}

struct PostCase {
  const char* contentLength;  // null: header absent
  const char* prefix;
  const char* rest;           // what the host still holds
  const char* expected;       // null: no buffer
};

// The result is the smaller of the declared length and the bytes that arrived, prefix included: 20
// declared with 4 + 4 present gives 8. A length that is absent, zero, malformed or above the limit
// gives null and leaves total at its 777.
TEST_F(HostInterfaceTest, ReadPostDataAssemblesOnlyWhatArrived) {
  SetMaxPostDataSize(1000);
  // 4294967297 is 2^32 + 1: cut to 32 bits it would pass as a length of 1.
  const PostCase cases[] = {
      {nullptr, "", "abc", nullptr},
      {"0", "", "abc", nullptr},
      {"", "", "abc", nullptr},
      {"abc", "", "abc", nullptr},
      {"-5", "", "abc", nullptr},
      {"4294967297", "", "abc", nullptr},  // overflows 32 bits
      {"1001", "", "abc", nullptr},        // above the limit
      {"8", "abcd", "efgh", "abcdefgh"},
      {"  +8", "abcd", "efgh", "abcdefgh"},
      {"8xyz", "abcd", "efgh", "abcdefgh"},
      {"3", "", "abcdef", "abc"},
      {"20", "abcd", "efgh", "abcdefgh"},  // shorter than declared: never padded
      {"2", "abcd", "efgh", "ab"},         // declared below what was already read
  };
  for (const PostCase& c : cases) {
    if (c.contentLength) {
      req->setVariable("HTTP_Content-Length", c.contentLength);
    } else {
      req->removeVariable("HTTP_Content-Length");
    }
    req->setBody(c.rest, 3);
    uint32_t total = 777;
    char* body = ReadPostData(&th, c.prefix, static_cast<uint32_t>(std::strlen(c.prefix)), &total);
    const char* label = c.contentLength ? c.contentLength : "(absent)";
    if (c.expected == nullptr) {
      EXPECT_EQ(body, nullptr) << label;
      EXPECT_EQ(total, 777u) << label;
    } else {
      ASSERT_NE(body, nullptr) << label;
      EXPECT_EQ(total, std::strlen(c.expected)) << label;
      EXPECT_EQ(std::string(body, total), c.expected) << label;
      EXPECT_EQ(body[total], '\0') << label;
    }
    std::free(body);
  }
  // The limit is not part of the fixture, so it would carry over into the default-limit test in
  // the same process.
  SetMaxPostDataSize(kDefaultMaxPostData);
}

TEST_F(HostInterfaceTest, ReadPostDataBelowPrefixReadsNothingMore) {
  req->setVariable("HTTP_Content-Length", "2");
  req->setBody("efgh");
  uint32_t total = 0;
  char* body = ReadPostData(&th, "abcd", 4, &total);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(req->countCalls("read_body"), 0u);
  std::free(body);
}

TEST(HostInterfaceDefaults, PostDataLimitIsTenMebibytes) {
  EXPECT_EQ(MaxPostDataSize(), 10u * 1024u * 1024u);
}

}  // namespace
