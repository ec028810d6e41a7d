// The policy server's path and once-only calls, and the registry reads behind them.
#pragma once
#include <pthread.h>

// Where the policy server's base installation is recorded.
constexpr const char* ZQ_BASE_REGISTRY_KEY = "SOFTWARE\\Bellrith Inc.\\Tessaly Base";

// The base installation folder with suffix appended, every backslash turned into "/", as a new
// malloc() text; null when the installation is not recorded or memory runs out.
char* zq_get_path(const char* suffix);

// A string value of the registry as a new malloc() text; null when the key or value is
// missing, the registry cannot be read, or memory runs out.
char* zq_registry_string(const char* key, const char* name);

// Runs routine once per process; 0 when it has run.
int zq_pthread_once(pthread_once_t* control, void (*routine)(void));
