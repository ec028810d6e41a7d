#include "config/ConfigSequence.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/ConfigCmdLine.h"
#include "config/ConfigCommands.h"
#include "config/ConfigFiles.h"
#include "config/ConfigMessages.h"
#include "config/ConfigPolicy.h"
#include "config/ConfigProxyEdits.h"
#include "config/ConfigSettingsFiles.h"
#include "config/ConfigUnconfig.h"
#include "platform/win/kwin_process.h"

#include <signal.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool Yes(int32_t v) { return v == CFG_TRUE; }

// Fails the run (message 74 naming the key) when a key could not be written.
void General(ConfigState& cs, const std::string& key, const std::string& value,
             bool secret = false) {
    if (cs.Config_Errors == CFG_TRUE) return;
    if (setgeneralparm(cs, key, value, secret) != 0) {
        Failed(key + " in " + cs.GENERALCONF);
        cs.Config_Errors = CFG_TRUE;
    }
}

// Files that hold administrator or LDAP passwords are the owner's alone, from before the first
// secret is written into them; one that was its owner's and its group's alone (the service's
// group, which reads it) stays so. false when the mode cannot be set.
bool OwnerOnly(const std::string& path) {
    struct stat st{};
    if (!fileexists(path) || ::stat(path.c_str(), &st) != 0) return true;
    const mode_t mode = (st.st_mode & 0007) == 0 ? (st.st_mode & 0040) | 0600 : 0600;
    return ::chmod(path.c_str(), mode) == 0;
}

// The signal that interrupted the run, 0 for none. Once the run has started to change things,
// SIGINT, SIGTERM and SIGHUP only set it: the step under way ends (the program it runs gets the
// signal itself only when it was sent to the whole process group), and the run then undoes what
// it did as after a failed step.
volatile sig_atomic_t gInterrupted = 0;

void OnSignal(int sig) { gInterrupted = sig; }

class SignalsDeferred {
public:
    SignalsDeferred() = default;
    void Catch() {
        if (caught_) return;
        gInterrupted = 0;
        struct sigaction sa{};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &old_[i]);
        caught_ = true;
    }
    ~SignalsDeferred() {
        if (!caught_) return;
        for (size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    }

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old_[3];
    bool caught_ = false;
};

// The cause of a failure on the terminal: the failed command and what it wrote to the log.
void ShowCause() {
    std::string cause = takefailurecause();
    if (cause.empty()) return;
    std::string out = getmsg(89);
    size_t start = 0;
    while (start < cause.size()) {
        size_t nl = cause.find('\n', start);
        if (nl == std::string::npos) nl = cause.size();
        out += "    " + cause.substr(start, nl - start) + "\n";
        start = nl + 1;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int runzqqltcfg(ConfigState& cs, int argc, const char* const* argv) {
    ConfigRunRecord& run = RunRecord();
    run = ConfigRunRecord();
    bool refused = false;  // the installation is configured already: nothing was changed

    // 1-3: defaults, the command line, the registry discovery.
    cs.init(CFG_INIT_DEFAULTS);
    if (Yes(cs.init_error)) cs.Config_Errors = CFG_TRUE;
    if (parsecmdline(cs, argc, argv) != CMDLINE_OK) cs.Config_Errors = CFG_TRUE;
    if (!Yes(cs.Config_Errors)) {
        cs.init(CFG_INIT_REGISTRY);
        if (Yes(cs.init_error)) cs.Config_Errors = CFG_TRUE;
    }
    const bool configure = !Yes(cs.unconfig);
    const bool zq = Yes(cs.using_zq);
    SignalsDeferred signals;
    bool causeShown = false;
    // The gate of every step. The first time it finds the run failed it shows the failure's
    // cause; while the run goes on it forgets the failures of commands that their step accepted.
    auto ok = [&] {
        if (!Yes(cs.Config_Errors) && gInterrupted != 0) {
            std::fputs(formatmsg(77, static_cast<int>(gInterrupted)).c_str(), stdout);
            std::fflush(stdout);
            cs.Config_Errors = CFG_TRUE;
            causeShown = true;
        }
        if (Yes(cs.Config_Errors)) {
            if (!causeShown) ShowCause();
            causeShown = true;
            return false;
        }
        takefailurecause();
        return true;
    };
    // 4-7.
    if (ok() && Yes(cs.silent_mode) && !Yes(cs.KVT_Port_specified)) cs.update_KVT_Port = CFG_FALSE;
    startlog(cs);
    if (ok()) cs.qev_env = zq ? CFG_FALSE : CFG_TRUE;
    if (cs.CURRENTHOSTNAME.empty()) cs.CURRENTHOSTNAME = queryhostname();
    cs.host_name_invalid = cs.CURRENTHOSTNAME.empty() ? CFG_TRUE : CFG_FALSE;
    // One run at a time: a second one changes nothing, and takes no run in progress for one
    // that was cut short.
    long holder = 0;
    if (ok() && !takerunlock(cs, &holder)) {
        std::string who = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
        std::fputs(formatmsg(102, who.c_str()).c_str(), stdout);
        std::fflush(stdout);
        cs.Config_Errors = CFG_TRUE;
        refused = true;
    }
    // Working copies that a run killed before its rename left behind.
    if (ok()) {
        std::vector<std::string> folders = {cs.QLTCONFDIR, cs.DIRQUERYDIR};
        std::string dir;
        dirnameof(cs.DIRQUERYCFGFILE, &dir, 1u << 20);
        folders.push_back(dir);
        for (const std::string& f : listkvtfiles(cs.KVTINSTALLDIR)) {
            dirnameof(f, &dir, 1u << 20);
            folders.push_back(dir);
        }
        removeruntemps(folders);
    }
    // A run that was killed left its mark: a configure run stops here, -u undoes it.
    bool marked = false;      // this run wrote the mark
    bool markedUndo = false;  // this -u wrote it
    std::string cutShort;
    bool wasCutShort = false;
    if (ok() && readrunmark(cs, &cutShort)) {
        wasCutShort = true;
        std::fputs(formatmsg(configure ? 91 : 92, cutShort.c_str()).c_str(), stdout);
        std::fflush(stdout);
        if (configure) {
            cs.Config_Errors = CFG_TRUE;
            refused = true;
        }
    }
    auto step = [&](const char* what) {
        if (configure && marked) markrunstep(cs, what);
    };
    // 8.
    if (!configure && Yes(cs.silent_mode) && zq && ok() && checksilentunconfig(cs) != 0) {
        cs.silent_mode_error = cs.Config_Errors = CFG_TRUE;
    }
    // An unconfigure run checks all it needs before it changes anything.
    if (!configure && ok() && Yes(cs.clean_up_after_errors) && checkunconfigure(cs) != 0) {
        cs.Config_Errors = CFG_TRUE;
        refused = true;
    }

    // Already configured? Tested over every proxy file before anything is changed.
    std::vector<std::string> kvtfiles;
    if (configure && ok()) {
        kvtfiles = listkvtfiles(cs.KVTINSTALLDIR);
        for (const std::string& f : kvtfiles) {
            bool error = false;
            std::vector<std::string> lines = readfilelines(f, &error);
            if (error) {
                std::printf("%s %s\n", getmsg(32).c_str(), f.c_str());
                refused = true;
            } else if (kvtfilehasplugin(cs, lines)) {
                Say(69);
                Say(kvtrunning(cs) ? 94 : 95);
                refused = true;
            }
            if (refused) break;
        }
        if (kvtfiles.empty()) {
            std::printf("%s %s\n", getmsg(32).c_str(), cs.KESTRANEPROXYCONF.c_str());
            refused = true;
        }
        if (refused) cs.Config_Errors = CFG_TRUE;
    }

    // 10 (before the backups, so a silent run that lacks a setting changes nothing).
    if (configure && ok()) {
        if (Yes(cs.silent_mode)) {
            if (checkkvtport(cs) != 0 || (zq && checkadmincreds(cs) != 0) || checkhostname(cs) != 0) {
                cs.silent_mode_error = cs.Config_Errors = CFG_TRUE;
            }
        } else {
            bool eof = (Yes(cs.host_name_invalid) && prompthostname(cs) != PROMPT_OK) ||
                       promptkvtport(cs) != PROMPT_OK || (zq && promptadmincreds(cs) != PROMPT_OK);
            if (eof) cs.silent_mode_error = cs.Config_Errors = CFG_TRUE;
        }
    }

    // From here on the run changes things: a signal leads to the clean-up.
    if (ok()) signals.Catch();
    if (configure && ok()) {
        marked = markrunstep(cs, "saving the configuration files");
        if (!marked) {
            Failed("write " + runmarkname(cs));
            cs.Config_Errors = CFG_TRUE;
        }
    }

    // 9: the backups; every proxy file must be saved before any is edited.
    if (configure && ok()) {
        if (backupcopyconffile(cs, BACKUP_PLUGIN_FILE, cs.GENERALCONF) == 0) cs.genconf__copied = CFG_TRUE;
        if (backupcopyconffile(cs, BACKUP_PLUGIN_FILE, cs.OSDEFCONF) == 0) cs.osdefconf__copied = CFG_TRUE;
        if (backupcopyconffile(cs, BACKUP_PLUGIN_FILE, cs.USERMAPCONF) == 0) cs.usermapconf__copied = CFG_TRUE;
        bool all = !kvtfiles.empty();
        for (const std::string& f : kvtfiles) {
            if (backupcopyconffile(cs, BACKUP_PROXY_FILE, f) == 0) cs.kvtconf__copied = CFG_TRUE;
            else all = false;
        }
        if (!Yes(cs.genconf__copied) || !Yes(cs.osdefconf__copied) ||
            !Yes(cs.usermapconf__copied) || !all) {
            cs.Config_Errors = CFG_TRUE;
        }
        // A template whose folder placeholder was never replaced would name files nowhere.
        for (const std::string* f : {&cs.GENERALCONF, &cs.OSDEFCONF, &cs.USERMAPCONF}) {
            if (!ok()) break;
            bool error = false;
            std::vector<std::string> lines = readfilelines(*f, &error);
            for (const std::string& line : lines) {
                if (line.find("@QLTCONFDIR@") == std::string::npos) continue;
                std::fputs(formatmsg(90, f->c_str(), cs.QLTCONFDIR.c_str(), cs.QLTCONFDIR.c_str()).c_str(),
                           stdout);
                cs.Config_Errors = CFG_TRUE;
                break;
            }
        }
        // The base configuration and the object-space definition will hold passwords; a file
        // made from its (world-readable) template must not be readable by others when they go in.
        if (ok() && (!OwnerOnly(cs.GENERALCONF) || !OwnerOnly(cs.OSDEFCONF))) {
            Failed("chmod 0600 " + cs.GENERALCONF + " " + cs.OSDEFCONF);
            cs.Config_Errors = CFG_TRUE;
        }
    }

    // 11-14: the policy server.
    step("registering this machine with the policy server");
    if (configure && ok() && zq && getregistrytype(cs) != 0) {
        Failed(zqadmincommand(cs).ForLog() + " admin show configuration");
        cs.Config_Errors = CFG_TRUE;
    }
    if (configure && ok() && zq) {
        run.snapshots.push_back(takesnapshot(cs.TESSALYSSLFILE));
        // The key database and stash the registration writes beside its configuration, so a
        // registration that fails part-way leaves neither behind.
        std::string base = cs.TESSALYSSLFILE.substr(0, cs.TESSALYSSLFILE.rfind('.'));
        run.snapshots.push_back(takesnapshot(base + ".kdb"));
        run.snapshots.push_back(takesnapshot(base + ".sth"));
        Say(12);
        if (registerserver(cs) != 0) {
            Say(13);
            cs.Config_Errors = CFG_TRUE;
        } else {
            cs.bindsetup_okay = CFG_TRUE;
            General(cs, "Tessaly_SSL_File", cs.TESSALYSSLFILE);
        }
        // Set whatever the registration did (unless the file itself cannot be edited).
        bool before = cs.Config_Errors;
        cs.Config_Errors = CFG_FALSE;
        // A word list: the one word in double quotes.
        if (setgeneralword(cs, "Tessaly_Listen_Flags", "enable") != 0) {
            Failed("Tessaly_Listen_Flags in " + cs.GENERALCONF);
            cs.Config_Errors = CFG_TRUE;
        }
        if (before) cs.Config_Errors = CFG_TRUE;
    }
    if (configure && ok() && zq && configureregistry(cs) != 0) {
        Failed("the user registry " + cs.registry_name);
        cs.Config_Errors = CFG_TRUE;
    }
    if (configure && ok() && zq) {
        if (cs.registry_type == 1) {
            const std::pair<const char*, const char*> ldap[] = {
                {"host", "Tessaly_LDAP_Host"},
                {"port", "Tessaly_LDAP_Port"},
                {"bind-dn", "Tessaly_LDAP_Admin_DN"},
                {"bind-pwd", "Tessaly_LDAP_Admin_Password"},
            };
            for (const auto& k : ldap) {
                bool found = false;
                std::string v = getstanzavalue(cs, "ldap", k.first, &found);
                if (found) General(cs, k.second, v, std::string(k.first) == "bind-pwd");
            }
        }
        General(cs, "Tessaly_DB_Mode", "local");
        General(cs, "Tessaly_DB_File", joinpath(cs.QLTCONFDIR, "qlt.db"));
        General(cs, "Tessaly_Audit_File", joinpath(cs.QLTCONFDIR, "qlt.audit"));
    }

    // 15-16: the proxy.
    step("configuring the proxy");
    if (configure && ok() && !stopkvt(cs)) {
        Say(14);
        cs.Config_Errors = CFG_TRUE;
    }
    if (configure && ok()) {
        run.createdCgiDir = !fs::is_directory(cs.DIRQUERYDIR);
        cs.configured_kvt = CFG_FALSE;
        for (const std::string& f : listkvtfiles(cs.KVTINSTALLDIR)) {
            if (configurekvtfile(cs, f) != 0) cs.Config_Errors = CFG_TRUE;
        }
    }
    // 17-19.
    step("copying the dirquery program");
    if (configure && ok()) General(cs, "VEXA_Cookie_Enabled", "no");
    if (configure && ok()) {
        const std::string target = joinpath(cs.DIRQUERYDIR, ConfigState::DIRQUERYNAME);
        run.dirqueryExisted = fileexists(target);
        run.snapshots.push_back(takesnapshot(cs.DIRQUERYCFGFILE));
        if (copyfile(cs.DIRQUERY, target) != 0) {
            Say(15);
            cs.Config_Errors = CFG_TRUE;
        } else {
            run.copiedDirqueryProgram = true;
            if (writedirquerycfg(cs) != 0) {
                Say(16);
                cs.Config_Errors = CFG_TRUE;
            } else {
                cs.copied_dirquery = CFG_TRUE;
            }
        }
    }
    if (configure && ok()) {
        int32_t rc = updateobjectspacedefs(cs, OSDEF_PASS_1);
        if (rc != 0) {
            Failed("the object space definitions in " + cs.OSDEFCONF);
            cs.Config_Errors = CFG_TRUE;
        }
        General(cs, "ObjectSpace_File", cs.OSDEFCONF);
    }
    // 20-22: the object space, the initial ACL, the key file.
    step("creating the object space");
    if (configure && ok() && zq) {
        bool created = false;
        if (createobjectspace(cs, &created) != 0) {
            Say(17);
            cs.Config_Errors = CFG_TRUE;
        } else if (created) {
            cs.created_object_space = CFG_TRUE;
        }
    }
    if (configure && ok() && zq) {
        int32_t message = createinitialacl(cs);
        if (message != 0) {
            Say(message);
            cs.Config_Errors = CFG_TRUE;
        }
    }
    if (configure && ok() && zq) {
        run.snapshots.push_back(takesnapshot(cs.PALISARFAILOVERKEYFILE));
        if (writekeyfile(cs) != 0) {
            Say(73);
            cs.Config_Errors = CFG_TRUE;
        } else {
            OwnerOnly(cs.PALISARFAILOVERKEYFILE);
            General(cs, "Palisar_Cookie_Enabled", "yes");
            General(cs, "Palisar_Cookie_Keyfile", cs.PALISARFAILOVERKEYFILE);
        }
    }
    // 23: without the policy server.
    if (configure && ok() && !zq) {
        if (addqevparms(cs) != 0) {
            Say(21);
            cs.Config_Errors = CFG_TRUE;
        }
    }
    // 24-26: start the proxy, fill the object space, the final ACLs.
    step("starting the proxy and filling the object space");
    if (configure && ok()) {
        Say(22);
        if (!startkvt(cs)) {
            Say(23);
            cs.Config_Errors = CFG_TRUE;
        }
    }
    if (configure && ok() && zq) {
        Say(24);
        if (runqevosm(cs) != 0) {
            Say(25);
            cs.Config_Errors = CFG_TRUE;
        }
    }
    if (configure && ok() && zq) {
        int32_t message = createfinalacls(cs);
        if (message != 0) {
            Say(message);
            cs.Config_Errors = CFG_TRUE;
        } else if (updateobjectspacedefs(cs, OSDEF_PASS_2) != 0) {
            Failed("query_interval in " + cs.OSDEFCONF);
            cs.Config_Errors = CFG_TRUE;
        }
    }

    // 27: the clean-up, or the unconfigure run. A signal during the last step counts too.
    if (configure) ok();
    if (Yes(cs.Config_Errors)) step("undoing a failed run");
    int undo = 0;
    if (!Yes(cs.init_error) && !Yes(cs.silent_mode_error) && !Yes(cs.cmd_line_errors) && !refused &&
        Yes(cs.clean_up_after_errors) && (Yes(cs.Config_Errors) || !configure)) {
        // A -u cut short is recognised as a configure cut short is: by its mark.
        if (!configure) markedUndo = markrunstep(cs, "undoing the configuration");
        undo = unconfigure(cs);
    }
    // The run ended by itself: what it left is what it says below. -u that undid everything
    // takes the mark of a run cut short too; one that could not leaves the mark it found.
    if (marked || (markedUndo && (undo == 0 || !wasCutShort))) {
        clearrunmark(cs);
    } else if (markedUndo) {
        markrunstep(cs, cutShort);
    }
    // 28-29.
    if (cs.dump_bits != 0) cs.dumpsettings(cs.dump_bits, stdout);
    int status = 0;
    if (Yes(cs.Config_Errors)) {
        if (configure && !Yes(cs.cmd_line_errors)) Say(27);
        status = 1;
    } else {
        if (configure) Say(26);
        // An unconfigure run that could not undo everything says so in its exit status.
        if (!configure && undo != 0) status = 1;
    }
    if (status != 0 && !Yes(cs.cmd_line_errors) && !cs.ERRORLOG.empty()) {
        std::fputs(formatmsg(78, cs.ERRORLOG.c_str()).c_str(), stdout);
    }
    std::fflush(stdout);
    return status;
}
