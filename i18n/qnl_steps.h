// Private to i18n: the converters that the conversion steps dispatch to by code-set type,
// the validated UTF-8 reader and writer they share, and code-set objects built from images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "i18n/qnl_object.h"
#include "i18n/qnl_ucv.h"

// Every converter takes (object, address of the input pointer, input end, address of the
// output pointer, output end), converts whole characters only, advances both pointers and
// returns QNL_CONV_DONE, QNL_CONV_FULL or QNL_CONV_INCOMPLETE. A null *in converts nothing:
// it clears the direction's shift state (an encoder first closes an open shift).
typedef int32_t (*qnl_to_ucs2_fn)(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd,
                                  uint16_t** out, uint16_t* outEnd);
typedef int32_t (*qnl_from_ucs2_fn)(qnl_codeset_t* cs, const uint16_t** in,
                                    const uint16_t* inEnd, uint8_t** out, uint8_t* outEnd);
typedef int32_t (*qnl_bytes_fn)(qnl_codeset_t* cs, const uint8_t** in, const uint8_t* inEnd,
                                uint8_t** out, uint8_t* outEnd);

struct qnl_converters {
    qnl_to_ucs2_fn toUcs2;
    qnl_from_ucs2_fn fromUcs2;
    qnl_bytes_fn toUtf8;
    qnl_bytes_fn fromUtf8;
};

// The converters of a code-set type: the pass-through for QNL_CS_OS, null for a type this
// build has no converters for, known or not (such a code set cannot be opened). The table families plug in through the table in qnl_converters.cpp.
const qnl_converters* qnl_converters_for_type(uint16_t type);

// UTF-8 type members and the pass-through.
int32_t qnl_utf8_to_ucs2(qnl_codeset_t*, const uint8_t**, const uint8_t*, uint16_t**, uint16_t*);
int32_t qnl_utf8_from_ucs2(qnl_codeset_t*, const uint16_t**, const uint16_t*, uint8_t**,
                           uint8_t*);
int32_t qnl_utf8_copy(qnl_codeset_t*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);
int32_t qnl_os_to_ucs2(qnl_codeset_t*, const uint8_t**, const uint8_t*, uint16_t**, uint16_t*);
int32_t qnl_os_from_ucs2(qnl_codeset_t*, const uint16_t**, const uint16_t*, uint8_t**, uint8_t*);
int32_t qnl_os_copy(qnl_codeset_t*, const uint8_t**, const uint8_t*, uint8_t**, uint8_t*);

// Validated UTF-8 reading, shared by every member that reads UTF-8: shortest forms only,
// continuation bytes 10xxxxxx, no surrogates, nothing above maxCodePoint (0xFFFF for members
// that hold only the Basic Multilingual Plane, 0x10FFFF otherwise).
enum : int32_t {
    QNL_UTF8_CHAR = 0,        // *cp is the character, *used its bytes
    QNL_UTF8_INVALID = 1,     // *used bytes form one ill-formed sequence (at least 1)
    QNL_UTF8_TRUNCATED = 2,   // the input ends inside a valid prefix
};
// A valid character above maxCodePoint is reported as INVALID over its whole length, so it
// becomes one substitution character.
int32_t qnl_utf8_read(const uint8_t* p, const uint8_t* end, uint32_t maxCodePoint, uint32_t* cp,
                      size_t* used);
// Shortest form of cp (at most 0x10FFFF, no surrogate) into buf; returns its length 1-4.
size_t qnl_utf8_encode(uint32_t cp, uint8_t* buf);

// Checks an image and builds its object (taking ownership of the image on success); null for
// an image that fails the checks: size, mark, a terminated name, T inside the image, G's table
// header inside it for GB18030. It does not ask whether this build can convert the type.
qnl_codeset_t* qnl_codeset_from_image(const uint8_t* image, uint32_t size);

// For tests: the built-in objects.
qnl_codeset_t* qnl_builtin_utf8();
qnl_codeset_t* qnl_builtin_os();
