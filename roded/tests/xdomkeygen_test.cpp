// The key generator as the configuration tool runs it.
#include <fcntl.h>
#include <regex>
#include <sys/wait.h>

#include "crypto/zelk_error.h"
#include "roded/RODEDKey.h"
#include "roded/tests/test_support.h"

// Runs the built xdomkeygen as a child process and checks its exit status, its output streams and
// the file it leaves. The fixture gives each test a fresh folder with a registry file and a keys
// subfolder; RunKeygen points the child at that registry and returns a RunResult. One test also
// loads the written key back through RODED3DESKey, so that writing and reading the format are
// checked together.
void zelk_error_hook(int32_t) {}

namespace {

struct RunResult {
  // Stays -1 when the pipe could not be made; RunKeygen also sets -1 for a child ended by a
  // signal.
  int exit = -1;
  std::string out, err;
};

std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Runs xdomkeygen with args, the registry file registry and NLSPATH unset.
RunResult RunKeygen(const std::vector<std::string>& args, const std::string& registry) {
  // Errors go to a file, not a second pipe: draining two pipes in turn could leave the child
  // blocked on the unread one.
  std::string errPath = registry + ".stderr";
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    close(out[0]);
    setenv("KESTRANE_REGISTRY", registry.c_str(), 1);
    unsetenv("NLSPATH");
    // In the test's folder, where a stray file named after an option would show.
    const std::string folder = registry.substr(0, registry.rfind('/'));
    // 126 marks a failed chdir and 127 a failed execv, apart from the 0 and 1 the tests expect.
    if (chdir(folder.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(XDOMKEYGEN_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(XDOMKEYGEN_PATH, argv.data());
    _exit(127);
  }
  // The parent's write end must go before Slurp, which reads until end of file; left open, the
  // read would wait forever.
  close(out[1]);
  RunResult r;
  // Drained before waitpid, since a child with more output than the pipe holds could not exit.
  r.out = Slurp(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(errPath);
  unlink(errPath.c_str());
  return r;
}

class XdomkeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = dir_.file("registry.reg");
    WriteFile(registry_, "REGEDIT4\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly Base]\n"
                         "\"Path\"=\"" + dir_.path() + "/base\"\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly ZqWeb\\3.8]\n"
                         "\"Path\"=\"" + dir_.path() + "/web\"\n");
    mkdir(dir_.file("keys").c_str(), 0700);
  }
  TempDir dir_;
  std::string registry_;
};

TEST_F(XdomkeygenTest, HelpAndWrongArgumentsPrintTheUsageAndWriteNoFile) {
  const std::string usage =
      "usage: xdomkeygen FILE\n"
      "Writes a new triple-DES token key to FILE (mode 0600), replacing it whole.\n"
      "  -h, --help  this text\n";
  for (const char* help : {"-h", "--help", "-?"}) {
    const RunResult r = RunKeygen({help}, registry_);
    EXPECT_EQ(0, r.exit) << help;
    EXPECT_EQ(usage, r.out) << help;
    EXPECT_EQ("", r.err) << help;
  }
  // No argument, two arguments and one empty name; none starts with '-', so the usage comes
  // without an unknown-option line.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {dir_.file("keys/a"), dir_.file("keys/b")}, {""}};
  for (const auto& args : wrong) {
    const RunResult r = RunKeygen(args, registry_);
    EXPECT_EQ(1, r.exit);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(usage, r.err);
  }
  const RunResult r = RunKeygen({"-k"}, registry_);
  EXPECT_EQ(1, r.exit);
  EXPECT_EQ("xdomkeygen: unknown option '-k' (a file name starting with '-' is given as ./-k)\n" +
                usage,
            r.err);
  EXPECT_EQ("", ReadFile(dir_.file("keys/a")));
  // The empty read above would also fit an empty file; this shows that none was created.
  EXPECT_EQ(0xFFFFFFFFu, FileMode(dir_.file("keys/a")));
  for (const char* option : {"-h", "--help", "-?", "-k"}) {
    EXPECT_EQ(0xFFFFFFFFu, FileMode(dir_.file(option))) << option;
  }
}

TEST_F(XdomkeygenTest, WritesAPrivateKeyFileAndReplacesItOnTheNextRun) {
  const std::string path = dir_.file("keys/out.keys");
  RunResult r = RunKeygen({path}, registry_);
  ASSERT_EQ(0, r.exit) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  const std::string first = ReadFile(path);
  // 24 key bytes are 192 bits, or 32 characters of 6 bits, without padding. regex_match covers the
  // whole text, so a trailing newline would fail too.
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9+-]{32}"))) << first;
  EXPECT_EQ(0600u, FileMode(path));
  RODED3DESKey key(nullptr);
  ASSERT_EQ(0, key.loadKeyFile(path.c_str()));
  EXPECT_EQ(24u, key.length());

  r = RunKeygen({path}, registry_);
  ASSERT_EQ(0, r.exit);
  EXPECT_NE(first, ReadFile(path));
  EXPECT_EQ(0600u, FileMode(path));
}

TEST_F(XdomkeygenTest, AnUnwritablePathIsReportedWithExitOne) {
  const std::string path = dir_.file("no/such/folder/roded.keys");
  const RunResult r = RunKeygen({path}, registry_);
  EXPECT_EQ(1, r.exit);
  EXPECT_EQ("xdomkeygen: Error writing key file " + path + ": No such file or directory\n", r.err);
  // Not even the first missing folder of the path may be created.
  EXPECT_EQ(0xFFFFFFFFu, FileMode(dir_.file("no")));
}

// The messages are built in, so a missing install record or registry loses none of them and
// says nothing about the catalogs' search path.
TEST_F(XdomkeygenTest, AMissingInstallRecordIsNoMessage) {
  WriteFile(registry_, "REGEDIT4\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bellrith Inc.\\Tessaly Base]\n"
                       "\"Path\"=\"" + dir_.path() + "/base\"\n");
  const std::string path = dir_.file("keys/roded.keys");
  RunResult r = RunKeygen({path}, registry_);
  EXPECT_EQ(0, r.exit);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(32u, ReadFile(path).size());

  // This registry file does not exist, but its folder does, which RunKeygen needs for chdir and
  // the error file.
  r = RunKeygen({path}, dir_.file("no-registry.reg"));
  EXPECT_EQ(0, r.exit);
  EXPECT_EQ("", r.err);
}

}  // namespace
