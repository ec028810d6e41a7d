// Backups of the configuration files the tool changes, and the small file helpers.
//
// Each run remembers, per file, what it did (the backup it made, or that it created the file
// from its template), and the clean-up after a failed run undoes exactly that, renaming this
// run's backup over the file (no new space needed). -u, which keeps the backup, renames a copy of
// it over the file: the backup stays a file of its own. Either happens whole or not at all.
//
// Beside each proxy file a record (".qltlast") names the backup the configure run made of it and
// what that run wrote, so that -u goes back to the file as it was before that run and keeps a
// later edit. A run in progress is marked in the plug-in's folder with its step, so that a run
// that was killed is recognised by the next one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigState.h"

// Backup modes.
enum : int32_t {
    BACKUP_PLUGIN_FILE = 1,  // the plug-in's own files: created from "<file>.template" if missing
    BACKUP_PROXY_FILE = 2,   // proxy configuration files: must exist
};

bool fileexists(const std::string& name);
// Creates a new file (mode 0600) beside the target, named from the prefix and a unique suffix,
// so a rename over the target stays on its file system. The open descriptor, or -1.
int makesiblingtemp(const std::string& target, const char* prefix, std::string* name);
// Writes text to path through a temporary file beside it and a rename; the file keeps its mode.
bool replacefiletext(const std::string& path, const std::string& text);
// The directory test; the original ran it as a logged command, so the log still shows it.
bool direxists(const ConfigState& cs, const std::string& directory);
// Byte copy through a temporary file and a rename; the target keeps its mode (a new target
// takes the source's). 1 when a name is empty, the two name one file, or any step fails.
int copyfile(const std::string& source, const std::string& target);
void deletefile(const std::string& name);
int countfilelines(const std::string& name);
// The file's lines without their "\n" (a "\r" before it is kept, so CRLF files stay CRLF),
// of any length; a last line without a newline counts. *error on open or read failure.
std::vector<std::string> readfilelines(const std::string& name, bool* error);

std::string backupname(const std::string& file);                          // file.qlt
std::string numberedbackupname(const ConfigState& cs, const std::string& file);  // file.qlt.N

int backupcopyconffile(const ConfigState& cs, int32_t mode, const std::string& file);
// 0, or 1 when a restore failed (its message printed; the file stays as it is).
int undobackupcopyconffile(const ConfigState& cs, int32_t mode, const std::string& file);
// Puts the backup in the file's place in one step: renamed, or with keepBackup a copy of it.
// false when it failed (message 88 printed; the file stays as it is).
bool restorebackup(const std::string& backup, const std::string& file, bool keepBackup);

// The proxy file's record, and the working copy a configure run edits before it renames it over
// the file.
std::string proxyrecordname(const std::string& file);
std::string proxyeditname(const std::string& file);
// Notes in the proxy file's record what the run wrote into it. false when it cannot.
bool recordproxywrite(const std::string& file, const std::string& text);

// The mark of a run in progress: written at each step, gone when the run ended by itself.
std::string runmarkname(const ConfigState& cs);
bool markrunstep(const ConfigState& cs, const std::string& step);
// true when a mark is there; *step is what it says.
bool readrunmark(const ConfigState& cs, std::string* step);
void clearrunmark(const ConfigState& cs);

// One run at a time: true when this process holds the lock of the plug-in's folder (taken here,
// held until the process ends); false when another run holds it, *holder its process (0 when
// it cannot be found).
bool takerunlock(const ConfigState& cs, long* holder);
// Removes the working copies (".qltcopy.XXXXXX") that a run cut short left in the folders.
void removeruntemps(const std::vector<std::string>& folders);

// What this run did to a file: "" when nothing; for tests and the dump.
std::string backupjournal(const std::string& file);
// Forgets what the run did (a new run in the same process, i.e. the tests).
void resetbackupjournal();
