/*
 * Supplies the tool's messages by number, with a built-in text for each one and a catalogue text
 * that can take its place. getmsg starts from the built-in text and lets the message catalogue
 * override it, so the tool still speaks when no catalogue opens. formatmsg fills in arguments, but
 * first compares the conversions of the two texts and falls back to the built-in one when they
 * differ, because a mismatched format would misread the arguments. Say and Failed print the result
 * on stdout and flush it. Nothing here keeps state between calls: the table is constant and the
 * catalogue is opened and closed for each message.
 */
#include "config/ConfigMessages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "i18n/qnl_catalog.h"

namespace {

// Message 29: twelve lines; the first eleven carry trailing blanks (28 after the first, 27 after
// the others) and a newline, the last none.
#define PAD28 "                            "
#define PAD27 "                           "
// The padding has to be a macro: only adjacent string literals are joined at compile time, so a
// char array or std::string could not stand between them. The first line is thus its text, 28
// blanks and a newline in one constant.
const char kUsage[] =
    " usage: [-s (Silent Mode)]" PAD28 "\n"
    "   [ -nocleanup (Don't Clean Up After Errors)]" PAD27 "\n"
    "   [ -u (Unconfig) ] [ -javadir (Java 1.3 dir) ]" PAD27 "\n"
    "   [-hostname currenthostname ] [ -kvtport KVT Port]" PAD27 "\n"
    "   [-nozq (Not Using Gravholt) ]" PAD27 "\n"
    "   [-a GravholtAdminId] [-p GravholtAdminPwd]" PAD27 "\n"
    "   [-ssl TRUE | FALSE (Using SSL for ZQ) ]" PAD27 "\n"
    "   [-sslldapport port ] [-sslkf keyfile]" PAD27 "\n"
    "   [-sslkfdn keyfileDN] [-sslkfpwd keyfilePwd]" PAD27 "\n"
    "   [-ldapadmindn ldapadmin DN] [-ldappwd ldapPwd]" PAD27 "\n"
    "   [-ldaphost ldapHost] [-ldapport ldapPort]" PAD27 "\n"
    "   [-adpwd WindowsAdminPwd]";
#undef PAD28
#undef PAD27

// What --help prints after the usage.
const char kHelp[] =
    "\n"
    "Configures the plug-in into the proxy host and registers this machine with the policy\n"
    "server; -u takes the plug-in out again. Without -s every missing setting is asked for.\n"
    "\n"
    "A silent configure run (-s) needs: -a and -p (the policy server's administrator), the\n"
    "host name (-hostname, else the machine's own name) and -kvtport (without it the Port\n"
    "directive stays as it is and the tool's URLs use port 80).\n"
    "A silent unconfigure run (-u -s) needs -a and -p; the host name is the one the configure\n"
    "run recorded in <plug-in folder>/etc/qltzqazn.conf (a different -hostname is refused,\n"
    "and -hostname is needed when nothing is recorded).\n"
    "\n"
    "Passwords: a password on the command line is visible to every local user (ps,\n"
    "/proc/<pid>/cmdline) for the whole run. Give it as - to read it from standard input\n"
    "(one line each; -p's first, then -adpwd's); the tool passes every password to the\n"
    "programs it runs on their standard input.\n"
    "  -p -       the policy server administrator's password\n"
    "  -adpwd -   the Windows administrator's password (an Active Directory registry)\n"
    "  -ldappwd, -sslkfpwd  are not used and refused: the directory's bind password comes\n"
    "             from the registration; leave them out.\n"
    "\n"
    "The log: <plug-in folder>/etc/config.log holds every command of every run (passwords\n"
    "shown as ********) and its output; each run appends to it. A failure prints its cause\n"
    "and names the log.\n"
    "\n"
    "Environment:\n"
    "  KESTRANE_REGISTRY      the registry file (.reg export format; default\n"
    "                         /etc/kestrane/registry.reg). Under HKEY_LOCAL_MACHINE it needs:\n"
    "    SOFTWARE\\Orvanta systems\\Tessaly\\ZqWeb-Lite: \"Path\" (the plug-in folder)\n"
    "    SOFTWARE\\Bellrith Inc.\\Tessaly Base: \"Version\" (3.7.1 or later), \"Path\"\n"
    "      (the policy server's folder: bin/zqadmin, bin/bindsetup, sbin/gridtool)\n"
    "    SOFTWARE\\Kestrane\\Kestrane Tidewend\\CurrentVersion: \"MajorVersion\" (4 or\n"
    "      later) and \"MinorVersion\" as dwords, giving the version M.m\n"
    "    SOFTWARE\\Kestrane\\Kestrane Tidewend\\M.m: \"ETCpath\" (kestraneproxy.conf's folder)\n"
    "    SOFTWARE\\Kestrane\\Kestrane Tidewend\\M.m\\Directories: \"CGI Bin Scripts\" and\n"
    "      \"Main Directory\" (the document root)\n"
    "    SYSTEM\\CurrentControlSet\\Services\\Kestrane Tidewend: \"ImagePath\" (the proxy's\n"
    "      command line, which the tool stops and starts)\n"
    "  KESTRANE_WINDIR        the folder of dirquery.cfg (default /etc/kestrane).\n"
    "  KESTRANE_POLICY_STORE  the policy store that zqadmin and bindsetup use (default\n"
    "                         /var/lib/kestrane/policy.db).\n"
    "\n"
    "The plug-in folder holds bin/ (qltconfigutil, qevosm, dirquery, xdomkeygen),\n"
    "lib/libQEVAUTH.so and etc/ with the templates kestraneqevas.conf.template,\n"
    "osdef.conf.template, usermap.conf.template and kestraneorvas.conf.template.\n"
    "Before the first run: the shipped templates in <plug-in folder>/etc (*.conf.template)\n"
    "name their folder as @QLTCONFDIR@; replace it with the plug-in folder's etc path (a run\n"
    "that finds it left refuses), e.g.\n"
    "  sed -i \"s|@QLTCONFDIR@|/opt/wardex/etc|g\" /opt/wardex/etc/*.template\n";

// Entries are found by number, not by position, so the gaps (2, 4, 10) do no harm, but a number
// must stay unique because the first match wins. The conversions are a contract with the callers:
// message 100 takes string, string, int, string in that order. Some texts are only part of a line:
// 28 starts in mid-sentence, 30 and 32 end without a newline. In 102 the %s directly follows
// "tool", so its argument is either empty or brings its own leading space.
const ConfigMessage kMessages[] = {
    {1, "ERROR: Kestrane Tidewend %s or higher is is not installed\n"},
    {3, "ERROR: Gravholt Base %s or higher is not installed\n"},
    {5, "ERROR: Unable to locate Gravholt Plug-in for Rimhollow install dir.\n"},
    {6, "ERROR: Unable to locate the ZQ install dir.\n"},
    {7, "ERROR: Unable to locate the KVT install dir.\n"},
    {8, "ERROR: Unable to locate the KVT CGI Bin Scripts.\n"},
    {9, "ERROR: Unable to locate the KVT Server Root.\n"},
    {12, "\nRegistering current machine with Gravholt.\n"},
    // The cause follows on the terminal (the command's own output), and the log is named.
    {13, "ERROR: The Gravholt bindsetup command failed.\n"},
    {14, "ERROR: Unable to stop KVT.\n"},
    {15, "ERROR: Unable to copy the dirquery file.\n"},
    {16, "ERROR: Unable to update the dirquery docroot directive.\n"},
    {17, "ERROR: Unable to create Object Space.\n"},
    {18, "ERROR: Unable to create ACL.\n"},
    {19, "ERROR: Unable to modify ACL.\n"},
    {20, "ERROR: Unable to attach ACL to object.\n"},
    {21, "ERROR: Unable to add QEV specific parms .\n"},
    {22, "Starting KVT...\n"},
    {23, "Unable to start KVT...\n"},
    {24, "Running qevosm to populate object space...\n"},
    {25, "Errors occured while attempting to run qevosm.\n"},
    {26, "\nConfiguration Completed.\n"},
    {27, "\nConfiguration Failed.\n"},
    {28, "is not a valid switch.\n"},
    {29, kUsage},
    {30, "ERROR: Configuration file copy error"},
    {32, "ERROR: The KVT configuration file is missing"},
    {34, "\n\nRunning Unconfig ....\n\n"},
    {35, "\n\nCleaning up.....\n\n"},
    {36, "ERROR: ZQADMINUSER not set.\n"},
    {37, "ERROR: ZQADMINPWD not set.\n"},
    {38, "\n\nEnter the Gravholt Admin User ID"},
    {39, "\n\nEnter the Gravholt Admin Password:"},
    {40, "\n\nEnter the host name of this machine :"},
    {52, "WARNING: The port must be a number and greater than zero.\n"},
    {53, "\n\n\nEnter the port for Tidewend "},
    {64, "ERROR: KVTPORT not set.\n"},
    {65, "ERROR: The hostname is invalid.\n"},
    {69, "Error, Plugin is already configured\n"},
    {70, "Error, unable to create temporary file or kestraneproxy.conf.\n"},
    {73, "Error: Palisar Fail-Over Cookie creation failed\n"},
    // Not in the original table: a command whose failure the original did not notice.
    {74, "ERROR: The command failed: %s\n"},
    // An answer or a switch value longer than its field is refused, never cut.
    {75, "ERROR: The value is too long.\n"},
    // End of input at a prompt: the run cannot go on.
    {76, "ERROR: No more input while waiting for an answer.\n"},
    {77, "ERROR: Interrupted by signal %d: undoing what this run changed.\n"},
    {78, "See the log %s for every command this run ran and its output.\n"},
    {79, "ERROR: -p -: no password on standard input.\n"},
    {80, kHelp},
    {81, "ERROR: This machine was configured with the host name %s, but -hostname gives %s.\n"
         "Nothing was changed.\n"},
    {82, "ERROR: No registration of this machine is recorded (%s is missing or names none): give "
         "-hostname with the host name the configuration used.\nNothing was changed.\n"},
    {83, "ERROR: The policy server refused the administrator or could not be reached (see the "
         "message above).\nNothing was changed.\n"},
    {84, "The server %s is not registered with the policy server: there is no registration to "
         "remove.\n"},
    {85, "Nothing else was changed: the proxy runs with access control as before.\n"},
    {86, "ERROR: A proxy configuration file could not be restored (see above). It still loads "
         "the plug-in, whose server registration is removed, so the proxy is left stopped: "
         "restore the file from its .qlt backup, then start the proxy.\n"},
    {87, "\nUnconfigure completed: the plug-in is taken out and the proxy now serves without "
         "access control.\n"},
    {88, "ERROR: Unable to restore %s from %s: %s\n"},
    {89, "The failed command and what it wrote:\n"},
    {90, "ERROR: %s still holds @QLTCONFDIR@: replace it in the templates %s/*.template with %s "
         "first.\n"},
    {91, "ERROR: An earlier run of this tool was cut short (while %s) and left its work part-done. "
         "Nothing was changed: run zqqltcfg -u to undo it, then configure again.\n"},
    {92, "An earlier run of this tool was cut short (while %s): this run undoes it.\n"},
    {93, "%s was changed after it was configured: that version is kept as %s.\n"},
    {94, "The proxy is running with the plug-in.\n"},
    {95, "The proxy is not running: start it, or take the plug-in out with zqqltcfg -u.\n"},
    {96, "ERROR: %s is not used by this tool and is refused: leave it out (a password on the "
         "command line is visible to every local user).\n"},
    {97, "ERROR: %s -: no password on standard input.\n"},
    {98, "\n\nEnter the password for %s:"},
    {99, "The registry file %s (named by %s) cannot be read: %s. Set %s to the registry file; "
         "zqqltcfg --help lists what it needs.\n"},
    {100, "The registry file %s (named by %s) is malformed at line %d: correct it, or set %s to "
          "another file; zqqltcfg --help lists what it needs.\n"},
    {101, "The registry file %s (named by %s) lacks the key or value named above: add it, or set "
          "%s to another file; zqqltcfg --help lists what it needs.\n"},
    {102, "ERROR: Another run of this tool%s is under way. Nothing was changed: wait for it to "
          "end.\n"},
    {103, "The registry file %s (named by %s) is empty: it must name the installations as "
          "zqqltcfg --help lists, or set %s to another file.\n"},
};

// The conversions (%s, %d, ...) of a format, in order, for comparing two formats.
std::string Conversions(const char* format) {
    // Reduces a format to its conversion letters: message 100 gives "ssds", message 78 gives "s",
    // a text without arguments gives "". Wording, and the place of a conversion within a sentence,
    // do not count; the order of the letters does.
    std::string out;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        // "%%" prints a percent sign and takes no argument, so it adds nothing; the loop's own
        // step then passes the second sign.
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0123456789.lhz", *p)) ++p;
        // A format that ends inside a conversion, such as "50%", leaves p on the terminator.
        // Without this break the loop's ++p would step past the end of the string. The *p test in
        // the loop above is needed for the same reason, as strchr also finds the terminating zero.
        if (!*p) break;
        out += *p;
    }
    return out;
}

}  // namespace

// The count comes from the array's size, so a new entry is included by itself. count must not be
// null; the table is static, and the caller does not free it.
const ConfigMessage* ConfigMessageTable(size_t* count) {
    *count = sizeof kMessages / sizeof kMessages[0];
    return kMessages;
}

// A linear search that returns nullptr for a number without an entry, for example 2; getmsg and
// formatmsg both test for that. The text is static and stays valid for the whole run.
const char* ConfigMessageDefault(int32_t number) {
    for (const ConfigMessage& m : kMessages) {
        if (m.number == number) return m.text;
    }
    return nullptr;
}

std::string getmsg(int32_t number) {
    const char* def = ConfigMessageDefault(number);
    // An unknown number becomes an empty text, since building a std::string from a null pointer is
    // undefined.
    if (!def) def = "";
    std::string text = def;
    qnl_catalog_t* cat = qnl_catopen(kConfigCatalogName, 0);
    if (cat) {
        const char* found = qnl_catgets(cat, kConfigMessageSet, number, def);
        // The text is copied into the string before the catalogue is closed, so the result does
        // not depend on memory the catalogue may own.
        if (found) text = found;
        qnl_catclose(cat);
    }
    return text;
}

// The arguments must match the conversions of the built-in text in number, order and type; the
// compiler does not check them here, because the format is only looked up at run time.
std::string formatmsg(int32_t number, ...) {
    std::string format = getmsg(number);
    const char* def = ConfigMessageDefault(number);
    // A catalogue text is used only if it asks for the same conversions in the same order. For
    // message 100, a translation that puts the line number first gives "dsss" instead of "ssds",
    // and the built-in text is used. Numbered arguments are turned down too: "%1$s" yields "$",
    // not "s".
    if (def && Conversions(format.c_str()) != Conversions(def)) format = def;
    va_list ap;
    va_start(ap, number);
    va_list copy;
    // The text is formatted twice, once to measure and once to write, and a va_list cannot be read
    // again after vsnprintf has used it. The measuring pass therefore gets the copy.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format.c_str(), copy);
    va_end(copy);
    std::string out;
    // n leaves out the terminating zero, hence the extra byte in the buffer and the assign of
    // exactly n characters. A negative n (a formatting error) or zero gives an empty string.
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format.c_str(), ap);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

// For messages without arguments: the text goes out through fputs as it stands, so a %s in it
// would be printed literally.
void Say(int32_t number) {
    std::fputs(getmsg(number).c_str(), stdout);
    // When stdout is a pipe or a file it is buffered; without the flush the message could appear
    // after the output of a program started later.
    std::fflush(stdout);
}

// Prints message 74 with what in place of its %s. As what is an argument and not the format, a
// percent sign in a command is printed unchanged.
void Failed(const std::string& what) {
    std::fputs(formatmsg(74, what.c_str()).c_str(), stdout);
    std::fflush(stdout);
}
