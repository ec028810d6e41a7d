// The message builder, the log gate and the log writer. Runs with LC_ALL=C and TZ=UTC.
#include "qev_auth/plugin/logging/WardexLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/hostplug/fakehost.h"
#include "platform/hostplug/hostplug.h"
#include "platform/win/kwin_thread.h"
#include "qev_auth/plugin/logging/MessageCatalog.h"
#include "qev_auth/plugin/host/ThreadHandle.h"
#include "qev_auth/plugin/logging/WardexMessages.h"

namespace {

std::string Tid() { return std::to_string(static_cast<int>(KwinGetCurrentThreadId())); }

int64_t FixedWall() { return 86400 * 365 + 3 * 3600 + 4 * 60 + 5; }  // 1971-01-01 03:04:05
uint64_t FixedTick() { return 0; }

std::string Built(char* text) {
  std::string s = text ? text : "(null)";
  std::free(text);
  return s;
}

// A catalog with a few translated texts, counting its lookups.
std::map<int32_t, const char*> g_texts;
int g_lookups = 0;
int g_token = 0;
void* FakeOpen(const char*, int32_t) { return &g_token; }
const char* FakeGet(void*, int32_t set, int32_t number, const char* def) {
  ++g_lookups;
  auto it = g_texts.find(number);
  return (set == 1 && it != g_texts.end()) ? it->second : def;
}
int32_t FakeClose(void*) { return 0; }
const CatalogBackend kFakeCatalog = {&FakeOpen, &FakeGet, &FakeClose};

class WardexLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KwinClock clock{&FixedTick, &FixedWall};
    KwinSetClock(&clock);
    req = host.newRequest();
    th.hostHandle = req->handle();
  }
  void TearDown() override {
    KwinSetClock(nullptr);
    FreeThreadTable();
    unsetenv("QMPLUGINNLSOFF");
    setenv("NLSPATH", "/nonexistent/%N", 1);
    GlobalMessageCatalog().reopenWith(DefaultCatalogBackend());
    g_texts.clear();
  }
  // The logging settings Wardex_Init takes from the configuration.
  void Settings(const char* letters, int32_t level) {
    ASSERT_EQ(CreateThreadTable(nullptr, 4), 0);
    GlobalThreadHandle()->traceLetters = letters;
    GlobalThreadHandle()->traceLevel = level;
    GlobalThreadHandle()->traceFile = "";
  }
  FakeHost host;
  FakeRequest* req = nullptr;
  ThreadHandle th;
};

struct GateCase {
  char letter;
  int32_t level;
  const char* letters;
  int32_t current;
  bool passes;
};

TEST(LogGate, LettersAndLevels) {
  const GateCase cases[] = {
      {'I', 1, "EW", 3, false},  // letter not chosen
      {'E', 1, "EW", 3, true},
      {'W', 3, "EW", 3, true},   // level at the limit
      {'W', 4, "EW", 3, false},  // level above it
      {'E', 1, "EWI", 0, false}, // level 0 drops everything of level 1 or more
      {'E', 0, "EWI", 0, true},
      {'D', 6, "EWID", 6, true},
      {'I', -1, "", 0, true},    // level -1 messages always pass
      {'D', 6, "", -1, true},    // settings not taken yet
      {'\0', 1, "EW", 3, false}, // a text-only entry is no letter
      {'E', 1, nullptr, 3, false},
  };
  for (const GateCase& c : cases) {
    EXPECT_EQ(LogGatePasses(c.letter, c.level, c.letters, c.current), c.passes)
        << "'" << c.letter << "' " << c.level << " in '" << (c.letters ? c.letters : "(null)")
        << "' at " << c.current;
  }
}

TEST_F(WardexLogTest, BeforeTheSettingsEveryMessageIsWritten) {
  LogMessage(&th, 153, 42);  // D 6
  ASSERT_EQ(req->traceLog().size(), 1u);
  ASSERT_EQ(CreateThreadTable(nullptr, 4), 0);  // a global context, no letters yet
  LogMessage(&th, 154);
  EXPECT_EQ(req->traceLog().size(), 2u);
  LogSettings s = CurrentLogSettings();
  EXPECT_STREQ(s.letters, "");
  EXPECT_EQ(s.level, -1);
}

// The settings live in the global context: freeing the table drops them (nothing reads the
// freed context), and a new table starts without them.
TEST_F(WardexLogTest, SettingsEndWithTheGlobalContext) {
  Settings("EW", 0);
  LogMessage(&th, 152);  // E 1 above level 0
  EXPECT_TRUE(req->traceLog().empty());
  FreeThreadTable();
  LogSettings s = CurrentLogSettings();
  EXPECT_STREQ(s.letters, "");
  EXPECT_EQ(s.level, -1);
  LogMessage(&th, 152);
  EXPECT_EQ(req->traceLog().size(), 1u);
  Settings("EW", 0);
  ASSERT_EQ(CreateThreadTable(nullptr, 4), 0);
  LogMessage(&th, 152);
  EXPECT_EQ(req->traceLog().size(), 2u) << "a new global context has no settings yet";
}

TEST_F(WardexLogTest, ErrorsReachBothHostLogsInformationIsGated) {
  Settings("EW", 3);
  LogMessage(&th, 97);  // I 1: letter not chosen
  EXPECT_TRUE(req->traceLog().empty());
  LogMessage(&th, 152);  // E 1
  ASSERT_EQ(req->traceLog().size(), 1u);
  EXPECT_EQ(req->traceLog()[0], "[01/01/71 03:04:05 " + Tid() +
                                    "] Server Error: Could not allocate memory for thread table\r\n");
  ASSERT_EQ(req->errorLog().size(), 1u);
  EXPECT_EQ(req->errorLog()[0], "Server Error: Could not allocate memory for thread table");
  LogMessage(&th, 88);  // I -1: written whatever the settings
  EXPECT_EQ(req->traceLog().size(), 2u);
  LogMessageAs(&th, 1, 'I', 3, 0);  // under another letter and level
  EXPECT_EQ(req->traceLog().size(), 2u);
  LogMessageAs(&th, 74, 'W', 3);
  EXPECT_EQ(req->traceLog().size(), 3u);
  EXPECT_EQ(req->errorLog().size(), 1u) << "only E goes to the error log";
}

TEST_F(WardexLogTest, LevelZeroDropsEveryLeveledMessage) {
  Settings("EWID", 0);
  LogMessage(&th, 152);
  LogMessage(&th, 74);
  LogMessage(&th, 153, 1);
  EXPECT_TRUE(req->traceLog().empty());
  EXPECT_TRUE(req->errorLog().empty());
}

TEST_F(WardexLogTest, SuppressedMessagesAreNeverBuilt) {
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  Settings("E", 1);
  g_lookups = 0;
  LogMessage(&th, 153, 7);
  LogMessage(&th, 97);
  EXPECT_EQ(g_lookups, 0);
  LogMessage(&th, 152);
  EXPECT_EQ(g_lookups, 1);
}

TEST_F(WardexLogTest, LogTextIsGatedEscapedAndNeverLookedUp) {
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  g_texts[0] = "catalog text %s";
  Settings("ED", 3);
  g_lookups = 0;
  LogText(&th, 'D', 4, "dropped %s", "x");  // level above the current one
  LogText(&th, 'I', 1, "dropped %s", "x");  // letter not chosen
  EXPECT_TRUE(req->traceLog().empty());
  LogText(&th, 'D', 3, "user %s id %d", "a\r\nb", 7);
  ASSERT_EQ(req->traceLog().size(), 1u);
  EXPECT_EQ(req->traceLog()[0], "[01/01/71 03:04:05 " + Tid() + "] user a\\r\\nb id 7\r\n");
  EXPECT_TRUE(req->errorLog().empty());
  LogText(&th, 'E', 1, "failed: %s", "why");
  ASSERT_EQ(req->errorLog().size(), 1u);
  EXPECT_EQ(req->errorLog()[0], "failed: why");
  LogText(&th, 'I', -1, "always");
  EXPECT_EQ(req->traceLog().size(), 3u);
  // A NUL put in by "%c" ends the text, in both logs.
  LogText(&th, 'E', 1, "cut%cafter", 0);
  EXPECT_EQ(req->traceLog().back(), "[01/01/71 03:04:05 " + Tid() + "] cut\r\n");
  EXPECT_EQ(req->errorLog().back(), "cut");
  EXPECT_EQ(g_lookups, 0) << "a text without a number is the caller's own";
}

// A host serving requests of several ids on one thread: each line carries the id of the
// request that wrote it, also within one second.
TEST_F(WardexLogTest, EachLineCarriesTheThreadIdOfItsRequest) {
  Settings("EWI", 3);
  LogText(&th, 'I', -1, "first");
  hostplug_set_thread_identity(0x40000007u);
  LogText(&th, 'I', -1, "second");
  hostplug_set_thread_identity(0);
  LogText(&th, 'I', -1, "third");
  hostplug_set_thread_identity(0x80000005u);  // written as the int it is taken as
  LogText(&th, 'I', -1, "fourth");
  hostplug_set_thread_identity(0);
  ASSERT_EQ(req->traceLog().size(), 4u);
  EXPECT_EQ(req->traceLog()[0], "[01/01/71 03:04:05 " + Tid() + "] first\r\n");
  EXPECT_EQ(req->traceLog()[1], "[01/01/71 03:04:05 " + std::to_string(0x40000007) + "] second\r\n");
  EXPECT_EQ(req->traceLog()[2], "[01/01/71 03:04:05 " + Tid() + "] third\r\n");
  EXPECT_EQ(req->traceLog()[3], "[01/01/71 03:04:05 " + std::to_string(static_cast<int>(0x80000005u)) +
                                    "] fourth\r\n");
}

TEST_F(WardexLogTest, LongTextIsCutAndKeepsItsLineEnd) {
  std::string text(5000, 'x');
  WriteLog(&th, LogToContext, text.c_str(), 'E', 1, "", -1, "");
  ASSERT_EQ(req->traceLog().size(), 1u);
  const std::string& line = req->traceLog()[0];
  EXPECT_EQ(line.size(), 4063u);
  EXPECT_EQ(line.substr(line.size() - 3), "x\r\n");
  EXPECT_EQ(req->errorLog()[0], text);

  char* buf = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buf, &size);
  ASSERT_NE(stream, nullptr);
  WriteLog(stream, LogToStream, text.c_str(), 'I', 1, "", -1, "");
  WriteLog(stream, LogToStream, "short", 'I', 1, "", -1, "");
  std::fclose(stream);
  std::string out(buf, size);
  std::free(buf);
  size_t firstEnd = out.find('\n');
  EXPECT_EQ(firstEnd, 4063u);
  EXPECT_EQ(out.substr(firstEnd + 1), "[01/01/71 03:04:05 " + Tid() + "] short\n");
  EXPECT_EQ(req->traceLog().size(), 1u) << "a stream never reaches the host";
}

TEST_F(WardexLogTest, NullTargetWritesTheBareTextToStandardOutput) {
  testing::internal::CaptureStdout();
  WriteLog(nullptr, LogToContext, "plain text", 'E', 1, "", -1, "");
  LogMessageTo(nullptr, 512, "/srv", "/docs");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "plain text\n  - Updating the (/srv/docs) object space\n");
  EXPECT_TRUE(req->traceLog().empty());
}

TEST_F(WardexLogTest, BuildMessageFormatsLikePrintfAndCuts) {
  char expect[256];
  std::snprintf(expect, sizeof expect, "[%.3s|%5s|%-4d|%08.3f|%lu|%c|%%|%*d|%x|%lld|%zu]",
                "abcdef", "xy", 7, 3.14159, 42ul, 'Z', 4, 9, 255u, -5ll, static_cast<size_t>(12));
  EXPECT_EQ(Built(BuildMessage(0, "[%.3s|%5s|%-4d|%08.3f|%lu|%c|%%|%*d|%x|%lld|%zu]", "abcdef",
                               "xy", 7, 3.14159, 42ul, 'Z', 4, 9, 255u, -5ll,
                               static_cast<size_t>(12))),
            expect);
  std::string longArg(5000, 'a');
  EXPECT_EQ(Built(BuildMessage(0, "%s", longArg.c_str())).size(), 3999u);
  // An escaped argument cut at the end of the message: a piece that reaches the message's
  // room is dropped whole, one that only passes what the text before left is cut within.
  const std::string as3995(3995, 'a'), as3996(3996, 'a'), as3997(3997, 'a'), as3998(3998, 'a');
  struct Cut {
    const char* format;
    std::string arg;
    std::string built;
  } cuts[] = {
      {"ab%s", as3996 + "\nb", "ab" + as3996 + "\\"},
      {"%s", as3998 + "\x01", as3998},
      {"%s!", as3995 + "\r", as3995 + "\\r!"},
      {"ab%s", as3998, "ab" + as3997},  // a plain text cut where the message ends
      {"%s", as3998 + "b", as3998 + "b"},
  };
  for (const Cut& c : cuts)
    EXPECT_EQ(Built(BuildMessage(0, c.format, c.arg.c_str())), c.built) << c.format;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename T>
void ExpectDecimalLikePrintf(const char* format, T value) {
  char expect[64];
  std::snprintf(expect, sizeof expect, format, value);
  EXPECT_EQ(Built(BuildMessage(0, format, value)), expect) << format;
}
#pragma GCC diagnostic pop

TEST_F(WardexLogTest, DecimalsPrintAsPrintfDoes) {
  ExpectDecimalLikePrintf("%d", 0);
  ExpectDecimalLikePrintf("<%d>", INT32_MIN);
  ExpectDecimalLikePrintf("%i", INT32_MAX);
  ExpectDecimalLikePrintf("%u", -1);
  ExpectDecimalLikePrintf("%ld", LONG_MIN);
  ExpectDecimalLikePrintf("%lu", ULONG_MAX);
  ExpectDecimalLikePrintf("%lld", LLONG_MIN);
  ExpectDecimalLikePrintf("%llu", ULLONG_MAX);
  ExpectDecimalLikePrintf("%zu", SIZE_MAX);
  ExpectDecimalLikePrintf("%zd", SIZE_MAX);
  ExpectDecimalLikePrintf("%hd", 70000);
  for (const char* f : {"%5d", "%-3d|", "%.4d", "%+d", "%05u"}) ExpectDecimalLikePrintf(f, -7);
  // A number at the end of a full message is cut like any other text.
  const std::string as3995(3995, 'a');
  EXPECT_EQ(Built(BuildMessage(0, "%s%d", as3995.c_str(), -123456)), as3995 + "-123");
}

TEST_F(WardexLogTest, ControlCharactersFromArgumentsAreEscaped) {
  EXPECT_EQ(Built(BuildMessage(0, "user %s!", "a\r\nb\tc\x1b\x7f")), "user a\\r\\nb\tc\\x1B\\x7F!");
  // Wherever a control character sits in a long text, it is found; tab, blank and bytes
  // above 127 around it are kept.
  for (size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'a');
    for (const char* c : {"\\x01", "\\x1F", "\\x7F"}) {
      const char raw = static_cast<char>(std::stoi(c + 2, nullptr, 16));
      const std::string arg = before + raw + "\t \xc3\xa9" + before;
      EXPECT_EQ(Built(BuildMessage(0, "<%s>", arg.c_str())), "<" + before + c + "\t \xc3\xa9" + before + ">")
          << at << " " << c;
      const std::string last = before + "\t \xc3\xa9" + raw;
      EXPECT_EQ(Built(BuildMessage(0, "<%s>", last.c_str())), "<" + before + "\t \xc3\xa9" + c + ">")
          << at << " " << c;
    }
  }
  // The message's own line breaks stay.
  EXPECT_EQ(Built(BuildMessage(4, "\nHTTP Headers:\n%s", "Host: x\r\nEvil: y")),
            "\nHTTP Headers:\nHost: x\\r\\nEvil: y");
  Settings("EWID", 9);
  LogMessage(&th, 65, "bob\r\n[01/01/71 00:00:00 1] forged");
  ASSERT_EQ(req->traceLog().size(), 1u);
  EXPECT_EQ(req->traceLog()[0].find('\n'), req->traceLog()[0].size() - 1);
  LogMessage(&th, 65, static_cast<const char*>(nullptr));
  ASSERT_EQ(req->traceLog().size(), 2u);
  EXPECT_NE(req->traceLog()[1].find("user '(null)' from login form"), std::string::npos);
}

// A bare "%s" is scanned for its end and its control characters in blocks: every start
// within a block, every length and every position of the character that ends the plain
// run give what printf gives for a plain text, with the control character escaped; a text
// whose NUL is the last byte before a page that cannot be read is read no further.
TEST_F(WardexLogTest, ABareTextIsScannedWhereverItStartsAndEnds) {
  const long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  char* const end = area + page;  // the first byte that cannot be read
  for (size_t length = 0; length <= 49; ++length) {
    for (size_t shift = 0; shift < 16; ++shift) {
      char* text = end - 1 - shift - length;
      std::memset(text, 'p', length);
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i + shift) % 26);
      text[length] = '\0';
      char expect[64];
      std::snprintf(expect, sizeof expect, "<%s>", text);
      EXPECT_EQ(Built(BuildMessage(0, "<%s>", text)), expect) << length << " " << shift;
      for (size_t at = 0; at < length; ++at) {
        const char kept = text[at];
        text[at] = '\x1f';
        std::string escaped = "<" + std::string(text, at) + "\\x1F" + std::string(text + at + 1) + ">";
        EXPECT_EQ(Built(BuildMessage(0, "<%s>", text)), escaped) << length << " " << shift << " " << at;
        text[at] = kept;
      }
    }
  }
  munmap(area, 2 * page);
}

// A message whose text holds bare texts only is put together from the layout its thread
// remembers: for every such message of the table, with texts that are empty, null, hold
// control characters or run past the message's room, it is what the same text gives when
// it is read anew.
TEST_F(WardexLogTest, AMessageOfBareTextsIsBuiltAsItsTextReads) {
  size_t count = 0;
  const WardexMessage* table = WardexMessageTable(&count);
  const std::string longText(3990, 'x');
  const std::string pastRoom = longText + "a\r\nb";
  const char* argSets[][6] = {
      {"alice", "/pub/index.html", "GET", "10.0.0.1", "x", "y"},
      {"", "", "", "", "", ""},
      {nullptr, "t\x01" "ab\x7f", "\r\n", nullptr, "e", "f"},
      {longText.c_str(), "after", "more", "z", "z", "z"},
      {"ab", pastRoom.c_str(), longText.c_str(), "z", "z", "z"},
  };
  size_t bare = 0;
  for (size_t i = 0; i < count; ++i) {
    const WardexMessage& m = table[i];
    const char* f = m.text;
    bool onlyTexts = std::strchr(f, '%') != nullptr;
    bool onlyNumbers = onlyTexts;
    for (const char* p = std::strchr(f, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
      onlyTexts = onlyTexts && p[1] == 's';
      onlyNumbers = onlyNumbers && p[1] == 'd';
    }
    if (onlyNumbers) {  // read as it stands, never as texts
      EXPECT_EQ(Built(BuildMessage(m.number, f, -42, 7, 7)), Built(BuildMessage(0, f, -42, 7, 7))) << f;
      EXPECT_EQ(Built(BuildMessage(m.number, f, -42, 7, 7)), Built(BuildMessage(0, f, -42, 7, 7))) << f;
    }
    if (!onlyTexts) continue;
    ++bare;
    for (const auto& a : argSets) {
      // Twice: the first builds the layout, the second takes it as remembered.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Built(BuildMessage(m.number, f, a[0], a[1], a[2], a[3], a[4], a[5])),
                  Built(BuildMessage(0, f, a[0], a[1], a[2], a[3], a[4], a[5])))
            << m.number << " " << f;
      }
    }
  }
  EXPECT_GT(bare, 10u);
}

// The same for every message of the table that mixes bare texts with bare "%d" or "%i": the
// numbers at their extremes, the texts as above.
TEST_F(WardexLogTest, AMessageOfTextsAndNumbersIsBuiltAsItsTextReads) {
  size_t count = 0;
  const WardexMessage* table = WardexMessageTable(&count);
  const std::string longText(3990, 'x');
  const char* texts[][3] = {{"alice", "/pub/index.html", "GET"},
                            {nullptr, "t\x01" "ab\x7f", "\r\n"},
                            {longText.c_str(), "after", longText.c_str()}};
  const int numbers[][2] = {{0, 7}, {-42, INT_MAX}, {INT_MIN, -1}};
  size_t mixed = 0;
  for (size_t i = 0; i < count; ++i) {
    const WardexMessage& m = table[i];
    std::string signature;
    for (const char* p = std::strchr(m.text, '%'); p != nullptr; p = std::strchr(p + 2, '%'))
      signature += p[1] == 'i' ? 'd' : p[1];
    if (signature.find('s') == std::string::npos || signature.find('d') == std::string::npos ||
        signature.find_first_not_of("sd") != std::string::npos)
      continue;
    ++mixed;
    for (const auto& t : texts) {
      for (const auto& n : numbers) {
        for (int round = 0; round < 2; ++round) {
          const int32_t num = m.number;
          const char* f = m.text;
          if (signature == "sd") {
            EXPECT_EQ(Built(BuildMessage(num, f, t[0], n[0])), Built(BuildMessage(0, f, t[0], n[0]))) << f;
          } else if (signature == "sds") {
            EXPECT_EQ(Built(BuildMessage(num, f, t[0], n[0], t[1])), Built(BuildMessage(0, f, t[0], n[0], t[1])))
                << f;
          } else if (signature == "ssd") {
            EXPECT_EQ(Built(BuildMessage(num, f, t[0], t[1], n[0])), Built(BuildMessage(0, f, t[0], t[1], n[0])))
                << f;
          } else if (signature == "ssds") {
            EXPECT_EQ(Built(BuildMessage(num, f, t[0], t[1], n[1], t[2])),
                      Built(BuildMessage(0, f, t[0], t[1], n[1], t[2])))
                << f;
          } else {
            ADD_FAILURE() << "no call for the arguments of " << f;
          }
        }
      }
    }
  }
  EXPECT_GT(mixed, 5u);
}

struct ConversionCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameConversions, ComparesTheArgumentsTaken) {
  const ConversionCase cases[] = {
      {"%s %d", "%s and then %d", true},
      {"%d", "%i", true},
      {"%d", "%x", true},        // same argument size
      {"100%%", "done", true},
      {"%.*s", "%*s", true},
      {"%s", "%d", false},
      {"%s %s", "%s", false},
      {"%d", "%ld", false},
      {"%*d", "%d", false},
      {"%s", "%n", false},
      {"%1$s", "%1$s", false},   // positional arguments are refused
      {"%ls", "%ls", false},
      {"%s", "%", false},
      {"%lx", "%lu", true},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_EQ(SameConversions(c.a, c.b), c.same) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

TEST_F(WardexLogTest, CatalogTextIsUsedOnlyWhenItsConversionsMatch) {
  g_texts[82] = "Erreur du serveur : %s";
  g_texts[93] = "Mauvais fichier %d";  // takes an int where the default takes a text
  g_texts[170] = "reussi";
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  ASSERT_TRUE(GlobalMessageCatalog().opened());
  EXPECT_EQ(Built(BuildMessage(82, "Server Error: %s", "x")), "Erreur du serveur : x");
  EXPECT_EQ(Built(BuildMessage(93, "Server Error: Could not read settings from base "
                                   "configuration file: %s",
                               "/etc/qev.conf")),
            "Server Error: Could not read settings from base configuration file: /etc/qev.conf");
  EXPECT_EQ(Built(BuildMessage(0, "Server Error: %s", "x")), "Server Error: x") << "number 0";
  EXPECT_STREQ(MessageText(170), "reussi");
  EXPECT_STREQ(MessageText(171), "failed");
}

TEST_F(WardexLogTest, AReopenedCatalogsTextsReplaceTheOnesLoggedBefore) {
  Settings("EWID", 9);
  auto logged = [this] {
    LogMessage(&th, 82, "x");
    return req->errorLog().back();
  };
  g_texts[82] = "Erreur : %d";  // not trusted
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  EXPECT_EQ(logged(), "Server Error: x");
  g_texts[82] = "Erreur du serveur : %s";
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  EXPECT_EQ(logged(), "Erreur du serveur : x");
  EXPECT_EQ(logged(), "Erreur du serveur : x");
  g_texts[82] = "Fehler: %s";
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  EXPECT_EQ(logged(), "Fehler: x");
  std::string otherThread;
  std::thread([&] {
    LogMessage(&th, 82, "y");
    otherThread = req->errorLog().back();
  }).join();
  EXPECT_EQ(otherThread, "Fehler: y");
  setenv("QMPLUGINNLSOFF", "1", 1);
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  EXPECT_EQ(logged(), "Server Error: x");
}

// A text without conversions is taken as it stands, remembered per thread with its length:
// a reopened catalog's text replaces it whole, whatever its length, on every thread, and a
// text with a "%" in it is still formatted.
TEST_F(WardexLogTest, AReopenedCatalogReplacesTextsWithoutConversions) {
  Settings("EWID", 9);
  const std::string start = "[01/01/71 03:04:05 " + Tid() + "] ";
  auto logged = [this] {
    LogMessage(&th, 2);
    return req->traceLog().back();
  };
  EXPECT_EQ(logged(), start + "Exiting Authorization Plugin: Wardex_Authorize()\r\n");
  const char* texts[] = {"Sortie", "Sortie du module d'autorisation, tout est fini (100%%)", "Fin"};
  const char* shown[] = {"Sortie", "Sortie du module d'autorisation, tout est fini (100%)", "Fin"};
  for (size_t i = 0; i < 3; ++i) {
    g_texts[2] = texts[i];
    GlobalMessageCatalog().reopenWith(&kFakeCatalog);
    EXPECT_EQ(logged(), start + shown[i] + "\r\n");
    EXPECT_EQ(logged(), start + shown[i] + "\r\n");
  }
  std::string otherThread;
  std::thread([&] {
    LogMessage(&th, 2);
    otherThread = req->traceLog().back();
  }).join();
  EXPECT_EQ(otherThread.substr(otherThread.find("] ") + 2), "Fin\r\n");
  setenv("QMPLUGINNLSOFF", "1", 1);
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  EXPECT_EQ(logged(), start + "Exiting Authorization Plugin: Wardex_Authorize()\r\n");
}

TEST_F(WardexLogTest, NlsSwitchKeepsTheBuiltInTexts) {
  g_texts[82] = "Erreur du serveur : %s";
  setenv("QMPLUGINNLSOFF", "", 1);  // any value, even empty
  GlobalMessageCatalog().reopenWith(&kFakeCatalog);
  EXPECT_FALSE(GlobalMessageCatalog().opened());
  LogMessage(&th, 82, "disk full");
  ASSERT_EQ(req->errorLog().size(), 1u);
  EXPECT_EQ(req->errorLog()[0], "Server Error: disk full");
}

#ifdef QEV_WARDEX_TEST_NLS
TEST_F(WardexLogTest, InstalledCatalogTextsReplaceTheDefaults) {
  setenv("NLSPATH", QEV_WARDEX_TEST_NLS "/%L/%N", 1);
  GlobalMessageCatalog().reopenWith(DefaultCatalogBackend());
  ASSERT_TRUE(GlobalMessageCatalog().opened());
  LogMessage(&th, 82, "disk full");
  LogMessage(&th, 93, "/etc/qev.conf");  // the catalog's text takes an int: not trusted
  ASSERT_EQ(req->errorLog().size(), 2u);
  EXPECT_EQ(req->errorLog()[0], "Erreur du serveur : disk full");
  EXPECT_EQ(req->errorLog()[1],
            "Server Error: Could not read settings from base configuration file: /etc/qev.conf");
  EXPECT_STREQ(MessageText(170), "reussi");
  EXPECT_STREQ(MessageText(171), "failed");
}
#endif

TEST(MessageCatalogObject, DateLocaleComesFromTheEnvironmentWithoutTouchingTheProcess) {
  MessageCatalog catalog;
  EXPECT_STREQ(catalog.localeName(), "C");
  EXPECT_FALSE(catalog.opened()) << "no catalog on the test's message path";
  catalog.setLocale("no_such_LOCALE.bogus");
  EXPECT_STREQ(catalog.localeName(), "C");
  EXPECT_NE(catalog.timeLocale(), static_cast<locale_t>(0));
  EXPECT_STREQ(catalog.get(82, "Server Error: %s"), "Server Error: %s");
}

}  // namespace
