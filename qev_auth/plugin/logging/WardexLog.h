// Numbered messages and the log writer. Every log call takes the letters, level and file
// from the global request context ("", -1, "" before Wardex_Init has set them, or while
// there is none), applies the gate before any text is built, builds the text with
// BuildMessage and hands it to WriteLog.
//
// Texts put into a message through "%s" have their control characters escaped ("\r", "\n",
// "\t" kept as tab, others as "\xHH"), so request data can never start a forged log line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qev_auth/plugin/logging/HostContext.h"
#include "qev_auth/plugin/logging/WardexMessages.h"

constexpr size_t kMessageRoom = 4000;  // BuildMessage: at most 3999 characters
constexpr size_t kLogLineRoom = 4064;  // a log line: at most 4063 characters

enum LogDestination : int32_t {
  LogToContext = 1,  // target is a HostContext: the host's trace log (and error log for E)
  LogToStream = 2,   // target is an open FILE*
};

struct LogSettings {
  const char* letters;
  int32_t level;
  const char* file;
};
// The context whose settings CurrentLogSettings reads: the request contexts' table publishes
// its global context here when it creates one, and null before freeing it.
void SetLogContext(const HostContext* global);
// The global context whose log settings every log call reads (see SetLogContext).
extern std::atomic<const HostContext*> g_wardexLogContext;
// Inline: every log call reads them, and most lines a request asks for are then dropped.
inline LogSettings CurrentLogSettings() {
  const HostContext* g = g_wardexLogContext.load(std::memory_order_acquire);
  if (g == nullptr || g->traceLetters == nullptr) return LogSettings{"", -1, ""};
  return LogSettings{g->traceLetters, g->traceLevel, g->traceFile ? g->traceFile : ""};
}

// False when the message is to be dropped: neither level is -1 and the letter is not among
// the letters or the message level is above the current level.
bool LogGatePasses(char letter, int32_t level, const char* letters, int32_t currentLevel);
// LogGatePasses, where every log call can have it without a call: most lines a request asks
// for are dropped by it.
inline bool LogGateOpen(char letter, int32_t level, const char* letters, int32_t currentLevel) {
  if (level == -1 || currentLevel == -1) return true;
  if (level > currentLevel || letter == '\0' || letters == nullptr) return false;
  const char* p = letters;
  while (*p != '\0' && *p != letter) ++p;
  return *p != '\0';
}

// A new text (free() it) of at most 3999 characters: the catalog text of the number used as
// the format (number 0: defaultFormat itself), filled with the arguments. A catalog text
// whose conversions differ from the default's is not trusted as a format; the default is
// used instead. Null when memory cannot be had.
char* BuildMessage(int32_t number, const char* defaultFormat, ...)
    __attribute__((format(printf, 2, 3)));
char* BuildMessageV(int32_t number, const char* defaultFormat, va_list args);

// True when both formats take the same arguments in the same order. A format with a
// conversion this formatter does not take (%n, positional or wide arguments) matches nothing.
bool SameConversions(const char* a, const char* b);

// Writes one message to target (null, a FILE* or a HostContext*, by destination): target
// null, the text and a newline on standard output; destination
// LogToStream, the dated line and a newline on the stream (flushed); otherwise the dated line
// with "\r\n" to the host's trace log of the context, and for letter E the bare text to the
// host's error log; a context without a host handle (the global one), the dated line with
// "\r\n" on standard error. The file argument is accepted and not used.
void WriteLog(void* target, int32_t destination, const char* text, char letter, int32_t level,
              const char* letters, int32_t currentLevel, const char* file);

// The log call pattern for a numbered message of the table, with its own letter and level
// (LogMessage) or with the ones the caller gives (LogMessageAs). The target is the request
// context at hand.
// LogMessage asks the gate before the variadic call: most lines a request asks for are
// dropped, and a dropped line then costs neither the argument list nor the formatter.
// The gate answers with what the line needs (null: dropped), so that a line that passes
// looks its message up once.
// What the gate answers for a number the table does not hold: an error line of level 1
// with an empty text.
extern const WardexMessage kUnknownLogMessage;
// Inline, and the table with it: a call of a constant number finds its message's letter and
// level as it compiles, so that the gate is a look at the settings and no call.
inline const WardexMessage* LogMessageGate(int32_t number) {
  const WardexMessage* m = wardex_messages::Find(number);
  const LogSettings s = CurrentLogSettings();
  if (!LogGateOpen(m ? m->letter : 'E', m ? m->level : 1, s.letters, s.level)) return nullptr;
  return m ? m : &kUnknownLogMessage;
}
void LogMessagePassed(HostContext* th, const WardexMessage* gate, int32_t number, ...);
// The same for a message given no arguments, which then sets up no argument list.
void LogMessagePassedBare(HostContext* th, const WardexMessage* gate, int32_t number);
template <typename... Args>
inline void LogMessage(HostContext* th, int32_t number, Args... args) {
  if (const WardexMessage* gate = LogMessageGate(number)) {
    if constexpr (sizeof...(Args) == 0) LogMessagePassedBare(th, gate, number);
    else LogMessagePassed(th, gate, number, args...);
  }
}
void LogMessageAs(HostContext* th, int32_t number, char letter, int32_t level, ...);
// A line without a catalog number: the format is the caller's own text (its "%s" arguments
// escaped as above). The gate is applied before the text is built, so a dropped debug line
// costs no formatting.
void LogText(HostContext* th, char letter, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same for a program without a host (the object space manager): to the stream when it
// is open, else to standard output.
void LogMessageTo(FILE* stream, int32_t number, ...);

// The catalog text of a message that is used as an argument ("succeeded", "junction").
const char* MessageText(int32_t number);
