// A loopback back end for end-to-end runs: the python3 echo server echo_backend.py, started on
// a free port of 127.0.0.1 and stopped with the object. It answers every request with its
// request line ("line GET /x HTTP/1.1"), each header ("header Name: value") and the body
// ("body N" and the bytes). ECHO_BACKEND_PY names the script.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testkit/ProcessTestSupport.h"

namespace echobackend {

class EchoBackend {
 public:
  EchoBackend() {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", ECHO_BACKEND_PY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
    std::string line;
    for (;;) {  // "port N" once it listens
      pollfd fd = {out_, POLLIN, 0};
      if (poll(&fd, 1, 20000) <= 0) break;
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    if (line.compare(0, 5, "port ") == 0) port = std::atoi(line.c_str() + 5);
  }
  ~EchoBackend() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      close(stdin_);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }
  EchoBackend(const EchoBackend&) = delete;
  EchoBackend& operator=(const EchoBackend&) = delete;

  int port = 0;  // 0 when it did not come up

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1;
};

using tidewendtest::Count;

// The value of the first echoed header, or "" when the back end did not get it.
inline std::string Echoed(const std::string& body, const std::string& name) {
  std::string key = "\nheader " + name + ": ";
  size_t at = ("\n" + body).find(key);
  if (at == std::string::npos) return "";
  at += key.size() - 1;
  return body.substr(at, body.find('\n', at) - at);
}

}  // namespace echobackend
