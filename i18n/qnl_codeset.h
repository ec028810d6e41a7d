// Code sets: the process code set, canonical names, aliases, and objects opened by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "i18n/qnl_object.h"
#include "i18n/qnl_settings.h"
#include "i18n/qnl_ucv.h"

// Opens code sets by name, keeps one current for the process, and brings names into a canonical
// form. Getting or setting the current code set runs qnl_init by itself; an object from
// qnl_codeset_open is released with qnl_codeset_close.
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
