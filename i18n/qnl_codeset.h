// Code sets: the process code set, canonical names, aliases, and objects opened by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "i18n/qnl_settings.h"
#include "i18n/qnl_ucv.h"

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

int32_t qnl_init();
int32_t qnl_term();

int32_t qnl_codeset_from_env(char* buf, size_t size);
int32_t qnl_codeset_canonical_name(const char* name, char* buf, size_t size);
int32_t qnl_os_codepage(const char* name, char* buf, size_t size);
int32_t qnl_codeset_alias(char* name, size_t size);

qnl_codeset_t* qnl_codeset_open(const char* name);
int32_t qnl_codeset_close(qnl_codeset_t* codeset);
const uint8_t* qnl_codeset_table(const qnl_codeset_t* codeset, uint32_t* size);
int32_t qnl_codeset_set_current(qnl_codeset_t* codeset);
qnl_codeset_t* qnl_codeset_current();
const char* qnl_codeset_name(const qnl_codeset_t* codeset);

qnl_codeset_t* qnl_codeset_load(const char* name);
