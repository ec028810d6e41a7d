// Console input: lines, and single keys without echo.
//
// Both read standard input byte by byte (no stdio buffer), so they can be mixed. When standard
// input is a terminal, keys are read with echo and line editing off; when it is not (a pipe, a
// file), the same bytes are read plainly. End of input is KWIN_ERR_EOF, never an endless loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/kwin_status.h"

// One line without its "\n" (and a "\r" before it). KWIN_ERR_EOF when input ends before any
// byte; a last line without a newline is returned. A line over maxLength bytes is
// KWIN_ERR_MORE_DATA (the rest of the line is read and dropped, so the next read starts fresh).
int32_t KwinConsoleReadLine(std::string* line, size_t maxLength);

// Keeps the terminal's echo and line editing off while it lives, and restores the terminal
// when it ends or when SIGINT, SIGTERM or SIGHUP arrives. Does nothing when standard input is
// not a terminal.
class KwinNoEchoScope {
public:
    KwinNoEchoScope();
    ~KwinNoEchoScope();
    KwinNoEchoScope(const KwinNoEchoScope&) = delete;
    KwinNoEchoScope& operator=(const KwinNoEchoScope&) = delete;
    bool Active() const { return active_; }

private:
    bool active_ = false;
};

// One key without echo (inside a KwinNoEchoScope, or in a scope of its own for this key).
// KWIN_ERR_EOF at end of input.
int32_t KwinConsoleReadKey(unsigned char* key);
