// Taking the plug-in out of the proxy again: an explicit unconfigure run (-u) or the clean-up
// after a configure run that failed part-way; the proxy service's stop and start; the system
// Path edit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigState.h"

// A file as it was before this run changed it, so the clean-up can put it back (or remove it
// when the run created it).
struct FileSnapshot {
    std::string path;
    bool existed = false;
    std::string data;
    uint32_t mode = 0600;
};
FileSnapshot takesnapshot(const std::string& path);
bool restoresnapshot(const FileSnapshot& snapshot);

// What a configure run did beyond the progress states of ConfigState, for its clean-up.
struct ConfigRunRecord {
    std::vector<FileSnapshot> snapshots;  // restored in reverse order
    bool createdCgiDir = false;
    bool copiedDirqueryProgram = false;   // the program, apart from its dirquery.cfg
    bool dirqueryExisted = false;         // a dirquery program was there before this run
};
ConfigRunRecord& RunRecord();

// The proxy's service name for its kind.
const char* kvtservicename(const ConfigState& cs);
// 1 on success (also when already stopped, or already running), 0 on failure. Both wait until
// the service has reached the state.
int stopservice(const char* name);
int startservice(const char* name);
int stopkvt(const ConfigState& cs);
int startkvt(const ConfigState& cs);

// 0 removed, 3 not in the Path, 1 an empty name or a registry failure. Whole entries only.
int removefromsystempath(const std::string& directory);
int cleanenvironment(const ConfigState& cs);

// 0 when every undo step worked; otherwise 1 (each failure printed).
int unconfigure(ConfigState& cs);
