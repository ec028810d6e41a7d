// String functions for zero-terminated UCS-2 text; units compare unsigned and surrogates are
// plain units. Each follows the byte-string function of the same name.
#pragma once

#include <cstddef>
#include <cstdint>

size_t qnl_ucs2_strlen(const uint16_t* s);
size_t qnl_ucs2_strnlen(const uint16_t* s, size_t limit);
uint16_t* qnl_ucs2_strcat(uint16_t* dst, const uint16_t* src);
uint16_t* qnl_ucs2_strchr(const uint16_t* s, uint16_t c);
uint16_t* qnl_ucs2_strcpy(uint16_t* dst, const uint16_t* src);
size_t qnl_ucs2_strcspn(const uint16_t* s, const uint16_t* set);
uint16_t* qnl_ucs2_strncat(uint16_t* dst, const uint16_t* src, size_t n);
int32_t qnl_ucs2_strncmp(const uint16_t* a, const uint16_t* b, size_t n);
uint16_t* qnl_ucs2_strncpy(uint16_t* dst, const uint16_t* src, size_t n);
uint16_t* qnl_ucs2_strpbrk(const uint16_t* s, const uint16_t* set);
uint16_t* qnl_ucs2_strrchr(const uint16_t* s, uint16_t c);
size_t qnl_ucs2_strspn(const uint16_t* s, const uint16_t* set);
uint16_t* qnl_ucs2_strtok_r(uint16_t* s, const uint16_t* delim, uint16_t** save);
uint16_t* qnl_ucs2_strstr(const uint16_t* s, const uint16_t* pattern);
