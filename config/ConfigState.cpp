/*
 * Holds the settings and flags that one configuration run shares, and fills them in two phases.
 * The defaults phase resets the settings, finds the install directory and builds the plug-in's own
 * paths from it. The registry phase detects the proxy and its version, and from those forms the
 * keys under which further directories are looked up. Choices such as using_zq and debugmode are
 * wiped by the first phase and read by the second, so they have to be set between the two. A
 * failed lookup prints a message and sets init_error, and the paths that depend on it stay empty.
 */
#include "config/ConfigState.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <vector>

#include "config/ConfigMessages.h"
#include "i18n/qnl_codeset.h"
#include "platform/win/kwin_profile.h"
#include "platform/win/kwin_registry.h"

namespace {

// A backslash joins the two parts, and an empty rest gives the base key alone: rest
// "4.0\Directories" gives base\4.0\Directories.
std::string Key(const char* base, const std::string& rest = "") {
    std::string k = base;
    if (!rest.empty()) k += "\\" + rest;
    return k;
}

// A number from 1 to 999, unbiased, from the kernel's generator (falls back to 1 only when the
// kernel gives nothing, which still names one run's backups consistently).
int32_t DrawBackupNumber() {
    // The cut-off is 64935, which is 65 times 999: 64934 gives 998 + 1 = 999, while 64935 and
    // above are drawn again. The 64 tries put a bound on the loop.
    for (int tries = 0; tries < 64; ++tries) {
        uint16_t v = 0;
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) break;
        // 65535 - 65535 % 999 keeps every residue equally likely.
        if (v >= 65535 - 65535 % 999) continue;
        return static_cast<int32_t>(v % 999) + 1;
    }
    return 1;
}

// What the installation's settings come from, after a failure to find one of them: the file,
// the variable that names it, and what is wrong with it.
void ShowRegistryHint() {
    // The tests go from the file to its contents, and the first that applies picks the message:
    // unreadable, empty, badly formed, or none of these. The SOFTWARE lookup is made only for its
    // status. errno is read straight after access(), before another call can change it.
    const std::string file = KwinRegistryPath();
    std::string text;
    struct stat st{};
    if (::access(file.c_str(), R_OK) != 0) {
        text = formatmsg(99, file.c_str(), KWIN_REGISTRY_ENV, std::strerror(errno), KWIN_REGISTRY_ENV);
    } else if (::stat(file.c_str(), &st) == 0 && st.st_size == 0) {
        text = formatmsg(103, file.c_str(), KWIN_REGISTRY_ENV, KWIN_REGISTRY_ENV);
    } else if (KwinRegKeyExists("SOFTWARE") == KWIN_ERR_BAD_FORMAT) {
        text = formatmsg(100, file.c_str(), KWIN_REGISTRY_ENV, static_cast<int>(KwinRegLastBadLine()),
                         KWIN_REGISTRY_ENV);
    } else {
        text = formatmsg(101, file.c_str(), KWIN_REGISTRY_ENV, KWIN_REGISTRY_ENV);
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void PrintMsg(int32_t number, const char* arg = nullptr) {
    std::string text = arg ? formatmsg(number, arg) : getmsg(number);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// CFG_UNSET marks a state on which init() has not run. It is set after initdefaults(), which would
// turn it into CFG_FALSE.
ConfigState::ConfigState() {
    initdefaults();
    init_error = CFG_UNSET;
    dump_bits = 0;
}

// The one shared instance, built at the first call. Callers get a reference to the same object, so
// a change made by one is seen by the others.
ConfigState& Config() {
    static ConfigState state;
    return state;
}

const char* ConfigState::boolname(int32_t value) {
    switch (value) {
        case CFG_FALSE: return "FALSE";
        case CFG_TRUE: return "TRUE";
        case CFG_UNSET: return "UNSET";
        default: return "UNKNOWN";
    }
}

// Empty while no proxy has been detected, so the finders test KVTtype before they build a key from
// it.
const char* ConfigState::kvtproductkey() const {
    if (KVTtype == 3) return CFG_KEY_TIDEWEND;
    if (KVTtype == 4) return CFG_KEY_RELAY;
    return "";
}

// Of the old init_error values only CFG_TRUE survives: it is saved first because the chain of
// assignments overwrites it, and it is put back further down. registry_hinted is not reset here,
// so a second init() does not print the hint again.
void ConfigState::initdefaults() {
    int32_t keepError = init_error;
    Config_Errors = init_error = cmd_line_errors = show_cmd_usage = CFG_FALSE;
    aclattached = aclcreatedokay = genconf__copied = osdefconf__copied = CFG_FALSE;
    usermapconf__copied = kvtconf__copied = configured_kvt = copied_dirquery = CFG_FALSE;
    added_dll_to_path = bindsetup_okay = created_object_space = unconfig = CFG_FALSE;
    silent_mode = silent_mode_error = using_ssl = host_name_invalid = qev_env = CFG_FALSE;
    using_zq = CFG_TRUE;
    clean_up_after_errors = CFG_TRUE;
    debugmode = CFG_FALSE;
    update_KVT_Port = CFG_TRUE;
    currenthostname_specified = KVT_Port_specified = TessalyAdminId_specified = CFG_FALSE;
    TessalyAdminPwd_specified = keyfile_specified = keyfileDN_specified = CFG_FALSE;
    keyfilePwd_specified = ldapAdmin_specified = ldapPwd_specified = CFG_FALSE;
    ldapHost_specified = ldapPort_specified = usingSSL_specified = CFG_FALSE;
    ldapSSLPort_specified = activedir_pass_specified = javadir_specified = CFG_FALSE;
    init_error = keepError == CFG_TRUE ? CFG_TRUE : CFG_FALSE;
    backup_number = 0;
    dump_bits = 0;
    KVTtype = 0;
    registry_type = 1;
    registry_name.clear();
    for (std::string* s : {&QLTINSTALLDIR, &QLTLIBDIR, &QLTBINDIR, &QLTCONFDIR, &QLTJAVADIR,
                           &ZQDIR, &ZQRTEDIR, &DIRQUERYDIR, &TESSALYSSLFILE, &VEXACOOKIEFILE,
                           &SERVERPORT, &GENERALCONF, &OSDEFCONF, &USERMAPCONF,
                           &KESTRANEPROXYCONF, &QEVCONF, &ZQRDACONF, &QEVOSM, &ERRORLOG,
                           &KVTINSTALLDIR, &PALISARXDOMKEYGEN, &PALISARFAILOVERKEYFILE, &DIRQUERY,
                           &DIRQUERYCFGFILE, &ADMINUSER, &ADMINPASSWORD, &ACTIVEDIRPWD, &BINDSETUP,
                           &ZQADMIN, &GRIDTOOL, &CURRENTHOSTNAME, &LDAPHOST, &LDAPADMINUSERPWD,
                           &KEYFILE, &KEYFILEPWD, &KEYFILEDN, &JAVADIR, &PLUGINNAME,
                           &KVT_SERVERROOT, &kvtversion}) {
        s->clear();
    }
    // Unlike the texts above, which start empty to mean not found or not given, these hold usable
    // values from the start.
    MSG_CATALOG = kConfigCatalogName;
    KVTPORT = "80";
    LDAPSSLPORT = "636";
    LDAPPORT = "389";
    LDAPADMINUSER = "cn=root";
}

// Either phase can be asked for alone, and with both flags the defaults go first, because
// initregistry() builds on QLTBINDIR and QLTCONFDIR. In such a combined call the registry phase
// sees using_zq as true and debugmode as false, as initdefaults() leaves them.
void ConfigState::init(int32_t flags) {
    if (flags & CFG_INIT_DEFAULTS) {
        initdefaults();
        DIRQUERYCFGFILE = joinpath(KwinWindowsDirectory(), "dirquery.cfg");
        backup_number = DrawBackupNumber();
        if (findinstalldir(&QLTINSTALLDIR) != 0) {
            PrintMsg(5);
            init_error = CFG_TRUE;
        }
        // These paths hang off QLTINSTALLDIR; from an empty one joinpath() would give relative
        // names such as "lib". The directories come before the files placed in them.
        if (init_error != CFG_TRUE) {
            qnl_set_nlspath((QLTINSTALLDIR + "/nls/msg/%L/%N").c_str());
            qnl_set_dir((QLTINSTALLDIR + "/nls").c_str());
            // "DOS" is the console's code set; where no converter names it the current code set
            // (the locale's) stays, which is what a Linux console shows.
            if (qnl_codeset_t* dos = qnl_codeset_open("DOS")) {
                // On success the converter stays open, since it is now the current code set; only
                // a refused one is closed here.
                if (qnl_codeset_set_current(dos) != 0) qnl_codeset_close(dos);
            }
            QLTLIBDIR = joinpath(QLTINSTALLDIR, "lib");
            QLTBINDIR = joinpath(QLTINSTALLDIR, "bin");
            QLTCONFDIR = joinpath(QLTINSTALLDIR, "etc");
            QLTJAVADIR = joinpath(QLTINSTALLDIR, "classes");
            PLUGINNAME = joinpath(QLTLIBDIR, PLUGINLIBNAME);
            TESSALYSSLFILE = joinpath(QLTCONFDIR, "qltzqazn.conf");
            VEXACOOKIEFILE = joinpath(QLTCONFDIR, "qltVEXAcookie.key");
            PALISARFAILOVERKEYFILE = joinpath(QLTCONFDIR, XDOMKEYFILENAME);
            PALISARXDOMKEYGEN = joinpath(QLTBINDIR, XDOMKEYGENNAME);
        }
    }
    // This phase runs even when the install directory was not found, so one run can report other
    // missing products as well.
    if (flags & CFG_INIT_REGISTRY) initregistry();
    // The hint comes after the messages of both phases, and the flag keeps it to one showing when
    // the phases are run by separate calls.
    if (init_error == CFG_TRUE && !registry_hinted) {
        registry_hinted = true;
        ShowRegistryHint();
    }
}

// The type 3 key is tried first, and the type 4 key only when that one is absent. With neither
// there, the version check is skipped, but the ZQ and directory lookups still run and can add
// their own messages.
void ConfigState::initregistry() {
    if (regkeyexists(*this, Key(CFG_KEY_TIDEWEND, "CurrentVersion").c_str())) {
        KVTtype = 3;
        if (debugmode) std::printf("\nDEBUG: KVT 3.X is installed");
    } else if (regkeyexists(*this, Key(CFG_KEY_RELAY, "CurrentVersion").c_str())) {
        KVTtype = 4;
        if (debugmode) std::printf("\nDEBUG: KVT 4.X is installed");
    } else {
        PrintMsg(1, "3.6");
        init_error = CFG_TRUE;
    }
    if (KVTtype != 0) {
        std::string versionKey = Key(kvtproductkey(), "CurrentVersion");
        uint32_t major = getregdword(*this, versionKey.c_str(), "MajorVersion");
        uint32_t minor = getregdword(*this, versionKey.c_str(), "MinorVersion");
        const uint32_t missing = 9999999;
        if (major == missing || minor == missing) {
            if (debugmode) {
                std::printf("\nDEBUG:Unable to find KVT Key %s %s",
                            major == missing ? "MajorVersion" : "MinorVersion", versionKey.c_str());
            }
            PrintMsg(1, "4.0");
            init_error = CFG_TRUE;
        } else {
            if (debugmode) {
                std::printf("\nDEBUG: KVT Major Version = %u", major);
                std::printf("\nDEBUG: KVT Minor Version = %u", minor);
            }
            // "4.0 or higher", compared as (major, minor), so 3.10 is not taken for 4.0.
            if (major < 4) {
                if (debugmode) {
                    std::printf("\nDEBUG: The KVT Version in the registry is to low : %u",
                                major * 10 + minor);
                }
                PrintMsg(1, "4.0");
                init_error = CFG_TRUE;
            } else {
                // This text names the version subkey in the later lookups: 4 and 0 give "4.0", 4
                // and 10 give "4.10". It stays empty when a version check fails.
                kvtversion = std::to_string(major) + "." + std::to_string(minor);
                if (debugmode) {
                    std::printf("\nDEBUG:Setting KVT Registry Lookup Version to %s",
                                kvtversion.c_str());
                }
            }
        }
    }
    if (using_zq) {
        std::string version;
        // The tests stop at the first that fails, so Version is read only when the key exists. A
        // missing key, a missing value and a version below 3.7.1 get the same message.
        if (!regkeyexists(*this, CFG_KEY_ZQBASE) ||
            !getregstring(*this, CFG_KEY_ZQBASE, "Version", &version) ||
            versioncompare(version, "3.7.1") < 0) {
            PrintMsg(3, "3.7.1");
            init_error = CFG_TRUE;
        }
        if (findzqdir(&ZQDIR) != 0) {
            PrintMsg(6);
            init_error = CFG_TRUE;
        } else if (init_error != CFG_TRUE) {
            // Filled only when nothing has failed so far, this phase or before; ZQDIR alone may be
            // set after an earlier error.
            ZQRTEDIR = joinpath(ZQDIR, "bin");
            BINDSETUP = joinpath(ZQRTEDIR, "bindsetup");
            ZQADMIN = joinpath(ZQRTEDIR, "zqadmin");
            GRIDTOOL = joinpath(joinpath(ZQDIR, "sbin"), "gridtool");
        }
    }
    if (findkvtinstalldir(&KVTINSTALLDIR, kvtversion) != 0) {
        PrintMsg(7);
        init_error = CFG_TRUE;
    }
    // The checks above go on after a failure so that their messages appear together. From here on
    // the directories they found are needed, and an empty one would make joinpath() return a
    // relative name.
    if (init_error == CFG_TRUE) return;
    DIRQUERY = joinpath(QLTBINDIR, DIRQUERYNAME);
    KESTRANEPROXYCONF = joinpath(KVTINSTALLDIR, "kestraneproxy.conf");
    // Opened only to learn whether it can be read. The en_US path is taken as the fallback without
    // being tested itself.
    if (std::FILE* f = std::fopen(KESTRANEPROXYCONF.c_str(), "r")) {
        std::fclose(f);
    } else {
        KESTRANEPROXYCONF = joinpath(joinpath(KVTINSTALLDIR, "en_US"), "kestraneproxy.conf");
    }
    GENERALCONF = joinpath(QLTCONFDIR, "kestraneqevas.conf");
    QEVCONF = joinpath(QLTCONFDIR, "kestraneorvas.conf.template");
    OSDEFCONF = joinpath(QLTCONFDIR, "osdef.conf");
    USERMAPCONF = joinpath(QLTCONFDIR, "usermap.conf");
    ZQRDACONF = joinpath(QLTBINDIR, "qltconfigutil");
    QEVOSM = joinpath(QLTBINDIR, "qevosm");
    ERRORLOG = joinpath(QLTCONFDIR, "config.log");
    // The CGI directory and the server root are looked up independently, so both messages can
    // appear in one run.
    if (findcgidir(&DIRQUERYDIR, kvtversion) != 0) {
        PrintMsg(8);
        init_error = CFG_TRUE;
    }
    if (findserverroot(&KVT_SERVERROOT, kvtversion) != 0) {
        PrintMsg(9);
        init_error = CFG_TRUE;
    } else if (KVTtype == 4) {
        // For type 4 the registry names the directory above the server root, so the last part is
        // added here.
        KVT_SERVERROOT = joinpath(KVT_SERVERROOT, "server_root");
    }
}

int32_t ConfigState::findinstalldir(std::string* out) const {
    return getregshortpath(*this, CFG_KEY_PLUGIN, "Path", out);
}

int32_t ConfigState::findzqdir(std::string* out) const {
    return getregshortpath(*this, CFG_KEY_ZQBASE, "Path", out);
}

// Type 3 keeps the value in its version key. For type 4 the Directories subkey is tried first and
// the version key second: for "4.0" that is 4.0\Directories, then 4.0. Without a detected proxy
// the result is 1.
int32_t ConfigState::findkvtinstalldir(std::string* out, const std::string& version) const {
    if (KVTtype == 3) {
        return getregshortpath(*this, Key(CFG_KEY_TIDEWEND, version).c_str(), "ETCpath", out);
    }
    if (KVTtype == 4) {
        if (getregshortpath(*this, Key(CFG_KEY_RELAY, version + "\\Directories").c_str(),
                            "ETCpath", out) == 0) {
            return 0;
        }
        return getregshortpath(*this, Key(CFG_KEY_RELAY, version).c_str(), "ETCpath", out);
    }
    return 1;
}

int32_t ConfigState::findcgidir(std::string* out, const std::string& version) const {
    if (KVTtype == 0) return 1;
    return getregshortpath(*this, Key(kvtproductkey(), version + "\\Directories").c_str(),
                           "CGI Bin Scripts", out);
}

int32_t ConfigState::findserverroot(std::string* out, const std::string& version) const {
    if (KVTtype == 0) return 1;
    return getregshortpath(*this, Key(kvtproductkey(), version + "\\Directories").c_str(),
                           "Main Directory", out);
}

// The debug lines show the key and the name asked for, not the value that was read.
bool getregstring(const ConfigState& cs, const char* key, const char* name, std::string* out) {
    if (cs.debugmode) {
        std::printf("\n\nDEBUG: attempting to retrive registry entry. \n");
        std::printf("Reg Key   = %s\n", key);
        std::printf("Reg Value = %s\n", name);
    }
    return KwinRegGetString(key, name, out) == KWIN_OK;
}

uint32_t getregdword(const ConfigState& cs, const char* key, const char* name) {
    if (cs.debugmode) {
        std::printf("\n\nDEBUG: attempting to retrive registry entry. \n");
        std::printf("Reg Key   = %s\n", key);
        std::printf("Reg Value = %s\n", name);
    }
    uint32_t v = 0;
    // This number stands for a value that is missing or cannot be read. initregistry() tests for
    // the same one, so the two must change together.
    if (KwinRegGetDword(key, name, &v) != KWIN_OK) return 9999999;
    return v;
}

// Any status but KWIN_OK reads as absent, so a badly formed registry file looks like a missing key
// here; ShowRegistryHint() tells the two apart.
int regkeyexists(const ConfigState& cs, const char* key) {
    if (cs.debugmode) std::printf("\n\nDEBUG: Checking registry for %s\n", key);
    return KwinRegKeyExists(key) == KWIN_OK ? 1 : 0;
}

// Copies the stored text as it is, without shortening it. An empty value, or one of CFG_TEXT_SIZE
// characters or more, counts as missing and clears *out. Success is 0 here, while getregstring()
// reports it as true.
int32_t getregshortpath(const ConfigState& cs, const char* key, const char* name,
                        std::string* out) {
    std::string value;
    if (!getregstring(cs, key, name, &value) || value.empty() || value.size() >= CFG_TEXT_SIZE) {
        out->clear();
        return 1;
    }
    *out = value;
    return 0;
}

namespace {

// cur is -1 until a digit is seen, so repeated separators add no part: "3.7.1" gives 3, 7, 1 and
// "v4..0b" gives 4, 0.
std::vector<long> VersionParts(const std::string& text) {
    std::vector<long> parts;
    long cur = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (cur < 0) cur = 0;
            // Digits are added only while cur is below 100000000, so a part never exceeds
            // 999999999 and fits even a 32-bit long; further digits are dropped.
            if (cur < 100000000) cur = cur * 10 + (c - '0');
        } else if (cur >= 0) {
            parts.push_back(cur);
            cur = -1;
        }
    }
    // A number at the very end has no separator after it, so it is added here.
    if (cur >= 0) parts.push_back(cur);
    return parts;
}

}  // namespace

// Parts are compared as numbers and a missing part counts as 0: "3.10" is above "3.7.1" because 10
// > 7, "3.7" is below "3.7.1", and "3.7" equals "3.7.0".
int versioncompare(const std::string& a, const std::string& b) {
    std::vector<long> x = VersionParts(a), y = VersionParts(b);
    size_t n = x.size() > y.size() ? x.size() : y.size();
    for (size_t i = 0; i < n; ++i) {
        long u = i < x.size() ? x[i] : 0, v = i < y.size() ? y[i] : 0;
        if (u != v) return u < v ? -1 : 1;
    }
    return 0;
}

// Runs the digits together and drops the rest: "4.0" gives 40 and "4.10" gives 410. Since the
// parts lose their borders, versioncompare() is the one to use for ordering.
long versiontoint(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // std::stol would throw on an empty text, so no digits gives 0. So do more than 15 digits,
    // which keeps the number within a 64-bit long.
    if (digits.empty() || digits.size() > 15) return 0;
    return std::stol(digits);
}

// Cuts at the last slash: "/a/b" gives "/a", "/a" gives "/", "/a/b/" gives "/a/b", and a name
// without a slash gives an empty text.
bool dirnameof(const std::string& path, std::string* out, size_t size) {
    size_t slash = path.rfind('/');
    std::string dir;
    if (slash == std::string::npos) {
        dir.clear();
    } else if (slash == 0) {
        dir = "/";
    } else {
        dir = path.substr(0, slash);
    }
    // The result must be shorter than size, as for a buffer that also holds a terminator: 9
    // characters fit a size of 10, 10 do not. On false *out is left unchanged.
    if (dir.size() >= size) return false;
    *out = dir;
    return true;
}

// Adds a slash only where dir does not end in one: "/x" and "/x/" with "bin" both give "/x/bin".
// An empty dir gives the bare name, which is then a relative path.
std::string joinpath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Entries begin with their newline instead of ending with it, so the closing fputc() ends the last
// one. The flags in bits are tested separately, so sections can be combined, and with none of them
// set only the top rule is printed.
void ConfigState::dumpsettings(int32_t bits, FILE* out) const {
    auto b22 = [&](const char* n, int32_t v) { std::fprintf(out, "\n%-22s = %s", n, boolname(v)); };
    auto b34 = [&](const char* n, int32_t v) { std::fprintf(out, "\n%-34s = %s", n, boolname(v)); };
    auto s17 = [&](const char* n, const std::string& v) {
        std::fprintf(out, "\n%-17s = %s", n, v.c_str());
    };
    auto s24 = [&](const char* n, const std::string& v) {
        std::fprintf(out, "\n%-24s = %s", n, v.c_str());
    };
    // A password that is set prints as eight stars whatever its length, and an unset one as
    // nothing, so the dump still tells whether it was given. Another password added to the dump
    // has to go through this too.
    auto secret = [](const std::string& v) { return v.empty() ? std::string() : "********"; };
    const char* rule = "\n--------------------------------------------";
    std::fprintf(out, "\n============================");
    if (bits & DUMPSETTING_SHOW_STATES) {
        std::fprintf(out, "\nError Indicators%s", rule);
        b22("Config Errors", Config_Errors);
        b22("init_error", init_error);
        b22("cmd_line_errors", cmd_line_errors);
        b22("silent_mode_error", silent_mode_error);
        b22("show_cmd_usage", show_cmd_usage);
        std::fprintf(out, "\n\nConfig States%s", rule);
        b22("aclattached", aclattached);
        b22("aclcreatedokay", aclcreatedokay);
        b22("configured_kvt", configured_kvt);
        b22("copied_dirquery", copied_dirquery);
        b22("added_dll_to_path", added_dll_to_path);
        b22("bindsetup_okay", bindsetup_okay);
        b22("created_object_space", created_object_space);
        b22("host_name_invalid", host_name_invalid);
        b22("genconf__copied", genconf__copied);
        b22("osdefconf__copied", osdefconf__copied);
        b22("usermapconf__copied", usermapconf__copied);
        b22("kvtconf__copied", kvtconf__copied);
        b22("debugmode", debugmode);
        std::fprintf(out, "\n\nCommand Line BOOLS%s", rule);
        b22("unconfig", unconfig);
        b22("silent_mode", silent_mode);
        b22("using_zq", using_zq);
        b22("qev_env", qev_env);
        b22("using_ssl", using_ssl);
        b22("clean_up_after_errors", clean_up_after_errors);
        b22("update_KVT_Port", update_KVT_Port);
        std::fprintf(out, "\n\nCommand Line Indicators%s", rule);
        b34("currenthostname_specified", currenthostname_specified);
        b34("KVT_Port_specified", KVT_Port_specified);
        b34("TessalyAdminId_specified", TessalyAdminId_specified);
        b34("TessalyAdminPwd_specified", TessalyAdminPwd_specified);
        b34("keyfile_specified", keyfile_specified);
        b34("keyfileDN_specified", keyfileDN_specified);
        b34("keyfilePwd_specified", keyfilePwd_specified);
        b34("ldapAdmin_specified", ldapAdmin_specified);
        b34("ldapPwd_specified", ldapPwd_specified);
        b34("ldapHost_specified", ldapHost_specified);
        b34("ldapPort_specified", ldapPort_specified);
        b34("javadir_specified", javadir_specified);
        b34("usingSSL_specified", usingSSL_specified);
        b34("ldapSSLPort_specified", ldapSSLPort_specified);
        b34("activedir_pass_specified", activedir_pass_specified);
    }
    if (bits & DUMPSETTING_SHOW_QLTINFO) {
        std::fprintf(out, "\n\nGravholt Plug-in for Rimhollow Global Vars%s", rule);
        s17("MSG_CATALOG", MSG_CATALOG);
        s17("QLTINSTALLDIR", QLTINSTALLDIR);
        s17("QLTLIBDIR", QLTLIBDIR);
        s17("QLTBINDIR", QLTBINDIR);
        s17("QLTCONFDIR", QLTCONFDIR);
        s17("QLTJAVADIR", QLTJAVADIR);
        s17("BRANCH", BRANCH);
        s17("DEFAULTACLNAME", DEFAULTACLNAME);
        s17("DEFAULTUNAUTHACL", DEFAULTUNAUTHACL);
        s17("DEFAULTANYOTHERACL", DEFAULTANYOTHERACL);
        s17("QLTSERVERNAME", QLTSERVERNAME);
        s17("GENERALCONF", GENERALCONF);
        s17("QEVCONF", QEVCONF);
        s17("OSDEFCONF", OSDEFCONF);
        s17("USERMAPCONF", USERMAPCONF);
        s17("ZQRDACONF", ZQRDACONF);
        s17("BACKUPEXTENSION", BACKUPEXTENSION);
        s17("QEVOSM", QEVOSM);
        s17("ERRORLOG", ERRORLOG);
        s17("PLUGINLIBNAME", PLUGINLIBNAME);
        s17("PLUGINNAME", PLUGINNAME);
        s17("TESSALYSSLFILE", TESSALYSSLFILE);
        s17("VEXACOOKIEFILE", VEXACOOKIEFILE);
        s17("STARTKVT", STARTKVT);
        s17("STARTQEVOSM", STARTQEVOSM());
        s17("DIRQUERY", DIRQUERY);
        s17("PALISARXDOMKEYGEN", PALISARXDOMKEYGEN);
        s17("PALISARFAILOVERKEYFILE", PALISARFAILOVERKEYFILE);
    }
    if (bits & DUMPSETTING_SHOW_KVTINFO) {
        std::fprintf(out, "\n\nKVT Global Vars%s", rule);
        std::fprintf(out, "\n%-24s = %d", "KVTtype", KVTtype);
        s24("DIRQUERYNAME", DIRQUERYNAME);
        s24("DIRQUERYDIR", DIRQUERYDIR);
        s24("DIRQUERYCFGFILE", DIRQUERYCFGFILE);
        s24("KESTRANEPROXYCONF", KESTRANEPROXYCONF);
        s24("KVTPORT", KVTPORT);
        s24("KVTINSTALLDIR", KVTINSTALLDIR);
        s24("KVT_PROXY_PROT_NAME", KVT_PROXY_PROT_NAME);
        s24("KVT_SERVERINIT_DIRECTIVE", KVT_SERVERINIT_DIRECTIVE);
        s24("KVT_PREEXIT_DIRECTIVE", KVT_PREEXIT_DIRECTIVE);
        s24("KVT_AUTH_DIRECTIVE", KVT_AUTH_DIRECTIVE);
        s24("KVT_SERVERTERM_DIRECTIVE", KVT_SERVERTERM_DIRECTIVE);
        s24("KVT_SERVERROOT", KVT_SERVERROOT);
    }
    if (bits & DUMPSETTING_SHOW_ZQINFO) {
        std::fprintf(out, "\n\nZQ Global Vars%s", rule);
        s17("ZQDIR", ZQDIR);
        s17("ZQRTEDIR", ZQRTEDIR);
        s17("ADMINUSER", ADMINUSER);
        s17("ADMINPASSWORD", secret(ADMINPASSWORD));
        s17("BINDSETUP", BINDSETUP);
        s17("ZQADMIN", ZQADMIN);
        s17("GRIDTOOL", GRIDTOOL);
        s17("LDAPHOST", LDAPHOST);
        s17("LDAPPORT", LDAPPORT);
        s17("LDAPADMINUSER", LDAPADMINUSER);
        s17("LDAPADMINUSERPWD", secret(LDAPADMINUSERPWD));
        s17("LDAPSSLPORT", LDAPSSLPORT);
        s17("ACLNAME", ACLNAME);
        s17("KEYFILE", KEYFILE);
        s17("KEYFILEPWD", secret(KEYFILEPWD));
        s17("KEYFILEDN", KEYFILEDN);
    }
    if (bits & DUMPSETTING_SHOW_EXTRA) {
        std::fprintf(out, "\n\nExtra Global Vars%s", rule);
        s17("CURRENTHOSTNAME", CURRENTHOSTNAME);
        s17("SERVERPORT", SERVERPORT);
        s17("JAVADIR", JAVADIR);
    }
    std::fputc('\n', out);
    std::fflush(out);
}
