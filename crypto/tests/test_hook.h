// The error hook of the test programs records every status the library reports.
#pragma once
#include <cstdint>
#include <vector>

std::vector<int32_t>& HookCodes();   // statuses since the last ClearHookCodes()
void ClearHookCodes();
