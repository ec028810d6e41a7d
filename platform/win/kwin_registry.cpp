/*
 * Keeps the registry as a list of keys, each with its list of values, and moves it between memory
 * and one text file. A read loads the whole file into a fresh KwinRegistry, by way of Load and
 * Parse, and then searches it with Find or KeyExists. A write goes through UpdateLocked, which
 * takes the lock, loads, changes one value with Set and replaces the file with what Serialize
 * gives. Paths pass through KwinRegCanonicalKey before they are compared, so one key has one form
 * apart from the case of its letters. Comments and blank lines are not kept in memory, so the
 * first write drops them from the file.
 */
#include "platform/win/kwin_registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/win/kwin_text.h"

namespace {

// Limit in bytes handed to SplitLines; when that refuses the text, Parse refuses the whole file.
constexpr size_t kMaxLine = 16384;
// Set to 0 before each load, so it speaks of this thread's latest load. A call refused for its
// parameters before loading leaves the earlier number in place.
thread_local int32_t t_badLine = 0;

const char* const kLocalMachine = "HKEY_LOCAL_MACHINE";

bool ParseQuoted(const std::string& line, size_t* pos, std::string* out) {
    if (*pos >= line.size() || line[*pos] != '"') {
        return false;
    }
    out->clear();
    for (size_t i = *pos + 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\') {
            if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) {
                return false;
            }
            // The increment steps over the escaped character, so an escaped quote is not taken for
            // the closing one.
            out->push_back(line[++i]);
        } else if (c == '"') {
            *pos = i + 1;
            return true;
        } else {
            out->push_back(c);
        }
    }
    return false;
}

// The inverse of ParseQuoted: it escapes just the two characters that ParseQuoted unescapes, so a
// string without line ends comes back as it was.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool HexDigit(char c, uint32_t* v) {
    if (c >= '0' && c <= '9') {
        *v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        *v = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        *v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
        return false;
    }
    return true;
}

// The line must be trimmed and not empty: line[0] is read unchecked, and a trailing blank would
// make the value malformed. On failure *v may be half filled, and Parse then discards it.
bool ParseValueLine(const std::string& line, KwinRegValue* v) {
    size_t pos = 0;
    if (line[0] == '@') {
        v->name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, &pos, &v->name)) {
        return false;
    }
    while (pos < line.size() && kwin::IsBlank(line[pos])) {
        ++pos;
    }
    if (pos >= line.size() || line[pos] != '=') {
        return false;
    }
    ++pos;
    while (pos < line.size() && kwin::IsBlank(line[pos])) {
        ++pos;
    }
    std::string rest = line.substr(pos);
    if (!rest.empty() && rest[0] == '"') {
        size_t p = 0;
        // The closing quote must be the last character; text after it, as in "a" b, makes the line
        // malformed.
        if (!ParseQuoted(rest, &p, &v->text) || p != rest.size()) {
            return false;
        }
        v->type = KWIN_REG_SZ;
        return true;
    }
    if (kwin::StartsWithNoCase(rest, "dword:")) {
        std::string hex = rest.substr(6);
        // Eight hex digits are exactly 32 bits, so the shifts below lose nothing. For dword:1f, n
        // becomes 1 and then (1 << 4) | 15 = 31.
        if (hex.empty() || hex.size() > 8) {
            return false;
        }
        uint32_t n = 0;
        for (char c : hex) {
            uint32_t d = 0;
            if (!HexDigit(c, &d)) {
                return false;
            }
            n = (n << 4) | d;
        }
        v->type = KWIN_REG_DWORD;
        v->dword = n;
        return true;
    }
    return false;
}

// Entries are written one per line and Quote has no escape for line ends, so a CR or LF would
// split an entry when the file is next parsed.
bool ValidText(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos;
}

int32_t LoadCurrent(KwinRegistry* reg) {
    t_badLine = 0;
    return reg->Load(KwinRegistryPath(), &t_badLine);
}

// Loads the current file into reg and finds the value there, which must be of the given type.
int32_t FindCurrent(KwinRegistry* reg, const char* key, const char* name, KwinRegType type,
                    const KwinRegValue** out) {
    int32_t rc = LoadCurrent(reg);
    if (rc != KWIN_OK) {
        return rc;
    }
    // A null name means the key's default value. The pointer handed back leads into reg, so reg
    // must outlive its use.
    const KwinRegValue* v = reg->Find(key, name ? name : "");
    if (v == nullptr) {
        return KWIN_ERR_NOT_FOUND;
    }
    // A wrong type shares its status with a malformed file; they differ in t_badLine, which is
    // still 0 here because the load succeeded.
    if (v->type != type) {
        return KWIN_ERR_BAD_FORMAT;
    }
    *out = v;
    return KWIN_OK;
}

// The key itself or one of its subkeys.
bool AtOrBelow(const std::string& path, const std::string& canonical) {
    // The added backslash keeps SOFTWARE\AppTwo from counting as a subkey of SOFTWARE\App.
    return kwin::EqualsNoCase(path, canonical) || kwin::StartsWithNoCase(path, canonical + "\\");
}

// Reads, changes and rewrites the file while holding the writers' lock, so that concurrent
// writers never lose each other's values.
int32_t UpdateLocked(const std::string& key, const KwinRegValue& value) {
    const std::string path = KwinRegistryPath();
    // The lock is on a file of its own because the registry file is replaced by rename: a lock on
    // that file would stay with the old one, and the next writer would lock the new one at once.
    const std::string lockPath = path + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        return errno == EACCES ? KWIN_ERR_ACCESS_DENIED : KWIN_ERR_IO;
    }
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lockFd);
            return KWIN_ERR_IO;
        }
    }
    KwinRegistry reg;
    t_badLine = 0;
    // The load must come after the lock is held; a copy read earlier could lack another writer's
    // value and erase it. If the load or Set fails, nothing is written.
    int32_t rc = reg.Load(path, &t_badLine);
    if (rc == KWIN_OK) {
        rc = reg.Set(key, value);
    }
    if (rc == KWIN_OK) {
        rc = kwin::WriteFileAtomic(path, reg.Serialize(), 0644);
    }
    // The lock file is left in place. Removing it would let one writer hold the deleted file while
    // another locks a new one.
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return rc;
}

}  // namespace

std::string KwinRegistryPath() {
    const char* env = getenv(KWIN_REGISTRY_ENV);
    return (env != nullptr && env[0] != '\0') ? std::string(env) : std::string(KWIN_REGISTRY_DEFAULT);
}

// Letters keep the case they came in, since the comparisons ignore it. *out is written only on
// success.
bool KwinRegCanonicalKey(const char* key, std::string* out) {
    if (key == nullptr) {
        return false;
    }
    std::string k = key;
    // Backslashes at either end are dropped, so a path made only of them ends up empty and is
    // refused. Doubled ones inside the path are refused further down.
    while (!k.empty() && k.back() == '\\') {
        k.pop_back();
    }
    while (!k.empty() && k.front() == '\\') {
        k.erase(0, 1);
    }
    if (k.empty()) {
        return false;
    }
    if (kwin::EqualsNoCase(k, "HKLM") || kwin::StartsWithNoCase(k, "HKLM\\")) {
        // Dropping four characters keeps the separator: HKLM\SOFTWARE leaves \SOFTWARE to follow
        // the full root name, and HKLM alone leaves nothing.
        k = std::string(kLocalMachine) + k.substr(4);
    } else if (!kwin::StartsWithNoCase(k, "HKEY_")) {
        k = std::string(kLocalMachine) + "\\" + k;
    }
    // A path is written between brackets on one line, so a ] or a line end inside it could not be
    // read back.
    if (k.find("\\\\") != std::string::npos || !ValidText(k) || k.find(']') != std::string::npos) {
        return false;
    }
    *out = k;
    return true;
}

// Clears the keys first and again on a bad line, so a failed parse leaves an empty registry rather
// than the part read so far.
int32_t KwinRegistry::Parse(const std::string& text, int32_t* badLine) {
    keys_.clear();
    std::vector<std::string> lines;
    int32_t tooLong = 0;
    if (!kwin::SplitLines(text, kMaxLine, &lines, &tooLong)) {
        if (badLine) {
            *badLine = tooLong;
        }
        return KWIN_ERR_BAD_FORMAT;
    }
    if (lines.empty()) {
        return KWIN_OK;
    }
    // Points into keys_, whose elements move when it grows; it is therefore set anew after each
    // push_back.
    KwinRegKey* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = kwin::TrimBlanks(lines[i]);
        bool ok = true;
        if (i == 0) {
            // The header must be the very first line, in this exact case; not even a comment or a
            // blank line may precede it.
            ok = line == "REGEDIT4";
        } else if (line.empty() || line[0] == ';') {
            continue;
        } else if (line[0] == '[') {
            std::string canonical;
            // The form [-key], which deletes a key in a REGEDIT4 import, is refused rather than
            // read as a key name.
            ok = line.back() == ']' && line.size() > 2 && line[1] != '-' &&
                 KwinRegCanonicalKey(line.substr(1, line.size() - 2).c_str(), &canonical);
            if (ok) {
                // A key that appears twice is merged into its first entry, which keeps its place
                // and spelling.
                current = FindKey(canonical);
                if (current == nullptr) {
                    keys_.push_back(KwinRegKey{canonical, {}});
                    current = &keys_.back();
                }
            }
        } else {
            KwinRegValue v;
            // A value line before the first key line has no key to belong to and is malformed.
            ok = current != nullptr && ParseValueLine(line, &v);
            if (ok) {
                // Later lines win, as an import of the file would leave it.
                bool replaced = false;
                for (auto& old : current->values) {
                    if (kwin::EqualsNoCase(old.name, v.name)) {
                        old = v;
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) {
                    current->values.push_back(v);
                }
            }
        }
        if (!ok) {
            keys_.clear();
            if (badLine) {
                *badLine = static_cast<int32_t>(i + 1);
            }
            return KWIN_ERR_BAD_FORMAT;
        }
    }
    return KWIN_OK;
}

// On a read error other than a missing file the keys held before stay as they were, and *badLine
// is not written.
int32_t KwinRegistry::Load(const std::string& file, int32_t* badLine) {
    std::string text;
    int32_t rc = kwin::ReadWholeFile(file, &text);
    if (rc == KWIN_ERR_NOT_FOUND) {
        keys_.clear();
        return KWIN_OK;
    }
    if (rc != KWIN_OK) {
        return rc;
    }
    return Parse(text, badLine);
}

// Keys and values come out in the order they are held, so rewriting an unchanged registry keeps
// their order.
std::string KwinRegistry::Serialize() const {
    std::string out = "REGEDIT4\n";
    for (const auto& k : keys_) {
        out += "\n[" + k.path + "]\n";
        for (const auto& v : k.values) {
            out += v.name.empty() ? std::string("@") : Quote(v.name);
            out += "=";
            if (v.type == KWIN_REG_DWORD) {
                char hex[16];
                // Padded to eight digits: 31 gives dword:0000001f, which is 14 characters and a
                // NUL in the 16 bytes.
                snprintf(hex, sizeof hex, "dword:%08x", v.dword);
                out += hex;
            } else {
                out += Quote(v.text);
            }
            out += "\n";
        }
    }
    return out;
}

// Expects a path already in canonical form. The pointer holds only until keys_ next grows or is
// cleared.
KwinRegKey* KwinRegistry::FindKey(const std::string& canonical) {
    for (auto& k : keys_) {
        if (kwin::EqualsNoCase(k.path, canonical)) {
            return &k;
        }
    }
    return nullptr;
}

bool KwinRegistry::KeyExists(const std::string& key) const {
    std::string canonical;
    if (!KwinRegCanonicalKey(key.c_str(), &canonical)) {
        return false;
    }
    for (const auto& k : keys_) {
        if (AtOrBelow(k.path, canonical)) {
            return true;
        }
    }
    return false;
}

KwinRegistry KwinRegistry::Select(const std::string& key) const {
    KwinRegistry out;
    std::string canonical;
    if (!KwinRegCanonicalKey(key.c_str(), &canonical)) {
        return out;
    }
    for (const auto& k : keys_) {
        if (AtOrBelow(k.path, canonical)) {
            out.keys_.push_back(k);
        }
    }
    return out;
}

// The result points into this registry and is good only until the registry is changed or
// destroyed. A path that cannot be made canonical is simply not found.
const KwinRegValue* KwinRegistry::Find(const std::string& key, const std::string& name) const {
    std::string canonical;
    if (!KwinRegCanonicalKey(key.c_str(), &canonical)) {
        return nullptr;
    }
    for (const auto& k : keys_) {
        if (kwin::EqualsNoCase(k.path, canonical)) {
            for (const auto& v : k.values) {
                if (kwin::EqualsNoCase(v.name, name)) {
                    return &v;
                }
            }
            // Parse and Set add a key only after FindKey has missed it, so no second entry of the
            // same path needs searching.
            return nullptr;
        }
    }
    return nullptr;
}

int32_t KwinRegistry::Set(const std::string& key, const KwinRegValue& value) {
    std::string canonical;
    // All checks come before the first change, so a refused call does not leave a new empty key
    // behind.
    if (!KwinRegCanonicalKey(key.c_str(), &canonical) || !ValidText(value.name) ||
        (value.type == KWIN_REG_SZ && !ValidText(value.text))) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    KwinRegKey* k = FindKey(canonical);
    if (k == nullptr) {
        keys_.push_back(KwinRegKey{canonical, {}});
        k = &keys_.back();
    }
    for (auto& v : k->values) {
        if (kwin::EqualsNoCase(v.name, value.name)) {
            // An overwritten value keeps its old spelling and its place in the list, whatever case
            // the caller used.
            const std::string keepName = v.name;
            v = value;
            v.name = keepName;
            return KWIN_OK;
        }
    }
    k->values.push_back(value);
    return KWIN_OK;
}

int32_t KwinRegKeyExists(const char* key) {
    if (key == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    KwinRegistry reg;
    int32_t rc = LoadCurrent(&reg);
    if (rc != KWIN_OK) {
        return rc;
    }
    // A key path that cannot be made canonical also ends here as KWIN_ERR_NOT_FOUND.
    return reg.KeyExists(key) ? KWIN_OK : KWIN_ERR_NOT_FOUND;
}

int32_t KwinRegGetString(const char* key, const char* name, std::string* out) {
    if (key == nullptr || out == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    // Cleared before the load, so a failure leaves an empty string; KwinRegGetDword instead leaves
    // *out untouched.
    out->clear();
    KwinRegistry reg;
    const KwinRegValue* v = nullptr;
    int32_t rc = FindCurrent(&reg, key, name, KWIN_REG_SZ, &v);
    if (rc != KWIN_OK) {
        return rc;
    }
    *out = v->text;
    return KWIN_OK;
}

int32_t KwinRegGetStringBuf(const char* key, const char* name, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    // Emptied before the lookup, so the caller has a terminated string even when the value is
    // missing or the file is bad.
    buf[0] = '\0';
    std::string value;
    int32_t rc = KwinRegGetString(key, name, &value);
    if (rc != KWIN_OK) {
        return rc;
    }
    return kwin::CopyBounded(buf, size, value) ? KWIN_OK : KWIN_ERR_MORE_DATA;
}

int32_t KwinRegGetDword(const char* key, const char* name, uint32_t* out) {
    if (key == nullptr || out == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    KwinRegistry reg;
    const KwinRegValue* v = nullptr;
    int32_t rc = FindCurrent(&reg, key, name, KWIN_REG_DWORD, &v);
    if (rc != KWIN_OK) {
        return rc;
    }
    *out = v->dword;
    return KWIN_OK;
}

int32_t KwinRegSetString(const char* key, const char* name, const char* value) {
    if (key == nullptr || value == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    KwinRegValue v;
    v.name = name ? name : "";
    v.type = KWIN_REG_SZ;
    v.text = value;
    return UpdateLocked(key, v);
}

int32_t KwinRegSetDword(const char* key, const char* name, uint32_t value) {
    if (key == nullptr) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    KwinRegValue v;
    v.name = name ? name : "";
    v.type = KWIN_REG_DWORD;
    v.dword = value;
    return UpdateLocked(key, v);
}

int32_t KwinRegLastBadLine() {
    return t_badLine;
}

int32_t KwinGetShortPathName(const char* longPath, char* buf, size_t size) {
    if (longPath == nullptr || buf == nullptr || size == 0) {
        return KWIN_ERR_INVALID_PARAMETER;
    }
    return kwin::CopyBounded(buf, size, longPath) ? KWIN_OK : KWIN_ERR_MORE_DATA;
}

int32_t KwinRegGetSystemPath(std::string* out) {
    return KwinRegGetString(KWIN_SYSTEM_ENVIRONMENT_KEY, "Path", out);
}

int32_t KwinRegSetSystemPath(const char* value) {
    return KwinRegSetString(KWIN_SYSTEM_ENVIRONMENT_KEY, "Path", value);
}
