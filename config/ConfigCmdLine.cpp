/*
 * Fills a ConfigState from the command line, then from prompts for what the switches left open,
 * and tests it for silent runs. parsecmdline walks the arguments and lets nextarg take the value
 * behind a switch; each value switch also sets a flag, and the prompt functions skip a setting
 * whose flag is set. Errors gather in cmd_line_errors and become the usage text and a non-zero
 * result at the end. The prompts share promptvalue, which reads a plain line or goes through
 * readmaskedinput.
 */
#include "config/ConfigCmdLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "config/ConfigMessages.h"
#include "platform/win/kwin_console.h"

namespace {

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Shown for "-# ?". The values print in decimal, the form in which parsecmdline reads the number
// behind "-#".
void PrintBitList() {
    std::printf("\n\nDebug Dump Setting Values");
    std::printf("\n--------------------------------");
    std::printf("\n%-25s = %d", "DUMPSETTING_SHOW_STATES", DUMPSETTING_SHOW_STATES);
    std::printf("\n%-25s = %d", "DUMPSETTING_SHOW_ZQINFO", DUMPSETTING_SHOW_ZQINFO);
    std::printf("\n%-25s = %d", "DUMPSETTING_SHOW_KVTINFO", DUMPSETTING_SHOW_KVTINFO);
    std::printf("\n%-25s = %d", "DUMPSETTING_SHOW_QLTINFO", DUMPSETTING_SHOW_QLTINFO);
    std::printf("\n%-25s = %d", "DUMPSETTING_SHOW_EXTRA", DUMPSETTING_SHOW_EXTRA);
    std::printf("\n%-25s = %d\n", "DUMPSETTING_SHOW_ALL", DUMPSETTING_SHOW_ALL);
    std::fflush(stdout);
}

}  // namespace

// A lone "-" is no switch, so nextarg takes it as a value, which the passwords read from standard
// input rely on. Anything longer that begins with a dash is a switch, so "-5" cannot be given as a
// value.
bool isswitch(const char* text) {
    return text && std::strlen(text) >= 2 && text[0] == '-';
}

bool isempty(const std::string& text) {
    return text.empty();
}

bool isvalidport(const std::string& text) {
    // The limit of five characters comes before the arithmetic and keeps v at 99999 or less.
    // Leading zeros pass: "00080" counts as 80, while "0" and "65536" fail the range test.
    if (text.empty() || text.size() > 5) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool isvalidhostname(const std::string& text) {
    if (text.empty() || text.size() > 255) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void nextarg(ConfigState& cs, int* index, int argc, const char* const* argv, std::string* field,
             size_t maxLength) {
    // When a switch follows, the index stays put and the caller's loop handles that word next.
    // With "-a -s", ADMINUSER is cleared, an error is noted, and "-s" still takes effect.
    if (*index + 1 < argc && !isswitch(argv[*index + 1])) {
        // Advance before the length test, so that a refused value counts as consumed and is not
        // met again as a stray word.
        ++*index;
        const char* value = argv[*index];
        if (std::strlen(value) > maxLength) {
            // A cut password is a wrong password: refuse instead.
            Print(getmsg(75));
            field->clear();
            cs.cmd_line_errors = CFG_TRUE;
            return;
        }
        *field = value;
        return;
    }
    field->clear();
    cs.cmd_line_errors = CFG_TRUE;
}

void showusage(const ConfigState& cs) {
    std::printf("%s %s\n", cs.programname.c_str(), getmsg(29).c_str());
    std::fflush(stdout);
}

int32_t parsecmdline(ConfigState& cs, int argc, const char* const* argv) {
    int32_t result = CMDLINE_OK;
    if (argc > 0 && argv[0]) cs.programname = argv[0];
    struct ValueSwitch {
        const char* name;
        std::string ConfigState::*field;
        // Set once the switch is seen, even when its value was missing or refused.
        int32_t ConfigState::*specified;
    };
    // In the order in which they are compared; "-#", "-ssl", the flags and "-kvtport" act
    // specially and are handled in the loop.
    static const ValueSwitch kValues[] = {
        {"-sslldapport", &ConfigState::LDAPSSLPORT, &ConfigState::ldapSSLPort_specified},
        {"-a", &ConfigState::ADMINUSER, &ConfigState::TessalyAdminId_specified},
        {"-p", &ConfigState::ADMINPASSWORD, &ConfigState::TessalyAdminPwd_specified},
        {"-ldapadmindn", &ConfigState::LDAPADMINUSER, &ConfigState::ldapAdmin_specified},
        {"-ldappwd", &ConfigState::LDAPADMINUSERPWD, &ConfigState::ldapPwd_specified},
        {"-hostname", &ConfigState::CURRENTHOSTNAME, &ConfigState::currenthostname_specified},
        {"-ldaphost", &ConfigState::LDAPHOST, &ConfigState::ldapHost_specified},
        {"-ldapport", &ConfigState::LDAPPORT, &ConfigState::ldapPort_specified},
        {"-sslkf", &ConfigState::KEYFILE, &ConfigState::keyfile_specified},
        {"-sslkfdn", &ConfigState::KEYFILEDN, &ConfigState::keyfileDN_specified},
        {"-sslkfpwd", &ConfigState::KEYFILEPWD, &ConfigState::keyfilePwd_specified},
        {"-kvtport", &ConfigState::KVTPORT, &ConfigState::KVT_Port_specified},
        {"-javadir", &ConfigState::JAVADIR, &ConfigState::javadir_specified},
        {"-adpwd", &ConfigState::ACTIVEDIRPWD, &ConfigState::activedir_pass_specified},
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // nextarg consumes the values, so a word that is no switch here belongs to nothing. The
        // rest stays unread, and the result is CMDLINE_USAGE unless an unknown switch came
        // earlier.
        if (!isswitch(arg)) {
            cs.cmd_line_errors = CFG_TRUE;
            break;
        }
        if (!std::strcmp(arg, "-#")) {
            cs.debugmode = CFG_TRUE;
            std::string value;
            nextarg(cs, &i, argc, argv, &value, CFG_SHORT_SIZE - 1);
            if (value == "?") {
                PrintBitList();
                cs.dump_bits = 0;
            } else {
                // strtol gives 0 for text that does not begin with a number: "-# abc" turns debug
                // mode on with no bits set, and "-# 12x" gives 12.
                cs.dump_bits = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
            }
        } else if (!std::strcmp(arg, "-nozq")) {
            cs.using_zq = CFG_FALSE;
        } else if (!std::strcmp(arg, "-nocleanup")) {
            cs.clean_up_after_errors = CFG_FALSE;
        } else if (!std::strcmp(arg, "-ssl")) {
            std::string value;
            nextarg(cs, &i, argc, argv, &value, CFG_SHORT_SIZE - 1);
            // The exact word TRUE turns SSL on; "true" and a missing value turn it off, the latter
            // with an error noted.
            cs.using_ssl = value == "TRUE" ? CFG_TRUE : CFG_FALSE;
            cs.usingSSL_specified = CFG_TRUE;
        } else if (!std::strcmp(arg, "-s")) {
            cs.silent_mode = CFG_TRUE;
        } else if (!std::strcmp(arg, "-u")) {
            cs.unconfig = CFG_TRUE;
        } else {
            const ValueSwitch* hit = nullptr;
            for (const ValueSwitch& v : kValues) {
                if (!std::strcmp(arg, v.name)) {
                    hit = &v;
                    break;
                }
            }
            // Parsing goes on so that further unknown switches are named in the same run. A value
            // behind this one ends the loop, though: "-foo bar" reports -foo and stops at bar.
            if (!hit) {
                std::printf("%s %s", arg, getmsg(28).c_str());
                std::fflush(stdout);
                result = CMDLINE_INVALID;
                cs.cmd_line_errors = CFG_TRUE;
                continue;
            }
            nextarg(cs, &i, argc, argv, &(cs.*(hit->field)));
            cs.*(hit->specified) = CFG_TRUE;
            // The port goes into the Port directive and into URLs: the prompt's rule holds for
            // the switch too.
            if (hit->field == &ConfigState::KVTPORT && !cs.KVTPORT.empty() &&
                !isvalidport(cs.KVTPORT)) {
                Print(getmsg(52));
                cs.cmd_line_errors = CFG_TRUE;
            }
            if (hit->field == &ConfigState::CURRENTHOSTNAME && !cs.CURRENTHOSTNAME.empty() &&
                !isvalidhostname(cs.CURRENTHOSTNAME)) {
                Print(getmsg(65));
                cs.cmd_line_errors = CFG_TRUE;
            }
        }
    }
    // The passwords: "-" reads one from a line of standard input, so that it never stands on a
    // command line every local user can read; with several, -p's line comes first. A password
    // switch this tool has no use for is refused rather than left standing there unused.
    static const struct {
        const char* name;
        std::string ConfigState::*field;
        int32_t ConfigState::*specified;
        bool used;
    } kSecrets[] = {
        {"-p", &ConfigState::ADMINPASSWORD, &ConfigState::TessalyAdminPwd_specified, true},
        {"-adpwd", &ConfigState::ACTIVEDIRPWD, &ConfigState::activedir_pass_specified, true},
        {"-ldappwd", &ConfigState::LDAPADMINUSERPWD, &ConfigState::ldapPwd_specified, false},
        {"-sslkfpwd", &ConfigState::KEYFILEPWD, &ConfigState::keyfilePwd_specified, false},
    };
    // Runs after the switches are read, so standard input is consumed in table order, not
    // command-line order: with "-adpwd - -p -" the first line belongs to -p.
    for (const auto& secret : kSecrets) {
        if (!(cs.*(secret.specified))) continue;
        std::string& value = cs.*(secret.field);
        if (!secret.used) {
            Print(formatmsg(96, secret.name));
            // Overwrite the characters before clear(), which need not touch them.
            for (char& c : value) c = 0;
            value.clear();
            cs.cmd_line_errors = CFG_TRUE;
            continue;
        }
        // Anything but "-" is the password itself and stays as given. After an error no input is
        // read, since the call ends with the usage text anyway.
        if (value != "-" || cs.cmd_line_errors) continue;
        std::string line;
        // Starts as a failure, so a terminal entry that ends early or is a bare Enter reaches the
        // error branch below.
        int32_t rc = KWIN_ERR_EOF;
        if (isatty(STDIN_FILENO)) {
            bool entered = false;
            Print(secret.field == &ConfigState::ADMINPASSWORD ? getmsg(39)
                                                              : formatmsg(98, secret.name));
            if (readmaskedinput(&line, 256, &entered) && entered) rc = KWIN_OK;
            Print("\n");
        } else {
            rc = KwinConsoleReadLine(&line, CFG_TEXT_SIZE - 1);
        }
        // The empty test also catches Backspace followed by Enter, which readmaskedinput reports
        // as entered.
        if (rc != KWIN_OK || line.empty()) {
            Print(rc == KWIN_ERR_MORE_DATA                   ? getmsg(75)
                  : secret.field == &ConfigState::ADMINPASSWORD ? getmsg(79)
                                                                : formatmsg(97, secret.name));
            value.clear();
            cs.cmd_line_errors = CFG_TRUE;
        } else {
            value = line;
        }
        for (char& c : line) c = 0;
    }
    // Earlier errors only set a flag; here they become one usage text. CMDLINE_INVALID outranks
    // CMDLINE_USAGE, so an unknown switch gives 500 even beside other errors.
    if (cs.cmd_line_errors) cs.show_cmd_usage = CFG_TRUE;
    if (cs.show_cmd_usage) {
        showusage(cs);
        if (result != CMDLINE_INVALID) result = CMDLINE_USAGE;
    }
    return result;
}

bool readmaskedinput(std::string* out, size_t n, bool* entered) {
    KwinNoEchoScope scope;
    std::string typed;
    *entered = false;
    bool first = true;
    for (;;) {
        unsigned char key = 0;
        if (KwinConsoleReadKey(&key) != KWIN_OK) {
            // Wipe what was typed: it may be part of a password.
            for (char& c : typed) c = 0;
            return false;
        }
        // Enter as the first key leaves *out untouched, so the caller can keep its old value.
        // Backspace counts as a key: Backspace then Enter sets *entered and gives an empty *out.
        if (key == '\r' || key == '\n') {
            *entered = !first;
            break;
        }
        first = false;
        if (key == 0x08 || key == 0x7f) {
            // With nothing stored, Backspace prints nothing; it would otherwise erase part of the
            // prompt.
            if (!typed.empty()) {
                typed.pop_back();
                std::fputs("\b \b", stdout);
            }
        } else {
            // Never the typed character itself, also past the limit.
            std::fputc('*', stdout);
            if (typed.size() < n) typed += static_cast<char>(key);
        }
        std::fflush(stdout);
    }
    std::fflush(stdout);
    if (*entered) *out = typed;
    for (char& c : typed) c = 0;
    return true;
}

// What *field holds on entry is the default, so a caller that wants Enter to accept something must
// fill it first.
int32_t promptvalue(std::string* field, const std::string& prompt, bool showDefault, bool masked,
                    size_t maxMasked) {
    for (;;) {
        if (showDefault) {
            std::printf("%s [%s]: ", prompt.c_str(), field->c_str());
        } else {
            std::fputs(prompt.c_str(), stdout);
        }
        std::fflush(stdout);
        if (masked) {
            bool entered = false;
            std::string value;
            if (!readmaskedinput(&value, maxMasked, &entered)) return PROMPT_EOF;
            if (entered) *field = value;
            return PROMPT_OK;
        }
        std::string line;
        int32_t rc = KwinConsoleReadLine(&line, CFG_TEXT_SIZE - 1);
        // An overlong line is asked for again rather than cut; the field is still unchanged.
        if (rc == KWIN_ERR_MORE_DATA) {
            Print(getmsg(75));
            continue;
        }
        if (rc != KWIN_OK) return PROMPT_EOF;
        if (!line.empty()) *field = line;
        return PROMPT_OK;
    }
}

int32_t promptadmincreds(ConfigState& cs) {
    // Filling in the default first lets a bare Enter accept it and leaves the field non-empty, so
    // the loop ends after one answer.
    while (cs.ADMINUSER.empty() && !cs.TessalyAdminId_specified) {
        cs.ADMINUSER = "sec_master";
        if (promptvalue(&cs.ADMINUSER, getmsg(38), true, false) != PROMPT_OK) {
            Print(getmsg(76));
            return PROMPT_EOF;
        }
    }
    // The password has no default: a bare Enter leaves it empty and the question comes again.
    while (cs.ADMINPASSWORD.empty() && !cs.TessalyAdminPwd_specified) {
        if (promptvalue(&cs.ADMINPASSWORD, getmsg(39), false, true) != PROMPT_OK) {
            Print(getmsg(76));
            return PROMPT_EOF;
        }
    }
    return PROMPT_OK;
}

int32_t prompthostname(ConfigState& cs) {
    // A name from -hostname was already tested by parsecmdline.
    if (cs.currenthostname_specified) return PROMPT_OK;
    for (;;) {
        std::string answer;
        if (promptvalue(&answer, getmsg(40), false, false) != PROMPT_OK) {
            Print(getmsg(76));
            return PROMPT_EOF;
        }
        if (answer.empty()) continue;
        if (!isvalidhostname(answer)) {
            Print(getmsg(65));
            continue;
        }
        cs.CURRENTHOSTNAME = answer;
        // checkhostname reads this flag and not the name, so a good answer has to reset it.
        cs.host_name_invalid = CFG_FALSE;
        return PROMPT_OK;
    }
}

int32_t promptkvtport(ConfigState& cs) {
    if (cs.KVT_Port_specified) return PROMPT_OK;
    for (;;) {
        // Each round starts again from the stored port, so a refused answer never becomes the
        // default shown next. A bare Enter returns the stored port, which must pass isvalidport
        // like a typed one.
        std::string answer = cs.KVTPORT;
        if (promptvalue(&answer, getmsg(53), true, false) != PROMPT_OK) {
            Print(getmsg(76));
            return PROMPT_EOF;
        }
        if (isvalidport(answer)) {
            cs.KVTPORT = answer;
            return PROMPT_OK;
        }
        Print(getmsg(52));
    }
}

// Tests only that a port is there; its form is checked where it comes in, by parsecmdline and
// promptkvtport.
int checkkvtport(const ConfigState& cs) {
    if (cs.KVTPORT.empty()) {
        Print(getmsg(64));
        return 1;
    }
    return 0;
}

int checkadmincreds(const ConfigState& cs) {
    // Both fields are tested before returning, so one run reports both when both are missing.
    int failed = 0;
    if (cs.ADMINUSER.empty()) {
        Print(getmsg(36));
        failed = 1;
    }
    if (cs.ADMINPASSWORD.empty()) {
        Print(getmsg(37));
        failed = 1;
    }
    return failed;
}

int checkhostname(const ConfigState& cs) {
    if (cs.host_name_invalid) {
        Print(getmsg(65));
        return 1;
    }
    return 0;
}

int checksilentunconfig(const ConfigState& cs) {
    // Either check failing fails the run: an unconfigure without a host name would name every
    // server of the space.
    int failed = checkhostname(cs);
    // Credentials count only while using_zq is set, which -nozq turns off. The host check has
    // already run, so a run that fails both prints the messages of both.
    if (cs.using_zq) failed |= checkadmincreds(cs);
    return failed;
}
