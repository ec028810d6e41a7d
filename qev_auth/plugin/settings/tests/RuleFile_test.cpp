// The proxy rule file: prefixes the host serves itself and its text extensions.
#include "qev_auth/plugin/settings/RuleFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev_auth/plugin/settings/tests/ConfigTestSupport.h"

namespace {

using cfgtest::ReaderTest;

// Reads small rule files through ReadRuleFile and checks the two lists it fills, the prefixes the
// host serves itself and the text extensions, along with the URL tests that rest on them. The path
// goes in through the request variable RULE_FILE_PATH, so it must be set before each read. The
// lists are reached through global accessors, and a later read replaces what an earlier one left.
std::vector<std::string> Items(const PtrList& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.count(); ++i) items.push_back(static_cast<const char*>(list.get(i)));
  return items;
}

class RuleFileTest : public ReaderTest {};

TEST_F(RuleFileTest, FixtureGivesPrefixesAndTextExtensions) {
  const std::string text = cfgtest::Fixture("kestraneproxy.conf");
  ASSERT_FALSE(text.empty());
  // The second pass would show doubled lists if a read added to the old ones. "/icons/" is
  // expected twice within one read because duplicates stay, in file order.
  for (const std::string& variant : {text, cfgtest::ToCrlf(text)}) {
    req_->setVariable("RULE_FILE_PATH", Write("kestraneproxy.conf", variant));
    ASSERT_EQ(ReadRuleFile(&th_), kRuleFileOk);
    EXPECT_EQ(Items(RulePrefixList()),
              (std::vector<std::string>{"/icons/", "/cgi-bin/", "/a", "/private/", "/svc/", "/icons/"}));
    EXPECT_EQ(Items(TextExtensionList()), (std::vector<std::string>{".html", ".txt"}));
  }
  EXPECT_EQ(MatchesRulePrefix(&th_, "/icons/logo.gif"), 1);
  EXPECT_EQ(MatchesRulePrefix(&th_, "/abc"), 1);  // a plain prefix, not a path segment
  // The URL lacks the final slash of the prefix "/icons/"; the next check shows that case counts
  // too.
  EXPECT_EQ(MatchesRulePrefix(&th_, "/icons"), 0);
  EXPECT_EQ(MatchesRulePrefix(&th_, "/CGI-BIN/x"), 0);
}

TEST_F(RuleFileTest, TextTypeUrls) {
  req_->setVariable("RULE_FILE_PATH", Write("r.conf", "AddType .html text/html\n"));
  ASSERT_EQ(ReadRuleFile(&th_), kRuleFileOk);
  struct Case {
    const char* url;
    int text;
  };
  // Only the last path segment decides, without its query: "/a.b/readme" has no extension and
  // counts as text. Extensions compare whole and without regard to case, so ".HTML" matches while
  // ".xhtml" does not.
  const Case cases[] = {
      {"/docs/", 1},        {"/docs/page?x=1", 1},   {"/docs/readme", 1},
      {"/img/logo.GIF", 0}, {"/docs/INDEX.HTML", 1}, {"/a.b/readme", 1},
      {"/a.gif", 0},        {"/xhtml", 1},           {"/page.xhtml", 0},
      {"/page.htm", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTextTypeUrl(&th_, c.url), c.text) << c.url;

  req_->setVariable("RULE_FILE_PATH", Write("r.conf", "AddType .gif text/plain\nAddType html text/html\n"));
  ASSERT_EQ(ReadRuleFile(&th_), kRuleFileOk);
  EXPECT_EQ(IsTextTypeUrl(&th_, "/img/logo.GIF"), 1);
  EXPECT_EQ(Items(TextExtensionList()), (std::vector<std::string>{".gif", ".html"}));
  EXPECT_EQ(IsTextTypeUrl(&th_, "/page.xhtml"), 0);  // the bare "html" was taken as ".html"
}

// Starts from a list with one entry, so that the zero counts below prove that a failed read clears
// it.
TEST_F(RuleFileTest, FailuresLeaveTheListsEmpty) {
  req_->setVariable("RULE_FILE_PATH", Write("r.conf", "Pass /x/*\n"));
  ASSERT_EQ(ReadRuleFile(&th_), kRuleFileOk);
  ASSERT_EQ(RulePrefixList().count(), 1);

  req_->removeVariable("RULE_FILE_PATH");
  EXPECT_EQ(ReadRuleFile(&th_), kRuleFileNotRead);
  EXPECT_EQ(RulePrefixList().count(), 0);

  req_->setVariable("RULE_FILE_PATH", dir_ + "/absent.conf");
  EXPECT_EQ(ReadRuleFile(&th_), kRuleFileNotRead);

  // Cut in two, the tail of this line would have been read as a rule of its own.
  std::string path = Write("r.conf", "Pass /x/*\nServerInit " + std::string(4090, 'p') + "\n");
  // The long line has 4101 characters. The valid rule before it is dropped as well, so a failure
  // never leaves half a rule set.
  req_->setVariable("RULE_FILE_PATH", path);
  EXPECT_EQ(ReadRuleFile(&th_), kRuleFileNotRead);
  EXPECT_EQ(RulePrefixList().count(), 0);
  EXPECT_NE(Log().find("Server Error: Line too long in " + path + "(2)"), std::string::npos);
}

TEST_F(RuleFileTest, LongHostDirectiveAndBarePassRule) {
  std::string path = Write("r.conf", "ServerInit /" + std::string(300, 'p') + ".so:Wardex_Init\n"
                                     "Pass *\n");
  req_->setVariable("RULE_FILE_PATH", path);
  ASSERT_EQ(ReadRuleFile(&th_), kRuleFileOk);
  // Without its "*" the pattern is an empty prefix, which any URL begins with.
  EXPECT_EQ(Items(RulePrefixList()), (std::vector<std::string>{""}));
  EXPECT_EQ(MatchesRulePrefix(&th_, "/anything"), 1);  // "Pass *" leaves every URL to the host
}

}  // namespace
