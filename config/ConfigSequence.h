// The configure sequence of zqqltcfg: every step in order behind its gate, the clean-up after a
// failure, and the exit status.
#pragma once

#include "config/ConfigState.h"

// The whole run; returns the exit status (0 or 1).
int runzqqltcfg(ConfigState& cs, int argc, const char* const* argv);
