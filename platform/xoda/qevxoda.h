// libQEVXODA.so, the external authentication module of this installation: users,
// passwords, certificate DNs and attributes from a small file, results a test can force,
// and a journal of every call that never holds a password.
//
// Start arguments: "-cfg FILE" names the users file; other words are ignored. The file is
// read again on every call, so a test may rewrite it between calls. Its lines (words
// separated by blanks; "#" starts a comment line):
//   user NAME PASSWORD            NAME logs in with PASSWORD
//   cert NAME DN...               the certificate DN (rest of the line) identifies NAME;
//                                 NAME "-" identifies a user whose name the module withholds
//   attr NAME ATTRIBUTE VALUE...  an extended attribute returned for NAME
//   info NAME TEXT...             the user_info text returned for NAME
//   status OPERATION CODE         every call of OPERATION (initialize, shutdown,
//                                 authenticate, change_password) returns CODE (0x.. or
//                                 decimal) and does nothing else
// A principal holding "=" is returned as a distinguished name (prin_type 1).
//
// Journal: when the environment variable QEVXODA_JOURNAL names a file, each call appends
// one line: the operation, then tab-separated fields. initialize/shutdown: "argc=N",
// "argv[i]=WORD" and "handle=%p" (argv[argc]), or "argv=null". authenticate and
// change_password: "length=N", "used=K" (items with a name or value) and
// "contiguous=yes|no" (the used items are the first K), then every used item as "NAME=VALUE" in list order; the
// values of xauthn_password, xauthn_token and xauthn_new_password are written as
// "(hidden)", and "token_is_password=yes|no" says whether the token equals the password.
// Tabs, newlines and backslashes in words are written as \t, \n and \\.
#pragma once

#include <cstdint>

// Failure codes of this module.
// An unknown user and a wrong password are refusals of the login, not failures of the
// module: their codes map to "not accepted" (the login form again).
constexpr uint32_t kQevXodaUnknownUser = 0x132120C8;
constexpr uint32_t kQevXodaBadPassword = 0x132120C9;
constexpr uint32_t kQevXodaNoConfig = 0x13212064;
constexpr uint32_t kQevXodaBadRequest = 0x13212065;
