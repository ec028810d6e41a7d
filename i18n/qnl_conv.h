// Conversions between a code set (null: the current one) and UTF-8 or UCS-2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "i18n/qnl_codeset.h"

// Whole buffers. A negative input length means terminated input, and the output is then
// terminated too (the terminator counts in the result). The result is the number of bytes
// (units for UCS-2 output) written. The _ex forms also give the step result through status
// (may be null), so a caller can refuse a cut text.
int32_t qnl_to_utf8(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size);
int32_t qnl_from_utf8(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size);
int32_t qnl_to_ucs2(qnl_codeset_t* cs, const char* in, int32_t len, uint16_t* out, int32_t size);
int32_t qnl_from_ucs2(qnl_codeset_t* cs, const uint16_t* in, int32_t len, char* out, int32_t size);
int32_t qnl_to_utf8_ex(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size,
                       int32_t* status);
int32_t qnl_from_utf8_ex(qnl_codeset_t* cs, const char* in, int32_t len, char* out, int32_t size,
                         int32_t* status);
int32_t qnl_to_ucs2_ex(qnl_codeset_t* cs, const char* in, int32_t len, uint16_t* out,
                       int32_t size, int32_t* status);
int32_t qnl_from_ucs2_ex(qnl_codeset_t* cs, const uint16_t* in, int32_t len, char* out,
                         int32_t size, int32_t* status);

// New buffers of 2 x len + 1 (from UTF-8) and 3 x len + 1 (to UTF-8) bytes; a zero byte follows
// the output. Null and *written 0 for a negative length or no memory. Release with qnl_free.
char* qnl_from_utf8_alloc(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written);
char* qnl_to_utf8_alloc(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written);
char* qnl_from_utf8_alloc_ex(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written,
                             int32_t* status);
char* qnl_to_utf8_alloc_ex(qnl_codeset_t* cs, const char* in, int32_t len, int32_t* written,
                           int32_t* status);
void qnl_free(void* buffer);

// Resumable steps: advance both pointers and lower both counts by what was consumed and
// produced. A null input (in or *in) converts nothing: it resets the direction's shift state
// and lets an encoder close an open shift. They write the shift state of the object given,
// so one object serves one step caller at a time.
int32_t qnl_conv_local_to_ucs2(qnl_codeset_t* cs, const char** in, uint32_t* inCount,
                               uint16_t** out, uint32_t* outCount);
int32_t qnl_conv_ucs2_to_local(qnl_codeset_t* cs, const uint16_t** in, uint32_t* inCount,
                               char** out, uint32_t* outCount);
int32_t qnl_conv_local_to_utf8(qnl_codeset_t* cs, const char** in, uint32_t* inCount,
                               char** out, uint32_t* outCount);
int32_t qnl_conv_utf8_to_local(qnl_codeset_t* cs, const char** in, uint32_t* inCount,
                               char** out, uint32_t* outCount);
