// Exec rules: CGI/1.1 programs started with posix_spawn and an argument vector, never a shell.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_CGI_H
#define PLATFORM_TIDEWEND_TIDEWEND_CGI_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/tidewend/tidewend_request.h"

struct TwCgiResponse {
    int status = 200;
    std::string reason;
    std::string contentType;
    std::vector<TwHeader> headers;  // the script's other headers
    std::string body;
};

// Parses a script's output: header lines up to an empty line ("\n" or "\r\n"),
// then the body. "Status: 404 Not Found" sets the status, a "Location" without
// a Status gives 302. Output with no Content-Type, Location or Status, or with
// a malformed header line, is refused.
bool TwParseCgiOutput(const std::string& out, TwCgiResponse* resp, std::string* error);

struct TwCgiRun {
    std::string program;            // absolute path of the script
    std::vector<std::string> env;   // "NAME=value"
    std::string input;              // the request body
    int timeoutSeconds = 60;
    size_t maxOutput = 64u * 1024u * 1024u;
};

// Runs the program in its own folder; stdout into *out, stderr into *err.
// Returns false (with *error) when it could not run, timed out, wrote too much
// or died from a signal.
bool TwRunCgi(const TwCgiRun& run, std::string* out, std::string* err, std::string* error);

#endif
