// The policy server's side of a configuration: the registry type, the registration of this
// machine, the administrator groups, the object space root and its access control lists, the
// token key file and the first object space manager run. Everything goes through the policy
// server's command-line tools (bindsetup, zqadmin, gridtool), the key generator and qevosm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigState.h"
#include "platform/win/kwin_process.h"

// zqadmin -a <id> -p -: the password goes on the program's standard input (zqadmininput),
// never on a command line that every local user can read.
KwinCommand zqadmincommand(const ConfigState& cs);
// The standard input of a zqadmincommand: the administrator password and a newline.
std::string zqadmininput(const ConfigState& cs);
// JXproxy/<host>.
std::string servername(const ConfigState& cs);

// The registry's type and name from the first line the configuration query prints; 0 or 1.
int getregistrytype(ConfigState& cs);
// The type a registry name gives (later tests win); 999 for none.
int32_t registrytypeof(const std::string& name);
// Registers this machine with a fresh server password; 0 or the command's status.
int32_t registerserver(ConfigState& cs);
int32_t configureregistry(ConfigState& cs);
int32_t addtosecuritygroup(ConfigState& cs);
int32_t addtoadgroups(ConfigState& cs);
// The value of key in the stanza of the policy API configuration file, or "" (found false).
std::string getstanzavalue(const ConfigState& cs, const std::string& stanza, const std::string& key,
                           bool* found);
// 0, or the creation's status; *created when this run created the object space.
int32_t createobjectspace(ConfigState& cs, bool* created);
// 0, or the message number of the failing step (18, 19, 20).
int32_t createinitialacl(ConfigState& cs);
// 0, or the message number of the first failing create, modify or attach (18, 19, 20).
int32_t createfinalacls(ConfigState& cs);
int32_t writekeyfile(ConfigState& cs);
int32_t runqevosm(ConfigState& cs);
