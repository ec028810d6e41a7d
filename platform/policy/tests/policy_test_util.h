// Helpers of the policy tests: running the tools with an argument vector and reading files.
#ifndef PLATFORM_POLICY_TESTS_POLICY_TEST_UTIL_H
#define PLATFORM_POLICY_TESTS_POLICY_TEST_UTIL_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace policytest {

struct ToolResult {
  int status = -1;
  std::string out;  // standard output; standard error is appended after it
};

// With input, the tool reads that text on its standard input (then end of input).
inline ToolResult RunTool(const std::string &tool, const std::vector<std::string> &args,
                          const char *input = nullptr) {
  ToolResult r;
  std::string path = std::string(POLICY_TOOL_DIR) + "/" + tool;
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int pipeOut[2], pipeIn[2] = {-1, -1};
  if (pipe(pipeOut) != 0) return r;
  if (input && pipe(pipeIn) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, pipeIn[0], 0);
    posix_spawn_file_actions_addclose(&fa, pipeIn[1]);
  }
  posix_spawn_file_actions_adddup2(&fa, pipeOut[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeOut[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipeOut[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipeOut[1]);
  if (input) {
    // Short texts only: they fit the pipe, so the write cannot wait for the tool; a tool that
    // ended without reading must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    close(pipeIn[0]);
    ssize_t w = rc == 0 ? write(pipeIn[1], input, strlen(input)) : 0;
    (void)w;
    close(pipeIn[1]);
  }
  if (rc != 0) {
    close(pipeOut[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeOut[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipeOut[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// zqadmin with the administration prefix.
inline ToolResult Zqadmin(const std::string &id, const std::string &pw,
                          const std::vector<std::string> &words) {
  std::vector<std::string> args = {"-a", id, "-p", pw};
  args.insert(args.end(), words.begin(), words.end());
  return RunTool("zqadmin", args);
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace policytest

#endif
