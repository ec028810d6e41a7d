// A real directory server for a test: slapd started on a configuration the test wrote, on
// loopback URLs, and stopped by the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit/ProcessTestSupport.h"

namespace slapdtest {

constexpr const char* kSlapd = "/usr/sbin/slapd";

// The schema of the directory's users that client certificates map to: an entry of class
// secUser under the user's own entry holds the certificate's DN and, optionally, the
// principal name.
constexpr const char kSchema[] =
    "attributetype ( 1.3.6.1.3.4711.1.1 NAME 'secCertDN' EQUALITY caseIgnoreMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "attributetype ( 1.3.6.1.3.4711.1.2 NAME 'principalname' EQUALITY caseIgnoreMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.3.4711.1.3 NAME 'secAuthority' EQUALITY caseIgnoreMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "objectclass ( 1.3.6.1.3.4711.2.1 NAME 'secUser' SUP top STRUCTURAL\n"
    "  MUST secAuthority MAY ( secCertDN $ principalname ) )\n";

// Starts slapd with `conf` listening on `urls` (blank-separated) and waits until every port of
// `ports` accepts; its process id, or -1 when it did not come up.
inline pid_t Start(const std::string& conf, const std::string& urls, const std::vector<int>& ports) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(kSlapd, "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 400; ++i) {
    bool all = true;
    for (int port : ports) all = all && tidewendtest::Accepts(port);
    if (all) return pid;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace slapdtest
