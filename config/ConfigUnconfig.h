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
    bool serverRegistered = false;        // unconfigure: the policy server lists this server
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
// true when the proxy's service runs.
bool kvtrunning(const ConfigState& cs);

// 0 removed, 3 not in the Path, 1 an empty name or a registry failure. Whole entries only.
int removefromsystempath(const std::string& directory);
int cleanenvironment(const ConfigState& cs);

// What an unconfigure run (-u) needs, checked before it changes anything: the administrator's
// credentials (asked for unless silent), the host name the configure run recorded in the policy
// API configuration file (a different -hostname is refused; without a record -hostname is
// needed), and the administrator's password against the policy server, which also tells whether
// the server is registered. 0, or 1 with its message printed.
int checkunconfigure(ConfigState& cs);

// 0 when every undo step worked; otherwise 1 (each failure printed). An unconfigure run removes
// the server's registration first, while the proxy files still load the plug-in: when that
// fails nothing else changes and the proxy starts again protected. When a proxy file cannot be
// restored (here or in the clean-up after a failed run) the proxy is left stopped.
int unconfigure(ConfigState& cs);
