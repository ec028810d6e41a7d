// The cryptographic library's failure hook for the plug-in. Every failure also comes back as
// a result that the caller turns into its own error code, so nothing is done here.
#include "crypto/zelk_error.h"

void zelk_error_hook(int32_t) {}
