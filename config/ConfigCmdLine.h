// How zqqltcfg takes its settings: the command line, the prompts and the silent-mode checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/ConfigState.h"

enum : int32_t { CMDLINE_OK = 0, CMDLINE_INVALID = 500, CMDLINE_USAGE = 502 };
// promptvalue results.
enum : int32_t { PROMPT_OK = 0, PROMPT_EOF = 1 };

// 0, 500 (an invalid switch) or 502 (usage shown). argv[0] is the program name.
int32_t parsecmdline(ConfigState& cs, int argc, const char* const* argv);
// Takes argv[*index + 1] into field when it exists and is no switch; otherwise the field is
// cleared and cmd_line_errors set. A value longer than maxLength is refused the same way.
void nextarg(ConfigState& cs, int* index, int argc, const char* const* argv, std::string* field,
             size_t maxLength = CFG_TEXT_SIZE - 1);
bool isswitch(const char* text);
void showusage(const ConfigState& cs);
bool isempty(const std::string& text);

// A port: decimal digits only, 1 to 65535.
bool isvalidport(const std::string& text);
// A host name as it goes into object names, server names and URLs: letters, digits, ".", "-"
// and "_" only, 1 to 255 characters.
bool isvalidhostname(const std::string& text);

// One prompt. A plain answer is one line (up to 1095 characters); an empty answer keeps the
// field. A masked answer is read key by key without echo (at most maxMasked characters).
// PROMPT_EOF when input ends: no prompt loops for ever.
int32_t promptvalue(std::string* field, const std::string& prompt, bool showDefault, bool masked,
                    size_t maxMasked = 256);
// The masked reader: Enter ends, Backspace (0x08 or 0x7f) removes the last character and
// prints "\b \b", any other key prints "*" and is stored up to n characters (further keys print
// "*" too and are dropped). false at end of input. *entered is false when Enter came first.
bool readmaskedinput(std::string* out, size_t n, bool* entered);

// The prompt loops; PROMPT_EOF when input ends.
int32_t promptadmincreds(ConfigState& cs);
int32_t prompthostname(ConfigState& cs);
int32_t promptkvtport(ConfigState& cs);

// Silent-mode checks: 1 when the check failed (its message printed), else 0.
int checkadmincreds(const ConfigState& cs);
int checkkvtport(const ConfigState& cs);
int checkhostname(const ConfigState& cs);
int checksilentunconfig(const ConfigState& cs);
