// The response filter that carries a saved request body through the login page: while it is
// armed for a response, every occurrence of the find text in the page is replaced by the
// replacement as the host streams the page to the client. Unarmed, the entry points leave
// the response to the host (status 0).
//
// A find text split between two chunks is still replaced: the tail of a chunk that could
// start the find text is held back, put before the next chunk, and written at close (dropped
// when the response was aborted).
#pragma once

#include <cstddef>
#include <cstdint>

struct ThreadHandle;

extern "C" {
void Wardex_TransOpen(void* hostHandle, int32_t* status);
void Wardex_TransWrite(void* hostHandle, const char* data, uint32_t* length, int32_t* reserved,
                       int32_t* status);
void Wardex_TransClose(void* hostHandle, int32_t* reserved, int32_t* status);
void Wardex_TransError(void* reserved, int32_t* second, int32_t* status);
}

// Arms the filter of the context with copies of both texts. Only a replacement that is strict
// base64 (what the plug-in itself writes into a login page) is ever put into a page, and an
// empty find text would match everywhere: both are refused with 1, leaving the filter
// disarmed. 1 also when memory is short; else 0.
int ArmDatamorph(ThreadHandle* th, const char* find, const char* replacement);

// Disarms the filter and frees its texts and held-back bytes.
void DisarmDatamorph(ThreadHandle* th);
