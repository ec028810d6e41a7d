/*
 * Drives the policy server's command-line tools to identify the user registry, register this
 * machine, give it its group memberships and build the object space with its access control lists.
 * getregistrytype comes first: it stores in ConfigState the type and name that configureregistry
 * branches on and records. The zqadmin calls pair zqadmincommand with zqadmininput, mostly through
 * Zq, so the password travels on standard input. createinitialacl needs the root that
 * createobjectspace found or made, and createfinalacls later replaces that first list. Failures
 * come back as non-zero values, which for the two list builders are message numbers the caller
 * prints.
 */
#include "config/ConfigPolicy.h"

#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "config/ConfigCommands.h"
#include "config/ConfigCmdLine.h"
#include "config/ConfigMessages.h"
#include "platform/win/kwin_registry.h"
#include "utils/PasswordGen.h"

namespace {

// Splits at spaces only, so a tab stays inside its word. A run of spaces yields no empty words,
// and a blank line yields an empty vector, which callers must check before they index it.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        i = line.find_first_not_of(' ', i);
        if (i == std::string::npos) break;
        size_t end = line.find(' ', i);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// Runs one zqadmin subcommand to its end and returns its status. The words are added one by one,
// so a word containing spaces or slashes remains a single argument.
int32_t Zq(const ConfigState& cs, CmdForm form, std::initializer_list<std::string> words) {
    KwinCommand cmd = zqadmincommand(cs);
    for (const std::string& w : words) cmd.Add(w);
    return runcommand(cs, cmd, form, nullptr, zqadmininput(cs));
}

// The gridtool default administrator password: a setting of the tool beside its install path.
constexpr const char* kAdPasswordValue = "ADAdminPassword";

}  // namespace

// Callers append the subcommand to what this returns. The "-" after -p makes the program read its
// password from standard input, so each run must also be given zqadmininput.
KwinCommand zqadmincommand(const ConfigState& cs) {
    KwinCommand cmd(cs.ZQADMIN);
    cmd.Add("-a").Add(cs.ADMINUSER).Add("-p").Add("-");
    return cmd;
}

std::string zqadmininput(const ConfigState& cs) {
    return cs.ADMINPASSWORD + "\n";
}

std::string servername(const ConfigState& cs) {
    return std::string(ConfigState::QLTSERVERNAME) + "/" + cs.CURRENTHOSTNAME;
}

// The tests are substring matches on a lower-cased copy, and their order matters because a later
// match overrides an earlier one. A name with both "ldap" and "dorvel" gives 2; "Active_Directory
// Multidomain" gives 4, and without "multidomain" it gives 3.
int32_t registrytypeof(const std::string& name) {
    std::string lower = name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int32_t type = 999;
    if (lower.find("ldap") != std::string::npos) type = 1;
    if (lower.find("dorvel") != std::string::npos) type = 2;
    if (lower.find("active_directory") != std::string::npos) {
        type = lower.find("multidomain") != std::string::npos ? 4 : 3;
    }
    return type;
}

// The registry type and name in cs change only on success; each failure is logged and returns 1
// with both left as they were. The output is copied to the log before it is parsed, so an
// unrecognised first line can be read there.
int getregistrytype(ConfigState& cs) {
    KwinCommand cmd = zqadmincommand(cs);
    cmd.Add("admin").Add("show").Add("configuration");
    logline(cs, cmd.ForLog(), true);
    std::vector<std::string> lines;
    int32_t status = 0;
    int any = runandcapture(cs, cmd, &lines, &status, zqadmininput(cs));
    if (status != 0) {
        logline(cs, "ERROR: Bad error code from command", false);
        return 1;
    }
    if (!any) {
        logline(cs, "ERROR: NO OUTPUT FROM COMMAND", false);
        return 1;
    }
    for (const std::string& l : lines) logline(cs, l, false);
    std::vector<std::string> words = Words(lines.empty() ? "" : lines[0]);
    if (words.size() < 2) {
        logline(cs, "ERROR: First line output from command blank", false);
        return 1;
    }
    std::string name;
    // The name is every word of the first line except the last, joined by single spaces: "LDAP
    // Registry X" gives "LDAP Registry", and registrytypeof turns that into 1. This is why at
    // least two words are required above.
    for (size_t i = 0; i + 1 < words.size(); ++i) name += (i ? " " : "") + words[i];
    if (name.empty()) {
        logline(cs, "ERROR: REGISTYNAME EMPTY", false);
        return 1;
    }
    int32_t type = registrytypeof(name);
    if (type == 999) {
        logline(cs, "ERROR: CAN NOT DETERMINE QM REGISTRY TYPE", false);
        return 1;
    }
    cs.registry_type = type;
    cs.registry_name = name;
    return 0;
}

// A failure to generate the password returns 1 before any command runs, so nothing has been
// registered at that point.
int32_t registerserver(ConfigState& cs) {
    char password[16] = {0};
    if (!generate_password(password)) return 1;
    KwinCommand cmd(cs.BINDSETUP);
    cmd.SetEnv("QNL_CODESET", "DOS");
    cmd.Add("-f").Add(cs.TESSALYSSLFILE).Add("-config").Add("-r").Add("7140");
    cmd.Add("-d").Add(cs.QLTCONFDIR).Add("-n").Add(servername(cs));
    // Both passwords on standard input, one line each in the order of their switches.
    cmd.Add("-S").Add("-").Add("-s").Add("local");
    cmd.Add("-A").Add(cs.ADMINUSER).Add("-P").Add("-").Add("-l").Add("yes");
    // The order is fixed by the command line: -S comes before -P, so the new server password is
    // the first line and the administrator's the second. Swapping either pair alone would hand
    // each password to the wrong switch.
    std::string input = std::string(password) + "\n" + cs.ADMINPASSWORD + "\n";
    int32_t rc = runcommand(cs, cmd, CMD_LOGGED, nullptr, input);
    for (char& c : input) c = 0;
    std::memset(password, 0, sizeof password);
    return rc;
}

int32_t addtosecuritygroup(ConfigState& cs) {
    return Zq(cs, CMD_LOGGED, {"group", "modify", "SecurityGroup", "add", servername(cs)});
}

// The first non-empty output line decides the result. The value starts after the first "=", so
// "key = a=b" gives "a=b"; leading spaces are dropped and trailing ones kept. A line "key =" gives
// "" with found true, which is how a caller tells an empty value from an absent one.
std::string getstanzavalue(const ConfigState& cs, const std::string& stanza, const std::string& key,
                           bool* found) {
    if (found) *found = false;
    KwinCommand cmd(cs.ZQRDACONF);
    cmd.Add("-o").Add("-f").Add(cs.TESSALYSSLFILE).Add("-l").Add("-U:" + stanza).Add("-P").Add(key);
    std::vector<std::string> lines;
    int32_t status = 0;
    if (!runandcapture(cs, cmd, &lines, &status) || status != 0) return "";
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return "";
        size_t start = line.find_first_not_of(' ', eq + 1);
        if (found) *found = true;
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "";
}

// The password is taken from ConfigState, then from the tool's registry setting, then from the
// user, and it stays in cs once found. The group commands run only when one of these gave a
// non-empty password.
int32_t addtoadgroups(ConfigState& cs) {
    if (cs.ACTIVEDIRPWD.empty()) {
        // No built-in password: the tool's setting, else ask (never in silent mode).
        KwinRegGetString(CFG_KEY_PLUGIN, kAdPasswordValue, &cs.ACTIVEDIRPWD);
    }
    if (cs.ACTIVEDIRPWD.empty()) {
        // The order of the conditions matters: in silent mode the first one ends the test, so the
        // prompt is never reached and an unattended run cannot hang on it.
        if (cs.silent_mode == CFG_TRUE ||
            promptvalue(&cs.ACTIVEDIRPWD, "\n\nEnter the Windows Administrator Password:", false,
                        true) != PROMPT_OK ||
            cs.ACTIVEDIRPWD.empty()) {
            std::fputs(formatmsg(74, "gridtool: no administrator password").c_str(), stdout);
            return 1;
        }
    }
    bool found = false;
    std::string user = getstanzavalue(cs, "aznapi-configuration", "zq-user-name", &found);
    if (!found || user.empty()) {
        // The fallback joins server and host with a hyphen, unlike servername, which uses a slash.
        user = std::string(ConfigState::QLTSERVERNAME) + "-" + cs.CURRENTHOSTNAME;
    }
    std::vector<std::string> groups;
    // Only the multidomain type, 4, has the Enterprise Admins group added; types 3 and 4 share the
    // other two.
    if (cs.registry_type == 4) groups.push_back("cn=Enterprise Admins, cn=Users");
    groups.push_back("cn=Domain Admins, cn=Users");
    groups.push_back("cn=Administrators, cn=BUILTIN");
    int32_t result = 0;
    for (const std::string& g : groups) {
        KwinCommand cmd(cs.GRIDTOOL);
        cmd.Add("-p").Add("-").Add("-c");
        cmd.Add("rgyid_addmem group \"" + g + "\" " + user);
        // A failed group does not stop the loop: the remaining groups are still tried, and result
        // stays 1 once any of them has failed.
        if (runcommand(cs, cmd, CMD_LOGGED, nullptr, cs.ACTIVEDIRPWD + "\n") != 0) result = 1;
    }
    return result;
}

// Needs the type and name that getregistrytype stored. Type 2 requires no group change, so rc
// stays 0 and only the name is recorded. After a failed group step the name is not written.
int32_t configureregistry(ConfigState& cs) {
    int32_t rc = 0;
    if (cs.registry_type == 1) rc = addtosecuritygroup(cs);
    else if (cs.registry_type == 3 || cs.registry_type == 4) rc = addtoadgroups(cs);
    if (rc == 0) rc = setgeneralparm(cs, "Tessaly_User_Registry", cs.registry_name);
    return rc;
}

// An existing object space is success with created left false, so the caller does not mark it as
// this run's own work. A negative status from the listing is turned into 1, while a positive one
// is passed on.
int32_t createobjectspace(ConfigState& cs, bool* created) {
    *created = false;
    KwinCommand list = zqadmincommand(cs);
    list.Add("object").Add("list");
    std::vector<std::string> lines;
    int32_t status = 0;
    runandcapture(cs, list, &lines, &status, zqadmininput(cs));
    if (status != 0) return status < 0 ? 1 : status;
    const std::string branch = ConfigState::BRANCH;
    for (const std::string& line : lines) {
        std::vector<std::string> w = Words(line);
        // The size test guards the subtraction below it: a first word shorter than the branch
        // would make the unsigned offset wrap around.
        if (!w.empty() && w[0].size() >= branch.size() &&
            w[0].compare(w[0].size() - branch.size(), branch.size(), branch) == 0) {
            return 0;
        }
    }
    int32_t rc = Zq(cs, CMD_LOGGED_AFTER,
                    {"objectspace", "create", branch, ConfigState::KVT_PROXY_PROT_NAME, "10"});
    if (rc == 0) *created = true;
    return rc;
}

int32_t createinitialacl(ConfigState& cs) {
    const std::string acl = ConfigState::ACLNAME, branch = ConfigState::BRANCH;
    if (Zq(cs, CMD_LOGGED, {"acl", "create", acl}) != 0) {
        // A stale initial ACL of an earlier run: take it off the root and make it again.
        Zq(cs, CMD_REDIRECTED, {"acl", "detach", branch});
        Zq(cs, CMD_REDIRECTED, {"acl", "delete", acl});
        if (Zq(cs, CMD_LOGGED, {"acl", "create", acl}) != 0) return 18;
    }
    // Set as soon as the list exists, before its entries are written, so the state records the
    // list even when a later step returns 19 or 20.
    cs.aclcreatedokay = CFG_TRUE;
    int32_t a = Zq(cs, CMD_LOGGED, {"acl", "modify", acl, "set", "any-other", "Tx"});
    int32_t b = Zq(cs, CMD_LOGGED, {"acl", "modify", acl, "set", "unauthenticated", "Tx"});
    if (a != 0 || b != 0) return 19;
    if (Zq(cs, CMD_LOGGED, {"acl", "attach", branch, acl}) != 0) return 20;
    cs.aclattached = CFG_TRUE;
    return 0;
}

// Replaces the initial list with three final ones: a default on the root, and more specific ones
// on the documents, icons and forward objects below it.
int32_t createfinalacls(ConfigState& cs) {
    const std::string branch = ConfigState::BRANCH;
    const std::string server = branch + "/" + cs.CURRENTHOSTNAME;
    const std::string icons = server + (cs.KVTtype == 4 ? "/cpicons" : "/icons");
    const std::string docs = server + "/Docs";
    const std::string forward = branch + "/forward";
    Zq(cs, CMD_REDIRECTED, {"acl", "detach", branch});
    Zq(cs, CMD_REDIRECTED, {"acl", "delete", ConfigState::ACLNAME});
    // Detaching or deleting what is not there may fail; what the access control rests on may not.
    int32_t first = 0;
    // Keeps the first failure's message number and lets later commands run. If a modify fails and
    // then an attach fails, the result is 19, not 20.
    auto must = [&](int32_t message, std::initializer_list<std::string> words) {
        if (Zq(cs, CMD_LOGGED, words) != 0 && first == 0) first = message;
    };
    auto acl = [&](const std::string& name, const char* other, const char* unauth,
                   std::initializer_list<std::string> objects) {
        // Detach, delete and create run in this order so that lists left by an earlier run are
        // rebuilt from nothing. The results of the first two are ignored, since on a first run
        // there is nothing to remove.
        for (const std::string& o : objects) Zq(cs, CMD_LOGGED, {"acl", "detach", o});
        Zq(cs, CMD_LOGGED, {"acl", "delete", name});
        must(18, {"acl", "create", name});
        must(19, {"acl", "modify", name, "set", "any-other", other});
        must(19, {"acl", "modify", name, "set", "unauthenticated", unauth});
        must(19, {"acl", "modify", name, "set", "user", "sec_master", "Tcmdbvarxl"});
        for (const std::string& o : objects) must(20, {"acl", "attach", o, name});
    };
    acl(ConfigState::DEFAULTACLNAME, "T", "T", {branch});
    acl(ConfigState::DEFAULTUNAUTHACL, "Trx", "Trx", {docs, icons});
    acl(ConfigState::DEFAULTANYOTHERACL, "Trx", "T", {forward});
    return first;
}

int32_t writekeyfile(ConfigState& cs) {
    KwinCommand cmd(cs.PALISARXDOMKEYGEN);
    cmd.Add(cs.PALISARFAILOVERKEYFILE);
    return runcommand(cs, cmd, CMD_LOGGED);
}

// Reads the definitions in OSDEFCONF, so the caller updates that file and starts the proxy before
// this runs.
int32_t runqevosm(ConfigState& cs) {
    KwinCommand cmd(cs.STARTQEVOSM());
    cmd.Add("-run").Add("-verbose").Add("-infile").Add(cs.OSDEFCONF);
    return runcommand(cs, cmd, CMD_LOGGED);
}
