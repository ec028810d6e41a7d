// A code-set object and the results of a conversion step: what the code-set functions, the
// conversion interface and every converter share.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint16_t {
    QNL_CS_SBCS = 1,
    QNL_CS_DBCS = 2,
    QNL_CS_MBCS = 3,
    QNL_CS_EBCDIC_DBCS = 4,
    QNL_CS_UTF8 = 6,
    QNL_CS_EBCDIC_SBCS = 8,
    QNL_CS_OS = 9,
    QNL_CS_GB18030 = 10,
};

// One opened code set. The buffer conversions copy it, so keep it small: the image is
// referenced, never embedded.
struct qnl_codeset_t {
    const uint8_t* table;   // converter image, owned; null for built-in and UTF-8 objects
    uint16_t type;          // QNL_CS_*
    uint16_t loaded;        // 1 when built from a converter file
    uint16_t value62;       // copied from the image header, unused
    uint16_t value56;       // copied from the image header, unused
    char name[16];          // copied from image offset 64, not necessarily terminated
    uint8_t encState;       // shift state towards the local code set
    uint8_t decState;       // shift state from it
    uint32_t tableSize;     // bytes of the image, 0 without one
    uint8_t substituted;    // set when a conversion to UCS-2 put "?" for a character beyond U+FFFF
};

// Step results, also reported through the status arguments of the buffer forms.
enum : int32_t {
    QNL_CONV_DONE = 0,        // the input is used up
    QNL_CONV_FULL = 1,        // the output is full; the rest of the input was not converted
    QNL_CONV_INCOMPLETE = 2,  // the input ends inside a sequence, which was not converted
    // Added to the step result by the _ex forms towards UCS-2: a character beyond U+FFFF,
    // which UCS-2 cannot hold, was written as "?". The resumable steps set the object's
    // substituted field instead.
    QNL_CONV_SUBSTITUTED = 4,
};
