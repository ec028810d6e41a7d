/*
 * Runs a script as a child process with pipes on its input and both outputs, and turns the text it
 * printed into a status, headers and a body. The two halves meet only in a string: TwRunCgi
 * collects stdout without looking at it, and TwParseCgiOutput reads such text without knowing of a
 * process. One poll loop feeds the input and drains both outputs together, since a script may
 * write before it has read everything. Once a child exists it is reaped before the function
 * returns.
 */
#include "platform/tidewend/tidewend_cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The slot becomes -1, so a second call does nothing and cleanup can run over ends that were never
// opened; the poll loop takes -1 as a finished stream.
void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

// On false, *resp may already hold values from the lines before the bad one. A repeated Status or
// Content-Type replaces the earlier one; other headers are kept in order, repeats included.
bool TwParseCgiOutput(const std::string& out, TwCgiResponse* resp, std::string* error) {
    size_t pos = 0;
    bool sawStatus = false, sawType = false, sawLocation = false;
    for (;;) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) {
            *error = "script output ends inside its headers";
            return false;
        }
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        size_t colon = line.find(':');
        // Without a blank in the line find_first_of gives npos, the largest size_t, so only a
        // blank before the colon is refused: "X Y: 1" fails, "X: a b" passes. A continuation line,
        // starting with a blank, fails too.
        if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon) {
            *error = "malformed header line from script";
            return false;
        }
        std::string name = line.substr(0, colon);
        std::string value = Trim(line.substr(colon + 1));
        if (TwNameEqual(name, "Status")) {
            // Accepts 100 to 599, then the end or a space: "404" and "404 Not Found" pass, "4040"
            // and "600" do not. These tests also leave std::stoi nothing to throw on.
            if (value.size() < 3 || value[0] < '1' || value[0] > '5' || value[1] < '0' || value[1] > '9' ||
                value[2] < '0' || value[2] > '9' || (value.size() > 3 && value[3] != ' ')) {
                *error = "bad Status header from script";
                return false;
            }
            resp->status = std::stoi(value.substr(0, 3));
            resp->reason = value.size() > 4 ? Trim(value.substr(4)) : "";
            sawStatus = true;
        } else if (TwNameEqual(name, "Content-Type")) {
            resp->contentType = value;
            sawType = true;
        } else if (TwNameEqual(name, "Content-Length") || TwNameEqual(name, "Transfer-Encoding") ||
                   TwNameEqual(name, "Connection")) {
            // The server frames the body itself.
        } else {
            if (TwNameEqual(name, "Location")) sawLocation = true;
            resp->headers.push_back(TwHeader{name, value});
        }
    }
    if (!sawStatus && !sawType && !sawLocation) {
        *error = "script sent no Content-Type, Location or Status";
        return false;
    }
    // An explicit Status wins, so a script can send a Location with 201.
    if (sawLocation && !sawStatus) resp->status = 302;
    resp->body = out.substr(pos);
    return true;
}

// *out and *err are appended to, not cleared, so text already in them counts towards maxOutput.
// After a failure they may hold partial output.
bool TwRunCgi(const TwCgiRun& run, std::string* out, std::string* err, std::string* error) {
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        for (int* p : {inPipe, outPipe, errPipe}) { CloseFd(&p[0]); CloseFd(&p[1]); }
        return false;
    }
    std::string dir = run.program.substr(0, run.program.rfind('/'));
    if (dir.empty()) dir = "/";
    std::vector<char*> argv{const_cast<char*>(run.program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // posix_spawn rather than fork: the server has many threads and a large address space,
    // which fork copies page tables of for every request. The child gets the three pipes,
    // no other descriptor (sockets of other connections must not leak into the script),
    // the script's folder as its working folder, and no blocked or ignored signals.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    int rc = 0;
    // Keeps the first error and lets later setup calls run; a non-zero rc then skips the spawn.
    auto step = [&rc](int r) {
        if (rc == 0 && r != 0) rc = r;
    };
    // The order matters: the pipe ends are copied onto 0, 1 and 2 before everything from 3 up is
    // closed.
    step(posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0));
    step(posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1));
    step(posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2));
    step(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
    step(posix_spawn_file_actions_addchdir_np(&fa, dir.c_str()));
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    step(posix_spawnattr_setsigmask(&attr, &none));
    step(posix_spawnattr_setsigdefault(&attr, &defaults));
    step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, run.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *error = std::string("script could not be run: ") + std::strerror(rc);
        for (int* p : {inPipe, outPipe, errPipe}) { CloseFd(&p[0]); CloseFd(&p[1]); }
        return false;
    }
    // The child has its own copies of these ends. While the parent held a write end of stdout or
    // stderr, read would never report the end of the stream.
    CloseFd(&inPipe[0]);
    CloseFd(&outPipe[1]);
    CloseFd(&errPipe[1]);
    // A blocking write of a large body could wait on a script that is itself waiting for its full
    // stdout to be drained.
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);

    size_t written = 0;
    if (run.input.empty()) CloseFd(&inPipe[1]);
    bool ok = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeoutSeconds);
    char buf[16384];
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            *error = "script timed out";
            ok = false;
            break;
        }
        pollfd fds[3];
        int n = 0;
        int iIn = -1, iOut = -1, iErr = -1;
        if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; iIn = n++; }
        if (outPipe[0] >= 0) { fds[n] = {outPipe[0], POLLIN, 0}; iOut = n++; }
        if (errPipe[0] >= 0) { fds[n] = {errPipe[0], POLLIN, 0}; iErr = n++; }
        // left is at least 1 here, so poll never gets a negative timeout, which would mean waiting
        // without limit.
        int pr = poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
        if (pr < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t w = write(inPipe[1], run.input.data() + written, run.input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A script that stops reading its input early is its own business.
            if (w < 0 && errno != EAGAIN && errno != EINTR) CloseFd(&inPipe[1]);
            if (written >= run.input.size()) CloseFd(&inPipe[1]);
        }
        for (int idx : {iOut, iErr}) {
            if (idx < 0 || !fds[idx].revents) continue;
            int* fd = idx == iOut ? &outPipe[0] : &errPipe[0];
            std::string* sink = idx == iOut ? out : err;
            ssize_t r = read(*fd, buf, sizeof buf);
            if (r > 0) {
                sink->append(buf, static_cast<size_t>(r));
                // The limit holds for each stream alone and is tested after the append, so a
                // string can pass it by up to one buffer, 16384 bytes.
                if (out->size() > run.maxOutput || err->size() > run.maxOutput) {
                    *error = "script wrote too much";
                    ok = false;
                }
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                CloseFd(fd);
            }
        }
        if (!ok) break;
    }
    CloseFd(&inPipe[1]);
    CloseFd(&outPipe[0]);
    CloseFd(&errPipe[0]);
    // The kill comes before waitpid: until it is reaped, the child's pid cannot pass to another
    // process.
    if (!ok) kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!ok) return false;
    if (WIFSIGNALED(wstatus)) {
        *error = "script died from signal " + std::to_string(WTERMSIG(wstatus));
        return false;
    }
    // 127 is the customary status for a program that could not be executed. With output present it
    // is taken as the script's own status, and other non-zero statuses count as success too.
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127 && out->empty()) {
        *error = "script could not be run";
        return false;
    }
    return true;
}
