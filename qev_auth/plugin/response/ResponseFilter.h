// Arming the response filter of a request context (the filter steps themselves are the
// plug-in's Wardex_Trans* entry points): the texts it replaces and the bytes it holds back.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

// Arms the filter of the context with copies of both texts. Only a replacement that is strict
// base64 (what the plug-in itself writes into a login page) is ever put into a page, and an
// empty find text would match everywhere: both are refused with 1, leaving the filter
// disarmed. 1 also when memory is short; else 0.
int ArmDatamorph(ThreadHandle* th, const char* find, const char* replacement);

// Disarms the filter and frees its texts and held-back bytes.
void DisarmDatamorph(ThreadHandle* th);
