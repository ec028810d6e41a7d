// The response filter that carries a saved request body through the login page: while it is
// armed for a response, every occurrence of the find text in the page is replaced by the
// replacement as the host streams the page to the client. Unarmed, the entry points leave
// the response to the host (status 0).
//
// A find text split between two chunks is still replaced: the tail of a chunk that could
// start the find text is held back, put before the next chunk, and written at close (dropped
// when the response was aborted).
#pragma once

#include <cstdint>

extern "C" {
void Wardex_TransOpen(void* hostHandle, int32_t* status);
void Wardex_TransWrite(void* hostHandle, const char* data, uint32_t* length, int32_t* reserved,
                       int32_t* status);
void Wardex_TransClose(void* hostHandle, int32_t* reserved, int32_t* status);
void Wardex_TransError(void* reserved, int32_t* second, int32_t* status);
}

