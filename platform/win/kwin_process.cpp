/*
 * Builds a command word by word, then runs it with fork and exec while feeding its input and
 * collecting its output. KwinRunProcess prepares the argument and environment arrays and the pipes
 * first, forks, and lets ExecChild wire up the standard streams. The parent then moves data in a
 * poll loop until both data pipes are closed, reads the error pipe to learn whether exec worked,
 * and only then reaps the child. Which descriptors are open at each stage decides whether either
 * side sees end of input, so the order of the closes matters.
 */
#include "platform/win/kwin_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

KwinCommand& KwinCommand::Add(const std::string& word) {
    args_.push_back(KwinArg{word, false});
    return *this;
}

// The mark matters to ForLog only; the child receives the word unmasked in its argument vector.
KwinCommand& KwinCommand::AddSecret(const std::string& word) {
    args_.push_back(KwinArg{word, true});
    return *this;
}

// Replacing an earlier value keeps each name once in env_, so the child's environment gets no
// duplicate from here.
KwinCommand& KwinCommand::SetEnv(const std::string& name, const std::string& value) {
    for (auto& e : env_) {
        if (e.first == name) {
            e.second = value;
            return *this;
        }
    }
    env_.emplace_back(name, value);
    return *this;
}

// Words are not quoted, so one word "a b" looks like two; the text is for reading, not for running
// again.
std::string KwinCommand::ForLog() const {
    std::string out;
    for (size_t i = 0; i < args_.size(); ++i) {
        if (i > 0) {
            out.push_back(' ');
        }
        if (args_[i].secret) {
            // The mask has a fixed length, so it does not tell how long the secret is.
            out += "********";
            continue;
        }
        for (char c : args_[i].text) {
            // Where char is signed, bytes from 0x80 up would be negative and pass as control
            // characters; the cast keeps UTF-8 text as it is.
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", u);
                out += esc;
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::vector<std::string> KwinSplitOutputLines(const std::string& output) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        size_t end = nl == std::string::npos ? output.size() : nl;
        size_t len = end - pos;
        // Only a "\r" right before a "\n" is dropped; a last line without newline keeps its own.
        // len > 0 keeps the look-back inside this line.
        if (nl != std::string::npos && len > 0 && output[end - 1] == '\r') {
            --len;
        }
        lines.push_back(output.substr(pos, len));
        pos = nl == std::string::npos ? output.size() : nl + 1;
    }
    return lines;
}

namespace {

// Storing -1 makes a second close do nothing. Without it closeAll could close a number that has
// since been given to another descriptor.
void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// In the child, after fork: only async-signal-safe calls. Reports errno through errFd.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int inFd, int outFd, int errOutFd,
                            int errFd) {
    // A descriptor of -1 leaves that stream inherited. The copy made by dup2 lacks close-on-exec,
    // so it survives exec while the original goes away.
    if (inFd >= 0 && dup2(inFd, STDIN_FILENO) < 0) {
        goto fail;
    }
    if (outFd >= 0 && dup2(outFd, STDOUT_FILENO) < 0) {
        goto fail;
    }
    if (errOutFd >= 0 && dup2(errOutFd, STDERR_FILENO) < 0) {
        goto fail;
    }
    {
        // The parent may ignore SIGPIPE; a child expects the default.
        struct sigaction sa {};
        // An ignored signal stays ignored across exec, so it has to be reset here.
        sa.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &sa, nullptr);
    }
    execvpe(argv[0], argv, envp);
fail:
    // Reached only on failure, since a successful exec does not return. errno is saved before
    // write can change it.
    int err = errno;
    ssize_t ignored = write(errFd, &err, sizeof err);
    (void)ignored;
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be flushed twice.
    _exit(127);
}

}  // namespace

int32_t KwinRunProcess(const KwinCommand& cmd, const KwinRunOptions& options, KwinRunResult* result) {
    if (result == nullptr || cmd.Args().empty() || cmd.Args()[0].text.empty()) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    *result = KwinRunResult();

    // Everything the child needs is built before fork, so the child allocates nothing.
    std::vector<std::string> argStore;
    for (const auto& a : cmd.Args()) {
        argStore.push_back(a.text);
    }
    // Pointers are taken only once argStore is complete: a growing vector moves its strings and
    // would leave earlier pointers dangling. envStore and envp follow the same order.
    std::vector<char*> argv;
    for (auto& s : argStore) {
        argv.push_back(&s[0]);
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
        bool overridden = false;
        for (const auto& o : cmd.Env()) {
            overridden = overridden || o.first == name;
        }
        // Inherited entries that the command sets itself are left out, so the child finds just the
        // new value.
        if (!overridden) {
            envStore.emplace_back(*e);
        }
    }
    for (const auto& o : cmd.Env()) {
        envStore.push_back(o.first + "=" + o.second);
    }
    std::vector<char*> envp;
    for (auto& s : envStore) {
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);

    // All start at -1, so closeAll works however far the setup got.
    int logFd = -1;
    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    auto closeAll = [&]() {
        CloseFd(&logFd);
        CloseFd(&outPipe[0]);
        CloseFd(&outPipe[1]);
        CloseFd(&inPipe[0]);
        CloseFd(&inPipe[1]);
        CloseFd(&errPipe[0]);
        CloseFd(&errPipe[1]);
    };
    if (options.output == KWIN_OUTPUT_APPEND) {
        logFd = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (logFd < 0) {
            return KWIN_ERR_IO;
        }
    }
    // The error pipe is always made. Close-on-exec matters on each pipe: a successful exec closes
    // the error pipe's write end, and the child keeps no spare write end of its own input, which
    // would hide the end of input from it.
    if ((options.output == KWIN_OUTPUT_CAPTURE && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (options.feedInput && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(errPipe, O_CLOEXEC) != 0) {
        closeAll();
        return KWIN_ERR_IO;
    }

    const pid_t pid = fork();
    if (pid < 0) {
        closeAll();
        return KWIN_ERR_IO;
    }
    if (pid == 0) {
        int outFd = options.output == KWIN_OUTPUT_CAPTURE ? outPipe[1] : logFd;
        int errOutFd = options.output == KWIN_OUTPUT_APPEND ? logFd : -1;
        ExecChild(argv.data(), envp.data(), inPipe[0], outFd, errOutFd, errPipe[1]);
    }
    // The parent must drop the child's ends. With its own copy of a write end open, reads on the
    // output or error pipe would never reach end of file.
    CloseFd(&logFd);
    CloseFd(&outPipe[1]);
    CloseFd(&inPipe[0]);
    CloseFd(&errPipe[1]);
    // A blocking write of the whole input would wait for the child, while the child waits for
    // us to read its output.
    if (inPipe[1] >= 0) {
        fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    }

    // A child that stops reading its input must not kill us with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    const bool feeding = inPipe[1] >= 0;
    // The disposition belongs to the whole process, so other threads ignore SIGPIPE too until it
    // is restored below.
    if (feeding) {
        sigaction(SIGPIPE, &ignore, &old);
    }
    size_t fed = 0;
    bool ioFailed = false;
    // With nothing to write, closing at once gives the child its end of input.
    if (feeding && options.input.empty()) {
        CloseFd(&inPipe[1]);
    }
    // Output is read while input is written, so neither side can fill its pipe and stall.
    while (outPipe[0] >= 0 || inPipe[1] >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (outPipe[0] >= 0) {
            fds[n++] = pollfd{outPipe[0], POLLIN, 0};
        }
        if (inPipe[1] >= 0) {
            fds[n++] = pollfd{inPipe[1], POLLOUT, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ioFailed = true;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up or error also sets revents; the read or write below then reports it and
            // the pipe is closed.
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == outPipe[0]) {
                char buf[4096];
                ssize_t r = read(outPipe[0], buf, sizeof buf);
                if (r > 0) {
                    result->output.append(buf, static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    // End of file comes when the last write end closes, so a background process
                    // that inherited the output prolongs this loop.
                    CloseFd(&outPipe[0]);
                }
            } else {
                // A write may take only part: if 65536 of 100000 bytes fit, fed makes the next one
                // start at 65536.
                ssize_t w = write(inPipe[1], options.input.data() + fed, options.input.size() - fed);
                if (w > 0) {
                    fed += static_cast<size_t>(w);
                }
                // A child that closes its input early ends the feeding without counting as a
                // failure.
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || fed >= options.input.size()) {
                    CloseFd(&inPipe[1]);
                }
            }
        }
    }
    if (feeding) {
        sigaction(SIGPIPE, &old, nullptr);
    }

    int execErr = 0;
    ssize_t got;
    do {
        // Gives 0 bytes when exec closed the pipe, or a whole int when ExecChild reported its
        // errno.
        got = read(errPipe[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    // Closed before waiting, so that after a failed poll a child blocked on a full output pipe is
    // released instead of holding up waitpid.
    closeAll();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return KWIN_ERR_IO;
        }
    }
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        // The return code tells this 127 from a program that itself exits with 127, which gives
        // KWIN_OK.
        result->exitCode = 127;
        return (execErr == ENOENT || execErr == EACCES || execErr == ENOEXEC || execErr == ENOTDIR)
                   ? KWIN_ERR_NOT_FOUND
                   : KWIN_ERR_IO;
    }
    if (WIFEXITED(status)) {
        result->exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result->signal = WTERMSIG(status);
        // SIGKILL, signal 9, gives 137.
        result->exitCode = 128 + result->signal;
    }
    return ioFailed ? KWIN_ERR_IO : KWIN_OK;
}
