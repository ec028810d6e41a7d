// Driving the real proxy host from a test: tidewend started on a configuration and read until
// it says where it serves, and curl requests with the reply split. TIDEWEND_BIN names the
// binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/ProcessTestSupport.h"

namespace tidewendtest {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// What curl writes for one request with args after its own options (the URL among them):
// the head as it came, a blank line and the body.
inline std::string CurlOutput(std::vector<std::string> args) {
  std::vector<std::string> all = {"curl", "-s", "-i", "--max-time", "20", "--noproxy", "*"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all);
}

// The status of curl's output: the number behind its first blank, 0 when there is none.
inline int StatusOf(const std::string& output) {
  size_t sp = output.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(output.c_str() + sp + 1);
}

inline Reply Curl(const std::string& url, std::vector<std::string> extra) {
  extra.push_back(url);
  std::string out = CurlOutput(std::move(extra));
  Reply r;
  size_t end = out.find("\r\n\r\n");
  r.head = out.substr(0, end);
  r.body = end == std::string::npos ? "" : out.substr(end + 4);
  r.status = StatusOf(out);
  return r;
}

class Server {
 public:
  // processors > 0: tidewend may run on that many of the processors the test may use, and so
  // serves every connection on that many loops (one: every request shares one loop).
  // files > 0: the most descriptors it may hold.
  bool Start(const std::string& conf, int processors = 0, rlim_t files = 0) {
    int p[2];
    if (pipe(p) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      if (files > 0) {
        const rlimit most = {files, files};
        setrlimit(RLIMIT_NOFILE, &most);
      }
      if (processors > 0) {
        cpu_set_t all, some;
        CPU_ZERO(&some);
        if (sched_getaffinity(0, sizeof all, &all) == 0) {
          for (int c = 0, n = 0; c < CPU_SETSIZE && n < processors; ++c)
            if (CPU_ISSET(c, &all)) {
              CPU_SET(c, &some);
              ++n;
            }
          sched_setaffinity(0, sizeof some, &some);
        }
      }
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      execl(TIDEWEND_BIN, TIDEWEND_BIN, "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
    std::string line;
    for (;;) {  // the "serving ...:PORT/" line says it is ready
      pollfd fd = {out_, POLLIN, 0};
      if (poll(&fd, 1, 20000) <= 0) break;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    size_t at = line.find("http");
    if (line.find("serving") == std::string::npos || at == std::string::npos) {
      // It did not come up: reap it and keep its exit status for the test.
      close(out_);
      int st = 0;
      waitpid(pid_, &st, 0);
      exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return false;
    }
    url = line.substr(at);
    if (!url.empty() && url.back() == '/') url.pop_back();
    size_t colon = url.rfind(':');
    port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    return port > 0;
  }
  // SIGTERM, then its exit status once it ended within waitMs; -2 when it did not (it is then
  // killed).
  int Stop(int waitMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    pid_t done = 0;
    for (int waited = 0; (done = waitpid(pid_, &st, WNOHANG)) == 0 && waited < waitMs; waited += 10) usleep(10000);
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    close(out_);
    if (done == 0) return -2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // SIGTERM, then its exit status once it ended, however long that takes.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    close(out_);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~Server() { Kill(SIGTERM); }
  // Ends it with the signal (SIGKILL: as a crash would) and reaps it.
  void Kill(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int st = 0;
    waitpid(pid_, &st, 0);
    close(out_);
    pid_ = -1;
  }
  std::string url;  // http://127.0.0.1:PORT
  int port = 0;
  pid_t pid() const { return pid_; }
  int exitCode = 0;  // when Start failed

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A new folder for a tidewend that serves files and runs CGI programs, made from pattern (its
// last six characters "XXXXXX"): docs/hello.txt, and cgi/env.sh, which answers with the
// request's method, its Content-Length and its body. "" when no folder could be made.
inline std::string ServedFolder(const std::string& pattern) {
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  const std::string d = tmpl.data();
  mkdir((d + "/docs").c_str(), 0755);
  mkdir((d + "/cgi").c_str(), 0755);
  WriteFile(d + "/docs/hello.txt", "hello file\n");
  WriteFile(d + "/cgi/env.sh",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
            "echo \"method=$REQUEST_METHOD\"\necho \"length=$CONTENT_LENGTH\"\n"
            "echo \"body=$(cat)\"\n",
            0755);
  return d;
}

// The configuration lines that hang the plug-in's steps into tidewend, its base configuration
// file standing in dir.
inline std::string PluginStepLines(const std::string& lib, const std::string& dir) {
  return "ServerInit " + lib + ":Wardex_Init " + dir + "/kestraneqevas.conf\n"
         "PreExit " + lib + ":Wardex_PreExit\n"
         "Authorization * " + lib + ":Wardex_Authorize\n"
         "ServerTerm " + lib + ":Wardex_Term\n";
}

}  // namespace tidewendtest
