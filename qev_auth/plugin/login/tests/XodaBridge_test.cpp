// The bridge to the external authentication module, against the module of this
// installation (libQEVXODA) and the test host.
#include "qev_auth/plugin/login/XodaBridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hostplug/fakehost.h"
#include "platform/xoda/qevxoda.h"
#include "qev_auth/plugin/host/ThreadHandle.h"

namespace {

// Splits one journal line at its tabs. Empty fields between two tabs are kept, so "a\t\tb" gives
// three fields, but a tab at the very end adds none, and an empty line gives an empty vector.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

// Compares whole fields, never parts of them, so "used=3" is not found in a line that says
// "used=30".
bool HasField(const std::vector<std::string>& fields, const std::string& field) {
  for (const auto& f : fields) {
    if (f == field) return true;
  }
  return false;
}

// The text of a pointer as %p prints it. That form is left to the C library, so the expected text
// is made by the same conversion instead of being spelled out in a test.
std::string Handle(void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Each test gets its own directory with a users file, which the module reads through -cfg, and a
// journal, in which the module writes one line of tab-separated fields per call. Tests drive the
// bridge through th_ and then look at both ends: the identity and status that came back, and the
// journal line showing what the module was given.
class XodaBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/xodabridge.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    journal_ = dir_ + "/journal";
    // The journal path must be in the environment before the module is started below.
    setenv("QEVXODA_JOURNAL", journal_.c_str(), 1);
    unsetenv("ZQXXAUTHN_DEBUG");
    // The debug setting is held outside the fixture, so a value found by an earlier test would
    // still apply here without the reset.
    ResetXodaDebugSwitch();
    req_ = host_.newRequest();
    th_.hostHandle = req_->handle();
    std::snprintf(th_.requestUrl, sizeof th_.requestUrl, "https://www.example.org/app/index.html");
    // The module's whole world: two users with passwords, one certificate that names alice, one
    // whose "-" stands for a withheld name, and two attributes and an information text for alice.
    // The expected values in the tests come from these lines.
    WriteUsers(
        "# users of the tests\n"
        "user alice pw1\n"
        "user bob secret\n"
        "cert alice CN=Alice Example, O=Example\n"
        "cert - CN=Nobody, O=Example\n"
        "attr alice dept sales\n"
        "attr alice tagline two words\n"
        "info alice the first user\n");
    // The path holds no blank, so the parameter splits into exactly two words, "-cfg" and the
    // file.
    ASSERT_EQ(InitXodaModule(&th_, ("-cfg " + users_).c_str()), 0u);
    // Drops the line this start has just written, so that a test finds only its own calls in the
    // journal.
    std::filesystem::remove(journal_);
  }
  void TearDown() override {
    // Frees what the last successful login left in th_, so that the leak check stays quiet. After
    // a failed call the identity is all zero and there is nothing to free.
    FreeXodaIdentity(&th_.xodaIdentity);
    unsetenv("ZQXXAUTHN_DEBUG");
    unsetenv("QEVXODA_JOURNAL");
    ResetXodaDebugSwitch();
    SetXodaIdentityReleaser(nullptr);
    std::error_code ignored;
    // The overload with an error code does not throw when the directory cannot be removed.
    std::filesystem::remove_all(dir_, ignored);
  }
  // Replaces the whole file, so lines of the earlier text are gone. The temporary stream is closed
  // at the end of the statement, which puts the text on disk before the next call into the module.
  // Tests rewrite the file between calls and count on the new text applying without another start.
  void WriteUsers(const std::string& text) {
    users_ = dir_ + "/users";
    std::ofstream(users_) << text;
  }
  // A journal that does not exist reads as no lines, since getline fails at once on a stream that
  // did not open.
  std::vector<std::string> Journal() const {
    std::vector<std::string> lines;
    std::ifstream in(journal_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // One text of all calls so far, for searches that must cover earlier calls as well as the last
  // one.
  std::string JournalText() const {
    std::string all;
    for (const auto& l : Journal()) all += l + "\n";
    return all;
  }
  // Gives the newest line only, so it has to be read before a further call appends its own.
  std::vector<std::string> LastCall() const {
    auto lines = Journal();
    return lines.empty() ? std::vector<std::string>{} : Fields(lines.back());
  }

  FakeHost host_;
  FakeRequest* req_ = nullptr;
  ThreadHandle th_;
  std::string dir_, journal_, users_;
};

TEST_F(XodaBridgeTest, StartAndStopArgumentsSplitAtBlanksWithQuotesAndEndWithTheHandle) {
  struct Case {
    const char* parameter;
    std::vector<std::string> words;
  };
  // The words are given as the journal shows them, with each backslash doubled. The third case has
  // no blank outside the quotes and still makes three words: a quote ends the word before it, and
  // the closing quote ends the quoted one. The second case shows that a tab separates like a space
  // and that blanks at either end add no empty word.
  const Case cases[] = {
      {"-cfg \"C:\\a b\\x.conf\" -v", {"-cfg", "C:\\\\a b\\\\x.conf", "-v"}},
      {"  one\ttwo  ", {"one", "two"}},
      {"a\"b c\"d", {"a", "b c", "d"}},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty journal, which is what makes the count of two below hold.
    std::filesystem::remove(journal_);
    EXPECT_EQ(InitXodaModule(&th_, c.parameter), 0u);
    EXPECT_EQ(ShutdownXodaModule(&th_, c.parameter), 0u);
    auto lines = Journal();
    ASSERT_EQ(lines.size(), 2u) << c.parameter;
    for (size_t l = 0; l < 2; ++l) {
      auto f = Fields(lines[l]);
      // For the first case this builds "initialize", "argc=3", argv[0] to argv[2] and then the
      // handle. The handle follows the words but is not counted in argc.
      std::vector<std::string> expected = {l == 0 ? "initialize" : "shutdown",
                                           "argc=" + std::to_string(c.words.size())};
      for (size_t i = 0; i < c.words.size(); ++i) {
        expected.push_back("argv[" + std::to_string(i) + "]=" + c.words[i]);
      }
      expected.push_back("handle=" + Handle(req_->handle()));
      EXPECT_EQ(f, expected) << c.parameter;
    }
  }
}

TEST_F(XodaBridgeTest, EmptyParameterStartsWithNoArguments) {
  // The cast is needed because the list's element type is deduced from its members, and a bare
  // nullptr has a type of its own that does not agree with const char*.
  for (const char* parameter : {"", " \t ", static_cast<const char*>(nullptr)}) {
    std::filesystem::remove(journal_);
    EXPECT_EQ(InitXodaModule(&th_, parameter), 0u);
    // The whole line is compared, so this also shows that no handle is passed when there are no
    // words.
    EXPECT_EQ(LastCall(), (std::vector<std::string>{"initialize", "argc=0", "argv=null"}));
  }
}

TEST_F(XodaBridgeTest, PasswordLoginSendsPasswordAndTokenInOrderAndNeverANewPassword) {
  // These three host variables are the sources of xauthn_browser_info, xauthn_ipaddr and
  // Request-Headers in the expected line.
  req_->setVariable("HTTP_User-Agent", "tester/1.0");
  req_->setVariable("CLIENT_ADDR", "127.0.0.1");
  req_->setVariable("REQHDR", "Host: www.example.org\r\nAuthorization: Basic YWxpY2U6cHcx\r\n");
  ASSERT_EQ(XodaAuthenticate(&th_, "ext-param", "alice", "pw1", nullptr, &th_.xodaIdentity), 0u);

  const XodaIdentity& id = th_.xodaIdentity;
  EXPECT_EQ(id.prinType, 0);
  EXPECT_STREQ(id.principal, "alice");
  EXPECT_STREQ(id.userInfo, "the first user");
  EXPECT_STREQ(id.authnmechInfo, "password");
  // Fatal on a mismatch, because the next lines index the array. The attributes keep the order of
  // the users file, so index 1 is tagline, and its value keeps the blank inside it.
  ASSERT_EQ(id.attributeCount, 2);
  EXPECT_STREQ(id.attributes[1].name, "tagline");
  EXPECT_STREQ(id.attributes[1].value, "two words");

  // Here the handle travels as a decimal number, unlike the %p form in the start and stop
  // arguments, so Handle() cannot be used.
  const std::string handle =
      std::to_string(reinterpret_cast<uintptr_t>(req_->handle()));
  EXPECT_EQ(req_->value("xauthn_extended_handle"), handle);
  // The used=9 counts the nine names from xauthn_browser_info to xauthn_extended_handle, out of 64
  // places. The comparison takes in order and number of fields, so an additional item such as a
  // new password would fail it. The last field tells that the hidden token equals the hidden
  // password.
  std::vector<std::string> expected = {
      "authenticate",
      "length=64",
      "used=9",
      "contiguous=yes",
      "xauthn_browser_info=tester/1.0",
      "xauthn_ipaddr=127.0.0.1",
      "Request-URI=https://www.example.org/app/index.html",
      "Request-Headers=Host: www.example.org\\r\\nAuthorization: Basic YWxpY2U6cHcx\\r\\n",
      "xauthn_username=alice",
      "xauthn_password=(hidden)",
      "xauthn_token=(hidden)",
      "xauthn_extended_parameter=ext-param",
      "xauthn_extended_handle=" + handle,
      "token_is_password=yes",
  };
  EXPECT_EQ(LastCall(), expected);
}

TEST_F(XodaBridgeTest, CertificateLookupSendsTheDnAndNoCredentials) {
  ASSERT_EQ(XodaAuthenticate(&th_, nullptr, nullptr, nullptr, "CN=Alice Example, O=Example",
                             &th_.xodaIdentity),
            0u);
  EXPECT_STREQ(th_.xodaIdentity.principal, "alice");
  auto f = LastCall();
  EXPECT_TRUE(HasField(f, "xauthn_cert_dn=CN=Alice Example, O=Example"));
  EXPECT_TRUE(HasField(f, "used=3"));  // Request-URI, the DN, the handle
  // rfind with position 0 can match only at the start of the field, which makes it a prefix test:
  // npos means the field does not begin with that name.
  for (const auto& field : f) {
    EXPECT_EQ(field.rfind("xauthn_username", 0), std::string::npos) << field;
    EXPECT_EQ(field.rfind("xauthn_password", 0), std::string::npos) << field;
    EXPECT_EQ(field.rfind("xauthn_token", 0), std::string::npos) << field;
  }

  // Withheld name: success without a principal.
  ASSERT_EQ(XodaAuthenticate(&th_, nullptr, nullptr, nullptr, "CN=Nobody, O=Example",
                             &th_.xodaIdentity),
            0u);
  // The identity still held alice before this call, so a null principal also shows that her name
  // was not left behind.
  EXPECT_EQ(th_.xodaIdentity.principal, nullptr);
  // A DN without a cert line is an error, which keeps it apart from the withheld name above, where
  // the call succeeds.
  EXPECT_EQ(XodaAuthenticate(&th_, nullptr, nullptr, nullptr, "CN=Stranger", &th_.xodaIdentity),
            kQevXodaUnknownUser);
}

TEST_F(XodaBridgeTest, ChangePasswordSendsTheNewPasswordHiddenAndTakesEffect) {
  // A wrong old password must change nothing: the next call still succeeds with "secret".
  EXPECT_EQ(XodaChangePassword(&th_, "", "bob", "wrong", "n3w"), kQevXodaBadPassword);
  ASSERT_EQ(XodaChangePassword(&th_, "", "bob", "secret", "n3w"), 0u);
  auto f = LastCall();
  EXPECT_EQ(f[0], "change_password");
  EXPECT_TRUE(HasField(f, "xauthn_new_password=(hidden)"));
  EXPECT_TRUE(HasField(f, "token_is_password=yes"));
  // Searches the lines of both calls, the refused one included, for either password in clear.
  EXPECT_EQ(JournalText().find("n3w"), std::string::npos);
  EXPECT_EQ(JournalText().find("secret"), std::string::npos);

  // Both logins run without a new start in between: the old password is refused and the new one
  // accepted as soon as the change has returned.
  EXPECT_EQ(XodaAuthenticate(&th_, "", "bob", "secret", nullptr, &th_.xodaIdentity),
            kQevXodaBadPassword);
  EXPECT_EQ(XodaAuthenticate(&th_, "", "bob", "n3w", nullptr, &th_.xodaIdentity), 0u);
}

TEST_F(XodaBridgeTest, ModuleStatusComesBackUnchangedAndLeavesNoIdentity) {
  // An identity left from an earlier call is released before the module is asked again;
  // a failed call keeps nothing (the sanitizers' leak check watches both).
  ASSERT_EQ(XodaAuthenticate(&th_, "", "alice", "pw1", nullptr, &th_.xodaIdentity), 0u);
  // The password pw1 is still right for alice, so the failure can only come from the status line.
  WriteUsers("user alice pw1\nstatus authenticate 0x13212079\n");
  EXPECT_EQ(XodaAuthenticate(&th_, "", "alice", "pw1", nullptr, &th_.xodaIdentity),
            0x13212079u);
  // The bridge hands back the module's own status; translating it is a separate step, done by
  // MapXodaStatus.
  EXPECT_EQ(MapXodaStatus(0x13212079u), 0x1160000u);
  const XodaIdentity zero{};
  // Compares every byte with a zeroed identity, so a pointer or count left over in any member
  // would show.
  EXPECT_EQ(std::memcmp(&th_.xodaIdentity, &zero, sizeof zero), 0);
  // With a wrong password the result is the same, so the configured status takes precedence over
  // the password check.
  EXPECT_EQ(XodaAuthenticate(&th_, "", "alice", "bad", nullptr, &th_.xodaIdentity), 0x13212079u);

  // This text holds no users at all; the results below come from the status lines alone, also for
  // the start with its small code 7.
  WriteUsers("status change_password 0x132120CC\nstatus initialize 7\n");
  EXPECT_EQ(XodaChangePassword(&th_, "", "alice", "pw1", "x"), 0x132120CCu);
  EXPECT_EQ(InitXodaModule(&th_, ("-cfg " + users_).c_str()), 7u);
}

TEST_F(XodaBridgeTest, StatusMapCoversEveryListedCodeAndDefaultsTheRest) {
  // Pairs of module status and expected result. The listed codes have gaps, so they cannot be
  // handled as ranges: 0x13212077 gives 0x1B30B and 0x13212079 gives 0x1160000, but 0x13212078
  // between them falls to the default 0x1000000. The same goes for 0x132120D5. Only 0 and 1 come
  // back as they are.
  const std::pair<uint32_t, uint32_t> table[] = {
      {0, 0},
      {1, 1},
      {0x13212064, 0x1000000}, {0x13212065, 0x1000000}, {0x1321206F, 0x1000000},
      {0x1321206E, 0x1B30B}, {0x13212075, 0x1B30B}, {0x13212077, 0x1B30B},
      {0x13212070, 0x1160000}, {0x13212074, 0x1160000}, {0x13212079, 0x1160000},
      {0x13212073, 0x1B303}, {0x13212076, 0x1B303},
      {0x132120C8, 0x1020000}, {0x132120C9, 0x1020000}, {0x132120CA, 0x1020000},
      {0x132120CB, 0x10E0000}, {0x132120CD, 0x10E0000}, {0x132120CF, 0x10E0000},
      {0x132120D0, 0x10E0000},
      {0x132120CC, 0x1040000},
      {0x132120CE, 0x10F0000},
      {0x132120D1, 0x1020000}, {0x132120D2, 0x1020000}, {0x132120D3, 0x1020000},
      {0x132120D4, 0x1020000}, {0x132120D6, 0x1020000},
      {0x1321212C, 0x1110000}, {0x1321212D, 0x1110000},
      {0x1321212E, 0x1120000},
      {0x1321212F, 0x1130000},
      {0x13212130, 0x1140000},
      {0x13212131, 0x1150000},
      {0x13212132, 0x10E0000},
      // not listed
      {2, 0x1000000}, {0x13212078, 0x1000000}, {0x132120D5, 0x1000000}, {0xFFFFFFFF, 0x1000000},
  };
  for (const auto& row : table) {
    EXPECT_EQ(MapXodaStatus(row.first), row.second) << std::hex << row.first;
  }
}

TEST_F(XodaBridgeTest, FreeIdentityClearsAllWordsAndIsSafeTwice) {
  XodaIdentity id{};
  id.prinType = 1;
  // The texts are heap copies because FreeXodaIdentity releases them; a literal here would be
  // passed to free.
  id.principal = strdup("cn=a");
  id.userInfo = strdup("u");
  id.authnmechInfo = strdup("m");
  XodaAttributeList* list = ixauthn_xattrs_new(2);
  ASSERT_EQ(ixauthn_xattrs_add(list, strdup("k"), strdup("v")), 0);
  id.attributeCount = list->count;
  id.attributes = list->items;
  // Frees only the list's head. Its items now belong to id and are released with it, so
  // ixauthn_xattrs_free would free them twice.
  std::free(list);
  EXPECT_EQ(FreeXodaIdentity(&id), 0);
  const XodaIdentity zero{};
  EXPECT_EQ(std::memcmp(&id, &zero, sizeof zero), 0);
  // The first call left only nulls and zero counts, so the second finds nothing to release.
  EXPECT_EQ(FreeXodaIdentity(&id), 0);
  EXPECT_EQ(FreeXodaIdentity(nullptr), 0);
}

TEST_F(XodaBridgeTest, ContextResetReleasesTheModuleIdentity) {
  ASSERT_EQ(CreateThreadTable(req_->handle(), 2), 0);
  // This context comes from the thread table and is not th_. The start made through th_ in SetUp
  // serves it too, so no second InitXodaModule is needed.
  ThreadHandle* th = ResetThreadHandle(req_->handle());
  ASSERT_NE(th, nullptr);
  ASSERT_EQ(XodaAuthenticate(th, "", "alice", "pw1", nullptr, &th->xodaIdentity), 0u);
  ASSERT_NE(th->xodaIdentity.principal, nullptr);
  // Resetting for the same host handle has to free alice's identity, not merely forget it; the
  // pointer checks below see the clearing, and a leak check would see texts that were dropped.
  th = ResetThreadHandle(req_->handle());
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(th->xodaIdentity.principal, nullptr);
  EXPECT_EQ(th->xodaIdentity.attributes, nullptr);
  FreeThreadTable();
}

TEST_F(XodaBridgeTest, InformationListFillsFromTheFrontAndGrowsPastSixtyFour) {
  XodaAuthnInfo* info = ixauthn_authninfo_new(kXodaInfoItems);
  ASSERT_NE(info, nullptr);
  // One item more than the 64 places, so the last add has to enlarge the list. The names and
  // values are heap copies that the list takes over. A length of 0 asks for the length of the
  // text, 5 for "value"; the 2 given for item 3 is kept as it is.
  for (int i = 0; i < 65; ++i) {
    std::string name = "n" + std::to_string(i);
    ASSERT_EQ(ixauthn_authninfo_add(info, strdup(name.c_str()), strdup("value"), i == 3 ? 2 : 0),
              0);
  }
  EXPECT_EQ(info->length, 65);
  EXPECT_STREQ(info->items[0].name, "n0");
  EXPECT_STREQ(info->items[64].name, "n64");
  EXPECT_EQ(info->items[64].length, 5);
  EXPECT_EQ(info->items[3].length, 2);

  char* value = nullptr;
  int32_t length = -1;
  EXPECT_EQ(ixauthn_authninfo_find(info, "n64", &value, &length), 0);
  EXPECT_STREQ(value, "value");
  EXPECT_NE(value, info->items[64].value) << "find hands out a copy";
  EXPECT_EQ(length, 5);
  // The value was a copy made for the caller, who has to free it.
  std::free(value);
  // A name that is not there is no error: the call returns 0 and reports absence by setting value
  // to null and length to 0. It must overwrite both, since value still holds the pointer just
  // freed.
  EXPECT_EQ(ixauthn_authninfo_find(info, "N64", &value, &length), 0) << "names are exact";
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0);

  XodaAuthnInfo* copy = ixauthn_authninfo_copy(info);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->length, 65);
  EXPECT_STREQ(copy->items[10].name, "n10");
  // Different pointers show a deep copy, which is why the copy and the original can each be freed
  // below.
  EXPECT_NE(copy->items[10].name, info->items[10].name);
  EXPECT_EQ(copy->items[3].length, 2);
  // The export is a bare array without a count, so the caller has to remember the 65 and free each
  // name, each value and then the array.
  XodaAuthnItem* exported = ixauthn_authninfo_export(info);
  ASSERT_NE(exported, nullptr);
  EXPECT_STREQ(exported[64].value, "value");
  for (int i = 0; i < 65; ++i) {
    std::free(exported[i].name);
    std::free(exported[i].value);
  }
  std::free(exported);
  EXPECT_EQ(ixauthn_authninfo_free(copy), 0);
  EXPECT_EQ(ixauthn_authninfo_free(info), 0);

  // Items never filled stay null in a copy.
  XodaAuthnInfo* sparse = ixauthn_authninfo_new(3);
  ASSERT_EQ(ixauthn_authninfo_add(sparse, strdup("a"), nullptr, 0), 0);
  XodaAuthnInfo* sparseCopy = ixauthn_authninfo_copy(sparse);
  ASSERT_NE(sparseCopy, nullptr);
  EXPECT_STREQ(sparseCopy->items[0].name, "a");
  EXPECT_EQ(sparseCopy->items[0].value, nullptr);
  EXPECT_EQ(sparseCopy->items[2].name, nullptr);
  ixauthn_authninfo_free(sparseCopy);
  ixauthn_authninfo_free(sparse);
}

TEST_F(XodaBridgeTest, AttributeListReusesEmptyItemsAndFindReportsAbsenceAsNull) {
  XodaAttributeList* list = ixauthn_xattrs_new(1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(ixauthn_xattrs_add(list, strdup("a"), strdup("1")), 0);
  ASSERT_EQ(ixauthn_xattrs_add(list, strdup("b"), strdup("2")), 0);
  // A second "a" is kept as an item of its own instead of replacing the first, and a search
  // returns the earlier one, "1".
  ASSERT_EQ(ixauthn_xattrs_add(list, strdup("a"), strdup("3")), 0);
  EXPECT_EQ(list->count, 3);
  // The stale text proves that the search writes its result in both cases, found and not found.
  const char* value = "stale";
  EXPECT_EQ(ixauthn_xattrs_find(list, "a", &value), 0);
  EXPECT_STREQ(value, "1");
  // Unlike the copy from ixauthn_authninfo_find, this pointer belongs to the list: it must not be
  // freed and is valid no longer than the item.
  EXPECT_EQ(value, list->items[0].value) << "find hands out the list's own text";
  value = "stale";
  EXPECT_EQ(ixauthn_xattrs_find(list, "c", &value), 0);
  EXPECT_EQ(value, nullptr);

  XodaAttributeList* copy = ixauthn_xattrs_copy(list);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->count, 3);
  EXPECT_STREQ(copy->items[2].value, "3");
  XodaAttribute* exported = ixauthn_xattrs_export(list);
  ASSERT_NE(exported, nullptr);
  EXPECT_STREQ(exported[1].name, "b");
  // The exported array carries no count, so the list's count is passed along and the list has to
  // be alive still.
  ixauthn_xattrs_free_items(exported, list->count);
  EXPECT_EQ(ixauthn_xattrs_free(copy), 0);
  EXPECT_EQ(ixauthn_xattrs_free(list), 0);
}

// Functions that return a status give 1 for a null list, and those that return a pointer give
// null. A negative size is refused in the same way.
TEST_F(XodaBridgeTest, HelpersOnNullListsGiveOneOrNull) {
  const char* v = nullptr;
  char* copy = nullptr;
  int32_t length = 0;
  EXPECT_EQ(ixauthn_xattrs_new(-1), nullptr);
  EXPECT_EQ(ixauthn_xattrs_free(nullptr), 1);
  EXPECT_EQ(ixauthn_xattrs_add(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(ixauthn_xattrs_find(nullptr, "a", &v), 1);
  EXPECT_EQ(ixauthn_xattrs_copy(nullptr), nullptr);
  EXPECT_EQ(ixauthn_xattrs_export(nullptr), nullptr);
  EXPECT_EQ(ixauthn_authninfo_new(-1), nullptr);
  EXPECT_EQ(ixauthn_authninfo_free(nullptr), 1);
  EXPECT_EQ(ixauthn_authninfo_add(nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ixauthn_authninfo_find(nullptr, "a", &copy, &length), 1);
  EXPECT_EQ(ixauthn_authninfo_copy(nullptr), nullptr);
  EXPECT_EQ(ixauthn_authninfo_export(nullptr), nullptr);
}

TEST_F(XodaBridgeTest, DebugValueOnePrintsArgumentsAndItemsButNoSecrets) {
  // SetUp has already started the module with the variable unset, and no reset follows here: an
  // absent variable is not remembered, so a later value is still found.
  setenv("ZQXXAUTHN_DEBUG", "1", 1);
  // The secret headers are written in different cases, so they are recognised only if header names
  // are compared without regard to case. Host and Accept lie around them and must stay in the
  // output.
  req_->setVariable("REQHDR",
                    "Host: www.example.org\r\nAUTHORIZATION: Basic YWxpY2U6cHcx\r\n"
                    "Proxy-Authorization: Basic Ym6lCpNlV4YugF==\r\ncookie: sid=S3SS10N\r\n"
                    "Accept: */*\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(InitXodaModule(&th_, ("-cfg " + users_).c_str()), 0u);
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "") << "the call that finds the variable prints nothing";

  testing::internal::CaptureStderr();
  InitXodaModule(&th_, ("-cfg " + users_).c_str());
  XodaAuthenticate(&th_, "", "alice", "pw1", nullptr, &th_.xodaIdentity);
  XodaChangePassword(&th_, "", "alice", "pw1", "N3wPass");
  std::string out = testing::internal::GetCapturedStderr();

  EXPECT_NE(out.find("DEBUG: ixauthn_initialize() int argc=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: ixauthn_initialize() int argv[0]=-cfg\n"), std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_initialize() calling xauthn_initialize()\n"),
            std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_authenticate()\n"), std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_authenticate() xauthn_username = alice\n"),
            std::string::npos);
  // Item 63 is the last of the 64 places and is not filled by this login, so the line shows that
  // the dump runs over the whole list and not just the used part.
  EXPECT_NE(out.find("DEBUG: ixauthn_authenticate() authnInfo->items[63].name = NULL or "
                     "authnInfo->items[63].value = NULL\n"),
            std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_authenticate() prin_type = 0\n"), std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_authenticate() calling xauthn_authenticate()\n"),
            std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_change_password() xauthn_username = alice\n"),
            std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_change_password() calling xauthn_change_password()\n"),
            std::string::npos);
  EXPECT_NE(out.find("Host: www.example.org"), std::string::npos);
  EXPECT_NE(out.find("Accept: */*"), std::string::npos);
  // The field names are on the list as well as the values: a secret item must leave no line at
  // all, not even a masked one.
  for (const char* secret : {"pw1", "N3wPass", "xauthn_password", "xauthn_token",
                             "xauthn_new_password", "YWxpY2U6cHcx", "Ym6lCpNlV4YugF==",
                             "S3SS10N"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(XodaBridgeTest, OtherDebugValuesPrintOnlyTheCallingLines) {
  setenv("ZQXXAUTHN_DEBUG", "yes", 1);
  testing::internal::CaptureStderr();
  XodaAuthenticate(&th_, "", "alice", "pw1", nullptr, &th_.xodaIdentity);  // finds the value
  XodaAuthenticate(&th_, "", "alice", "pw1", nullptr, &th_.xodaIdentity);
  ShutdownXodaModule(&th_, "-v");
  XodaChangePassword(&th_, "", "alice", "pw1", "x");
  std::string out = testing::internal::GetCapturedStderr();
  // The exact text matters. Two logins give one line, because the first only finds the value, and
  // neither arguments nor items are printed for a value other than "1".
  EXPECT_EQ(out,
            "DEBUG: ixauthn_authenticate() calling xauthn_authenticate()\n"
            "DEBUG: ixauthn_shutdown() calling xauthn_shutdown()\n"
            "DEBUG: ixauthn_change_password() calling xauthn_change_password()\n");
}

TEST_F(XodaBridgeTest, WrappersDescribeAbsentLists) {
  setenv("ZQXXAUTHN_DEBUG", "1", 1);
  // Run before the capture starts, so that the calls below already print.
  InitXodaModule(&th_, "");  // finds the value
  testing::internal::CaptureStderr();
  // The wrapper is called directly so that it can be given a missing list, and then one with a
  // negative length and no items, and must describe each without reading any item.
  ixauthn_change_password(nullptr);
  XodaAuthnInfo empty{-1, nullptr};
  ixauthn_change_password(&empty);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("DEBUG: ixauthn_change_password() authnInfo==NULL\n"), std::string::npos);
  EXPECT_NE(out.find("DEBUG: ixauthn_change_password() authnInfo->length < 0\n"),
            std::string::npos);
}

}  // namespace
