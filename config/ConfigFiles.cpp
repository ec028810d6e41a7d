#include "config/ConfigFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "config/ConfigCommands.h"
#include "config/ConfigMessages.h"

namespace fs = std::filesystem;

namespace {

struct BackupRecord {
    std::string backup;            // the backup this run made, "" for none
    bool createdFromTemplate = false;
};

std::mutex gJournalLock;
std::map<std::string, BackupRecord>& Journal() {
    static std::map<std::string, BackupRecord> journal;
    return journal;
}

bool ReadAll(const std::string& name, std::string* out) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The data in the target's place in one step: a new file beside it, flushed, then renamed over
// it, so a reader (or a crash) sees the old file or the new one whole. The target keeps its mode,
// owner and group (the service's group that may read it); a new one takes those of modeFrom
// (0644 when that is missing too).
bool WriteReplacing(const std::string& target, const std::string& data, const std::string& modeFrom) {
    struct stat st{};
    bool known = ::stat(target.c_str(), &st) == 0 || ::stat(modeFrom.c_str(), &st) == 0;
    mode_t mode = known ? st.st_mode & 07777 : 0644;
    std::string name;
    int fd = makesiblingtemp(target, ".qltcopy", &name);
    if (fd < 0) return false;
    bool ok = !known || ::geteuid() != 0 || ::fchown(fd, st.st_uid, st.st_gid) == 0;
    ok = ok && WriteAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(name.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        errno = err;
        return false;
    }
    return true;
}

// FNV-1a over the bytes: enough to tell whether a file is still what this tool wrote.
std::string ContentHash(const std::string& data) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%016llx-%zu", static_cast<unsigned long long>(h), data.size());
    return out;
}

// The record beside a proxy file of the configure run that last changed it.
struct ProxyRecord {
    std::string backup;  // the backup that run made of the file
    std::string wrote;   // the hash of what it wrote, "" when it wrote nothing yet
};

bool ReadProxyRecord(const std::string& file, ProxyRecord* record) {
    std::string text;
    if (!ReadAll(proxyrecordname(file), &text)) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (line.compare(0, 7, "backup ") == 0) record->backup = line.substr(7);
        if (line.compare(0, 6, "wrote ") == 0) record->wrote = line.substr(6);
        start = nl + 1;
    }
    return true;
}

bool WriteProxyRecord(const std::string& file, const ProxyRecord& record) {
    std::string text = "backup " + record.backup + "\n";
    if (!record.wrote.empty()) text += "wrote " + record.wrote + "\n";
    return WriteReplacing(proxyrecordname(file), text, "");
}

// A name beside the file for keeping a copy of it that nothing else uses yet.
std::string FreeKeptName(const ConfigState& cs, const std::string& file) {
    std::string name = file + ".qltkept";
    for (int n = cs.backup_number; fileexists(name) && n < cs.backup_number + 1000; ++n) {
        name = file + ".qltkept." + std::to_string(n);
    }
    return name;
}

void PrintMsgWith(int32_t number, const std::string& name) {
    std::printf("%s %s\n", getmsg(number).c_str(), name.c_str());
    std::fflush(stdout);
}

}  // namespace

bool fileexists(const std::string& name) {
    if (name.empty()) return false;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}

bool replacefiletext(const std::string& path, const std::string& text) {
    return WriteReplacing(path, text, "");
}

int makesiblingtemp(const std::string& target, const char* prefix, std::string* name) {
    std::string dir;
    dirnameof(target, &dir, 1u << 20);
    std::string tmpl = joinpath(dir.empty() ? "." : dir, std::string(prefix) + ".XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    int fd = ::mkstemp(buf.data());
    if (fd >= 0) *name = buf.data();
    return fd;
}

bool direxists(const ConfigState& cs, const std::string& directory) {
    std::string shown = directory;
    shown += (!shown.empty() && shown.back() == '/') ? "*" : "/*";
    logline(cs, "dir \"" + directory + "\"" + shown.substr(directory.size()), true);
    std::error_code ec;
    return !directory.empty() && fs::is_directory(directory, ec);
}

int copyfile(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty() || source == target) return 1;
    std::error_code ec;
    if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) return 1;
    std::string data;
    if (!ReadAll(source, &data)) return 1;
    return WriteReplacing(target, data, source) ? 0 : 1;
}

void deletefile(const std::string& name) {
    if (!name.empty()) ::unlink(name.c_str());
}

std::vector<std::string> readfilelines(const std::string& name, bool* error) {
    std::vector<std::string> lines;
    std::string data;
    if (!ReadAll(name, &data)) {
        if (error) *error = true;
        return lines;
    }
    if (error) *error = false;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

int countfilelines(const std::string& name) {
    bool error = false;
    std::vector<std::string> lines = readfilelines(name, &error);
    return error ? 0 : static_cast<int>(lines.size());
}

std::string backupname(const std::string& file) {
    return file + ConfigState::BACKUPEXTENSION;
}

std::string numberedbackupname(const ConfigState& cs, const std::string& file) {
    char ext[64];
    std::snprintf(ext, sizeof ext, "%s.%d", ConfigState::BACKUPEXTENSION, cs.backup_number);
    return file + ext;
}

int backupcopyconffile(const ConfigState& cs, int32_t mode, const std::string& file) {
    if (cs.debugmode) std::printf("\nDEBUG: backupcopyconffile on %s", file.c_str());
    BackupRecord record;
    int rc = 0;
    if (fileexists(file)) {
        std::string target = backupname(file);
        if (fileexists(target)) target = numberedbackupname(cs, file);
        rc = copyfile(file, target);
        // A proxy file's record says which backup is this run's, for a later -u and for a run
        // cut short before it could undo itself.
        ProxyRecord proxy;
        proxy.backup = target;
        if (rc == 0 && mode == BACKUP_PROXY_FILE && !WriteProxyRecord(file, proxy)) {
            deletefile(target);
            rc = 1;
        }
        if (rc != 0) {
            PrintMsgWith(30, file);
        } else {
            record.backup = target;
        }
    } else if (mode == BACKUP_PROXY_FILE) {
        PrintMsgWith(32, file);
        return 1;
    } else {
        std::string tmpl = file + ".template";
        rc = copyfile(tmpl, file);
        if (rc != 0) {
            PrintMsgWith(30, tmpl);
        } else {
            record.createdFromTemplate = true;
        }
    }
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(gJournalLock);
        Journal()[file] = record;
    }
    return rc;
}

bool restorebackup(const std::string& backup, const std::string& file, bool keepBackup) {
    // A backup that goes is renamed into place, which needs no new space; one that stays is
    // copied, never linked, so that the file and its backup stay two files.
    std::string data;
    bool ok = keepBackup ? ReadAll(backup, &data) && WriteReplacing(file, data, backup)
                         : ::rename(backup.c_str(), file.c_str()) == 0;
    if (!ok) {
        std::fputs(formatmsg(88, file.c_str(), backup.c_str(), std::strerror(errno)).c_str(), stdout);
        std::fflush(stdout);
        return false;
    }
    return true;
}

namespace {

// -u on one proxy file: back to the file as it was before the configure run that last changed
// it. A file that is neither that nor what that run wrote holds a later edit: it is kept.
// *restored names the backup used ("" for none).
bool UnconfigureProxyFile(const ConfigState& cs, const std::string& file, std::string* restored) {
    ProxyRecord record;
    bool recorded = ReadProxyRecord(file, &record);
    std::string backup = record.backup;
    if (backup.empty() || !fileexists(backup)) backup = backupname(file);
    if (!fileexists(backup)) return true;
    std::string current, before;
    if (!ReadAll(backup, &before)) {
        std::fputs(formatmsg(88, file.c_str(), backup.c_str(), std::strerror(errno)).c_str(), stdout);
        return false;
    }
    if (ReadAll(file, &current) && current != before &&
        (record.wrote.empty() || ContentHash(current) != record.wrote)) {
        std::string kept = FreeKeptName(cs, file);
        if (!WriteReplacing(kept, current, file)) {
            std::fputs(formatmsg(88, file.c_str(), backup.c_str(), std::strerror(errno)).c_str(), stdout);
            return false;
        }
        std::fputs(formatmsg(93, file.c_str(), kept.c_str()).c_str(), stdout);
        std::fflush(stdout);
    }
    if (!restorebackup(backup, file, true)) return false;
    *restored = backup;
    if (recorded) deletefile(proxyrecordname(file));
    return true;
}

}  // namespace

int undobackupcopyconffile(const ConfigState& cs, int32_t mode, const std::string& file) {
    if (cs.debugmode) std::printf("\nDEBUG: undobackupcopyconffile on %s", file.c_str());
    int result = 0;
    std::string restoredFrom;  // -u: the backup the file went back to, which the prune keeps
    if (cs.unconfig) {
        // Unconfigure: proxy files go back to what they were before the tool first touched
        // them; the plug-in's own files keep their configured content.
        if (mode == BACKUP_PROXY_FILE) {
            deletefile(proxyeditname(file));
            if (!UnconfigureProxyFile(cs, file, &restoredFrom)) result = 1;
        }
    } else {
        BackupRecord record;
        {
            std::lock_guard<std::mutex> lock(gJournalLock);
            auto it = Journal().find(file);
            if (it != Journal().end()) record = it->second;
        }
        // Only what this run did is undone, and all of it: the file goes back to the backup this
        // run made, which then goes too; a file this run created from its template is removed;
        // a stale backup of an earlier run is never restored.
        if (!record.backup.empty()) {
            if (!restorebackup(record.backup, file, false)) result = 1;
        } else if (record.createdFromTemplate) {
            deletefile(file);
            if (fileexists(file)) {
                std::fputs(formatmsg(88, file.c_str(), (file + ".template").c_str(),
                                     std::strerror(errno)).c_str(), stdout);
                result = 1;
            }
        }
        // The run is undone: its record of the proxy file and its working copy go with it.
        if (mode == BACKUP_PROXY_FILE && result == 0 && !record.backup.empty()) {
            deletefile(proxyrecordname(file));
            deletefile(proxyeditname(file));
        }
        std::lock_guard<std::mutex> lock(gJournalLock);
        Journal().erase(file);
    }
    // Prune: only the tool's own numbered backups of earlier runs; the file, its ".qlt", this
    // run's backup, its template and any other file of the user's stay.
    std::string dir, base;
    dirnameof(file, &dir, 1u << 20);
    base = file.substr(dir.empty() ? 0 : (dir == "/" ? 1 : dir.size() + 1));
    std::string prefix = base + ConfigState::BACKUPEXTENSION + ".";
    std::string keep = numberedbackupname(cs, file);
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
        bool digits = true;
        for (size_t i = prefix.size(); i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') digits = false;
        }
        std::string full = joinpath(dir, name);
        if (!digits || full == keep || full == restoredFrom) continue;
        if (cs.debugmode) std::printf("\nDEBUG: Deleting extra backup file %s", full.c_str());
        deletefile(full);
    }
    return result;
}

std::string backupjournal(const std::string& file) {
    std::lock_guard<std::mutex> lock(gJournalLock);
    auto it = Journal().find(file);
    if (it == Journal().end()) return "";
    return it->second.createdFromTemplate ? "template" : it->second.backup;
}

void resetbackupjournal() {
    std::lock_guard<std::mutex> lock(gJournalLock);
    Journal().clear();
}

std::string proxyrecordname(const std::string& file) { return file + ".qltlast"; }

std::string proxyeditname(const std::string& file) { return file + ".qltedit"; }

bool recordproxywrite(const std::string& file, const std::string& text) {
    ProxyRecord record;
    ReadProxyRecord(file, &record);
    record.wrote = ContentHash(text);
    return WriteProxyRecord(file, record);
}

std::string runmarkname(const ConfigState& cs) { return joinpath(cs.QLTCONFDIR, "zqqltcfg.run"); }

bool markrunstep(const ConfigState& cs, const std::string& step) {
    return WriteReplacing(runmarkname(cs), step + "\n", "");
}

bool readrunmark(const ConfigState& cs, std::string* step) {
    std::string text;
    if (!ReadAll(runmarkname(cs), &text)) return false;
    size_t nl = text.find('\n');
    *step = text.substr(0, nl);
    return true;
}

void clearrunmark(const ConfigState& cs) { deletefile(runmarkname(cs)); }

namespace {

// The process that holds an flock on the file (dev, ino), from the kernel's list; 0 when none
// is found there.
long LockHolder(dev_t dev, ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string line;
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev), minor(dev),
                  static_cast<unsigned long long>(ino));
    while (std::getline(locks, line)) {
        char kind[16] = "", file[64] = "";
        long pid = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %63s", kind, &pid, file) == 3 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(file, want) == 0) {
            return pid;
        }
    }
    return 0;
}

}  // namespace

bool takerunlock(const ConfigState& cs, long* holder) {
    static int held = -1;
    *holder = 0;
    if (held >= 0) return true;
    // The plug-in's folder itself is locked: no file is left behind, and the lock goes with the
    // process however it ends. Programs the run starts do not inherit it.
    int fd = ::open(cs.QLTCONFDIR.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;  // no folder: the run fails on its files, and changes nothing
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held = fd;
        return true;
    }
    struct stat st{};
    if (::fstat(fd, &st) == 0) *holder = LockHolder(st.st_dev, st.st_ino);
    ::close(fd);
    return false;
}

void removeruntemps(const std::vector<std::string>& folders) {
    static const char kPrefix[] = ".qltcopy.";
    const size_t prefix = sizeof kPrefix - 1;
    for (const std::string& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // mkstemp's six characters after the prefix: a working copy of this tool, never a
            // file of the user's.
            if (name.size() == prefix + 6 && name.compare(0, prefix, kPrefix) == 0) {
                ::unlink(it->path().c_str());
            }
        }
    }
}
