// Running programs with an argument vector: never through a shell, so no word a caller passes
// can change what runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/kwin_status.h"

struct KwinArg {
    std::string text;
    bool secret = false;  // shown as "********" in the log text
};

class KwinCommand {
public:
    KwinCommand() = default;
    explicit KwinCommand(const std::string& program) { Add(program); }

    KwinCommand& Add(const std::string& word);
    KwinCommand& AddSecret(const std::string& word);
    // Sets a variable in the child's environment only; the rest of the environment is inherited.
    KwinCommand& SetEnv(const std::string& name, const std::string& value);

    const std::vector<KwinArg>& Args() const { return args_; }
    const std::vector<std::pair<std::string, std::string>>& Env() const { return env_; }

    // The words joined by blanks, secrets masked, control characters shown as \xNN so the
    // text stays one log line. This is what a log may show of the command.
    std::string ForLog() const;

private:
    std::vector<KwinArg> args_;
    std::vector<std::pair<std::string, std::string>> env_;
};

enum KwinOutputMode : int32_t {
    KWIN_OUTPUT_INHERIT = 0,  // the child writes to our standard output and error
    KWIN_OUTPUT_CAPTURE = 1,  // standard output through a pipe into the result; errors inherited
    KWIN_OUTPUT_APPEND = 2,   // standard output and error appended to logPath (created 0600)
};

struct KwinRunOptions {
    KwinOutputMode output = KWIN_OUTPUT_INHERIT;
    std::string logPath;      // for KWIN_OUTPUT_APPEND
    bool feedInput = false;   // give the child `input` on standard input, then end of input
    std::string input;        // e.g. a password, which must not appear on a command line
};

struct KwinRunResult {
    int32_t exitCode = -1;    // the program's exit status; 128 + signal when a signal ended it
    int32_t signal = 0;       // the signal that ended it, or 0
    std::string output;       // captured standard output
};

// Runs the command and waits for it. KWIN_OK when the program ran (whatever its exit status);
// KWIN_ERR_NOT_FOUND when it could not be started (missing, not executable); KWIN_ERR_IO when
// the log cannot be opened or a pipe fails; KWIN_ERR_INVALID_PARAMETER for an empty command.
// The program is looked up in PATH when it holds no "/".
int32_t KwinRunProcess(const KwinCommand& cmd, const KwinRunOptions& options, KwinRunResult* result);

// Splits captured output into lines: "\n" or "\r\n" ends a line; a last line without its
// newline counts; empty lines are kept.
std::vector<std::string> KwinSplitOutputLines(const std::string& output);
