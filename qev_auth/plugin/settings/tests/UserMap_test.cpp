// The user map: rule lines, substitution tokens and the order of matching.
#include "qev_auth/plugin/settings/UserMap.h"

#include <gtest/gtest.h>

#include <string>

#include "qev_auth/plugin/settings/tests/ConfigTestSupport.h"

namespace {

using cfgtest::ReaderTest;

// Loads user map files and checks which name a single sign-on user or a certificate DN is mapped
// to. Load writes the rules to the test folder and reads them; Sso and Cert then run one lookup
// and return the mapped name, or the status in parentheses, so that one string comparison covers
// success and failure. The substitution tests need no file and call substitutePattern directly
// with ready values.
class UserMapTest : public ReaderTest {
 protected:
  int Load(UserMap& map, const std::string& text) {
    return map.readFile(&th_, Write("usermap.conf", text).c_str());
  }
  static std::string Sso(const UserMap& map, const char* user, const char* ssoRealm = "") {
    char out[256];
    int rc = map.mapSsoUser(user, "REALM", ssoRealm, out, sizeof out);
    return rc == 0 ? out : "(" + std::to_string(rc) + ")";
  }
  static std::string Cert(const UserMap& map, const char* dn) {
    char out[256];
    int rc = map.mapCertificateUser(dn, "REALM", "", out, sizeof out);
    return rc == 0 ? out : "(" + std::to_string(rc) + ")";
  }
};

TEST_F(UserMapTest, FixtureRulesInOrderWithLfAndCrlf) {
  const std::string text = cfgtest::Fixture("usermap.conf");
  ASSERT_FALSE(text.empty());
  for (const std::string& variant : {text, cfgtest::ToCrlf(text)}) {
    UserMap map;
    ASSERT_EQ(Load(map, variant), kUserMapOk);
    ASSERT_EQ(map.count(), 4);
    EXPECT_STREQ(map.entry(0)->from, "CN=Alice Example, O=Example, C=US");
    EXPECT_STREQ(map.entry(1)->to, "<user> of <sso_realm>");

    EXPECT_EQ(Cert(map, "CN=Alice Example, O=Example, C=US"), "alice");
    EXPECT_EQ(Cert(map, "CN=Alice Example, O=Example"), "Alice Example");  // via <certdn_CN>
    EXPECT_EQ(Sso(map, "bob"), "bob");
    EXPECT_EQ(Sso(map, "bob@x.org"), "bob");  // realm part stripped
    // The rule's right side "<user> of <sso_realm>" is filled in with "bob" and "corp".
    EXPECT_EQ(Sso(map, "bob", "corp"), "bob of corp");
    // With a single sign-on realm the plain name matches nothing: the rule must give name@realm.
    EXPECT_EQ(Sso(map, "bob@x.org", "corp"), "(280)");
  }
  EXPECT_EQ(Log(), "");
}

// A rule needs a blank on both sides of "=" and a text after it. The blank second line still
// counts, so the bad line is reported as number 3.
TEST_F(UserMapTest, BadLinesStopTheReadAndKeepEarlierRules) {
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"a=b", "Invalid configuration parameter in"},
      {"a =b", "Invalid configuration parameter in"},
      {"a= b", "Invalid configuration parameter in"},
      {"lonely", "Invalid configuration parameter in"},
      {"a =", "Invalid configuration parameter in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UserMap map;
    // The log runs on through all cases, so the size beforehand shows that this read added exactly
    // one message.
    size_t before = req_->traceLog().size();
    std::string path = Write("usermap.conf", std::string("x = y\n\n") + c.line + "\nz = w\n");
    EXPECT_EQ(map.readFile(&th_, path.c_str()), kUserMapBadLine);
    // Only "x = y" is kept; "z = w" after the bad line is not reached.
    EXPECT_EQ(map.count(), 1);
    ASSERT_EQ(req_->traceLog().size(), before + 1);
    EXPECT_NE(req_->traceLog().back().find(std::string("Server Error: Invalid configuration parameter in ") +
                                           path + "(3): " + c.line),
              std::string::npos)
        << req_->traceLog().back();
  }
}

TEST_F(UserMapTest, OverLongLineIsABadLine) {
  UserMap map;
  // The limit is 255 characters without the line end: 4 + 251 just fits, even with the "\r" that
  // follows, while 4 + 252 on the next line is one too many.
  std::string ok = "a = " + std::string(251, 'b');   // 255 characters
  std::string tooLong = "c = " + std::string(252, 'd');
  std::string path = Write("usermap.conf", ok + "\r\n" + tooLong + "\n");
  EXPECT_EQ(map.readFile(&th_, path.c_str()), kUserMapBadLine);
  EXPECT_EQ(map.count(), 1);
  EXPECT_NE(Log().find("Server Error: Line too long in " + path + "(2)"), std::string::npos);
}

// An empty path is a valid setup with no rules, so lookups find nothing; a path that cannot be
// opened is an error.
TEST_F(UserMapTest, EmptyPathMeansNoMapAndMissingFileFails) {
  UserMap map;
  EXPECT_EQ(map.readFile(&th_, ""), kUserMapOk);
  EXPECT_EQ(Sso(map, "anyone"), "(280)");
  EXPECT_EQ(Cert(map, "CN=x"), "(280)");
  EXPECT_EQ(map.readFile(&th_, (dir_ + "/absent.conf").c_str()), kUserMapNotOpened);
}

TEST_F(UserMapTest, SecondReadReplacesTheRules) {
  UserMap map;
  ASSERT_EQ(Load(map, "bob = old\nann = ann\n"), kUserMapOk);
  ASSERT_EQ(Load(map, "bob = new\n"), kUserMapOk);
  EXPECT_EQ(map.count(), 1);
  EXPECT_EQ(Sso(map, "bob"), "new");
  EXPECT_EQ(Sso(map, "ann"), "(280)");
  // Reading with an empty path also drops the rules loaded before.
  EXPECT_EQ(map.readFile(&th_, ""), kUserMapOk);
  EXPECT_EQ(map.count(), 0);
}

TEST(UserMapSubstitution, Tokens) {
  // In order: user, userid, userid_sso, realm, sso_realm, orig_realm, certdn. The rows below tell
  // a swapped pair apart because the values differ.
  const UserMapValues v = {"bob", "bob@a@b", "bob@a@b@sso", "R", "sso", "a@b",
                           "CN=Bob Smith, O=Example,OU=Unit"};
  struct Case {
    const char* pattern;
    const char* result;
  };
  // "<registry>" is replaced by nothing. Unknown tokens, absent DN attributes and a lone "<" are
  // copied as they stand.
  const Case cases[] = {
      {"<user>|<userid>|<orig_realm>", "bob|bob@a@b|a@b"},  // two "@": split at the first
      {"<userid_sso>", "bob@a@b@sso"},
      {"<realm>/<sso_realm>/<registry>.", "R/sso/."},
      {"<certdn>", "CN=Bob Smith, O=Example,OU=Unit"},
      // After ", " the attribute's name keeps its blank.
      {"<certdn_CN>|<certdn_ O>|<certdn_OU>|<certdn_O>", "Bob Smith|Example|Unit|<certdn_O>"},
      {"<user><user> <unknown> <", "bobbob <unknown> <"},
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(UserMap::substitutePattern(v, c.pattern, out, sizeof out), 0) << c.pattern;
    EXPECT_STREQ(out, c.result) << c.pattern;
  }
  // Room for four characters and the terminator: "bob@a@b" is cut to "bob@" and the return value 1
  // reports the cut.
  char small[5];
  EXPECT_EQ(UserMap::substitutePattern(v, "<userid>", small, sizeof small), 1);
  EXPECT_STREQ(small, "bob@");
}

// The DN is split at each comma, even one after a backslash. The piece " b" has no "=", so it
// becomes the start of the next attribute's name, " b,O", and CN keeps only "a\".
TEST(UserMapSubstitution, DnPartWithoutEqualsJoinsTheNextName) {
  const UserMapValues v = {"", "", "", "", "", "", "CN=a\\, b,O=x"};
  char out[256];
  ASSERT_EQ(UserMap::substitutePattern(v, "[<certdn_CN>][<certdn_ b,O>]", out, sizeof out), 0);
  EXPECT_STREQ(out, "[a\\][x]");
}

// Tokens are replaced in the rule's text only. A user name that looks like a token must pass
// through both sides of the rule unchanged.
TEST_F(UserMapTest, IdentitiesAreNotScannedForTokensAgain) {
  UserMap map;
  ASSERT_EQ(Load(map, "<userid> = \"u:<userid>\"\n"), kUserMapOk);
  // Re-scanned, "<registry>" would vanish from the compared name and the rule would miss.
  EXPECT_EQ(Sso(map, "<registry>admin"), "u:<registry>admin");
  EXPECT_EQ(Sso(map, "<certdn>"), "u:<certdn>");
}

// DNs compare as plain text: a missing blank after the comma or a lower-case "cn" is enough to
// miss the rule.
TEST_F(UserMapTest, QuotedDnRuleMatchesOnlyThatDn) {
  UserMap map;
  ASSERT_EQ(Load(map, "\"CN=Carol, O=Example\" = \"carol c\"\n"), kUserMapOk);
  EXPECT_EQ(Cert(map, "CN=Carol, O=Example"), "carol c");
  EXPECT_EQ(Cert(map, "CN=Carol,O=Example"), "(280)");
  EXPECT_EQ(Cert(map, "cn=Carol, O=Example"), "(280)");
  EXPECT_EQ(Sso(map, "CN=Carol, O=Example"), "carol c");  // a user name compares the same way
}

TEST_F(UserMapTest, ResultThatDoesNotFitIsRefused) {
  UserMap map;
  ASSERT_EQ(Load(map, "<userid> = \"<userid><userid>\"\n"), kUserMapOk);
  // Holds seven characters: "abcd" doubled needs eight and is refused with an empty result, not a
  // shortened name; "abc" doubled needs six and fits.
  char out[8];
  EXPECT_EQ(map.mapSsoUser("abcd", "", "", out, sizeof out), kUserMapNoRule);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(map.mapSsoUser("abc", "", "", out, sizeof out), kUserMapOk);
  EXPECT_STREQ(out, "abcabc");
  // A result over the 255 characters of a rule is no mapping either.
  const std::string name(200, 'n');
  char big[1024];
  // The doubled name has 400 characters, so the rule limit refuses it although the buffer has
  // room.
  EXPECT_EQ(map.mapSsoUser(name.c_str(), "", "", big, sizeof big), kUserMapNoRule);
}

}  // namespace
