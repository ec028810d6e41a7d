// The configuration tool's one global state: error indicators, the progress states that the
// clean-up after a failure reads, the command-line settings, and the paths, commands and names
// of the plug-in, the policy server base and the proxy host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// State values: three of them, printed by ConfigState::boolname.
enum : int32_t { CFG_FALSE = 0, CFG_TRUE = 1, CFG_UNSET = 3 };

// Sections of the debug dump (-#).
enum : int32_t {
    DUMPSETTING_SHOW_STATES = 1,
    DUMPSETTING_SHOW_ZQINFO = 2,
    DUMPSETTING_SHOW_KVTINFO = 4,
    DUMPSETTING_SHOW_QLTINFO = 8,
    DUMPSETTING_SHOW_EXTRA = 16,
    DUMPSETTING_SHOW_ALL = 31,
};

// init() flags.
enum : int32_t { CFG_INIT_DEFAULTS = 1, CFG_INIT_REGISTRY = 2 };

// Field sizes of the original text buffers: every text value must fit one of them (values that
// do not are refused, never cut).
constexpr size_t CFG_TEXT_SIZE = 1096;
constexpr size_t CFG_SHORT_SIZE = 256;

// Registry keys read by the discovery (under HKEY_LOCAL_MACHINE).
constexpr const char* CFG_KEY_PLUGIN = "SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite";
constexpr const char* CFG_KEY_TIDEWEND = "SOFTWARE\\Kestrane\\Kestrane Tidewend";
constexpr const char* CFG_KEY_RELAY = "SOFTWARE\\Kestrane\\Vosk-Relay Proxy";
constexpr const char* CFG_KEY_ZQBASE = "SOFTWARE\\Bellrith Inc.\\Tessaly Base";

class ConfigState {
public:
    ConfigState();

    // Bit 1: defaults and the plug-in's own paths; bit 2: registry discovery. Failures print
    // their message and set init_error.
    void init(int32_t flags);

    int32_t findinstalldir(std::string* out) const;
    int32_t findzqdir(std::string* out) const;
    int32_t findkvtinstalldir(std::string* out, const std::string& version) const;
    int32_t findcgidir(std::string* out, const std::string& version) const;
    int32_t findserverroot(std::string* out, const std::string& version) const;

    // Writes the dump's sections (bits as DUMPSETTING_*) to the stream; passwords never appear.
    void dumpsettings(int32_t bits, FILE* out) const;
    static const char* boolname(int32_t value);

    // The product key of this proxy kind (type 3 or 4), "" for none.
    const char* kvtproductkey() const;

    // Error indicators and states.
    int32_t Config_Errors;
    int32_t init_error = CFG_UNSET;
    int32_t cmd_line_errors;
    int32_t show_cmd_usage;
    int32_t aclattached;
    int32_t aclcreatedokay;
    int32_t genconf__copied;
    int32_t osdefconf__copied;
    int32_t usermapconf__copied;
    int32_t kvtconf__copied;
    int32_t configured_kvt;
    int32_t copied_dirquery;
    int32_t added_dll_to_path;
    int32_t bindsetup_okay;
    int32_t created_object_space;
    int32_t unconfig;
    int32_t silent_mode;
    int32_t silent_mode_error;
    int32_t using_zq;
    int32_t using_ssl;
    int32_t host_name_invalid;
    int32_t qev_env;
    int32_t clean_up_after_errors;
    int32_t debugmode;
    int32_t update_KVT_Port;
    int32_t currenthostname_specified;
    int32_t KVT_Port_specified;
    int32_t TessalyAdminId_specified;
    int32_t TessalyAdminPwd_specified;
    int32_t keyfile_specified;
    int32_t keyfileDN_specified;
    int32_t keyfilePwd_specified;
    int32_t ldapAdmin_specified;
    int32_t ldapPwd_specified;
    int32_t ldapHost_specified;
    int32_t ldapPort_specified;
    int32_t usingSSL_specified;
    int32_t ldapSSLPort_specified;
    int32_t activedir_pass_specified;
    int32_t javadir_specified;
    int32_t backup_number;
    bool registry_hinted = false;  // the registry's file and variable were named after a failure
    int32_t dump_bits;
    int32_t KVTtype;
    int32_t registry_type;
    std::string registry_name;

    // Paths and values.
    std::string QLTINSTALLDIR, QLTLIBDIR, QLTBINDIR, QLTCONFDIR, QLTJAVADIR;
    std::string ZQDIR, ZQRTEDIR, DIRQUERYDIR, TESSALYSSLFILE, VEXACOOKIEFILE;
    std::string MSG_CATALOG, SERVERPORT;
    std::string GENERALCONF, OSDEFCONF, USERMAPCONF, KESTRANEPROXYCONF, QEVCONF, ZQRDACONF;
    std::string QEVOSM, ERRORLOG, KVTINSTALLDIR, PALISARXDOMKEYGEN, PALISARFAILOVERKEYFILE;
    std::string DIRQUERY, DIRQUERYCFGFILE, ADMINUSER, ADMINPASSWORD, ACTIVEDIRPWD;
    // The policy tools as programs (no shell prefixes): bindsetup runs with QNL_CODESET=DOS in
    // its environment, which the original put in front of its command line.
    std::string BINDSETUP, ZQADMIN, GRIDTOOL;
    std::string CURRENTHOSTNAME, KVTPORT, LDAPSSLPORT, LDAPHOST, LDAPPORT, LDAPADMINUSER;
    std::string LDAPADMINUSERPWD, KEYFILE, KEYFILEPWD, KEYFILEDN, JAVADIR;
    std::string PLUGINNAME, KVT_SERVERROOT;

    // Fixed names.
    static constexpr const char* PLUGINLIBNAME = "libQEVAUTH.so";
    static constexpr const char* STARTKVT = "";
    static constexpr const char* BACKUPEXTENSION = ".qlt";
    static constexpr const char* BRANCH = "/JXproxy";
    static constexpr const char* QLTSERVERNAME = "JXproxy";
    static constexpr const char* ACLNAME = "init-JXproxy";
    static constexpr const char* DEFAULTACLNAME = "default-JXproxy";
    static constexpr const char* DEFAULTUNAUTHACL = "default-unauth-jxp";
    static constexpr const char* DEFAULTANYOTHERACL = "default-anyother-jxp";
    static constexpr const char* DIRQUERYNAME = "dirquery";
    static constexpr const char* XDOMKEYGENNAME = "xdomkeygen";
    static constexpr const char* XDOMKEYFILENAME = "roded.keys";
    static constexpr const char* KVT_PROXY_PROT_NAME = "JXproxy";
    static constexpr const char* KVT_SERVERINIT_DIRECTIVE = "ServerInit";
    static constexpr const char* KVT_PREEXIT_DIRECTIVE = "PreExit";
    static constexpr const char* KVT_AUTH_DIRECTIVE = "Authorization";
    static constexpr const char* KVT_SERVERTERM_DIRECTIVE = "ServerTerm";
    static constexpr const char* KVT_DATAMORPH_DIRECTIVE = "Datamorph";
    const std::string& STARTQEVOSM() const { return QEVOSM; }
    std::string programname = "zqqltcfg";

    // The version text of the proxy ("%d.%d"), found by the discovery.
    std::string kvtversion;

private:
    void initdefaults();
    void initregistry();
};

// The one state of the running tool.
ConfigState& Config();

// Registry readers. With debugmode they print the DEBUG lines of the lookups.
bool getregstring(const ConfigState& cs, const char* key, const char* name, std::string* out);
uint32_t getregdword(const ConfigState& cs, const char* key, const char* name);  // 9999999: missing
int regkeyexists(const ConfigState& cs, const char* key);
// The registry's path value in its short form (here: unchanged); 0 or non-zero when missing.
int32_t getregshortpath(const ConfigState& cs, const char* key, const char* name, std::string* out);

// The digit groups of a dotted version, each a number ("3.7.1" -> {3,7,1}).
// Returns -1, 0 or 1 comparing a with b component by component; missing components count 0.
int versioncompare(const std::string& a, const std::string& b);
// The old joined form ("3.7.1" gives 371; "" gives 0), kept for what prints it.
long versiontoint(const std::string& text);
// The path up to its last "/" (a lone "/" stays); false when it does not fit size.
bool dirnameof(const std::string& path, std::string* out, size_t size = CFG_TEXT_SIZE);
// Joins a folder and a name with one "/".
std::string joinpath(const std::string& dir, const std::string& name);
