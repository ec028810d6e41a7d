// What a log line may hold: no URL userinfo ("user:password@"), and every
// control character escaped ("\x0a"), so a line is one line and keeps no secret.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_LOG_H
#define PLATFORM_TIDEWEND_TIDEWEND_LOG_H

#include <string>

std::string TwLogSafe(const std::string& text);

#endif
