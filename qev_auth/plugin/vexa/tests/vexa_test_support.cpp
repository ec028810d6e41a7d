/*
 * Gives the tests keys and tokens made outside the module. MakeOracleKeys runs the Python oracle
 * as a child process, which leaves a key file and a list of the expected values in a folder, and
 * ReadKeys then loads that key file through the module itself. A test compares the two results.
 * The folder has to outlive the calls that read from it.
 */
#include "qev_auth/plugin/vexa/tests/vexa_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
// The tests speak UTF-8 with the oracle, whatever environment runs them; set before the
// module first starts the code-set library.
const bool g_utf8 = [] { return setenv("QNL_CODESET", "UTF-8", 1) == 0; }();
}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/vexa_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp");
  path_ = made;
}

TempDir::~TempDir() {
  std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) std::perror("rm");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  // An odd number of digits gets a zero in front: "abc" becomes 0A BC.
  std::string digits = hex.size() % 2 ? "0" + hex : hex;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string RunOracle(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return "<failed>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VEXA_PYTHON));
    argv.push_back(const_cast<char*>(VEXA_ORACLE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("VEXA_OPENSSL", VEXA_OPENSSL, 1);
    execv(VEXA_PYTHON, argv.data());
    // Reached only if execv fails; _exit leaves the parent's buffered output and exit handlers
    // alone.
    _exit(127);
  }
  // While the parent holds a write end, read would never report the end of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed>";
  return out;
}

OracleKeys MakeOracleKeys(const std::string& dir, const std::string& password,
                          const std::string& realm, const std::string& form,
                          const std::string& version) {
  OracleKeys keys;
  keys.dir = dir;
  keys.keyFile = dir + "/vexa.keys";
  // On failure n, d and des stay empty, which is how callers notice it.
  if (RunOracle({"keyfile", dir, password, realm, version, form}) == "<failed>") return keys;
  std::istringstream fields(ReadFile(dir + "/fields"));
  std::string line;
  while (std::getline(fields, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "n") keys.n = v;
    if (k == "d") keys.d = v;
    if (k == "des") keys.des = v;
  }
  return keys;
}

vexa_keys* ReadKeys(const std::string& path, const std::string& password, int* rc) {
  vexa_keys* keys = nullptr;
  int status = vexa_read_key_file(path.c_str(), password.c_str(), &keys);
  if (rc != nullptr) *rc = status;
  return status == 0 ? keys : nullptr;
}
