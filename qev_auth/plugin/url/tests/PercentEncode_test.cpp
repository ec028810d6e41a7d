// Percent-encoding of URL text: what is always escaped, what each caller adds, that escapes
// already spelled stay, and that a result which does not fit is refused whole.
#include "qev_auth/plugin/url/PercentEncode.h"

#include <gtest/gtest.h>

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

}  // namespace
