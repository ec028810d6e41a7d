// The base configuration reader: line forms, values by type, unknown keys and errors.
#include "qev_auth/plugin/settings/WardexCfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/settings/tests/ConfigTestSupport.h"

#ifdef QEV_HAVE_SETTINGS_UTIL
#include "utils/SettingsUtil.h"
#endif

namespace {

using cfgtest::ReaderTest;

// Feeds short configuration files to WardexCfg and checks the typed fields, the unknown keys left
// on the thread handle and the messages in the trace log. A read goes from file to lines to key
// and value, and each value is stored as a string, number or word list according to its key. Other
// tests call the steps below the file level directly: key lookup, value setting and quote parsing.
// The last test covers the challenge status, which depends on the role in the process-wide
// configuration and on the request URL.
std::vector<std::string> Words(const PtrList* list) {
  std::vector<std::string> words;
  for (int i = 0; list && i < list->count(); ++i) {
    words.push_back(static_cast<const char*>(list->get(i)));
  }
  return words;
}

// The member cfg lives for one test, so two calls of Read in a test load the same object again.
// Tests that need untouched defaults make a WardexCfg of their own.
class WardexCfgTest : public ReaderTest {
 protected:
  int Read(const std::string& text) { return cfg.readConfigFile(&th_, Write("k.conf", text).c_str()); }
  WardexCfg cfg;
};

// Covers one key of each kind: text, number, word list, and keys that fall back to their defaults.
void ExpectFixtureValues(const WardexCfg& cfg) {
  EXPECT_STREQ(cfg.AuthMethod, "LDAP");  // kept because QEV_Support says yes
  EXPECT_STREQ(cfg.QEV_Support, "Yes");
  EXPECT_STREQ(cfg.Tessaly_LDAP_Host, "ldap.example.com");
  EXPECT_EQ(cfg.Tessaly_LDAP_Port, 389u);
  EXPECT_STREQ(cfg.Tessaly_LDAP_Admin_DN, "cn=root, o=example");
  // The blank and the "#" belong to the value; outside quotes, the blank would split it into two
  // words.
  EXPECT_STREQ(cfg.Tessaly_LDAP_Admin_Password, "se cr#et");
  EXPECT_STREQ(cfg.Tessaly_DB_File, "\"db.file\"");  // one quoted word keeps its quotes
  EXPECT_EQ(Words(cfg.Tessaly_Listen_Flags),
            (std::vector<std::string>{"enable", "udp", "tcp", "extra"}));
  EXPECT_EQ(cfg.VEXA_Cookie_TTL, 15u);
  EXPECT_STREQ(cfg.ObjectSpace_File, "/etc/kestrane/osdef.conf");
  EXPECT_STREQ(cfg.UserMap_File, "/etc/kestrane/usermap.conf");  // last line has no line end
  // Defaults of keys the file leaves out.
  EXPECT_STREQ(cfg.Tessaly_User_Registry, "LDAP");
  EXPECT_STREQ(cfg.AuthServerRole, "DetectingAuthenticationProxy");
  EXPECT_STREQ(cfg.VEXA_Cookie_Enabled, "");
  EXPECT_EQ(cfg.Palisar_Cookie_TTL, 0u);
  EXPECT_EQ(cfg.keyCount, kWardexCfgKeyCount);
  EXPECT_EQ(cfg.isLoaded(), 1);
}

TEST_F(WardexCfgTest, GoodFileReadsTheSameWithLfAndCrlf) {
  const std::string text = cfgtest::Fixture("kestraneqevas.conf");
  ASSERT_FALSE(text.empty());
  for (const std::string& variant : {text, cfgtest::ToCrlf(text)}) {
    // A new object for each variant, so values from the LF pass cannot hide a failure in the CRLF
    // pass. Unknown keys and log lines do collect over both passes and are checked after the loop.
    WardexCfg c;
    ASSERT_EQ(c.readConfigFile(&th_, Write("k.conf", variant).c_str()), kCfgOk);
    ExpectFixtureValues(c);
  }
  EXPECT_TRUE(UnknownKeys().empty());
  EXPECT_EQ(Log(), "");
}

TEST_F(WardexCfgTest, MissingFileLeavesDefaultsUnset) {
  EXPECT_EQ(cfg.readConfigFile(&th_, (dir_ + "/absent.conf").c_str()), kCfgNotOpened);
  EXPECT_EQ(cfg.isLoaded(), 0);
  // Defaults are not filled in when the file cannot be opened, so string fields stay null. Code
  // that uses them must look at isLoaded or the status first.
  EXPECT_EQ(cfg.AuthMethod, nullptr);
}

// One row of the table test. The text may hold several lines, and its final line end is added when
// the file is written.
struct LineCase {
  const char* text;
  int result;
  const char* authMethod;            // expected AuthMethod, or null
  uint32_t port;                     // expected Tessaly_LDAP_Port
  const char* dbFile;                // expected Tessaly_DB_File, or null
  std::vector<std::string> unknown;  // expected unknownKeys
  const char* logged;                // text the log must hold, or null for an empty log
};

TEST_F(WardexCfgTest, LineFormsValuesAndErrors) {
  const std::string v255(255, 'v');
  // The key and its blank take 16 characters, so the whole line is longer than 255; the limit
  // tested here is on the value alone. The table keeps pointers into these strings, which must
  // therefore outlive it.
  const std::string line255 = "Tessaly_DB_File " + v255;
  const std::string line256 = "Tessaly_DB_File " + v255 + "w";
  // Numbers follow C prefixes: 0x185 is 256 + 128 + 5 = 389, and octal 0610 is 384 + 8 = 392. A
  // bad number stops the read with 201 and leaves the port at its default 389. AuthMethod falls
  // back to "Tessaly" unless QEV_Support is yes in any case. An unquoted value must be a single
  // word; otherwise the key is listed as unknown, the default stays and the read still succeeds.
  // An unknown key with a quoted value is not listed.
  const LineCase cases[] = {
      {"Tessaly_LDAP_Port 0x185", 0, "Tessaly", 389, "", {}, nullptr},
      {"Tessaly_LDAP_Port 0610", 0, "Tessaly", 392, "", {}, nullptr},
      {"Tessaly_LDAP_Port 389x", 201, nullptr, 389, nullptr, {},
       "Server Error: Formatting error - Improper number format"},
      {"Tessaly_LDAP_Port -1", 201, nullptr, 389, nullptr, {}, "Improper number format"},
      {"Tessaly_LDAP_Port 4294967296", 201, nullptr, 389, nullptr, {}, "Improper number format"},
      {"Tessaly_LDAP_Port \"\"", 201, nullptr, 389, nullptr, {}, "Improper number format"},
      {"AuthMethod LDAP", 0, "Tessaly", 389, "", {}, nullptr},
      {"AuthMethod LDAP\nQEV_Support yEs", 0, "LDAP", 389, "", {}, nullptr},
      {"AuthMethod LDAP\nQEV_Support no", 0, "Tessaly", 389, "", {}, nullptr},
      {"Unknown_Key value", 0, "Tessaly", 389, "", {"Unknown_Key"}, nullptr},
      {"Unknown_Key \"a quoted text\"", 0, "Tessaly", 389, "", {}, nullptr},
      {"Tessaly_DB_File two words", 0, "Tessaly", 389, "", {"Tessaly_DB_File"}, nullptr},
      {"Tessaly_DB_File value#comment", 0, "Tessaly", 389, "", {"Tessaly_DB_File"}, nullptr},
      {"Tessaly_DB_File", 0, "Tessaly", 389, "", {"Tessaly_DB_File"}, nullptr},
      {"  \"stray\" text", 0, "Tessaly", 389, "", {"\"stray\""}, nullptr},
      {"Tessaly_DB_File value # a comment", 0, "Tessaly", 389, "value", {}, nullptr},
      {"Tessaly_DB_File \"  a b  \"   # comment", 0, "Tessaly", 389, "a b", {}, nullptr},
      {"Tessaly_DB_File first\nTESSALY_DB_FILE second", 0, "Tessaly", 389, "second", {}, nullptr},
      {line255.c_str(), 0, "Tessaly", 389, v255.c_str(), {}, nullptr},
      {line256.c_str(), 201, nullptr, 389, "", {},
       "Server Error: Formatting error - Value is longer than 255 characters"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A handle of its own gives each row an empty key list. It shares the fixture's request, so
    // the log keeps growing and only the lines after logBefore belong to this row.
    ThreadHandle th;
    th.hostHandle = req_->handle();
    size_t logBefore = req_->traceLog().size();
    WardexCfg c2;
    EXPECT_EQ(c2.readConfigFile(&th, Write("k.conf", std::string(c.text) + "\n").c_str()),
              c.result);
    // Null means not checked: after a failed read the AuthMethod fallback is not part of what the
    // row promises.
    if (c.authMethod) {
      EXPECT_STREQ(c2.AuthMethod, c.authMethod);
    }
    EXPECT_EQ(c2.Tessaly_LDAP_Port, c.port);
    if (c.dbFile) {
      EXPECT_STREQ(c2.Tessaly_DB_File, c.dbFile);
    }
    EXPECT_EQ(KeysOf(th), c.unknown);
    // TearDown frees only the keys of th_, so those of this local handle are freed here.
    FreeKeys(th);
    std::string log;
    for (size_t i = logBefore; i < req_->traceLog().size(); ++i) log += req_->traceLog()[i];
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(WardexCfgTest, SecondReadReplacesTheFirst) {
  ASSERT_EQ(Read("Tessaly_Listen_Flags \"a b\"\nTessaly_DB_File first\nVEXA_Cookie_TTL 5\n"), kCfgOk);
  ASSERT_EQ(Read("Tessaly_Listen_Flags \"c\"\n"), kCfgOk);
  // The list is replaced as a whole, not extended to "a", "b", "c".
  EXPECT_EQ(Words(cfg.Tessaly_Listen_Flags), (std::vector<std::string>{"c"}));
  EXPECT_STREQ(cfg.Tessaly_DB_File, "");  // back to its default
  EXPECT_EQ(cfg.VEXA_Cookie_TTL, 0u) << "not kept from the first file";
}

// The default is 10485760 bytes and 0x10000 is 65536. Size suffixes are not understood, so "10M"
// is refused like any other number with trailing text.
TEST_F(WardexCfgTest, BodyCapDefaultsToTenMiBAndIsANumber) {
  ASSERT_EQ(Read("AuthMethod Tessaly\n"), kCfgOk);
  EXPECT_EQ(cfg.Max_Post_Data_Size, 10u * 1024u * 1024u);
  WardexCfg set;
  ASSERT_EQ(set.readConfigFile(&th_, Write("k.conf", "max_post_data_size 0x10000\n").c_str()),
            kCfgOk);
  EXPECT_EQ(set.Max_Post_Data_Size, 65536u);
  WardexCfg bad;
  EXPECT_EQ(bad.readConfigFile(&th_, Write("k.conf", "Max_Post_Data_Size 10M\n").c_str()),
            kCfgBadValue);
}

TEST_F(WardexCfgTest, OverLongLineIsRefusedWithItsNumber) {
  // The longest line accepted, 4095 characters without its line end.
  const std::string comment4095 = "#" + std::string(4094, 'c');
  EXPECT_EQ(Read(comment4095 + "\nTessaly_DB_File kept\n"), kCfgOk);
  EXPECT_STREQ(cfg.Tessaly_DB_File, "kept");

  // Read as two lines, the tail of this comment would have set a password.
  const std::string longLine = "#" + std::string(4095, ' ') + "Tessaly_LDAP_Admin_Password x";
  WardexCfg c;
  std::string path = Write("long.conf", "Tessaly_DB_File kept\n" + longLine + "\n");
  EXPECT_EQ(c.readConfigFile(&th_, path.c_str()), kCfgBadValue);
  // Values from lines before the refused one stay in the object, so a caller has to go by the
  // status and not by whether fields are filled.
  EXPECT_STREQ(c.Tessaly_DB_File, "kept");
  EXPECT_STREQ(c.Tessaly_LDAP_Admin_Password, "");
  EXPECT_NE(Log().find("Server Error: Line too long in " + path + "(2)"), std::string::npos)
      << Log();
}

TEST_F(WardexCfgTest, ValuesNeverReachTheLog) {
  // The third line puts the same secret where a number belongs, which forces an error message
  // about that very value.
  EXPECT_EQ(Read("Tessaly_LDAP_Admin_Password Sup3rSecret\n"
                 "VEXA_Cookie_Keyfile_Password \"An0ther secret\"\n"
                 "Tessaly_LDAP_Port Sup3rSecret\n"),
            kCfgBadValue);
  EXPECT_STREQ(cfg.Tessaly_LDAP_Admin_Password, "Sup3rSecret");
  // Without this check an empty log would let the two searches below pass for nothing.
  EXPECT_FALSE(Log().empty());
  EXPECT_EQ(Log().find("Sup3rSecret"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("An0ther"), std::string::npos) << Log();
}

TEST(WardexCfgSetValue, StatusAndMessages) {
  WardexCfg cfg;
  // setValue works on an object whose defaults are in place; readConfigFile is not involved here,
  // so the test fills them itself.
  cfg.setDefaults();
  int32_t status = 200;
  const char* message = nullptr;
  // The key goes in as the index findKey returns, and findKey ignores case. Success is status 200
  // here, unlike the 0 of a whole file read.
  cfg.setValue("ldap", WardexCfg::findKey("TESSALY_USER_REGISTRY"), 0, &status, &message);
  EXPECT_EQ(status, 200);
  EXPECT_STREQ(message, "Gravholt Plug-in for Rimhollow setValue OK");
  EXPECT_STREQ(cfg.Tessaly_User_Registry, "ldap");
  // -1 is what findKey returns for an unknown name, so passing its result straight on yields
  // status 500 and a message, not a stored value.
  cfg.setValue("x", -1, 0, &status, &message);
  EXPECT_EQ(status, 500);
  EXPECT_STREQ(message, "Formatting error - General");
  EXPECT_EQ(WardexCfg::findKey("no_such_key"), -1);
  EXPECT_EQ(WardexCfg::findKey("authmethod"), 0);
}

TEST(WardexCfgQuotedToken, QuoteStates) {
  struct Case {
    const char* value;
    const char* word;  // null: nothing appended
    int state;
  };
  // State 3 is a complete quoted word, and text after its closing quote is ignored. State 2 means
  // the quote was opened but not closed. State 4 covers a value that does not begin with a quote,
  // and also an empty pair of quotes.
  const Case cases[] = {
      {"\"one\"", "one", 3}, {"\"one\"junk", "one", 3}, {"x\"one\"", nullptr, 4},
      {"\"\"", nullptr, 4},  {"\"open", nullptr, 2},    {"bare", nullptr, 4},
  };
  // One object serves all rows, so each call must set quoteState afresh: the complete word in the
  // first row must not colour the later ones.
  WardexCfg cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char* word = cfg.parseQuotedToken(c.value);
    if (c.word) {
      ASSERT_NE(word, nullptr);
      EXPECT_STREQ(word, c.word);
    } else {
      EXPECT_EQ(word, nullptr);
    }
    EXPECT_EQ(cfg.quoteState, c.state);
    // The returned word belongs to the caller; free accepts the null of the rows without a word.
    std::free(word);
  }
}

#ifdef QEV_HAVE_SETTINGS_UTIL
// The configuration tool writes these files key by key through the settings utility, quoting
// values with a blank or "#"; what it writes must read back whole.
TEST_F(WardexCfgTest, FilesTheSettingsUtilityWritesReadBack) {
  // The password key is already there, so it is modified with -m below; the other two keys are
  // missing and are added with -a.
  std::string path = Write("k.conf", "# template\nAuthMethod Tessaly\nTessaly_LDAP_Admin_Password x\n");
  FILE* in = std::tmpfile();
  std::fputs("\"pa ss#word\"\n", in);
  // The stream stands at its end after the write, and the utility would otherwise find no password
  // to read.
  std::rewind(in);
  FILE* sink = std::tmpfile();
  EXPECT_EQ(RunSettingsUtil({"qltconfigutil", "-f", path, "-g", "-m", "-P",
                             "Tessaly_LDAP_Admin_Password", "-I"},
                            in, sink, sink),
            0);
  // The quotes are split over two arguments, as a quoted list arrives when its words are passed
  // separately. They must be joined to one quoted value to read back as the words "a" and "b".
  EXPECT_EQ(RunSettingsUtil({"qltconfigutil", "-f", path, "-g", "-a", "-P",
                             "Tessaly_Listen_Flags", "\"a", "b\""},
                            nullptr, sink, sink),
            0);
  EXPECT_EQ(RunSettingsUtil({"qltconfigutil", "-f", path, "-g", "-a", "-P", "Tessaly_LDAP_Port",
                             "636"},
                            nullptr, sink, sink),
            0);
  std::fclose(in);
  std::fclose(sink);
  ASSERT_EQ(cfg.readConfigFile(&th_, path.c_str()), kCfgOk);
  EXPECT_STREQ(cfg.Tessaly_LDAP_Admin_Password, "pa ss#word");
  EXPECT_EQ(Words(cfg.Tessaly_Listen_Flags), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.Tessaly_LDAP_Port, 636u);
  EXPECT_TRUE(UnknownKeys().empty());
}
#endif

}  // namespace

// The one rule for the challenge: which status asks for a password and, with it, which
// header the answer comes back in. An empty role counts as detecting, as an unset one does.
TEST(ChallengeStatusTest, ByRoleAndRequestUrl) {
  // A transparent role acts as a proxy for both kinds of URL, a detecting role only when the
  // request names a full URL with scheme and host, and a reverse proxy not even then. Short role
  // names count like the long ones.
  struct Case {
    const char* role;
    const char* url;
    bool proxy;
  } cases[] = {
      {"TransparentAuthenticationProxy", "/docs", true},
      {"transparent", "/docs", true},
      {"DetectingAuthenticationProxy", "/docs", false},
      {"detecting", "http://www.example.org/docs", true},
      {"", "http://www.example.org/docs", true},
      {nullptr, "http://www.example.org/docs", true},
      {nullptr, "/docs", false},
      {"ReverseProxy", "http://www.example.org/docs", false},
  };
  // The configuration is shared by the whole process, so the pointer is put back at the end for
  // whatever runs next.
  char* saved = GlobalWardexCfg().AuthServerRole;
  for (const Case& c : cases) {
    // AuthServerRole points into this string, which must live until both calls below are done. For
    // an empty role it points at the terminator, which keeps "" apart from the null of an unset
    // role.
    std::string role = c.role != nullptr ? c.role : "";
    GlobalWardexCfg().AuthServerRole = c.role != nullptr ? &role[0] : nullptr;
    ThreadHandle th;
    std::snprintf(th.requestUrl, sizeof th.requestUrl, "%s", c.url);
    EXPECT_EQ(ActsAsForwardProxy(&th), c.proxy) << (c.role ? c.role : "(null)") << " " << c.url;
    // 407 asks for proxy credentials and 401 for those of the server itself, so the status must
    // agree with ActsAsForwardProxy in each row.
    EXPECT_EQ(ChallengeStatus(&th), c.proxy ? 407 : 401) << (c.role ? c.role : "(null)");
  }
  GlobalWardexCfg().AuthServerRole = saved;
}
