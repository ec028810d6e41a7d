/*
 * Drives the response filter through the host's open, write, close and error callbacks and checks
 * that it swaps a placeholder for a replacement in a streamed page. A filter is armed on the
 * thread handle, opened, fed chunks and then closed or failed, and the fake request records what
 * reached the client. A placeholder may straddle chunks, so the filter holds back a tail that
 * could be the start of one, and much of the checking concerns when that tail is sent, dropped or
 * freed. Unarmed callbacks are expected to return 0 and touch nothing.
 */
#include "qev_auth/plugin/WardexDatamorph.h"
#include "qev_auth/plugin/response/ResponseFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

const std::string kFind = "INSERT.POST.DATA.HERE";

// Whole-string reference result for the streamed output. It scans left to right and resumes after
// each match, so inserted text is never searched again. The find text must not be empty: the
// position would then never advance and the loop would not end.
std::string ReplaceAll(const std::string& in, const std::string& find, const std::string& with) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = in.find(find, pos)) != std::string::npos; pos = at + find.size())
    out += in.substr(pos, at - pos) + with;
  return out + in.substr(pos);
}

class DatamorphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    req = host.newRequest();
    // The table has to exist before a thread handle can be taken from it, and TearDown frees it
    // after each test.
    ASSERT_EQ(CreateThreadTable(req->handle(), 4), 0);
    th = ResetThreadHandle(req->handle());
    ASSERT_NE(th, nullptr);
  }
  void TearDown() override { FreeThreadTable(); }

  int32_t Open() {
    // Starts at -1, which no test expects, so a callback that fails to set its status is noticed.
    int32_t status = -1;
    Wardex_TransOpen(req->handle(), &status);
    return status;
  }
  int32_t Write(const std::string& chunk) {
    int32_t status = -1;
    int32_t reserved = 0;
    uint32_t length = static_cast<uint32_t>(chunk.size());
    // A heap copy of exactly the chunk, no NUL after it.
    std::vector<char> data(chunk.begin(), chunk.end());
    // An empty chunk goes in as a null pointer with length 0, so the filter must cope with both.
    Wardex_TransWrite(req->handle(), data.empty() ? nullptr : data.data(), &length, &reserved,
                      &status);
    return status;
  }
  int32_t Close() {
    int32_t status = -1;
    int32_t reserved = 0;
    Wardex_TransClose(req->handle(), &reserved, &status);
    return status;
  }
  int32_t Error() {
    int32_t status = -1;
    int32_t reserved = 0;
    // No request handle is passed, so the filter has to find its open stream from state it kept
    // itself.
    Wardex_TransError(nullptr, &reserved, &status);
    return status;
  }
  // The page through an armed filter in the given chunks; what the client got.
  std::string Stream(const std::vector<std::string>& chunks, const std::string& replacement) {
    // A fresh request starts the written text and the open and close counts from zero. The members
    // are replaced too, so a test can inspect the last stream afterwards.
    req = host.newRequest();
    th = ResetThreadHandle(req->handle());
    // EXPECT is used throughout because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ArmDatamorph(th, kFind.c_str(), replacement.c_str()), 0);
    EXPECT_EQ(Open(), StatusOk);
    for (const std::string& c : chunks) EXPECT_EQ(Write(c), StatusOk);
    EXPECT_EQ(Close(), StatusOk);
    EXPECT_EQ(req->streamOpens(), 1);
    EXPECT_EQ(req->streamCloses(), 1);
    return req->written();
  }
  size_t Logged(const std::string& text) {
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const std::string& line : req->traceLog()) n += line.find(text) != std::string::npos;
    return n;
  }
  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle* th = nullptr;
};

TEST_F(DatamorphTest, UnarmedFilterLeavesTheResponseToTheHost) {
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(Write("page " + kFind), 0);
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(Error(), 0);
  EXPECT_EQ(req->written(), "");
  EXPECT_EQ(req->streamOpens(), 0);
  EXPECT_EQ(req->streamCloses(), 0);
}

TEST_F(DatamorphTest, ArmingTakesOnlyWhatThePluginWrites) {
  // Refused arming returns 1 and leaves the filter off. The three cases are markup in the
  // replacement, an equals sign followed by more text, and an empty find text.
  EXPECT_EQ(ArmDatamorph(th, kFind.c_str(), "\"><script>alert(1)</script>"), 1);
  EXPECT_EQ(ArmDatamorph(th, kFind.c_str(), "YT0x=junk"), 1);
  EXPECT_EQ(ArmDatamorph(th, "", "YT0x"), 1);
  EXPECT_EQ(th->datamorphArmed, 0);
  EXPECT_EQ(Open(), 0);

  // Armed by hand with an empty find text: the page passes unchanged and nothing loops.
  th->datamorphArmed = 1;
  // Heap allocations, since the filter takes over these strings; Open is expected to clear the
  // find pointer rather than start a stream.
  th->datamorphFind = static_cast<char*>(calloc(1, 1));
  th->datamorphReplacement = strdup("YT0x");
  EXPECT_EQ(Write("abc"), 0);
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(th->datamorphFind, nullptr);
  EXPECT_EQ(req->written(), "");
}

TEST_F(DatamorphTest, ReplacesInTheChunkThatHoldsThePlaceholder) {
  std::string out = Stream({"<html><form>", "<input value=\"" + kFind + "\">", "</form></html>"},
                           "YT0xJmI9Mg==");
  EXPECT_EQ(out, "<html><form><input value=\"YT0xJmI9Mg==\"></form></html>");
  EXPECT_EQ(Logged("Find and replace filter for '" + kFind + "' in data stream succeeded"), 1u);
  // The outcome is logged per chunk: the first and third hold no placeholder, which gives two
  // failures beside the one success.
  EXPECT_EQ(Logged("in data stream failed"), 2u);
  EXPECT_EQ(th->datamorphArmed, 0);
  EXPECT_EQ(th->datamorphFind, nullptr);
  EXPECT_EQ(th->datamorphReplacement, nullptr);
  EXPECT_EQ(Close(), 0);  // a second close finds nothing to free
}

TEST_F(DatamorphTest, PlaceholderSplitAtEveryPosition) {
  // Far longer than the 21-character placeholder, so the output has to outgrow the input.
  const std::string replacement(300, 'Q');
  // Covers a lone placeholder, two back to back, a false start broken off by binary bytes, and a
  // final one missing its last letter, which must still come out at close. The explicit length 5
  // keeps the NUL inside the string.
  const std::string page = "<p>" + kFind + "</p><i>" + kFind + kFind + "</i>INSERT.POST" +
                           std::string("\0bin\xff", 5) + "INSERT.POST.DATA.HER";
  const std::string want = ReplaceAll(page, kFind, replacement);
  // Both ends are included, so the first or the last chunk is empty in the outermost cuts.
  for (size_t cut = 0; cut <= page.size(); ++cut) {
    EXPECT_EQ(Stream({page.substr(0, cut), page.substr(cut)}, replacement), want) << "cut " << cut;
  }
  // One byte per chunk makes every placeholder build up over 21 writes.
  std::vector<std::string> bytes;
  for (char c : page) bytes.push_back(std::string(1, c));
  EXPECT_EQ(Stream(bytes, replacement), want);
  // A chunk of nothing in between changes nothing.
  EXPECT_EQ(Stream({page.substr(0, 10), "", page.substr(10)}, replacement), want);
}

TEST_F(DatamorphTest, ErrorMidStreamDropsTheHeldTailAndCloses) {
  ASSERT_EQ(ArmDatamorph(th, kFind.c_str(), "QUJD"), 0);
  ASSERT_EQ(Open(), StatusOk);
  EXPECT_EQ(Write("<p>" + kFind + "</p>INSERT.PO"), StatusOk);
  // The trailing "INSERT.PO" could still become a placeholder, so it is held and not yet written.
  EXPECT_EQ(req->written(), "<p>QUJD</p>");
  EXPECT_EQ(Error(), StatusOk);
  // Unlike a close, an error does not flush the held text, yet it still closes the stream once.
  EXPECT_EQ(req->written(), "<p>QUJD</p>");
  EXPECT_EQ(req->streamCloses(), 1);
  EXPECT_EQ(th->datamorphArmed, 0);
  EXPECT_EQ(th->datamorphHeld, nullptr);
  // The error already disarmed the filter, so a later close returns 0 and must not close the
  // stream again.
  EXPECT_EQ(Close(), 0);
  EXPECT_EQ(req->streamCloses(), 1);
}

TEST_F(DatamorphTest, ResetFreesAnUnclosedFilter) {
  ASSERT_EQ(ArmDatamorph(th, kFind.c_str(), "QUJD"), 0);
  ASSERT_EQ(Open(), StatusOk);
  // Ends in the first six characters of the placeholder, which forces the filter to allocate a
  // held tail.
  Write("tail INSERT");
  ASSERT_NE(th->datamorphHeld, nullptr);
  th = ResetThreadHandle(req->handle());  // the leak checker sees what stays
  EXPECT_EQ(th->datamorphHeld, nullptr);
  // Returns 0 because the reset also disarmed the filter.
  EXPECT_EQ(Open(), 0);
}

}  // namespace
