// The command line and the definitions read from osdef.conf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "osm/Osm.h"

namespace {

// Takes the words by value, so that the parser gets writable strings that live until it returns.
// The argv built here has no null pointer at its end, so the parser has to go by the count alone.
// What it prints is captured and dropped.
int32_t Parse(std::vector<std::string> words, OsmSettings* s) {
  std::vector<char*> argv;
  static char name[] = "qevosm";
  argv.push_back(name);
  // The reference matters: with a copy per turn, each stored pointer would dangle as soon as its
  // turn ended.
  for (auto& w : words) argv.push_back(&w[0]);
  testing::internal::CaptureStdout();
  int32_t rc = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), s);
  testing::internal::GetCapturedStdout();
  return rc;
}

// The lists cover different mistakes: no mode, an unknown word, a missing value, two modes, and a
// mode in capitals, since options are matched by case.
TEST(OsmCommandLine, SyntaxErrors) {
  for (auto words : std::vector<std::vector<std::string>>{
           {}, {"-go"}, {"-run", "-bogus"}, {"-run", "-infile"}, {"-run", "-start"}, {"-run", "value"},
           {"-RUN"}, {"-verbose"}, {"-infile", "x.conf"}, {"-verbose", "-run", "-file"}}) {
    // Fresh settings for each list, because a mode left by the last one would turn a missing mode
    // into a valid or a doubled one.
    OsmSettings s;
    EXPECT_EQ(Parse(words, &s), OSM_E_SYNTAX) << (words.empty() ? "(none)" : words.back());
  }
}

// The exit status and what qevosm printed for the words.
int Main(std::vector<std::string> words, std::string* out) {
  std::vector<char*> argv;
  static char name[] = "qevosm";
  argv.push_back(name);
  for (auto& w : words) argv.push_back(&w[0]);
  testing::internal::CaptureStdout();
  // A parent process sees only the low eight bits of an exit status, so the mask shows what a
  // shell would: a result of 256 would count as 0 here.
  int status = OsmMain(static_cast<int>(argv.size()), argv.data()) & 0xff;
  *out = testing::internal::GetCapturedStdout();
  return status;
}

// Help wins wherever it stands, even behind a word that would otherwise be refused.
TEST(OsmCommandLine, HelpAnywhereIsNoErrorAndAnUnknownWordIsOne) {
  for (auto words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-run", "-h"}, {"-bogus", "--help"}}) {
    std::string out;
    EXPECT_EQ(Main(words, &out), 0) << words.back();
    EXPECT_NE(out.find("Syntax: qevosm {-start | -stop | -run | -file"), std::string::npos) << out;
  }
  // Each names what is wrong.
  const std::pair<std::vector<std::string>, const char*> wrong[] = {
      {{"-run", "-bogus"}, "Error: '-bogus' is no option of qevosm\n"},
      {{"-run", "value"}, "Error: 'value' is no option of qevosm\n"},
      {{"--bogus"}, "Error: '--bogus' is no option of qevosm\n"},
      {{"--run", "-infile", "osdef.conf"}, "Error: '--run' is no option of qevosm\n"},
      {{"-infile", "osdef.conf"}, "Error: no mode: give one of -start, -stop, -run and -file\n"},
      {{}, "Error: no mode: give one of"},
      {{"-run", "-start"}, "Error: more than one mode"},
      {{"-run", "-infile"}, "Error: -infile needs the name of the definitions file\n"},
  };
  // Every mistake gives a nonzero status, its own message and the syntax. The '--run' row also
  // lacks a mode, yet the unknown word is what has to be reported. Texts without a newline at the
  // end pin only the start of the message.
  for (auto c : wrong) {
    std::string out;
    EXPECT_NE(Main(c.first, &out), 0);
    EXPECT_NE(out.find(c.second), std::string::npos) << out;
    EXPECT_NE(out.find("Syntax: qevosm {-start | -stop | -run | -file"), std::string::npos) << out;
  }
}

// Options may stand before or after the mode, and choosing the mode must not reset those already
// read, such as -skiperrors ahead of -file.
TEST(OsmCommandLine, OptionsInAnyOrder) {
  OsmSettings a;
  ASSERT_EQ(Parse({"-infile", "my.conf", "-verbose", "-run", "-logging", "my.log"}, &a), 0);
  EXPECT_EQ(a.mode, OSM_MODE_RUN);
  EXPECT_EQ(a.inputFile, "my.conf");
  EXPECT_EQ(a.verbose, 1);
  EXPECT_EQ(a.logFile, "my.log");
  EXPECT_EQ(a.runOnce, 1);
  OsmSettings f;
  ASSERT_EQ(Parse({"-skiperrors", "-file", "out.txt", "-fast"}, &f), 0);
  EXPECT_EQ(f.mode, OSM_MODE_FILE);
  EXPECT_EQ(f.outputFile, "out.txt");
  EXPECT_EQ(f.update, 0);
  EXPECT_EQ(f.skipErrors, 1);
  EXPECT_EQ(f.fast, 1);
  OsmSettings stop;
  // The unknown word comes first here, so parsing has to go on past it for the mode to be recorded
  // along with the error.
  EXPECT_EQ(Parse({"-bogus", "-stop"}, &stop), OSM_E_SYNTAX);
  EXPECT_EQ(stop.mode, OSM_MODE_STOP);  // the daemon is still signalled
}

TEST(OsmCommandLine, FileErrorsNameTheFileAndTheReason) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/osmcmd_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string conf = dir + "/osdef.conf";
  // The temporary stream closes at the end of the statement, so the text is on disk before qevosm
  // reads it.
  std::ofstream(conf) << "[Global]\n[Local: /JXproxy/h]\n";
  std::string out;
  EXPECT_NE(Main({"-run", "-infile", dir + "/none.conf"}, &out), 0);
  EXPECT_NE(out.find("Error: Failed to open configuration file " + dir + "/none.conf (No such file or directory)"),
            std::string::npos) << out;
  // The folder "no" does not exist, so even a file that is to be created fails with this reason.
  EXPECT_NE(Main({"-file", dir + "/no/out.txt", "-infile", conf}, &out), 0);
  EXPECT_NE(out.find("Error: Failed to create output file " + dir + "/no/out.txt (No such file or directory)"),
            std::string::npos) << out;
  // The output file can be created this time, and the log name is an existing directory, which
  // cannot be opened for writing.
  EXPECT_NE(Main({"-file", dir + "/out.txt", "-infile", conf, "-logging", dir}, &out), 0);
  EXPECT_NE(out.find("Error: Failed to create log file " + dir + " (Is a directory)"), std::string::npos) << out;
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(OsmCommandLine, ModesAndValues) {
  OsmSettings s;
  // The name after -file is optional; without one the default name is used. This mode also sets
  // force without -force being given.
  ASSERT_EQ(Parse({"-file"}, &s), 0);
  EXPECT_EQ(s.mode, OSM_MODE_FILE);
  EXPECT_EQ(s.outputFile, "qevosm.space");
  EXPECT_EQ(s.update, 0);
  EXPECT_EQ(s.runOnce, 1);
  EXPECT_EQ(s.force, 1);

  OsmSettings f;
  ASSERT_EQ(Parse({"-file", "out.txt", "-infile", "my.conf"}, &f), 0);
  EXPECT_EQ(f.outputFile, "out.txt");
  EXPECT_EQ(f.inputFile, "my.conf");

  OsmSettings v;
  // A word that begins with a dash is taken as the next option and not as the output file's name.
  ASSERT_EQ(Parse({"-file", "-verbose"}, &v), 0);
  EXPECT_EQ(v.outputFile, "qevosm.space");
  EXPECT_EQ(v.verbose, 1);

  OsmSettings twice;
  // -verbose is a toggle: the first one sets it to 1 and the second sets it back to 0. The other
  // flags are given once and stay on.
  ASSERT_EQ(Parse({"-run", "-verbose", "-verbose", "-fast", "-clean", "-skiperrors"}, &twice), 0);
  EXPECT_EQ(twice.verbose, 0);
  EXPECT_EQ(twice.fast, 1);
  EXPECT_EQ(twice.clean, 1);
  EXPECT_EQ(twice.skipErrors, 1);
  EXPECT_EQ(twice.logging, 0);
  EXPECT_EQ(twice.update, 1);

  OsmSettings start;
  // -force may be followed by a pattern. No shell is involved here, so the asterisk arrives as
  // written and has to be stored unexpanded.
  ASSERT_EQ(Parse({"-start", "-force", "/JXproxy/a*", "-logging", "my.log"}, &start), 0);
  EXPECT_EQ(start.mode, OSM_MODE_START);
  EXPECT_EQ(start.force, 1);
  EXPECT_TRUE(start.hasForcePattern);
  EXPECT_EQ(start.forcePattern, "/JXproxy/a*");
  // -logging toggles it on and start mode turns it on anyway.
  EXPECT_EQ(start.logging, 1);
  EXPECT_EQ(start.logFile, "my.log");
  // -run and -file set this to 1; -start has to leave it at 0.
  EXPECT_EQ(start.runOnce, 0);

  OsmSettings stop;
  EXPECT_EQ(Parse({"-stop", "-bogus"}, &stop), OSM_E_SYNTAX);
  EXPECT_EQ(stop.mode, OSM_MODE_STOP);  // the daemon is still signalled
}

// Gives each test its own folder for osdef.conf. Read leaves the printed text in out_, so that a
// failed check can show it, and TearDown removes the folder even after a fatal assertion.
class OsmDefinitions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osmdef_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Replaces the file on each call, so a test can try several texts in turn. The path stays in the
  // settings, where tests take it from to build the expected message.
  int32_t Read(const std::string& text, OsmSettings* s) {
    s->inputFile = dir_ + "/osdef.conf";
    std::ofstream(s->inputFile) << text;
    testing::internal::CaptureStdout();
    int32_t rc = ReadConfiguration(s);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  // The cast is not checked at run time, so tests assert the count before they ask for an index.
  QueryDefinition* Def(const OsmSettings& s, int i) {
    return static_cast<QueryDefinition*>(s.definitions->get(i));
  }
  std::string dir_, out_;
};

// The resulting order is Local, Remote, Junction, although the text puts the Remote section first.
// Global adds no definition of its own here; it supplies values to the others.
TEST_F(OsmDefinitions, SectionsBecomeDefinitionsInOrderWithInheritance) {
  OsmSettings s;
  ASSERT_EQ(Read("[Global]\n"
                 "update_admin_userid = sec_master\n"
                 "update_admin_password = pw\n"
                 "query_command = http://global/cgi-bin/dirquery?dirlist=/\n"
                 "query_files = YES\n"
                 "query_interval = 30\n"
                 "[Remote: /JXproxy/reverse/r1]\n"
                 "query_command = http://r1/cgi-bin/dirquery?dirlist=/\n"
                 "query_removal = true\n"
                 "[Local: /JXproxy/myhost]\n"
                 "query_command = http://127.0.0.1/cgi-bin/dirquery?dirlist=/\n"
                 "query_depth = 3\n"
                 "objectspace_filesystem_type = WIN32\n"
                 "[Junction: /Docs]\n"
                 "query_command = http://127.0.0.1/cgi-bin/dirquery?dirlist=/Docs\n"
                 "update_objectspace = Yes\n"
                 "query_interval = -5\n",
                 &s),
            0)
      << out_;
  ASSERT_EQ(s.definitions->count(), 3);
  QueryDefinition* local = Def(s, 0);
  EXPECT_EQ(local->server_path, "/JXproxy/myhost");
  EXPECT_EQ(local->junction_path, "");
  EXPECT_EQ(local->update_admin_userid, "sec_master");
  EXPECT_EQ(local->update_admin_password, "pw");
  // No section sets these two, so the reader has to fill them in.
  EXPECT_EQ(local->branch_root, "/JXproxy");
  EXPECT_EQ(local->branch_reverse, "/reverse");
  EXPECT_EQ(local->filesystem_type, "WIN32");
  EXPECT_EQ(local->query_files, 1);
  EXPECT_EQ(local->query_depth, 3);
  // Removal is on when no section mentions it, which is why the Remote section's "true" further
  // down turns it off.
  EXPECT_EQ(local->query_removal, 1);
  EXPECT_EQ(local->query_interval, 30);
  EXPECT_EQ(local->update_objectspace, 1);
  ASSERT_NE(local->junctions, nullptr);
  // The junction is listed under its Local definition and is also an entry of its own in the main
  // list, at index 2.
  EXPECT_EQ(local->junctions->count(), 1);

  QueryDefinition* remote = Def(s, 1);
  EXPECT_EQ(remote->server_path, "/JXproxy/reverse/r1");
  EXPECT_EQ(remote->query_command, "http://r1/cgi-bin/dirquery?dirlist=/");
  EXPECT_EQ(remote->query_removal, 0);  // "true" is not "yes"
  // The depth of 3 belongs to the Local section and must not reach its Remote neighbour.
  EXPECT_EQ(remote->query_depth, 0);

  QueryDefinition* junction = Def(s, 2);
  EXPECT_EQ(junction->server_path, "/JXproxy/myhost");
  EXPECT_EQ(junction->junction_path, "/Docs");
  EXPECT_EQ(junction->query_depth, 3);        // from its Local section
  EXPECT_EQ(junction->query_interval, 0);     // a negative interval never schedules
  EXPECT_EQ(DefinitionObjectPath(*junction), "/JXproxy/myhost/Docs");
  EXPECT_TRUE(IsJunctionPath(*local, "/JXproxy/myhost/Docs"));
  // Paths are compared by case even though this definition's file system type is WIN32.
  EXPECT_FALSE(IsJunctionPath(*local, "/JXproxy/myhost/docs"));
}

// With no other section, Global itself becomes the single definition. Its interval of 0 keeps it
// off the schedule.
TEST_F(OsmDefinitions, GlobalOnlyFileGivesOneUnscheduledDefinition) {
  OsmSettings s;
  ASSERT_EQ(Read("[Global]\nquery_command = http://h/cgi-bin/dirquery?dirlist=/\n", &s), 0) << out_;
  ASSERT_EQ(s.definitions->count(), 1);
  EXPECT_EQ(Def(s, 0)->server_path, "");
  EXPECT_EQ(Def(s, 0)->query_interval, 0);
  EXPECT_EQ(Def(s, 0)->query_command, "");  // never inherited
}

TEST_F(OsmDefinitions, UnreadableAndBadFiles) {
  OsmSettings missing;
  // Read would create the file, so this case sets the path itself and calls ReadConfiguration
  // directly.
  missing.inputFile = dir_ + "/none.conf";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadConfiguration(&missing), OSM_E_OPEN);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to open configuration file"),
            std::string::npos);
  OsmSettings bad;
  EXPECT_EQ(Read("[Global]\nthis is no line\n", &bad), OSM_E_CONFIG_READ);
  EXPECT_NE(out_.find("Failed to read configuration file"), std::string::npos) << out_;
}

// Option names match in either case, and quotes and a trailing comment are stripped before the
// value is checked. An empty value is refused, while -1 passes as a number. In the last case
// "soon" ends a command, which need not be a number.
TEST_F(OsmDefinitions, NumberOptionThatIsNoNumberIsRefusedWithFileAndLine) {
  const std::string head = "[Global]\nupdate_admin_userid = sec_master\n[Local: /JXproxy/h]\n";
  struct {
    const char* line;
    int32_t result;
  } cases[] = {
      {"query_interval = soon", OSM_E_CONFIG_READ},
      {"QUERY_DEPTH = 3x", OSM_E_CONFIG_READ},
      {"query_interval = \"\"", OSM_E_CONFIG_READ},
      {"query_interval = 30   # half an hour", 0},
      {"query_interval = \"30\"", 0},
      {"  query_depth = -1", 0},
      {"query_command = http://h/cgi-bin/dirquery?dirlist=/soon", 0},
  };
  for (const auto& c : cases) {
    OsmSettings s;
    EXPECT_EQ(Read(head + c.line + "\n", &s), c.result) << c.line;
    if (c.result != 0) {
      EXPECT_NE(out_.find("Error: Failed to read configuration file " + s.inputFile + ": line 4: the value"),
                std::string::npos)
          << out_;
    }
  }
}

TEST(OsmPaths, JoinWithOneSlash) {
  EXPECT_EQ(OsmJoinPath("/JXproxy/", "/reverse"), "/JXproxy/reverse");
  EXPECT_EQ(OsmJoinPath("/JXproxy", "reverse/"), "/JXproxy/reverse");
  // An empty second part adds no slash, and a first part that is only the root does not get a
  // second one.
  EXPECT_EQ(OsmJoinPath("/JXproxy/h", ""), "/JXproxy/h");
  EXPECT_EQ(OsmJoinPath("/", "x"), "/x");
}

TEST(OsmObjectListTest, RemoveAndSubtreeKeepOrder) {
  OsmObjectList l;
  for (const char* p : {"/s", "/s/a", "/s/a/x", "/s/ab", "/s/b"}) l.append(p);
  EXPECT_TRUE(l.remove("/s"));
  EXPECT_FALSE(l.remove("/s"));
  // The match ends at a whole path component. Of the five paths, "/s" is already gone and this
  // call takes "/s/a" and "/s/a/x", which leaves two in their first order.
  l.removeSubtree("/s/a");  // not /s/ab
  EXPECT_EQ(l.livePaths(), (std::vector<std::string>{"/s/ab", "/s/b"}));
  EXPECT_EQ(l.liveCount(), 2u);
}

}  // namespace
