// The two settings, read through the environment until set: the folder of converter files
// and the aliases file (QNLDIR), and the catalog search path (NLSPATH).
#pragma once

#include <cstddef>
#include <cstdint>

int32_t qnl_set_dir(const char* text);
const char* qnl_get_dir();
int32_t qnl_set_nlspath(const char* text);
int32_t qnl_prepend_nlspath(const char* text);
const char* qnl_get_nlspath();

// Private to i18n: text into buf, cut to size - 1 bytes and terminated (nothing for size 0);
// the two may overlap.
void qnl_copy_cut(char* buf, size_t size, const char* text);
