// How the configuration tool runs other programs, its log config.log, and the key edits of flat
// settings files through the settings utility.
//
// Every program runs from an argument vector, never through a shell, so no value (a password, a
// host name, a path from the registry) can change what runs. What the log shows of a command is
// its words with the secret ones as "********".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigState.h"
#include "platform/win/kwin_process.h"

enum CmdForm : int32_t {
    CMD_LOGGED = 0,        // the command line to the log, then its output and errors after it
    CMD_LOGGED_AFTER = 1,  // as logged, but the command line is written once it has run
    CMD_CAPTURED = 2,      // standard output read back as lines; errors to the console
    CMD_REDIRECTED = 3,    // output and errors to the log, the command line not logged
    CMD_PLAIN = 4,         // output to the console
};

// The exit status when the program ran; -1 when it could not run (missing, a pipe or the log
// failing). Lines of captured output go to *lines when given. A non-empty input is given to the
// program on its standard input (the passwords of commands that take them as "-").
// A logged or redirected command that fails keeps what it wrote to the log as the cause a
// failure message shows on the terminal (takefailurecause).
int32_t runcommand(const ConfigState& cs, const KwinCommand& cmd, CmdForm form,
                   std::vector<std::string>* lines = nullptr, const std::string& input = "");

// Captured run: 1 when the output has a non-empty line, else 0. *status gets the exit status
// (-1 when the program could not run, which callers must treat as a failure, never as "no
// output").
int runandcapture(const ConfigState& cs, const KwinCommand& cmd, std::vector<std::string>* lines,
                  int32_t* status, const std::string& input = "");
// Captured run: 1 when some non-empty line has, at the position (tokens separated by blanks,
// from 1), a token that begins with text.
int runandfindtoken(const ConfigState& cs, const KwinCommand& cmd, int position,
                    const std::string& text, int32_t* status, const std::string& input = "");

// The command line and output of the last logged command that failed since the last call
// ("" for none), and forgets it.
std::string takefailurecause();
// This machine's host name, or "" when there is none.
std::string queryhostname();
// Cuts the text at its first newline.
void stripnewline(std::string* text);

// Appends the banner to the log (created 0600): an empty line, 51 "=", the local date and time,
// 51 "=". Earlier runs' lines stay: a refused run must not wipe the log of the run before.
void startlog(const ConfigState& cs);
// Appends the separator line of 29 "-" when asked, then the text as one line. A log that cannot
// be opened is skipped.
void logline(const ConfigState& cs, const std::string& text, bool separator);

// A settings value as the readers read it back: a value holding a blank, a tab or "#" is written
// in quotes. false for a value no quoting can carry (a quote, CR, LF or NUL).
bool quotesettingvalue(const std::string& value, std::string* out);

// Sets one key of a flat file through the settings utility: list, then modify when the list
// printed anything, else add. mode 1 always adds. A secret value reaches the utility on its
// standard input, never on its command line. Returns the exit status of the last command, or
// non-zero when the listing could not run or the value cannot be written.
int32_t setflatfileparm(ConfigState& cs, int mode, const std::string& key,
                        const std::string& value, const std::string& file, bool secret = false);
// setflatfileparm for a value of several words, each quoted on its own when it needs it (the
// proxy host reads its directives word by word).
int32_t setflatfilewords(ConfigState& cs, int mode, const std::string& key,
                         const std::vector<std::string>& words, const std::string& file);
// setflatfileparm on the base configuration file GENERALCONF (mode 2, configured_kvt untouched).
int32_t setgeneralparm(ConfigState& cs, const std::string& key, const std::string& value,
                       bool secret = false);
// setgeneralparm for a word-list key: the word is written in double quotes, as the readers of a
// word list take a single word.
int32_t setgeneralword(ConfigState& cs, const std::string& key, const std::string& word);
