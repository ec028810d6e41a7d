// The message table and the catalog source generated from it.
#include "qev_auth/plugin/logging/WardexMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "qev_auth/plugin/logging/WardexLog.h"
#ifdef QEV_WARDEX_CAT
#include "i18n/qnl_catalog.h"
#endif

namespace {

// Ties the table to FindWardexMessage: the lookup must return the table's own entry for a number
// in it and null for one that is not.
TEST(WardexMessages, TableIsSortedAndEveryTextIsAUsableFormat) {
  size_t count = 0;
  const WardexMessage* table = WardexMessageTable(&count);
  ASSERT_GT(count, 200u);
  for (size_t i = 0; i < count; ++i) {
    const WardexMessage& m = table[i];
    // Strictly ascending, so a number used twice fails as well as one out of place.
    if (i > 0) {
      EXPECT_LT(table[i - 1].number, m.number);
    }
    EXPECT_GT(m.number, 0);
    EXPECT_TRUE(m.letter == '\0' || std::strchr("EWID", m.letter)) << m.number;
    // An entry without a letter must have level 0; one with a letter may go down to -1, as message
    // 92 does.
    EXPECT_TRUE(m.letter == '\0' ? m.level == 0 : m.level >= -1) << m.number;
    // Both arguments are the same text, so a failure here means that the text is refused on its
    // own, not that two texts differ.
    EXPECT_TRUE(SameConversions(m.text, m.text)) << m.number << ": " << m.text;
    EXPECT_EQ(FindWardexMessage(m.number), &m);
  }
  EXPECT_EQ(FindWardexMessage(0), nullptr);
  // 57 lies between numbers in use (30 and 82): a gap must give null, not a neighbour. A new
  // message 57 needs another number here.
  EXPECT_EQ(FindWardexMessage(57), nullptr);
  EXPECT_EQ(FindWardexMessage(9999), nullptr);
}

TEST(WardexMessages, TextsThatAreEasyToGetWrong) {
  // Built from a count, so one dash too many or too few shows.
  EXPECT_EQ(std::string(FindWardexMessage(87)->text), std::string(46, '-'));
  EXPECT_EQ(std::string(FindWardexMessage(504)->text), std::string(83, '-'));
  std::string syntax = FindWardexMessage(501)->text;
  EXPECT_EQ(syntax.substr(0, 8), "Syntax: ");
  EXPECT_NE(syntax.find("\n" + std::string(15, ' ') + "[-infile"), std::string::npos);
  EXPECT_EQ(syntax.back(), '\n');
  EXPECT_STREQ(FindWardexMessage(30)->text,
               "User's password has expired...  Sending change password form to user");
  EXPECT_STREQ(FindWardexMessage(82)->text, "Server Error: %s");
  const WardexMessage* m153 = FindWardexMessage(153);
  EXPECT_EQ(m153->letter, 'D');
  EXPECT_EQ(m153->level, 6);
  EXPECT_EQ(FindWardexMessage(92)->level, -1);
}

// Undoes the escaping of wardexmsg_source. A single backslash at the very end of the text is kept
// as it is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c >= '0' && c <= '7' && i + 2 < s.size()) {
      // Takes three digits from i on: \001 gives byte 1 and \177 gives 127. Moving i by 2 leaves
      // it on the last digit, which the loop then steps past.
      out += static_cast<char>(std::stoi(s.substr(i, 3), nullptr, 8));
      i += 2;
    } else {
      // Reached by the second of two backslashes; an n after the pair is then plain text, not a
      // line break.
      out += c;
    }
  }
  return out;
}

TEST(WardexMessages, GeneratedCatalogSourceHoldsEveryText) {
  std::ifstream in(std::string(QEV_BINARY_DIR) + "/qev_auth/plugin/logging/wardexmsg.msg");
  ASSERT_TRUE(in) << "the build generates the message source";
  std::map<int, std::string> seen;
  std::string line;
  bool inSet = false;
  while (std::getline(in, line)) {
    if (line == "$set 1") inSet = true;
    if (line.empty() || line[0] == '$') continue;
    ASSERT_TRUE(inSet);
    // Only the first blank separates, so blanks in the text survive: "82 Server Error: %s" gives
    // 82 and "Server Error: %s".
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    seen[std::stoi(line.substr(0, blank))] = Unescape(line.substr(blank + 1));
  }
  size_t count = 0;
  const WardexMessage* table = WardexMessageTable(&count);
  // Equal sizes, with the comparison below, also rule out a number in the file that the table
  // lacks.
  ASSERT_EQ(seen.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[table[i].number], table[i].text);
}

#ifdef QEV_WARDEX_CAT
// The catalog the build compiles from the table gives back every built-in text.
TEST(WardexMessages, CompiledCatalogHoldsEveryText) {
  qnl_catalog_t* cat = qnl_catopen(QEV_WARDEX_CAT, 3);
  ASSERT_NE(cat, nullptr);
  size_t count = 0;
  const WardexMessage* table = WardexMessageTable(&count);
  // Passing the built-in text as the default instead would let a message absent from the catalog
  // pass.
  const char* missing = "(missing)";
  for (size_t i = 0; i < count; ++i) {
    EXPECT_STREQ(qnl_catgets(cat, kWardexMessageSet, table[i].number, missing), table[i].text)
        << table[i].number;
  }
  qnl_catclose(cat);
}
#endif

}  // namespace
