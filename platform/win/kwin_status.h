// Status codes of the Windows layer. The numbers follow the Windows error codes that the
// calling code was written against, so a caller can print or compare them unchanged.
#pragma once

#include <cstdint>

enum : int32_t {
    KWIN_OK = 0,
    KWIN_ERR_NOT_FOUND = 2,          // key, value, file, event or service program missing
    KWIN_ERR_ACCESS_DENIED = 5,
    KWIN_ERR_BAD_FORMAT = 13,        // a malformed registry or profile file
    KWIN_ERR_EOF = 38,               // end of input
    KWIN_ERR_INVALID_PARAMETER = 87,
    KWIN_ERR_ALREADY_EXISTS = 183,
    KWIN_ERR_MORE_DATA = 234,        // the value does not fit the caller's buffer; nothing is cut
    KWIN_ERR_IO = 1117,
    KWIN_ERR_SERVICE_CANNOT_START = 1053,
    KWIN_ERR_SERVICE_ALREADY_RUNNING = 1056,
    KWIN_ERR_SERVICE_DOES_NOT_EXIST = 1060,
    KWIN_ERR_SERVICE_NOT_ACTIVE = 1062,
    KWIN_ERR_TIMEOUT = 1460,
};
