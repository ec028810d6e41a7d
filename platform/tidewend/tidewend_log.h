// What a log line may hold: no URL userinfo ("user:password@"), and every
// control character escaped ("\x0a"), so a line is one line and keeps no secret.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_LOG_H
#define PLATFORM_TIDEWEND_TIDEWEND_LOG_H

#include <cstddef>
#include <string>

std::string TwLogSafe(const std::string& text);
// The same, appended to out: a batch of lines is built without a copy per line.
void TwLogSafeAppend(const char* text, size_t length, std::string* out);
// TwLogSafeAppend of a line that needs nothing done (nearly every line), with the line end
// "\n" after it, put at line[0, room): true with *used the bytes put there. False, and line's
// bytes of no use, when the line needs care or does not fit: TwLogSafeAppend then takes it.
bool TwLogSafeCopyLine(const char* text, size_t length, char* line, size_t room, size_t* used);
// Lines are looked at 32 bytes at a time where the processor can, else 16 at a time: off
// takes the narrow way anywhere (tests look at both). Returns whether the wide way was on.
bool TwLogWideLook(bool on);

#endif
