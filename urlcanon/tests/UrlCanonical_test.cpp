// URL canonicalisation: resolution, decoding and conversion of request URLs, the offsets the
// junction code uses, and the Windows file-name rules.
#include "urlcanon/UrlCanonical.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Google Test builds a new fixture for each TEST_F, so every such test starts with a null
// converter. Within one test the calls share converter_ and out_, and TearDown closes the
// converter.
class UrlTest : public ::testing::Test {
 protected:
  // Tests further down change the code set for the whole program, so it is set again here and no
  // test depends on the order in which they run.
  void SetUp() override { SetLocalCodeset("8859-1"); }
  void TearDown() override { CloseUtf8Converter(&converter_); }
  // n picks the segment whose end is reported in segmentEnd; it matters just to the offset test,
  // so the others leave it at 1.
  int Canon(const std::string& url, int32_t n = 1) {
    return CanonicalizeUrl(&converter_, url.c_str(), n, &out_);
  }
  void* converter_ = nullptr;
  CanonicalUrl out_;
};

// Compared as a pointer, not as text: a row whose expected full form is "" is still a success and
// stays distinct from a refusal.
constexpr const char* kFail = nullptr;

struct Row {
  const char* url;
  const char* full;     // kFail: refused
  const char* encoded;  // resolved, still encoded (nullptr: not checked)
  const char* query;    // raw query (nullptr: none)
};

// The first row traces the usual path: "//" folds to "/", "." goes, "c/.." cancels out, and %41
// becomes "A" in the full form while the raw query keeps "%41".
TEST_F(UrlTest, CanonicalFormsAndRefusals) {
  const Row rows[] = {
      {"/a//b/./c/../d?x=%41", "/a/b/d?x=A", "/a/b/d", "x=%41"},
      {"/", "/", "/", nullptr},
      {"", "", "", nullptr},
      {"?q=1", "?q=1", "", "q=1"},
      // dot segments, raw and encoded; escapes keep their spelling in the encoded path
      {"/a/%2e%2e/b", "/b", "/b", nullptr},
      {"/a/%2E%2e/b", "/b", "/b", nullptr},
      {"/a/.%2e/b", "/b", "/b", nullptr},
      {"/a/%2E%2E%2Fb", "/b", "/b", nullptr},
      {"/a/%2e/b", "/a/b", "/a/b", nullptr},
      {"/a/..", "/", "/", nullptr},
      {"/a/.", "/a/", "/a/", nullptr},
      {"/a/..b/.b", "/a/..b/.b", "/a/..b/.b", nullptr},
      {"/a/b/../../c", "/c", "/c", nullptr},
      {"//a///b//", "/a/b/", "/a/b/", nullptr},
      {"/a%2fb", "/a/b", "/a%2fb", nullptr},
      {"/a/x%2f..%2fy", "/a/y", "/a/y", nullptr},
      {"/a%5cb", "/a\\b", "/a%5cb", nullptr},
      // above the root
      {"/../a", kFail, nullptr, nullptr},
      {"/%2e%2e/a", kFail, nullptr, nullptr},
      {"/a/../../b", kFail, nullptr, nullptr},
      {"/a/%2e%2e%2f%2e%2e%2fb", kFail, nullptr, nullptr},
      {"/..", kFail, nullptr, nullptr},
      {"a/b/../c", "a/c", "a/c", nullptr},
      {"x/../:y", kFail, nullptr, nullptr},  // the first segment of a relative path stays
      // absolute URLs: the root ends behind the host; the host is plain text
      {"http://h/a/../b", "http:/h/b", "http:/h/b", nullptr},
      {"http://h/../x", kFail, nullptr, nullptr},
      {"http://h/a/%2e%2e/%2e%2e/x", kFail, nullptr, nullptr},
      {"http:///etc/passwd", kFail, nullptr, nullptr},
      {"http://%68ost/x", kFail, nullptr, nullptr},
      {"http://../x", kFail, nullptr, nullptr},
      {"http://./x", kFail, nullptr, nullptr},
      {"http://", kFail, nullptr, nullptr},
      {"http://h", "http:/h", "http:/h", nullptr},
      // escapes
      {"/a%00b", kFail, nullptr, nullptr},
      {"/a%4", kFail, nullptr, nullptr},
      {"/a%4?x", kFail, nullptr, nullptr},
      {"/a%zz", kFail, nullptr, nullptr},
      {"/a%u0041", kFail, nullptr, nullptr},
      {"/a%u4E00", kFail, nullptr, nullptr},
      {"/a%%b", "/a%%b", "/a%%b", nullptr},
      {"/a?q=%%", "/a?q=%%", "/a", "q=%%"},
      {"/a?q=%zz", kFail, nullptr, nullptr},
      {"/a?q=%00", kFail, nullptr, nullptr},
      {"?q=%u0041", "?q=A", "", "q=%u0041"},
      {"?q=%u00E9", "?q=\xE9", "", "q=%u00E9"},
      {"?q=%u4E00", kFail, nullptr, nullptr},
      {"?q=%uD800", kFail, nullptr, nullptr},
      // UTF-8 of the decoded path, converted to ISO-8859-1
      {"/caf%C3%A9", "/caf\xE9", "/caf%C3%A9", nullptr},
      {"/caf\xC3\xA9", "/caf\xE9", nullptr, nullptr},
      {"/caf%E9", kFail, nullptr, nullptr},
      {"/%C0%AF", kFail, nullptr, nullptr},
      {"/%E0%80%AF", kFail, nullptr, nullptr},
      {"/%ED%A0%80", kFail, nullptr, nullptr},
      {"/%F8%88%80%80%80", kFail, nullptr, nullptr},
      {"/%E4%B8%80", kFail, nullptr, nullptr},
      {"/%C3", kFail, nullptr, nullptr},
      // "?" and "#" escaped in the path never end it; their spelling is made one
      {"/a%3Fb", "/a%3Fb", "/a%3Fb", nullptr},
      {"/a%3fb?c=%3f", "/a%3Fb?c=?", "/a%3fb", "c=%3f"},
      {"/a%23b", "/a%23b", "/a%23b", nullptr},
      {"/a#b", kFail, nullptr, nullptr},
      {"/a?b?c", "/a?b?c", "/a", "b?c"},
      // control bytes: refused in the path, kept in the query
      {"/a%0Ab", kFail, nullptr, nullptr},
      {"/a%0d%0aSet-Cookie:x", kFail, nullptr, nullptr},
      {"/a%7F", kFail, nullptr, nullptr},
      {"/a\tb", kFail, nullptr, nullptr},
      {"/a?q=%0A", "/a?q=\n", "/a", "q=%0A"},
      // names a Windows file system folds are left to the access decision
      {"/a./b ", "/a./b ", "/a./b ", nullptr},
      {"/PROGRA~1/x:y", "/PROGRA~1/x:y", "/PROGRA~1/x:y", nullptr},
  };
  // The rows run through one converter and one result, so a refused URL must not spoil the
  // conversion of the row after it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    int rc = Canon(r.url);
    if (r.full == kFail) {
      EXPECT_EQ(rc, 1);
      continue;
    }
    // ASSERT ends the test here, because the fields checked below are expected to hold this URL's
    // forms just after a success.
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(out_.full, r.full);
    if (r.encoded) {
      EXPECT_STREQ(out_.encodedPath, r.encoded);
    }
    EXPECT_EQ(out_.hasQuery, r.query ? 1 : 0);
    if (r.query) {
      EXPECT_STREQ(out_.rawQuery, r.query);
      // Asserted, since the next line indexes full at queryOffset - 1.
      ASSERT_GT(out_.queryOffset, 0);
      EXPECT_EQ(out_.full[out_.queryOffset - 1], '?');
      // queryOffset is the place of the first query byte in full. For "/a/b/d?x=A" the path is 6
      // long, the "?" stands at 6 and queryOffset is 7.
      EXPECT_EQ(static_cast<size_t>(out_.queryOffset - 1), out_.pathLength);
    } else {
      EXPECT_EQ(out_.queryOffset, -1);
    }
  }
}

// The return value refuses the URL, yet the path results are still expected to be set. The path is
// compared through pathLength because nothing here promises that full ends right behind it.
TEST_F(UrlTest, AFailingQueryLeavesThePathsSet) {
  EXPECT_EQ(Canon("/a/./b?q=%zz"), 1);
  EXPECT_STREQ(out_.encodedPath, "/a/b");
  EXPECT_EQ(std::string(out_.full, out_.pathLength), "/a/b");
  EXPECT_STREQ(out_.rawQuery, "q=%zz");
}

TEST_F(UrlTest, UrlsLongerThanTheBufferAreRefusedNotCut) {
  // "/" and kUrlMax - 2 letters make kUrlMax - 1 characters, which leaves exactly one byte of a
  // kUrlMax buffer for the terminator. One more letter has to be refused.
  std::string url = "/" + std::string(kUrlMax - 2, 'a');  // 1023 characters
  ASSERT_EQ(Canon(url), 0);
  EXPECT_EQ(out_.full, url);
  EXPECT_EQ(Canon(url + "b"), 1);  // 1024
  // A query that fits the received URL always fits the canonical one.
  std::string withQuery = "/a?" + std::string(kUrlMax - 4, 'q');
  // Checks the arithmetic above: the three characters of "/a?" and kUrlMax - 4 letters again give
  // the longest accepted length.
  ASSERT_EQ(withQuery.size(), kUrlMax - 1);
  EXPECT_EQ(Canon(withQuery), 0);
}

// Offsets count in the URL as received, not in its canonical form: "/%6Act/a" ends its first
// segment at 6, although the decoded "/jct" is 4 long. An end of -1 means that no "/" follows the
// segment, and a start of -1 that there is no path.
TEST_F(UrlTest, OffsetsOfThePathAndOfTheNthSegment) {
  const struct {
    const char* url;
    int32_t n, start, end;
  } rows[] = {
      {"/a//b/./c/../d?x=%41", 1, 0, 2},
      {"/jct/a/b", 1, 0, 4},
      {"/jct/a/b", 2, 0, 6},
      {"/jct", 1, 0, -1},
      {"/%6Act/a", 1, 0, 6},
      {"/j%2Fa/b", 1, 0, 2},  // %2F is a "/" for the count, as for resolution
      {"http://h/jct/x", 1, 8, 12},
      {"http://h", 1, -1, -1},
      // a ":" after the first "/" is part of the path, not a scheme
      {"/a:b/c", 1, 0, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    // The return value is ignored on purpose; these rows look at the offsets alone.
    Canon(r.url, r.n);
    EXPECT_EQ(out_.pathStart, r.start);
    EXPECT_EQ(out_.segmentEnd, r.end);
  }
}

// The text splits into nine cells: "/", "a", "%2E", "b", "%%", "c", "%u0041", "0" and "%uABCD".
// The "0" behind %u0041 shows that such an escape takes four digits and no more.
TEST_F(UrlTest, CellsWriteBackAsReceived) {
  const char* text = "/a%2Eb%%c%u00410%uABCD";
  UrlCell cells[32];
  int n = SplitUrlCells(text, std::strlen(text), cells, 32);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(CountUrlCells(cells), 9u);
  EXPECT_EQ(cells[2].character, '.');
  EXPECT_EQ(cells[2].kind, '2');
  EXPECT_EQ(cells[4].kind, '%');
  EXPECT_EQ(cells[6].character, 'A');
  EXPECT_EQ(cells[6].kind, 'u');
  EXPECT_EQ(cells[8].character, '%');  // a %uXXXX beyond one byte stays undecoded
  EXPECT_EQ(UrlCellsLength(cells), std::strlen(text));
  char back[64];
  // Passing the same cells twice must give the text twice: 44 characters and a terminator, which
  // fit the 64 bytes.
  ASSERT_EQ(JoinUrlCells(text, cells, cells, back, sizeof back), 0);
  EXPECT_EQ(std::string(back), std::string(text) + text);
  // The text is 22 characters long, so 8 bytes cannot hold it and the call must fail instead of
  // cutting it.
  char small[8];
  EXPECT_EQ(WriteUrlCells(text, cells, small, sizeof small), -1);
  // An escape that the given length cuts short is an error, not plain text.
  EXPECT_EQ(SplitUrlCells("%u00", 4, cells, 32), -1);
  EXPECT_EQ(SplitUrlCells("abc", 3, cells, 3), -1);  // no room for the terminator
}

// 0xC0 and 0xC1 could only lead two-byte spellings of ASCII; C0 AF would stand for "/" and slip
// past a search for that byte. 0xFE and 0xFF do not occur in UTF-8, and a lone trail byte or a
// sequence cut short fails too.
TEST(Utf8Check, LeadsTrailsAndOverlongAscii) {
  const struct {
    const char* bytes;
    int result;
  } rows[] = {
      {"plain", 0},       {"\xC3\xA9", 0},    {"\xE4\xB8\x80", 0}, {"\xF0\x9F\x98\x80", 0},
      {"\x80", -1},       {"\xC3", -1},       {"\xC3\x41", -1},    {"\xC0\xAF", -1},
      {"\xC1\xBF", -1},   {"\xFE", -1},       {"\xFF", -1},        {"\xE4\xB8", -1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsValidUtf8(reinterpret_cast<const unsigned char*>(r.bytes), std::strlen(r.bytes)),
              r.result)
        << r.bytes;
  }
}

TEST(LocalCodeset, NamesAreMappedToOnesIconvOpens) {
  char out[64];
  const struct {
    const char* in;
    const char* out;
  } rows[] = {{"8859-1", "ISO-8859-1"}, {"ISO-8859-1", "ISO-8859-1"}, {"CP1252", "CP1252"},
              {"IBM-1252", "CP1252"},   {"1252", "CP1252"},          {"UTF-8", "UTF-8"}};
  for (const auto& r : rows) {
    ASSERT_EQ(IconvCodesetName(r.in, out, sizeof out), 0) << r.in;
    EXPECT_STREQ(out, r.out);
  }
  EXPECT_EQ(IconvCodesetName("NO-SUCH-SET", out, sizeof out), -1);
  // The suffix would let iconv replace characters it cannot convert, where these tests expect a
  // refusal.
  EXPECT_EQ(IconvCodesetName("ISO-8859-1//TRANSLIT", out, sizeof out), -1);
  // The copy belongs to the caller, who releases it with free.
  char* copy = CopyCodesetName("");
  EXPECT_STREQ(copy, "8859-1");
  free(copy);
  // A null name puts the default code set back.
  SetLocalCodeset(nullptr);
  EXPECT_STREQ(LocalCodeset(), "ISO-8859-1");
}

// Standard error of a block, through a temporary file.
class StderrCapture {
 public:
  // Text already buffered is flushed first so that it reaches the real stderr. The swap is made on
  // descriptor 2, so it also catches output that does not go through the stderr stream.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  // Call it exactly once: it puts descriptor 2 back and closes both the saved descriptor and the
  // file, and there is no destructor to do so. The flush comes first, or buffered text would land
  // on the real stderr.
  std::string Take() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    // Descriptor 2 shared its file offset with file_, so the offset stands behind the captured
    // text and has to go back before reading.
    std::rewind(file_);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    std::fclose(file_);
    return s;
  }

 private:
  int saved_;
  FILE* file_;
};

// Follows the converter pointer through its states: null is not opened yet, -1 is failed for good,
// and closing it allows a new attempt. Without a code set even plain ASCII is refused.
TEST(LocalCodeset, AConverterThatFailedIsReportedOnceAndNeverRetried) {
  SetLocalCodeset("NO-SUCH-SET");  // unknown: no code set, so everything fails closed
  EXPECT_EQ(LocalCodeset(), nullptr);
  void* converter = nullptr;
  CanonicalUrl out;
  StderrCapture capture;
  EXPECT_EQ(CanonicalizeUrl(&converter, "/plain", 1, &out), 1);
  EXPECT_EQ(CanonicalizeUrl(&converter, "/caf%C3%A9", 1, &out), 1);
  std::string err = capture.Take();
  EXPECT_EQ(err.find("iconv_open(UTF-8): "), 0u) << err;
  // The search starts at 1, behind the beginning of the first message, so a hit would mean that
  // the second call reported the failure again.
  EXPECT_EQ(err.find("iconv_open", 1), std::string::npos) << err;
  EXPECT_EQ(converter, reinterpret_cast<void*>(-1));
  // A code set set later does not revive the failed converter of this thread.
  SetLocalCodeset("8859-1");
  EXPECT_EQ(CanonicalizeUrl(&converter, "/caf%C3%A9", 1, &out), 1);
  CloseUtf8Converter(&converter);
  EXPECT_EQ(CanonicalizeUrl(&converter, "/caf%C3%A9", 1, &out), 0);
  CloseUtf8Converter(&converter);
}

// In "/a../b.txt./..." the last segment has nothing but dots and is kept whole. With length 3,
// "/a./b." has just "/a." stripped, and the untouched "/b." moves up behind it.
TEST(Win32Names, TrailingDotsAndBlanksAreStripped) {
  const struct {
    const char* in;
    ptrdiff_t length;
    const char* out;
  } rows[] = {
      {"/a../b.txt./...", -1, "/a/b.txt/..."},
      {"/a.txt . /b", -1, "/a.txt/b"},
      {"/ . /x", -1, "/ . /x"},
      {"/a./b.", 3, "/a/b."},
      {"", -1, ""},
  };
  // The function edits in place, so each row is copied from its literal into a writable buffer.
  for (const auto& r : rows) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", r.in);
    StripSegmentDots(buf, r.length);
    EXPECT_STREQ(buf, r.out) << r.in;
  }
}

// A backslash or colon anywhere gives 1 at once. Otherwise a segment needs a base of at most 8
// characters, with something before the "~" and only digits after it, and an extension of at most
// 3: "ABCDEFGH~1" has 10 and "HTML" has 4, so both give 0.
TEST(Win32Names, ShortNamesBackslashesAndStreams) {
  const struct {
    const char* path;
    int result;
  } rows[] = {
      {"/dir/PROGRA~1/x", 1}, {"/a\\b", 1},        {"/LONGNA~1.HTM", 1}, {"/readme~1", 1},
      {"/read~1", 1},         {"/AB~1", 1},        {"/AB~1.HT", 1},      {"/x/AB~12.H", 1},
      {"/a.txt::$DATA", 1},   {"/a:b", 1},         {"/~1.TXT", 0},       {"/ABCDEFGH~1", 0},
      {"/a/b.txt", 0},        {"/AB~1.HTML", 0},   {"/AB~X", 0},         {"/AB~", 0},
      {"/dir/", 0},           {"/", 0},            {"", 0},              {nullptr, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(HasShortNameSegment(r.path), r.result) << (r.path ? r.path : "(null)");
  }
}

}  // namespace
