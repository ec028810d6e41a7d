// Files, programs and loopback ports for tests: a file written or read whole, a program run
// without a shell with its output and exit status, a free loopback port or one listened on,
// whether a port accepts, a raw connection and the response read off it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tidewendtest {

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The same, with the file's permission bits set to mode afterwards (0755: a script to run).
inline void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  WriteFile(path, text);
  chmod(path.c_str(), mode);
}

// Whole, in one read of the stream: tests poll growing logs with it.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Occurrences of what in text, none counted twice.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

struct Outcome {
  int status = -1;  // the exit status, 128 + the signal when one ended it
  std::string output;
};

// Runs a program without a shell, its standard input closed; its output is captured, and its
// errors too when asked (otherwise they are dropped).
inline Outcome Run(const std::vector<std::string>& args, bool withErrors = false) {
  Outcome r;
  int p[2];
  if (pipe(p) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(withErrors ? 1 : devnull, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  char buf[8192];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline std::string RunProgram(const std::vector<std::string>& args) { return Run(args).output; }

// Its output, and its exit status in *status.
inline std::string RunProgram(const std::vector<std::string>& args, int* status) {
  Outcome r = Run(args);
  *status = r.status;
  return r.output;
}

// A loopback port nothing listens on at the moment of asking.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A socket listening on a free loopback port (set in *port; 0 when none could be had).
inline int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  *port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    *port = ntohs(addr.sin_port);
  return fd;
}

// A connection to a loopback port, or -1.
inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool Accepts(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// One HTTP response off a raw connection (its head and a Content-Length body), or
// everything up to the close; "<timeout>" is appended when nothing more came within waitMs.
inline std::string ReadResponse(int fd, bool toClose, int waitMs) {
  std::string r;
  for (;;) {
    if (!toClose) {
      const size_t end = r.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = r.find("Content-Length: ");
        const size_t len = cl == std::string::npos ? 0 : std::stoul(r.substr(cl + 16));
        if (r.size() >= end + 4 + len) return r;
      }
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return r + "<timeout>";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    r.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tidewendtest
