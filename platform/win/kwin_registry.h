// The registry, kept in one file in the REGEDIT4 export format.
//
// The file is named by KESTRANE_REGISTRY (default /etc/kestrane/registry.reg). Key paths are
// written with backslashes; a path that does not begin with a root ("HKEY_..." or "HKLM") is
// under HKEY_LOCAL_MACHINE, as the callers' RegOpenKeyEx(HKEY_LOCAL_MACHINE, ...) calls were.
// Keys and value names compare without regard to ASCII case. Only string values ("...") and
// DWORD values (dword:xxxxxxxx) are held; REG_EXPAND_SZ is stored as a string, since nothing
// here expands it.
//
// Reads never lock: writers replace the file by rename, so a reader sees the old file or the new
// one whole. Writers serialise on an flock of "<file>.lock" in the same folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/kwin_status.h"

constexpr const char* KWIN_REGISTRY_ENV = "KESTRANE_REGISTRY";
constexpr const char* KWIN_REGISTRY_DEFAULT = "/etc/kestrane/registry.reg";
// Where the system-wide environment, and so the system Path, lives.
constexpr const char* KWIN_SYSTEM_ENVIRONMENT_KEY =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The registry file in use: KESTRANE_REGISTRY, else the default.
std::string KwinRegistryPath();

enum KwinRegType : int32_t { KWIN_REG_SZ = 1, KWIN_REG_DWORD = 4 };

struct KwinRegValue {
    std::string name;  // "" is the key's default value (@ in the file)
    KwinRegType type = KWIN_REG_SZ;
    std::string text;  // KWIN_REG_SZ
    uint32_t dword = 0;  // KWIN_REG_DWORD
};

struct KwinRegKey {
    std::string path;  // full path with its root, as first written
    std::vector<KwinRegValue> values;
};

// The whole registry in memory; what the functions below load for each call.
class KwinRegistry {
public:
    // KWIN_OK, KWIN_ERR_BAD_FORMAT with *badLine set (1-based), or KWIN_ERR_IO.
    int32_t Parse(const std::string& text, int32_t* badLine);
    // A missing file loads as an empty registry.
    int32_t Load(const std::string& file, int32_t* badLine);
    std::string Serialize() const;

    bool KeyExists(const std::string& key) const;  // also true for a key that only has subkeys
    const KwinRegValue* Find(const std::string& key, const std::string& name) const;
    // Creates the key when it is missing; refuses text with CR, LF or NUL (no way to write them).
    int32_t Set(const std::string& key, const KwinRegValue& value);
    const std::vector<KwinRegKey>& Keys() const { return keys_; }
    // The key and the keys under it, values included.
    KwinRegistry Select(const std::string& key) const;

private:
    KwinRegKey* FindKey(const std::string& canonical);
    std::vector<KwinRegKey> keys_;
};

// "SOFTWARE\X\" -> "HKEY_LOCAL_MACHINE\SOFTWARE\X"; false for an empty path or empty component.
bool KwinRegCanonicalKey(const char* key, std::string* out);

// Each call reads the file anew. A malformed file gives KWIN_ERR_BAD_FORMAT; its line number is
// then in KwinRegLastBadLine() (per thread).
int32_t KwinRegKeyExists(const char* key);  // KWIN_OK or KWIN_ERR_NOT_FOUND
int32_t KwinRegGetString(const char* key, const char* name, std::string* out);
// As above into a caller's buffer; KWIN_ERR_MORE_DATA (and an empty buffer) when it does not fit.
int32_t KwinRegGetStringBuf(const char* key, const char* name, char* buf, size_t size);
// A DWORD value; a string value is KWIN_ERR_BAD_FORMAT (wrong type), as Windows would refuse it.
int32_t KwinRegGetDword(const char* key, const char* name, uint32_t* out);
int32_t KwinRegSetString(const char* key, const char* name, const char* value);
int32_t KwinRegSetDword(const char* key, const char* name, uint32_t value);
int32_t KwinRegLastBadLine();

// Short (8.3) names do not exist here: the path comes back unchanged, or KWIN_ERR_MORE_DATA.
int32_t KwinGetShortPathName(const char* longPath, char* buf, size_t size);

// The system Path value.
int32_t KwinRegGetSystemPath(std::string* out);
int32_t KwinRegSetSystemPath(const char* value);
