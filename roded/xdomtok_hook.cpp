// The cryptographic library's failure hook for the token library. Every failure already comes
// back as a result that the token library turns into a status, so nothing is done here.
#include "crypto/zelk_error.h"

void zelk_error_hook(int32_t) {}
