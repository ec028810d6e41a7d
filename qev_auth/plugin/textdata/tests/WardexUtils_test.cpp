// The shared text helpers: token substitution, lower-casing, header masking, code-set name.
#include "qev_auth/plugin/textdata/WardexUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/kwin_locale.h"

namespace {

// Takes over the allocated text and frees it, so a result can be compared in one expression. Null
// becomes "(null)", which then shows up as a plain mismatch.
std::string Taken(char* text) {
  std::string s = text ? text : "(null)";
  std::free(text);
  return s;
}

// Called with the position of a possible token. The return value is the number of pattern
// characters taken, or 0 to decline, in which case the text stays as it is: "<attr_sn>" is copied
// unchanged. The value itself holds "<userid>" to show that inserted text from the hook is not
// scanned again either.
size_t AttrHook(void*, const char* at, const char** value) {
  static const char kToken[] = "<attr_cn>";
  if (std::strncmp(at, kToken, sizeof kToken - 1) != 0) return 0;
  *value = "Ann <userid>";
  return sizeof kToken - 1;
}

TEST(SubstituteTokens, OnePassOverThePattern) {
  // The first value contains another token on purpose, and the null value must be inserted as
  // nothing.
  const SubstToken tokens[] = {
      {"<userid>", "bob<cred>"}, {"<cred>", "SECRET"}, {"<empty>", nullptr}};
  struct Case {
    const char* pattern;
    const char* out;
  } cases[] = {
      {"u=<userid>", "u=bob<cred>"},  // an inserted value is never scanned again
      {"<cred>-<cred>", "SECRET-SECRET"},
      {"<<userid>>", "<bob<cred>>"},
      {"<unknown> < <", "<unknown> < <"},
      {"a<empty>b", "ab"},
      {"<attr_cn>|<attr_sn>", "Ann <userid>|<attr_sn>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(SubstituteTokens(c.pattern, tokens, 3, out, sizeof out, AttrHook, nullptr), 0);
    EXPECT_STREQ(out, c.out) << c.pattern;
  }
  char out[64];
  // A missing pattern counts as an empty one: success, with a terminated empty result.
  EXPECT_EQ(SubstituteTokens(nullptr, tokens, 3, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST(SubstituteTokens, ReportsAResultThatDoesNotFit) {
  const SubstToken tokens[] = {{"<v>", "12345"}};
  // Room for five characters and the NUL. "12345" just fits, while "x12345" is cut to "x1234" and
  // reported with 1. With no room or no buffer the answer is also 1.
  char out[6];
  EXPECT_EQ(SubstituteTokens("<v>", tokens, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "12345");
  EXPECT_EQ(SubstituteTokens("x<v>", tokens, 1, out, sizeof out), 1);
  EXPECT_STREQ(out, "x1234");
  EXPECT_EQ(SubstituteTokens("<v>", tokens, 1, out, 0), 1);
  EXPECT_EQ(SubstituteTokens("<v>", tokens, 1, nullptr, 6), 1);
}

TEST(LowercaseN, BoundedAsciiOnlyAndLocaleFree) {
  char text[] = "ABC\xC4Z\0QR";
  // Only the first two letters may change, so the C stays upper case.
  LowercaseN(text, 2);
  EXPECT_STREQ(text, "abC\xC4Z");
  LowercaseN(text, 100);  // stops at the NUL
  EXPECT_STREQ(text, "abc\xC4z");
  // The Q lies behind the NUL and inside the bound of 100, so it shows that the terminator ends
  // the work.
  EXPECT_EQ(text[6], 'Q');
  // In a Latin-1 locale tolower would turn 0xC4 into 0xE4; the plug-in must not.
  if (std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1") != nullptr) {
    char latin[] = "\xC4";
    LowercaseN(latin, 1);
    EXPECT_EQ(static_cast<unsigned char>(latin[0]), 0xC4);
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_CTYPE, "C");
  }
  LowercaseN(nullptr, 3);
}

// Header names match as a whole and in either case. A scheme word such as Basic is kept only if
// something follows it on the same line; a lone word is masked. For cookies the names stay, and a
// piece without "=" is masked completely. The mask has five stars whatever the length of the
// secret.
TEST(MaskHeaderBlock, HidesCredentialsAndCookieValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Host: a\r\nAuthorization: Basic dXNlcjpwdw==\r\nAccept: */*\r\n",
       "Host: a\r\nAuthorization: Basic *****\r\nAccept: */*\r\n"},
      {"proxy-AUTHORIZATION:Bearer abc def\n", "proxy-AUTHORIZATION:Bearer *****\n"},
      {"Authorization: dXNlcjpwdw==\r\n", "Authorization: *****\r\n"},  // maybe a bare secret
      {"Cookie: PD-ID=secret; lang=en;x\r\n", "Cookie: PD-ID=*****; lang=*****;*****\r\n"},
      {"COOKIE : a=b\r\n", "COOKIE : a=*****\r\n"},
      {"X-Cookie: a=b\r\nCookies: c=d\r\nUser-Authorization: e\r\n",
       "X-Cookie: a=b\r\nCookies: c=d\r\nUser-Authorization: e\r\n"},
      // A folded line belongs to the header before it.
      {"Authorization: Basic\r\n dXNlcjpwdw==\r\nX: y\r\n",
       "Authorization: *****\r\n *****\r\nX: y\r\n"},
      {"Cookie: a=b", "Cookie: a=*****"},  // no line end
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Taken(MaskHeaderBlock(c.in)), c.out) << c.in;
  }
  EXPECT_EQ(MaskHeaderBlock(nullptr), nullptr);
}

TEST(WardexLocalCodesetName, FollowsTheAnsiCodePage) {
  struct Case {
    uint32_t page;
    const char* name;
  } cases[] = {
      {65001, "UTF-8"}, {28591, "ISO-8859-1"}, {28605, "ISO-8859-15"},
      {1252, "CP1252"}, {932, "CP932"},        {54936, "GB18030"},
  };
  for (const Case& c : cases) {
    // The override replaces the code page of the machine, so the expected names do not depend on
    // where the test runs.
    KwinSetLocaleOverride(0x0409, c.page, 437);
    EXPECT_STREQ(WardexLocalCodesetName(), c.name) << c.page;
  }
  KwinSetLocaleOverride(0x0409, 1252, 437);
  const char* first = WardexLocalCodesetName();
  KwinSetLocaleOverride(0x0409, 65001, 65001);
  KwinSetLocaleOverride(0x0409, 1252, 437);
  // Compares the addresses, not the texts: after a switch to another page and back, the same name
  // has to come from the same place.
  EXPECT_EQ(WardexLocalCodesetName(), first) << "a name handed out stays valid";
  KwinSetLocaleOverride(0, 0, 0);
  // Without an override the environment decides, as it does for KwinGetACP.
  setenv("QNL_CODESET", "ISO-8859-2", 1);
  EXPECT_STREQ(WardexLocalCodesetName(), "ISO-8859-2");
  // Removed again so that later tests do not see it.
  unsetenv("QNL_CODESET");
}

}  // namespace

// Bounded copies: a text that fits is whole; a longer one is cut to the buffer, or with
// Refuse leaves the buffer as it was, so a refusing caller never sees a shortened name.
TEST(BoundedCopy, CutOrRefuseOnOverflow) {
  // The buffer below has six bytes. Appending "cdef" to "ab" needs seven with the NUL, so Cut
  // leaves "abcde" and Refuse leaves "ab".
  struct Case {
    const char* before;
    const char* text;
    bool append;
    TextOverflow overflow;
    TextFit fit;
    const char* after;
  } cases[] = {
      {"x", "abc", false, TextOverflow::Cut, TextFit::Whole, "abc"},
      {"x", "abcde", false, TextOverflow::Cut, TextFit::Whole, "abcde"},  // size - 1 fits
      {"x", "abcdef", false, TextOverflow::Cut, TextFit::Cut, "abcde"},
      {"x", "abcdef", false, TextOverflow::Refuse, TextFit::Refused, "x"},
      {"x", nullptr, false, TextOverflow::Refuse, TextFit::Whole, ""},
      {"ab", "cd", true, TextOverflow::Cut, TextFit::Whole, "abcd"},
      {"ab", "cdef", true, TextOverflow::Cut, TextFit::Cut, "abcde"},
      {"ab", "cdef", true, TextOverflow::Refuse, TextFit::Refused, "ab"},
      {"abcde", "f", true, TextOverflow::Cut, TextFit::Cut, "abcde"},
  };
  for (const Case& c : cases) {
    char out[6];
    // The filler makes a missing terminator visible, since the bytes after the starting text are
    // not zero.
    std::memset(out, '#', sizeof out);
    std::memcpy(out, c.before, std::strlen(c.before) + 1);
    TextFit fit = c.append ? AppendText(out, sizeof out, c.text, c.overflow)
                           : CopyText(out, sizeof out, c.text, c.overflow);
    EXPECT_EQ(fit, c.fit) << c.before << " + " << (c.text ? c.text : "(null)");
    EXPECT_STREQ(out, c.after) << c.before << " + " << (c.text ? c.text : "(null)");
  }
  // With a size of 0 not even a terminator may be written, so the filler has to survive both
  // calls.
  char none[1] = {'#'};
  EXPECT_EQ(CopyText(none, 0, "a"), TextFit::Cut);
  EXPECT_EQ(CopyText(none, 0, "a", TextOverflow::Refuse), TextFit::Refused);
  EXPECT_EQ(none[0], '#');
}
