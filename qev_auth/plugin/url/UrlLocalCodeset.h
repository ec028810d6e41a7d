// The plug-in's local code set for URL conversion, set once at initialisation.
#pragma once

// Takes the plug-in's one local code-set name (WardexLocalCodesetName) as the code set that
// request paths are converted to. Called by Wardex_Init before requests run.
void InitLocalCodeset();
