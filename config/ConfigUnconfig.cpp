/*
 * Takes the plug-in out of the proxy again, either for an explicit -u run or to undo a configure
 * run that failed part-way. checkunconfigure settles the credentials and the server name and notes
 * in RunRecord() whether the policy server lists that server; an explicit unconfigure reads the
 * note, so the check has to run first. The progress states in ConfigState choose the undo steps: a
 * failed run arrives with its own, an explicit run sets them itself. Both paths stop the proxy,
 * put files back, and start the proxy again only when its own files were restored.
 */
#include "config/ConfigUnconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "config/ConfigCmdLine.h"
#include "config/ConfigCommands.h"
#include "config/ConfigFiles.h"
#include "config/ConfigMessages.h"
#include "config/ConfigPolicy.h"
#include "config/ConfigProxyEdits.h"
#include "platform/win/kwin_registry.h"
#include "platform/win/kwin_service.h"

namespace fs = std::filesystem;

namespace {

// Used for host names and Path entries, where case makes no difference. The casts matter: tolower
// is undefined for a negative char, which a byte above 127 can be.
bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Deletes the files of the folder whose names end with the suffix.
void DeleteBySuffix(const std::string& dir, const std::string& suffix) {
    // With the error_code forms a folder that is missing or cannot be read ends the loop quietly
    // instead of throwing in the middle of an undo.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Strictly longer, so a file named just ".kdb" stays. For "key.kdb" and ".kdb" the sizes
        // are 7 and 4, and the comparison starts at position 3.
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            deletefile(it->path().string());
        }
    }
}

}  // namespace

FileSnapshot takesnapshot(const std::string& path) {
    FileSnapshot s;
    s.path = path;
    if (fileexists(path)) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.data.append(buf, n);
            std::fclose(f);
            s.existed = true;
            struct stat st{};
            // The mask drops the file type and keeps the permission, set-id and sticky bits, the
            // part chmod takes back. If stat fails the default 0600 stays.
            if (::stat(path.c_str(), &st) == 0) s.mode = st.st_mode & 07777;
        }
    }
    return s;
}

bool restoresnapshot(const FileSnapshot& s) {
    if (!s.existed) {
        if (fileexists(s.path)) deletefile(s.path);
        // Success is judged by looking again, not by what the deletion reported. A file that the
        // run never got as far as creating therefore counts as restored too.
        return !fileexists(s.path);
    }
    if (!replacefiletext(s.path, s.data)) return false;
    // Set after the text is in place, so the recorded mode is the one that remains, whatever mode
    // the replacement gave the file.
    return ::chmod(s.path.c_str(), s.mode) == 0;
}

ConfigRunRecord& RunRecord() {
    // One record for the whole process, made at the first call. What checkunconfigure or a
    // configure step stores here is still there when unconfigure asks.
    static ConfigRunRecord record;
    return record;
}

const char* kvtservicename(const ConfigState& cs) {
    // Every type other than 4, an undetermined one included, gives the Tidewend name.
    return cs.KVTtype == 4 ? "Kestrane Relay Proxy" : "Kestrane Tidewend";
}

int stopservice(const char* name) {
    KwinServiceState state;
    if (KwinQueryService(name, &state) != KWIN_OK) return 0;
    if (state == KWIN_SERVICE_STOPPED) return 1;
    // A service already on its way down gets no second stop request; only the wait below applies
    // to it.
    if (state != KWIN_SERVICE_STOP_PENDING && KwinStopService(name) != KWIN_OK) return 0;
    return KwinWaitServiceState(name, KWIN_SERVICE_STOPPED, 60000) == KWIN_OK ? 1 : 0;
}

int startservice(const char* name) {
    KwinServiceState state;
    if (KwinQueryService(name, &state) != KWIN_OK) return 0;
    if (state == KWIN_SERVICE_RUNNING) return 1;
    // A service that is still stopping has to finish before it can be started, so the stop is
    // waited for first.
    if (state == KWIN_SERVICE_STOP_PENDING &&
        KwinWaitServiceState(name, KWIN_SERVICE_STOPPED, 60000) != KWIN_OK) {
        return 0;
    }
    // A start is already under way: wait for its outcome and do not ask for another.
    if (state == KWIN_SERVICE_START_PENDING) {
        return KwinWaitServiceState(name, KWIN_SERVICE_RUNNING, 60000) == KWIN_OK ? 1 : 0;
    }
    // The start returns once the service says it serves, or fails when it ended first.
    return KwinStartService(name) == KWIN_OK ? 1 : 0;
}

int stopkvt(const ConfigState& cs) {
    if (cs.debugmode) {
        std::printf("\n\nDEBUG: Attempting to stop the service %s. \n", kvtservicename(cs));
    }
    return stopservice(kvtservicename(cs));
}

int startkvt(const ConfigState& cs) {
    if (cs.debugmode) {
        std::printf("\n\nDEBUG: Attempting to start the service %s. \n", kvtservicename(cs));
    }
    return startservice(kvtservicename(cs));
}

bool kvtrunning(const ConfigState& cs) {
    KwinServiceState state;
    // A service that is still starting or stopping counts as not running, and so does one whose
    // state cannot be read.
    return KwinQueryService(kvtservicename(cs), &state) == KWIN_OK && state == KWIN_SERVICE_RUNNING;
}

int removefromsystempath(const std::string& directory) {
    if (directory.empty()) return 1;
    std::string path;
    if (KwinRegGetSystemPath(&path) != KWIN_OK) return 1;
    // Whole entries only: C:\QLT\bin never cuts C:\QLT\bin2. The first entry equal to the
    // directory goes with the separator after it; the last one with nothing after it keeps the
    // separator before it.
    size_t start = 0;
    // Equality is allowed so that the empty rest after a final ";" is still looked at. It cannot
    // match, since an empty directory was turned away above, and the missing separator then ends
    // the loop.
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        size_t stop = end == std::string::npos ? path.size() : end;
        if (SameNoCase(path.substr(start, stop - start), directory)) {
            // In "C:\A;C:\QLT\bin;C:\B" the entry starts at 5 and its separator is at 15, so 11
            // characters go and "C:\A;C:\B" remains. As the last entry, without a separator, only
            // its own 10 characters go.
            path.erase(start, (end == std::string::npos ? stop : end + 1) - start);
            return KwinRegSetSystemPath(path.c_str()) == KWIN_OK ? 0 : 1;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 3;
}

int cleanenvironment(const ConfigState& cs) {
    // A directory that is not in the Path (3) is already in the wanted state and counts as
    // success; only 1 is passed on.
    return removefromsystempath(cs.QLTBINDIR) == 1 ? 1 : 0;
}

namespace {

void SayWith(int32_t number, const std::string& a, const std::string& b = "",
             const std::string& c = "") {
    std::fputs(formatmsg(number, a.c_str(), b.c_str(), c.c_str()).c_str(), stdout);
    // Flushed at once, so the message does not sit in the buffer while a program started next
    // writes its own output.
    std::fflush(stdout);
}

// The server name's host part that the registration wrote ("" when there is none).
std::string RecordedHostName(const ConfigState& cs) {
    if (!fileexists(cs.TESSALYSSLFILE)) return "";
    bool found = false;
    std::string server = getstanzavalue(cs, "aznapi-configuration", "zq-user-name", &found);
    const std::string prefix = std::string(ConfigState::QLTSERVERNAME) + "/";
    // The prefix is "JXproxy/", so "JXproxy/web1" yields "web1". A bare "JXproxy/" or another
    // server's name yields "", which the caller treats as no record.
    if (!found || server.size() <= prefix.size() || server.compare(0, prefix.size(), prefix) != 0) {
        return "";
    }
    return server.substr(prefix.size());
}

// bindsetup -unconfig with the administrator password on its standard input.
int32_t Unregister(const ConfigState& cs, const std::string& server) {
    // This line is for the user's eyes; the command that really runs is put together below with
    // more options. The flush keeps it ahead of the program's output.
    std::printf("%s/%s %s -unconfig -n %s\n", cs.ZQRTEDIR.c_str(), "bindsetup",
                cs.TESSALYSSLFILE.c_str(), server.c_str());
    std::fflush(stdout);
    KwinCommand unreg(cs.BINDSETUP);
    unreg.SetEnv("QNL_CODESET", "DOS");
    unreg.Add("-f").Add(cs.TESSALYSSLFILE).Add("-unconfig").Add("-n").Add(server);
    unreg.Add("-P").Add("-");
    int32_t rc = runcommand(cs, unreg, CMD_PLAIN, nullptr, zqadmininput(cs));
    if (rc != 0) Failed(unreg.ForLog());
    return rc;
}

// Shows each step as a del line in the log but deletes the files itself, without a shell. Only
// files directly in the configuration folder are touched.
void DeleteKeyDatabase(const ConfigState& cs) {
    // Only a registration (this run's, or the one -u takes out) owns the key database.
    logline(cs, "del " + joinpath(cs.QLTCONFDIR, "*.kdb"), false);
    DeleteBySuffix(cs.QLTCONFDIR, ".kdb");
    logline(cs, "del " + joinpath(cs.QLTCONFDIR, "*.sth"), false);
    DeleteBySuffix(cs.QLTCONFDIR, ".sth");
}

// The CGI program, unless a failed run found one there already.
void DeleteDirquery(const ConfigState& cs, bool explicitRun) {
    const ConfigRunRecord& run = RunRecord();
    const std::string program = joinpath(cs.DIRQUERYDIR, ConfigState::DIRQUERYNAME);
    // The two runs rely on different evidence. An explicit run goes by the progress state; a
    // clean-up needs the run record, which tells the program apart from its dirquery.cfg and knows
    // whether a program was there before.
    if ((explicitRun && cs.copied_dirquery) ||
        (!explicitRun && run.copiedDirqueryProgram && !run.dirqueryExisted)) {
        if (fileexists(program)) deletefile(program);
    }
}

// The proxy files back to their backups; false when one could not be restored.
bool RestoreProxyFiles(const ConfigState& cs) {
    // A failure is remembered but does not end the loop, so the remaining proxy files still get
    // their backups.
    bool all = true;
    if (cs.kvtconf__copied) {
        for (const std::string& f : listkvtfiles(cs.KVTINSTALLDIR)) {
            if (undobackupcopyconffile(cs, BACKUP_PROXY_FILE, f) != 0) all = false;
        }
    }
    return all;
}

int RestorePluginFiles(const ConfigState& cs) {
    // The results are OR-ed, so one failure shows in the end while the other files are still
    // tried.
    int result = 0;
    if (cs.genconf__copied) result |= undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, cs.GENERALCONF);
    if (cs.osdefconf__copied) result |= undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, cs.OSDEFCONF);
    if (cs.usermapconf__copied) {
        result |= undobackupcopyconffile(cs, BACKUP_PLUGIN_FILE, cs.USERMAPCONF);
    }
    return result;
}

}  // namespace

int checkunconfigure(ConfigState& cs) {
    // Without the policy server there is no registration to take out, hence nothing to ask for or
    // to check.
    if (cs.using_zq != CFG_TRUE) return 0;
    if ((isempty(cs.ADMINUSER) || isempty(cs.ADMINPASSWORD)) && promptadmincreds(cs) != PROMPT_OK) {
        return 1;
    }
    // The server to take out is the one the configure run registered, not whatever this
    // machine is called today.
    std::string recorded = RecordedHostName(cs);
    if (!recorded.empty()) {
        // With "web1" recorded, -hostname WEB1 passes and web2 is refused. From here on the
        // recorded spelling is used, because the comparison with the server's list further down
        // respects case.
        if (cs.currenthostname_specified && !SameNoCase(recorded, cs.CURRENTHOSTNAME)) {
            SayWith(81, recorded, cs.CURRENTHOSTNAME);
            return 1;
        }
        cs.CURRENTHOSTNAME = recorded;
        cs.host_name_invalid = CFG_FALSE;
    } else if (!cs.currenthostname_specified) {
        if (cs.silent_mode == CFG_TRUE) {
            SayWith(82, cs.TESSALYSSLFILE);
            return 1;
        }
        // Emptied so that no name held from earlier is in place when the question is put.
        cs.CURRENTHOSTNAME.clear();
        if (prompthostname(cs) != PROMPT_OK) return 1;
    }
    // The administrator against the policy server, and the registration.
    const std::string server = servername(cs);
    KwinCommand list = zqadmincommand(cs);
    // The trailing "*" also matches longer names: a search for web1 brings web10 as well. That is
    // why the lines are compared by whole name below.
    list.Add("user").Add("list").Add(server + "*").Add("500");
    std::vector<std::string> lines;
    int32_t status = 0;
    runandcapture(cs, list, &lines, &status, zqadmininput(cs));
    // This one listing also tests the administrator's credentials. Any failure ends the run here,
    // while nothing has been changed yet.
    if (status != 0) {
        Say(83);
        return 1;
    }
    ConfigRunRecord& run = RunRecord();
    run.serverRegistered = false;
    for (const std::string& line : lines) {
        size_t end = line.find(' ');
        // The name is the text up to the first blank; without a blank, find gives npos and the
        // whole line is compared.
        if (line.substr(0, end) == server) run.serverRegistered = true;
    }
    // Not being listed is reported but is no error: unconfigure then skips the registration and
    // undoes the rest.
    if (!run.serverRegistered) SayWith(84, server);
    return 0;
}

int unconfigure(ConfigState& cs) {
    int result = 0;
    const bool explicitRun = cs.unconfig == CFG_TRUE;
    const bool zq = cs.using_zq == CFG_TRUE;
    ConfigRunRecord& run = RunRecord();
    if (explicitRun) {
        // This process has made no progress of its own to go by, so every step counts as done and
        // each undo below applies.
        cs.aclattached = cs.aclcreatedokay = cs.genconf__copied = cs.osdefconf__copied = CFG_TRUE;
        cs.usermapconf__copied = cs.kvtconf__copied = cs.configured_kvt = CFG_TRUE;
        cs.copied_dirquery = cs.added_dll_to_path = cs.bindsetup_okay = CFG_TRUE;
        cs.created_object_space = CFG_TRUE;
        Say(34);
        stopkvt(cs);
        if (zq && run.serverRegistered && Unregister(cs, servername(cs)) != 0) {
            Say(85);
            if (!startkvt(cs)) Say(23);
            return 1;
        }
        const bool proxyRestored = RestoreProxyFiles(cs);
        result |= RestorePluginFiles(cs);
        DeleteDirquery(cs, true);
        if (zq) DeleteKeyDatabase(cs);
        if (cs.added_dll_to_path) cleanenvironment(cs);
        if (!proxyRestored) {
            Say(86);
            return 1;
        }
        if (!startkvt(cs)) {
            Say(23);
            return 1;
        }
        if (result == 0) Say(87);
        return result;
    }

    // The clean-up after a failed configure run.
    Say(35);
    stopkvt(cs);
    result |= RestorePluginFiles(cs);
    const bool proxyRestored = RestoreProxyFiles(cs);
    DeleteDirquery(cs, false);
    // Compared with CFG_TRUE because an unset state is 3 and would pass a plain truth test.
    if (zq && cs.bindsetup_okay == CFG_TRUE) {
        const std::string server = servername(cs);
        KwinCommand list = zqadmincommand(cs);
        list.Add("user").Add("list").Add(server + "*").Add("500");
        int32_t status = 0;
        // The server is unregistered only when the policy server lists it. A listing that worked
        // without finding it is no failure; one that did not work is.
        if (runandfindtoken(cs, list, 1, server, &status, zqadmininput(cs))) {
            if (Unregister(cs, server) != 0) result = 1;
        } else if (status != 0) {
            Failed(list.ForLog());
            result = 1;
        }
        DeleteKeyDatabase(cs);
    }
    // If a file was recorded twice, the newest copy goes back first and the oldest last, so the
    // file ends up as it was before the run.
    for (auto it = run.snapshots.rbegin(); it != run.snapshots.rend(); ++it) {
        if (!restoresnapshot(*it)) {
            Failed("restore " + it->path);
            result = 1;
        }
    }
    run.snapshots.clear();
    // Comes after the program and the snapshots are dealt with, since files left by the run would
    // keep the folder from being empty.
    if (run.createdCgiDir) {
        std::error_code ec;
        fs::remove(cs.DIRQUERYDIR, ec);  // only when empty
    }
    if (!proxyRestored) {
        Say(86);
        return 1;
    }
    if (!startkvt(cs)) {
        Say(23);
        result = 1;
    }
    return result;
}
