/*
 * Reads bytes straight from standard input and assembles keys or lines, switching the terminal out
 * of echo and line editing while a scope is active. The outermost scope saves the terminal state
 * and signal actions in globals, and nested ones only count depth. A signal handler reads the same
 * globals, so the order in which they are set and released matters.
 */
#include "platform/win/kwin_console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal state to restore, readable from a signal handler.
struct termios g_saved;
std::atomic<bool> g_haveSaved{false};
int g_depth = 0;
struct sigaction g_oldInt, g_oldTerm, g_oldHup;

struct sigaction* OldAction(int sig) {
    return sig == SIGINT ? &g_oldInt : sig == SIGTERM ? &g_oldTerm : &g_oldHup;
}

void RestoreOnSignal(int sig) {
    if (g_haveSaved.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    }
    // Then the signal does what it did before us: the program's own handler, or the default.
    sigaction(sig, OldAction(sig), nullptr);
    // The signal is blocked while its handler runs, so this stays pending and reaches the restored
    // action once the handler returns.
    raise(sig);
}

void InstallRestorers() {
    struct sigaction sa {};
    sa.sa_handler = RestoreOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, nullptr, OldAction(sig));
        // An ignored signal stays ignored; it cannot leave the terminal in a bad state.
        if (OldAction(sig)->sa_handler != SIG_IGN) {
            sigaction(sig, &sa, nullptr);
        }
    }
}

void RemoveRestorers() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, OldAction(sig), nullptr);
    }
}

int32_t ReadByte(unsigned char* b) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, b, 1);
        if (n == 1) {
            return KWIN_OK;
        }
        if (n == 0) {
            return KWIN_ERR_EOF;
        }
        if (errno != EINTR) {
            return KWIN_ERR_IO;
        }
    }
}

}  // namespace

KwinNoEchoScope::KwinNoEchoScope() {
    if (!isatty(STDIN_FILENO)) {
        return;
    }
    if (g_depth > 0) {
        ++g_depth;
        active_ = true;
        return;
    }
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) {
        return;
    }
    // State first, then the flag, then the handlers, and only then the terminal change: a signal
    // at any point between finds a complete state to restore.
    g_saved = t;
    g_haveSaved.store(true);
    InstallRestorers();
    t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
        g_haveSaved.store(false);
        RemoveRestorers();
        return;
    }
    g_depth = 1;
    active_ = true;
}

KwinNoEchoScope::~KwinNoEchoScope() {
    if (!active_ || --g_depth > 0) {
        return;
    }
    // The handlers go last, so a signal arriving before this call still restores the terminal.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_haveSaved.store(false);
    RemoveRestorers();
}

int32_t KwinConsoleReadKey(unsigned char* key) {
    if (key == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    // Inside an outer scope this only raises the depth, so unread input is not flushed between
    // keys.
    KwinNoEchoScope scope;
    return ReadByte(key);
}

int32_t KwinConsoleReadLine(std::string* line, size_t maxLength) {
    if (line == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    line->clear();
    bool any = false;
    bool tooLong = false;
    for (;;) {
        unsigned char b = 0;
        int32_t rc = ReadByte(&b);
        if (rc == KWIN_ERR_EOF && any) {
            break;
        }
        if (rc != KWIN_OK) {
            line->clear();
            return rc;
        }
        any = true;
        if (b == '\n') {
            break;
        }
        // One byte beyond the limit is kept for a possible "\r". With maxLength 3, "abc\r\n"
        // stores four bytes and passes once the "\r" is dropped, while "abcd\n" stores four and
        // fails.
        if (line->size() < maxLength + 1) {
            line->push_back(static_cast<char>(b));
        } else {
            tooLong = true;
        }
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    if (tooLong || line->size() > maxLength) {
        line->clear();
        return KWIN_ERR_MORE_DATA;
    }
    return KWIN_OK;
}
