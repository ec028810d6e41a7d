/*
 * Writes the settings that the plug-in and its listing CGI read, by three routes: a small file
 * replaced whole, a settings utility run once for each edit, and lines appended to the base
 * configuration. The object-space part lists before it edits, and the listing decides whether the
 * next command adds, modifies or deletes. The first nonzero status ends that work, with the
 * earlier edits left in place. Pass 1 has to come before pass 2, which sets an interval that the
 * junctions would otherwise inherit.
 */
#include "config/ConfigSettingsFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "config/ConfigCommands.h"
#include "config/ConfigFiles.h"
#include "config/ConfigProxyEdits.h"

namespace {

// dirquery reads at most 258 characters of its document root.
constexpr size_t kDocrootLimit = 258;

KwinCommand Osdef(const ConfigState& cs) {
    KwinCommand cmd(cs.ZQRDACONF);
    cmd.Add("-o").Add("-f").Add(cs.OSDEFCONF);
    return cmd;
}

// A listing: *lines gets the output; the status is the utility's.
int32_t List(const ConfigState& cs, std::initializer_list<std::string> words,
             std::vector<std::string>* lines) {
    KwinCommand cmd = Osdef(cs);
    for (const std::string& w : words) cmd.Add(w);
    int32_t status = 0;
    runandcapture(cs, cmd, lines, &status);
    return status;
}

bool AnyNonEmpty(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        if (!l.empty()) return true;
    }
    return false;
}

// An edit: the words, then the value (quoted when it needs it). A secret value goes on the
// utility's standard input.
int32_t Edit(const ConfigState& cs, std::initializer_list<std::string> words,
             const std::string* value = nullptr, bool secret = false) {
    KwinCommand cmd = Osdef(cs);
    for (const std::string& w : words) cmd.Add(w);
    KwinRunOptions options;
    if (value) {
        std::string written;
        if (!quotesettingvalue(*value, &written)) return 1;
        if (secret) {
            // With -I the value stays off the argument list, which other processes can read, and
            // goes out as one line of input.
            cmd.Add("-I");
            options.feedInput = true;
            options.input = written + "\n";
        } else {
            cmd.Add(written);
        }
    }
    std::fflush(stdout);
    KwinRunResult result;
    int32_t rc = KwinRunProcess(cmd, options, &result);
    for (char& c : options.input) c = 0;
    // -1 means that the utility could not be run; being nonzero, it counts as a failure in step().
    return rc == KWIN_OK ? result.exitCode : -1;
}

// Only the end of the first word is compared, so a prefix before the key does not matter: for key
// update_objectspace, "x.update_objectspace yes" matches and "update_objectspace2 yes" does not. A
// blank line never matches.
bool FirstWordEndsWith(const std::string& line, const std::string& key) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) return false;
    size_t e = line.find_first_of(" \t", b);
    std::string w = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    return w.size() >= key.size() && w.compare(w.size() - key.size(), key.size(), key) == 0;
}

}  // namespace

std::string dirqueryurl(const ConfigState& cs, const std::string& listing) {
    std::string url = "http://" + cs.CURRENTHOSTNAME;
    if (cs.KVTPORT != "80") url += ":" + cs.KVTPORT;
    return url + "/cgi-bin/dirquery?dirlist=" + listing;
}

std::string iconsjunction(const ConfigState& cs) {
    return cs.KVTtype == 4 ? "/cpicons" : "/icons";
}

int32_t writedirquerycfg(const ConfigState& cs) {
    // A root of 258 characters passes; one of 259 is refused before the existing file is touched.
    if (cs.KVT_SERVERROOT.size() > kDocrootLimit) return 1;
    static const char* const kHead[] = {
        ";",
        ";\tdirquery.cfg",
        ";",
        ";\tConfiguration file for dirquery.exe.  Uncomment exactly one of the docroot",
        ";\tlines below, or modify/add one for a different document root.  Shown below are",
        ";\tdefaults for some popular web servers that run on Win32.",
        ";",
        "[server]",
    };
    std::string text;
    for (const char* l : kHead) text += std::string(l) + "\n";
    text += "docroot=" + cs.KVT_SERVERROOT + "\n";
    return replacefiletext(cs.DIRQUERYCFGFILE, text) ? 0 : 1;
}

int32_t updateobjectspacedefs(ConfigState& cs, int32_t passes) {
    // When this is false, pass 1 still sets up the Local stanza and its domains but skips the
    // global keys and the query settings, and pass 2 does nothing.
    const bool full = cs.Config_Errors != CFG_TRUE && cs.unconfig != CFG_TRUE &&
                      cs.using_zq == CFG_TRUE;
    const std::string path = std::string(ConfigState::BRANCH) + "/" + cs.CURRENTHOSTNAME;
    std::vector<std::string> lines;
    int32_t rc = 0;
    // Keeps the first nonzero status in rc and answers whether the work may go on. Behind an && it
    // is reached only when the listing calls for the edit.
    auto step = [&](int32_t status) {
        if (rc == 0 && status != 0) rc = status;
        return rc == 0;
    };
    if (passes & OSDEF_PASS_1) {
        if (full) {
            if (!step(List(cs, {"-l", "-G"}, &lines))) return rc;
            bool any = AnyNonEmpty(lines);
            // Reads lines by reference, so the global listing must stay there until the last has()
            // call; Edit() does not write to it.
            auto has = [&](const std::string& key) {
                if (!any) return false;
                for (const std::string& l : lines) {
                    if (FirstWordEndsWith(l, key)) return true;
                }
                return false;
            };
            std::string yes = "yes";
            if (!has("update_objectspace") &&
                !step(Edit(cs, {"-a", "-G", "-P", "update_objectspace"}, &yes))) return rc;
            if (!has("update_admin_userid") &&
                !step(Edit(cs, {"-a", "-G", "-P", "update_admin_userid"}, &cs.ADMINUSER))) return rc;
            if (!has("update_admin_password") &&
                !step(Edit(cs, {"-a", "-G", "-P", "update_admin_password"}, &cs.ADMINPASSWORD, true)))
                return rc;
        }
        // The utility prints one line per Local stanza, its name (empty for a bare [Local]).
        if (!step(List(cs, {"-l", "-L"}, &lines))) return rc;
        // The test is on the number of lines, not AnyNonEmpty(): a bare [Local] prints one empty
        // line, and that stanza has to be given the branch, not joined by a second one.
        if (!lines.empty()) {
            if (!step(Edit(cs, {"-m", "-L", lines[0], "-P", "branch"}, &path))) return rc;
        } else if (!step(Edit(cs, {"-a", "-L", path}))) {
            return rc;
        }
        if (!step(List(cs, {"-l", "-L", path, "-P", "domains"}, &lines))) return rc;
        if (AnyNonEmpty(lines) && !step(Edit(cs, {"-d", "-L", path, "-P", "domains"}))) return rc;
        // Requests name the host with the port when it is not 80, and the plug-in matches the
        // whole Host header, so both spellings belong to this machine.
        KwinCommand add = Osdef(cs);
        add.Add("-a").Add("-L").Add(path).Add("-P").Add("domains").Add(cs.CURRENTHOSTNAME).Add("localhost");
        // Host web1 with port 8080 gets web1, localhost, web1:8080 and localhost:8080; with port
        // 80 only the first two.
        if (cs.KVTPORT != "80") add.Add(cs.CURRENTHOSTNAME + ":" + cs.KVTPORT).Add("localhost:" + cs.KVTPORT);
        if (!step(runcommand(cs, add, CMD_PLAIN))) return rc;
        if (full) {
            std::string local = dirqueryurl(cs, "/");
            if (!step(List(cs, {"-l", "-L", path, "-P", "query_command"}, &lines))) return rc;
            if (AnyNonEmpty(lines) && !step(Edit(cs, {"-d", "-L", path, "-P", "query_command"})))
                return rc;
            if (!step(Edit(cs, {"-a", "-L", path, "-P", "query_command"}, &local))) return rc;
            for (const std::string& junction : {std::string("/Docs"), iconsjunction(cs)}) {
                std::string selector = path + ":" + junction;
                std::string url = dirqueryurl(cs, junction);
                if (!step(List(cs, {"-l", "-J", selector, "-P", "query_command"}, &lines))) return rc;
                const char* op = AnyNonEmpty(lines) ? "-m" : "-a";
                if (!step(Edit(cs, {op, "-J", selector, "-P", "query_command"}, &url))) return rc;
                // The junctions keep their own schedule when the local server's is turned off
                // (query_interval is inherited otherwise).
                if (!step(List(cs, {"-l", "-J", selector, "-P", "query_interval"}, &lines))) return rc;
                // An interval already set on the junction is kept; this one goes in only where the
                // listing shows none.
                std::string day = "1440";
                if (!AnyNonEmpty(lines) &&
                    !step(Edit(cs, {"-a", "-J", selector, "-P", "query_interval"}, &day)))
                    return rc;
            }
        }
    }
    // With both bits set, this runs after pass 1 has given the junctions their own interval. Run
    // alone first, it would leave a junction without one to inherit the 0.
    if ((passes & OSDEF_PASS_2) && full) {
        if (!step(List(cs, {"-l", "-L", path, "-P", "query_interval"}, &lines))) return rc;
        if (AnyNonEmpty(lines) && !step(Edit(cs, {"-d", "-L", path, "-P", "query_interval"})))
            return rc;
        std::string zero = "0";
        if (!step(Edit(cs, {"-a", "-L", path, "-P", "query_interval"}, &zero))) return rc;
    }
    return rc;
}

int32_t addqevparms(ConfigState& cs) {
    bool e1 = false, e2 = false;
    std::vector<std::string> tmpl = readfilelines(cs.QEVCONF, &e1);
    std::vector<std::string> base = readfilelines(cs.GENERALCONF, &e2);
    // Both files are read before anything changes, so a missing template leaves the base file as
    // it was.
    if (e1 || e2) return 1;
    for (const std::string& l : base) {
        // The marker shows that an earlier run appended the template, so the block is not added
        // twice.
        if (FirstWordEndsWith(l, "#addedqevparms")) return 0;
    }
    // The keys first, then the append, so the utility's rewrite cannot lose the appended lines.
    if (setgeneralparm(cs, "AuthMethod", "LDAP") != 0) return 1;
    if (setgeneralparm(cs, "QEV_Support", "YES") != 0) return 1;
    int fd = ::open(cs.GENERALCONF.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 1;
    std::string text = "#addedqevparms\n";
    for (const std::string& l : tmpl) text += l + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands left of the &&, so the descriptor is closed even after a failed write, and an
    // error at close also gives 1.
    ok = ::close(fd) == 0 && ok;
    return ok ? 0 : 1;
}
