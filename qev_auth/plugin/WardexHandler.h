// The handler step the proxy host calls (and the other steps call) to send the response a
// step prepared in the request context.
#pragma once

#include <cstdint>

extern "C" {
// Sends the response prepared in the calling thread's context; the status word is always 200.
void Wardex_Handler(void* hostHandle, int32_t* status);
}
