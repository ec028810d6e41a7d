/*
 * Drives the settings utility inside the test process, with memory streams standing in for its
 * input, output and error files. A table of cases feeds a file text and arguments through one
 * parameterized test, which compares the resulting file and the listing. Separate tests cover
 * usage errors, refused inputs and targets, file modes, long lines and failed writes. The last
 * test runs the built program through a shell instead. Tests that touch files work in a temporary
 * directory of their own, so they share no state on disk.
 */
#include "utils/SettingsUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Owns one directory for the length of a test. The destructor removes it with its contents, which
// also happens when a failed ASSERT returns early from the test body.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique suffix over the six X characters, so the template must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/qltutil_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the utility opens it. Binary mode keeps line ends such as "\r\n" exactly as given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct RunResult {
  int status;
  std::string out, err;
};

// Runs the utility once and collects its status and both output texts. The arguments are taken by
// value because the program name is put in front of them, where the option parser expects argv[0].
RunResult RunUtil(std::vector<std::string> args, const std::string& stdinText = "") {
  args.insert(args.begin(), "qltconfigutil");
  char *outBuf = nullptr, *errBuf = nullptr;
  size_t outLen = 0, errLen = 0;
  FILE* out = open_memstream(&outBuf, &outLen);
  FILE* err = open_memstream(&errBuf, &errLen);
  // The size counts the terminating null, so even an empty text gives a buffer of nonzero length.
  // The cast is harmless because the stream is opened for reading only.
  FILE* in = fmemopen(const_cast<char*>(stdinText.data()), stdinText.size() + 1, "r");
  int status = RunSettingsUtil(args, in, out, err);
  // The memory streams settle their buffer pointers and lengths only on a flush or close, so both
  // must be closed before the result is built. The buffers then belong to the caller, who frees
  // them after copying.
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  RunResult r{status, std::string(outBuf, outLen), std::string(errBuf, errLen)};
  std::free(outBuf);
  std::free(errBuf);
  return r;
}

// One row of the edit table: a starting file, the arguments, and what must come out. Each row
// expects exit status 0, so failing commands belong in the separate tests below.
struct EditCase {
  const char* name;
  const char* input;
  std::vector<std::string> args;  // after "-f file"
  const char* expectedFile;       // null: unchanged
  const char* expectedOut;
};

// Port stands on two lines so that a delete with a value can be told from one that takes every
// line of the key. The double space and trailing comment after Hostname show what a listing drops:
// it prints "Hostname example".
const char kFlat[] =
    "# Settings\n"
    "# Port the server listens on\n"
    "Hostname  example   # the name\n"
    "\n"
    "Port 8080\n"
    "Port 9090\n";

// The first header is lower case and padded with spaces, yet -G has to find it. Two Local stanzas
// check that an edit stays in the selected one, and the junctions come with and without a route
// after "=".
const char kOsdef[] =
    "[ global ]\n"
    "logging_level = 3\n"
    "\n"
    "[Local: /JXproxy/a]\n"
    "domains = a b\n"
    "\n"
    "[Local: /JXproxy/b]\n"
    "domains = b\n"
    "\n"
    "[Junction: /JXproxy/h:/Docs = r1]\n"
    "query_command = http://x/cgi-bin/dirquery\n"
    "\n"
    "[Junction: /JXproxy/h:/Pics]\n"
    "\n"
    "[SSO: vexa]\n"
    "type = cookie\n";

// In stanza files the keys branch, route and name rewrite the header and not a line below it. For
// example, -J /JXproxy/h /Docs r1 selects "[Junction: /JXproxy/h:/Docs = r1]", and setting route
// to r2 gives "[Junction: /JXproxy/h:/Docs=r2]", without the spaces round "=", while its
// query_command line stays. A modified flat line keeps the key's spelling but loses its trailing
// comment: "PORT 1 # c" becomes "PORT 80".
const EditCase kEditCases[] = {
    {"AddBeforeTheFirstLineAfterACommentMention", "# Port\nName x\n\nOther y\n",
     {"-g", "-a", "-P", "Port", "80"}, "# Port\nPort 80\nName x\n\nOther y\n", ""},
    {"AddBeforeAnExistingLineOfTheKey", "Name x\nPort 8080\n",
     {"-g", "-a", "-P", "Port", "80"}, "Name x\nPort 80\nPort 8080\n", ""},
    {"AddAtTheEndWhenNothingQualifies", "Name x\n", {"-g", "-a", "-P", "Port", "80"},
     "Name x\nPort 80\n", ""},
    {"ModifyReplacesEveryLineAndKeepsTheSpelling", "PORT 1 # c\nport 2\nName x\n",
     {"-g", "-m", "-P", "Port", "80"}, "PORT 80\nport 80\nName x\n", ""},
    {"ModifyOfAMissingKeyChangesNothing", kFlat, {"-g", "-m", "-P", "Missing", "1"}, kFlat, ""},
    {"DeleteWithAValueKeepsOtherValues", kFlat, {"-g", "-d", "-P", "Port", "8080"},
     "# Settings\n# Port the server listens on\nHostname  example   # the name\n\nPort 9090\n", ""},
    {"ListWithAKey", kFlat, {"-g", "-l", "-P", "Port"}, nullptr, "Port 8080\nPort 9090\n"},
    {"ListWithoutAKey", kFlat, {"-g", "-l"}, nullptr, "Hostname example\nPort 8080\nPort 9090\n"},
    {"LastLineWithoutNewlineIsKept", "A 1\nB 2", {"-g", "-m", "-P", "A", "3"}, "A 3\nB 2\n", ""},
    {"CrLfLinesReadAsLines", "A 1\r\nB 2\r\n", {"-g", "-l", "-P", "B"}, nullptr, "B 2\n"},
    {"ListLocalNames", kOsdef, {"-o", "-l", "-L"}, nullptr, "/JXproxy/a\n/JXproxy/b\n"},
    {"ListGlobalWithHeading", kOsdef, {"-o", "-l", "-G"}, nullptr,
     "\n--------------------\nlogging_level = 3\n"},
    {"ListOneKeyOfALocal", kOsdef, {"-o", "-l", "-L", "/JXproxy/a", "-P", "domains"}, nullptr,
     "domains = a b\n"},
    {"AddAppendsAMissingStanza", "[Global]\nx = 1\n", {"-o", "-a", "-L", "/JXproxy/c", "-P", "domains", "c"},
     "[Global]\nx = 1\n\n[Local: /JXproxy/c]\n\ndomains = c\n", ""},
    {"AddGlobalKeyToLowerCaseGlobalHeader", "[ global ]\nx = 1\n", {"-o", "-a", "-G", "-P", "y", "2"},
     "[ global ]\nx = 1\ny = 2\n", ""},
    {"RenameLocalBranchKeepsItsLines", kOsdef, {"-o", "-m", "-L", "/JXproxy/a", "-P", "branch", "/JXproxy/z"},
     "[ global ]\nlogging_level = 3\n\n[Local: /JXproxy/z]\ndomains = a b\n\n[Local: /JXproxy/b]\n"
     "domains = b\n\n[Junction: /JXproxy/h:/Docs = r1]\nquery_command = http://x/cgi-bin/dirquery\n\n"
     "[Junction: /JXproxy/h:/Pics]\n\n[SSO: vexa]\ntype = cookie\n", ""},
    {"ChangeJunctionRoute", kOsdef, {"-o", "-m", "-J", "/JXproxy/h", "/Docs", "r1", "-P", "route", "r2"},
     "[ global ]\nlogging_level = 3\n\n[Local: /JXproxy/a]\ndomains = a b\n\n[Local: /JXproxy/b]\n"
     "domains = b\n\n[Junction: /JXproxy/h:/Docs=r2]\nquery_command = http://x/cgi-bin/dirquery\n\n"
     "[Junction: /JXproxy/h:/Pics]\n\n[SSO: vexa]\ntype = cookie\n", ""},
    {"JunctionWithoutRouteBySingleWord", kOsdef,
     {"-o", "-a", "-J", "/JXproxy/h:/Pics", "-P", "query_command", "http://y/q"},
     "[ global ]\nlogging_level = 3\n\n[Local: /JXproxy/a]\ndomains = a b\n\n[Local: /JXproxy/b]\n"
     "domains = b\n\n[Junction: /JXproxy/h:/Docs = r1]\nquery_command = http://x/cgi-bin/dirquery\n\n"
     "[Junction: /JXproxy/h:/Pics]\n\nquery_command = http://y/q\n[SSO: vexa]\ntype = cookie\n", ""},
    {"SetRouteOnJunctionWithoutRoute", "[Junction: /JXproxy/h:/Pics]\nx = 1\n",
     {"-o", "-m", "-J", "/JXproxy/h:/Pics", "-P", "route", "r9"}, "[Junction: /JXproxy/h:/Pics=r9]\nx = 1\n", ""},
    {"RenameSso", "[SSO: vexa]\ntype = cookie\n", {"-o", "-m", "-S", "vexa", "-P", "name", "other"},
     "[SSO: other]\ntype = cookie\n", ""},
    {"DeleteKeyOfALocal", kOsdef, {"-o", "-d", "-L", "/JXproxy/b", "-P", "domains"},
     "[ global ]\nlogging_level = 3\n\n[Local: /JXproxy/a]\ndomains = a b\n\n[Local: /JXproxy/b]\n"
     "\n[Junction: /JXproxy/h:/Docs = r1]\nquery_command = http://x/cgi-bin/dirquery\n\n"
     "[Junction: /JXproxy/h:/Pics]\n\n[SSO: vexa]\ntype = cookie\n", ""},
    {"DeleteWholeStanza", "[Global]\nx = 1\n[ldap]\nhost = h\n[Other]\n", {"-o", "-d", "-U:ldap"},
     "[Global]\nx = 1\n[Other]\n", ""},
    {"ListUserNamedStanzaKey", "[ldap]\nhost = dir.example.org\nport = 389\n",
     {"-o", "-l", "-U:ldap", "-P", "host"}, nullptr, "host = dir.example.org\n"},
    {"NoOperationKeepsStanzas", "[Global]\nx = 1\n", {"-o"}, "[Global]\nx = 1\n", ""},
    {"FlatLinesInStanzaFile", "[Global]\nkey value\n", {"-u", "-m", "-G", "-P", "key", "new"},
     "[Global]\nkey new\n", ""},
};

// gtest finds this overload through the argument's namespace and prints the case name on a
// failure; without it the struct would be shown as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTable, ProducesTheExpectedFileAndListing) {
  const EditCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("settings.conf");
  WriteFile(path, c.input);
  std::vector<std::string> args = {"-f", path};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = RunUtil(args);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out, c.expectedOut);
  // A listing never rewrites the file.
  EXPECT_EQ(ReadFile(path), c.expectedFile ? c.expectedFile : c.input);
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EditTable, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(SettingsUtil, JoinQualifier) {
  EXPECT_EQ(join_qualifier("a", "b", "c"), "a:b=c");
  EXPECT_EQ(join_qualifier("", "b", "c"), "b=c");
  EXPECT_EQ(join_qualifier("", "b", ""), "b");
  EXPECT_EQ(join_qualifier("", "", ""), "");
}

TEST(SettingsUtil, UsageErrorsWriteNothing) {
  TempDir dir;
  std::string path = dir.file("f.conf");
  WriteFile(path, "A 1\n");
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"-?"},
      {"-g", "-a", "-P", "A", "2"},           // no -f
      {"-f", path, "-t"},                     // -t without value
      {"-f", path, "-o", "-l", "-U:"},        // -U: without a name
      {"-f", path, "-g", "-x"},               // unknown letter
      {"-f", path, "-g", "stray"},            // a word where an option belongs
      {"-f", path, "-g", "-a", "-P", "A", "2", "-Q"},
      {"-f", path, "-a", "-P", "A", "2"},     // no file format
  };
  for (const auto& args : bad) {
    RunResult r = RunUtil(args);
    EXPECT_EQ(r.status, 1);
    // The one line on standard output, the fuller usage on standard error.
    EXPECT_EQ(r.out, "USAGE: qltconfigutil -?\n");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and the rest of the usage text may change freely.
    EXPECT_EQ(r.err.rfind("usage: qltconfigutil -f file", 0), 0u) << r.err;
    // The case ending in -Q is a complete add followed by an unknown option. An untouched file
    // shows that the whole command line is checked before anything is written.
    EXPECT_EQ(ReadFile(path), "A 1\n");
  }
  // Requested help is a success: the same usage text goes to standard output, and standard error
  // stays empty.
  for (const char* help : {"-h", "--help"}) {
    RunResult r = RunUtil({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out.rfind("usage: qltconfigutil -f file", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(SettingsUtil, FatalErrors) {
  TempDir dir;
  RunResult r = RunUtil({"-f", dir.file("missing"), "-g", "-l"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could Not Open File " + dir.file("missing") + ": No such file or directory\n");

  std::string path = dir.file("f.conf");
  WriteFile(path, "A 1\n");
  r = RunUtil({"-f", path, "-t", dir.file("no/such/dir/out"), "-g", "-a", "-P", "B", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could Not Open Output File " + dir.file("no/such/dir/out") +
                       ": No such file or directory\n");
  EXPECT_EQ(ReadFile(path), "A 1\n");

  // A file of other bytes than text is no settings file: refused, and left as it is.
  std::string binary("A 1\n\x7f" "ELF\x02\x01\x00\x00junk\n", 17);
  // The length 17 is given explicitly because the text holds null bytes that would otherwise end
  // it early. Offsets count from 0: "A 1\n" fills 0 to 3, 0x7f is at 4, ELF at 5 to 7, so the
  // reported 0x02 is byte 8.
  WriteFile(path, binary);
  for (const char* op : {"-l", "-a"}) {
    r = RunUtil({"-f", path, "-g", op, "-P", "B", "2"});
    EXPECT_EQ(r.status, 1) << op;
    EXPECT_EQ(r.err, "Problem reading file " + path + ": not a settings file (byte 8 is 0x02): give -f a text file\n");
    EXPECT_EQ(ReadFile(path), binary);
  }
  WriteFile(path, "A 1\n");

  // A target that exists and is not a regular file is refused and left as it is.
  std::string victim = dir.file("victim");
  WriteFile(victim, "keep\n");
  ASSERT_EQ(symlink(victim.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  for (const std::string& target : {dir.file("link"), dir.file("folder"), std::string("/dev/null")}) {
    r = RunUtil({"-f", path, "-t", target, "-g", "-a", "-P", "B", "2"});
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err, "Could Not Open Output File " + target + ": not a regular file\n") << target;
  }
  // The link points here, so unchanged text shows that nothing was written through it.
  EXPECT_EQ(ReadFile(victim), "keep\n");
  struct stat st;
  // lstat looks at the link itself where stat would follow it, so this shows that the link was not
  // replaced by a regular file.
  ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(SettingsUtil, WritesToASeparateOutputKeepingTheInputMode) {
  TempDir dir;
  std::string in = dir.file("osdef.conf");
  std::string out = dir.file("osdef.new");
  WriteFile(in, "[Global]\nadmin_pwd = old\n");
  // The output doesn't exist yet, so its 0600 has to come from the input file; a newly created
  // file would commonly be readable by others.
  chmod(in.c_str(), 0600);
  // With -I the value comes from the input stream: the line end is dropped but the inner space
  // stays, giving "s3cret words".
  RunResult r = RunUtil({"-f", in, "-t", out, "-o", "-m", "-G", "-P", "admin_pwd", "-I"}, "s3cret words\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(in), "[Global]\nadmin_pwd = old\n");
  EXPECT_EQ(ReadFile(out), "[Global]\nadmin_pwd = s3cret words\n");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Rewriting in place keeps the file's own mode.
  chmod(out.c_str(), 0640);
  ASSERT_EQ(RunUtil({"-f", out, "-o", "-a", "-G", "-P", "x", "1"}).status, 0);
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SettingsUtil, LongLinesSurviveWhole) {
  TempDir dir;
  std::string path = dir.file("long.conf");
  std::string value(10000, 'v');
  WriteFile(path, "Long " + value + "\nShort 1\n");
  // The edit targets the line after the long one, so a reader that cut or split the
  // 10000-character value would spoil the first line or miss the second.
  ASSERT_EQ(RunUtil({"-f", path, "-g", "-m", "-P", "Short", "2"}).status, 0);
  EXPECT_EQ(ReadFile(path), "Long " + value + "\nShort 2\n");
}

TEST(SettingsUtil, WriteErrorIsAFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A listing to a full device must not report success.
  TempDir dir;
  std::string path = dir.file("f.conf");
  WriteFile(path, "A 1\n");
  // This device opens normally and fails when data reaches it. The short listing may sit in the
  // stream's buffer until a flush, so the error has to be noticed before RunSettingsUtil returns
  // its status.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  char* errBuf = nullptr;
  size_t errLen = 0;
  FILE* err = open_memstream(&errBuf, &errLen);
  // The input stream can be null here because no -I asks for a value.
  int status = RunSettingsUtil({"qltconfigutil", "-f", path, "-g", "-l"}, nullptr, full, err);
  std::fclose(full);
  std::fclose(err);
  std::free(errBuf);
  EXPECT_EQ(status, 1);
}

TEST(SettingsUtil, ProgramRunsEndToEnd) {
  TempDir dir;
  std::string path = dir.file("kestraneqevas.conf");
  WriteFile(path, "Port 80\n");
  // The second command runs only if the edit succeeds. Both write to the same pipe, so reading
  // just "Port 8080" also shows that the edit itself printed nothing.
  std::string cmd = std::string(QLTCONFIGUTIL_PATH) + " -f " + path + " -g -m -P Port 8080 && " +
                    QLTCONFIGUTIL_PATH + " -f " + path + " -g -l -P Port";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "Port 8080\n");
}

}  // namespace
