// Percent-encoding of URL text: what is always escaped, what each caller adds, that escapes
// already spelled stay, and that a result which does not fit is refused whole.
#include "qev_auth/plugin/url/PercentEncode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(PercentEncode, EscapesTheUnsafeBytesAndTheCallersSetAndRefusesWhatDoesNotFit) {
  struct Row {
    const char* text;
    const char* extra;
    size_t size;
    bool fits;
    const char* out;
  } rows[] = {
      {"/a b", nullptr, 64, true, "/a%20b"},
      {"\r\n\t\x7F\x80\xFF", "", 64, true, "%0D%0A%09%7F%80%FF"},
      // An escape already in the text is kept, never encoded twice.
      {"/%41%2f", "#", 64, true, "/%41%2f"},
      {"/x#y", "#", 64, true, "/x%23y"},
      {"/\"<>`'\\#", "\\\"<>`'", 64, true, "/%22%3C%3E%60%27%5C#"},
      {"/\"<>", "#", 64, true, "/\"<>"},
      {"", "#", 1, true, ""},
      // Room for the text and its NUL, and one byte short of it.
      {"ab", nullptr, 3, true, "ab"},
      {"ab", nullptr, 2, false, ""},
      {"a ", nullptr, 5, true, "a%20"},
      {"a ", nullptr, 4, false, ""},
      {"a", nullptr, 0, false, "unchanged"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " in " + std::to_string(r.size));
    char out[64] = "unchanged";
    EXPECT_EQ(PercentEncode(r.text, r.extra, out, r.size), r.fits);
    EXPECT_STREQ(out, r.out);
  }
}

// The text is encoded by the rule PercentEncodes gives for one character, for every byte and
// extra sets on both sides of each 64-byte boundary.
TEST(PercentEncode, EncodesEachByteAsTheOneCharacterRuleSays) {
  const char* extras[] = {nullptr, "", kLocationEscapes, "#", "!?@~", "\x21\x3F\x40\x7E"};
  for (const char* extra : extras) {
    for (int c = 1; c < 256; ++c) {
      SCOPED_TRACE(std::to_string(c) + " with " + (extra == nullptr ? "none" : extra));
      const char text[] = {'a', static_cast<char>(c), 'b', '\0'};
      char out[8];
      ASSERT_TRUE(PercentEncode(text, extra, out, sizeof out));
      EXPECT_EQ(std::strlen(out), PercentEncodes(static_cast<unsigned char>(c), extra) ? 5u : 3u);
    }
  }
}

}  // namespace
