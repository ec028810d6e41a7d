#include "qev_auth/plugin/textdata/ScanPattern.h"
#include <cstring>

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct ScanCase {
  const char* format;
  const char* text;
  int result;
  std::vector<std::string> captures;  // the captures that were begun
};

void RunScan(ScanRevision revision, const ScanCase& c) {
  char b[4][64];
  for (auto& x : b) std::strcpy(x, "untouched");
  ScanBuf bufs[4] = {{b[0], sizeof b[0]}, {b[1], sizeof b[1]}, {b[2], sizeof b[2]}, {b[3], sizeof b[3]}};
  int n = ScanPatternRev(revision, c.format, c.text, bufs, 4);
  ASSERT_EQ(n, c.result) << "format '" << c.format << "' text '" << c.text << "'";
  for (size_t i = 0; i < c.captures.size(); ++i) {
    EXPECT_EQ(std::string(b[i]), c.captures[i])
        << "capture " << i << " of '" << c.format << "' on '" << c.text << "'";
  }
}

const ScanCase kScanCases[] = {
    // Optional trailing parts: the comment is only reached when the text has one.
    {"%w %s %w %s %W # %S", "key value", 2, {"key", "value"}},
    {"%w %s %w %s %W # %S", "key value # note", 3, {"key", "value", "note"}},
    {"%w %s %w %s %W # %S", "key value extra", 0, {}},
    // Headers; a text that ends inside a capture still counts it.
    {"%w [ %w %s %w ] %W # %w %S", "[Global]", 1, {"Global"}},
    {"%w [ %w %s %w ] %W # %w %S", "[ Global", 1, {"Global"}},
    {"%w [ %w %s %w ] %W # %w %S", "[ Global ] more", 0, {}},
    {"%w [ %w %s %w ] %W # %w %S", "  [ Global ] # c", 2, {"Global", "c"}},
    // Once the last capture has finished, the rest of the line is not looked at.
    {"%w %s %W = %W %s", "a = b extra", 2, {"a", "b"}},
    // A phrase ended by a literal loses its trailing blanks and never starts with blanks.
    {"%w %s %w = %w %S %w # %S", "a = b c  # x", 3, {"a", "b c", "x"}},
    // A phrase that runs to the end of the text keeps its trailing blanks.
    {"%w %s %w = %w %S", "a = b c  ", 2, {"a", "b c  "}},
    // A word stops at the next literal's first character, without blanks.
    {"%w %s : %s", "host:8080", 2, {"host", "8080"}},
    {"%w [ %s ]", "[Junction:/x]", 1, {"Junction:/x"}},
    // %W needs a blank.
    {"%s %W %s", "ab", 1, {"ab"}},
    {"%s = %W %s", "a =b", 0, {}},
    // A text that ends inside a literal is no failure.
    {"%w %s %w == %s", "a =", 1, {"a"}},
    // Unknown directives fail; longer "%" tokens are literals.
    {"%w %x %s", "a", 0, {}},
    {"%w %sx %w %s", "%sx b", 1, {"b"}},
    {"%w %% %w %s", "% word", 1, {"word"}},
    {"%w %% %w %s", "x word", 0, {}},
    // No captures in the format: nothing can be begun.
    {"%w # %w", "# x", 0, {}},
    // Non-ASCII bytes are never white space.
    {"%w %s %w", "\xa0value\xa0", 1, {"\xa0value\xa0"}},
};

TEST(ScanPattern, FollowsTheFormatLanguage) {
  for (const auto& c : kScanCases) RunScan(ScanRevisionCurrent, c);
}

TEST(ScanPattern, LegacyRevisionMatchesTheSame) {
  for (const auto& c : kScanCases) RunScan(ScanRevisionLegacy, c);
}

TEST(ScanPattern, CutsCapturesAtTheirCapacity) {
  char small[4];
  char next[16];
  EXPECT_EQ(ScanPattern("%w %s %w = %w %s", "abcdefgh = v", {{small, sizeof small}, {next, sizeof next}}), 2);
  EXPECT_STREQ(small, "abc");
  EXPECT_STREQ(next, "v");
}

TEST(ScanPattern, CapturesWithoutBuffersAreMatchedNotStored) {
  char one[16];
  EXPECT_EQ(ScanPattern("%s %w = %w %s", "a = b", {{one, sizeof one}}), 2);
  EXPECT_STREQ(one, "a");
}

TEST(ScanPattern, LiteralTableLimitDependsOnRevision) {
  std::string format;
  for (int i = 0; i < 65; ++i) format += "x ";
  format += "%s";
  std::string text(65, 'x');
  text += "v";
  char v[8];
  EXPECT_EQ(ScanPattern(format.c_str(), text.c_str(), {{v, sizeof v}}), 0);
  EXPECT_EQ(ScanPatternLegacy(format.c_str(), text.c_str(), {{v, sizeof v}}), 1);
  EXPECT_STREQ(v, "v");
}

// A format split once answers every case as the per-call scan does, captures included; the
// text may be a part of a longer buffer.
TEST(ScanFormat, AnswersAsTheScanOfTheSameFormat) {
  for (ScanRevision revision : {ScanRevisionCurrent, ScanRevisionLegacy}) {
    for (const auto& c : kScanCases) {
      char b[4][64];
      for (auto& x : b) std::strcpy(x, "untouched");
      ScanBuf bufs[4] = {{b[0], sizeof b[0]}, {b[1], sizeof b[1]}, {b[2], sizeof b[2]}, {b[3], sizeof b[3]}};
      const ScanFormat format(c.format, revision);
      std::string longer = std::string(c.text) + "\n[x] # trailing = part";
      ASSERT_EQ(format.scan(longer.c_str(), std::strlen(c.text), bufs, 4), c.result)
          << "format '" << c.format << "' text '" << c.text << "'";
      for (size_t i = 0; i < c.captures.size(); ++i) EXPECT_EQ(std::string(b[i]), c.captures[i]);
      // The same object serves any number of texts.
      EXPECT_EQ(format.scan(c.text, {}), c.result);
    }
  }
  std::string many;
  for (int i = 0; i < 65; ++i) many += "x ";
  many += "%s";
  const std::string text = std::string(65, 'x') + "v";
  EXPECT_EQ(ScanFormat(many.c_str()).scan(text.c_str(), {}), 0);
  EXPECT_EQ(ScanFormat(many.c_str(), ScanRevisionLegacy).scan(text.c_str(), {}), 1);
  EXPECT_EQ(ScanFormat(nullptr).scan("a", {}), 0);
  EXPECT_EQ(ScanFormat("%s").scan(nullptr, {}), 0);
}

TEST(Tokenizer, CountsAndSplitsWithAndWithoutQuotes) {
  EXPECT_EQ(CountTokens("-x \"a b\" c", " \t", 1), 3);
  EXPECT_EQ(CountTokens("-x \"a b\" c", " \t", 0), 4);
  EXPECT_EQ(CountTokens("", " ", 0), 0);
  EXPECT_EQ(CountTokens("  a,,b  ", " ,", 0), 2);

  char text[] = "a b c";
  char* tokens[2];
  ASSERT_EQ(SplitTokens(text, " ", tokens, 2, 0), 2);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b c");

  char quoted[] = "one \"two three\" four";
  char* q[4];
  ASSERT_EQ(SplitTokens(quoted, " ", q, 4, 1), 3);
  EXPECT_STREQ(q[0], "one");
  EXPECT_STREQ(q[1], "two three");
  EXPECT_STREQ(q[2], "four");
}

TEST(WildcardMatch, TableOfCases) {
  struct {
    const char* text;
    const char* pattern;
    int caseFlag;
    int expected;
  } cases[] = {
      {"Host.Example.org", "*.example.org", 0, 1},
      {"Host.Example.org", "*.example.org", 1, 0},
      {"a.b.c.b.c", "*.b.c", 0, 1},  // needs the second occurrence of the segment
      {"www.example.org", "www.example.org", 0, 1},
      {"WWW.EXAMPLE.ORG", "www.example.org", 0, 1},
      {"www.example.org.evil", "*.example.org", 0, 0},
      {"abc", "a*b*c", 0, 1},
      {"abcbc", "a*bc", 0, 1},
      {"ab", "a*b*c", 0, 0},
      {"", "*", 0, 1},
      {"", "", 0, 1},
      {"x", "", 0, 0},
      {"anything", "**", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.text, c.pattern, c.caseFlag), c.expected)
        << c.text << " ~ " << c.pattern << " case " << c.caseFlag;
  }
}

TEST(WildcardMatch, AgreesWithFnmatchOnRandomCorpus) {
  std::mt19937 rng(42);
  const char alphabet[] = "ab.*";
  for (int i = 0; i < 20000; ++i) {
    std::string text, pattern;
    int tl = rng() % 8, pl = rng() % 6;
    for (int k = 0; k < tl; ++k) text += alphabet[rng() % 3];
    for (int k = 0; k < pl; ++k) pattern += alphabet[rng() % 4];
    int expected = fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ? 1 : 0;
    ASSERT_EQ(WildcardMatch(text.c_str(), pattern.c_str(), 1), expected) << text << " ~ " << pattern;
  }
}

TEST(ReplaceAll, BoundsTheResultAndCountsEveryOccurrence) {
  char out[64];
  EXPECT_EQ(ReplaceAll("<user> and <user>", out, sizeof out, "<user>", "bob"), 2);
  EXPECT_STREQ(out, "bob and bob");

  char tiny[6];
  EXPECT_EQ(ReplaceAll("x<u>y<u>z", tiny, sizeof tiny, "<u>", "long"), 2);
  EXPECT_STREQ(tiny, "xlong");

  EXPECT_EQ(ReplaceAll("abc", out, sizeof out, "", "z"), 0);
  EXPECT_STREQ(out, "abc");

  EXPECT_EQ(ReplaceAll("aaa", out, sizeof out, "a", ""), 3);
  EXPECT_STREQ(out, "");
}

struct WholeCase {
  const char* format;
  const char* text;
  int result;
  size_t stoppedAt;
  std::vector<std::string> captures;
};

// The plain scan accepts each of the failing texts below; the whole scan must not.
const WholeCase kWholeCases[] = {
    {"uid= %s : realm1", "uid=alice:realm1", 1, 16, {"alice"}},
    {"uid= %s : realm1", "uid=alice:realm2", -1, 16, {"alice"}},   // literal after the last capture
    {"uid= %s : realm1", "uid=alice:real", -1, 14, {"alice"}},     // text ends inside a literal
    {"uid= %s , %W %s", "uid=alice, x", 2, 12, {"alice", "x"}},
    {"uid= %s , %W %s", "uid=alice, x y", -1, 12, {"alice", "x"}},  // text left over
    {"uid= %s , %W %s", "uid=alice,", -1, 10, {"alice"}},          // %W and a capture missing
    {"uid= %s , %W %s", "uid=", -1, 4, {}},                        // capture takes nothing
    {"cn= %S", "cn=user one", 1, 11, {"user one"}},
    {"%w %s %w", "  word  ", 1, 8, {"word"}},                      // trailing %w may take all
    {"a %% b", "a%b", 0, 3, {}},
    {"%x %s", "anything", -1, 0, {}},
};

TEST(ScanPatternWhole, MatchesOnlyTheWholeText) {
  for (const WholeCase& c : kWholeCases) {
    char b[2][32] = {"", ""};
    size_t stopped = 99;
    int n = ScanPatternWhole(c.format, c.text, {{b[0], sizeof b[0]}, {b[1], sizeof b[1]}},
                             &stopped);
    EXPECT_EQ(n, c.result) << c.format << " on " << c.text;
    EXPECT_EQ(stopped, c.stoppedAt) << c.format << " on " << c.text;
    for (size_t i = 0; i < c.captures.size(); ++i) {
      EXPECT_EQ(std::string(b[i]), c.captures[i]) << c.format << " on " << c.text;
    }
  }
}

TEST(ScanPatternWhole, TokenListTakesPercentAsLiteralText) {
  // A template literal "%s" is text; in a format it would be a capture.
  const char literal[] = "%s=";
  const ScanToken tokens[] = {{ScanTokenLiteral, literal, 3}, {ScanTokenWord, nullptr, 0}};
  char user[16] = "";
  const ScanBuf caps[] = {{user, sizeof user}};
  const char text[] = "%s=bob";
  size_t stopped = 0;
  EXPECT_EQ(ScanPatternWhole(tokens, 2, text, 6, caps, 1, &stopped), 1);
  EXPECT_STREQ(user, "bob");
  EXPECT_EQ(stopped, 6u);
  EXPECT_EQ(ScanPatternWhole(tokens, 2, "xs=bob", 6, caps, 1, &stopped), -1);
  const ScanToken empty[] = {{ScanTokenLiteral, literal, 0}};
  EXPECT_EQ(ScanPatternWhole(empty, 1, text, 6, caps, 1), -1);
  // More literals than the format table holds.
  std::vector<ScanToken> many(100, ScanToken{ScanTokenLiteral, "a", 1});
  std::string as(100, 'a');
  EXPECT_EQ(ScanPatternWhole(many.data(), many.size(), as.c_str(), as.size(), nullptr, 0), 0);
}

}  // namespace
