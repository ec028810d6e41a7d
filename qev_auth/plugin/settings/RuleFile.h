// The proxy host's rule lines, read from the file the host names in RULE_FILE_PATH: which
// URL prefixes the host serves itself (Pass, Fail, Exec, Map, Service; requests under them
// are left to the host) and which file extensions it types as text (AddType ... text/...).
// The plug-in only reads the file.
#pragma once

#include <cstddef>

#include "qev_auth/plugin/textdata/PtrList.h"

struct ThreadHandle;

constexpr int kRuleFileOk = 0;
constexpr int kRuleFileNotRead = 1;
constexpr int kRuleFileNoMemory = 100;

// Lines are read whole up to this length; the host's own directives (ServerInit with its
// paths) may be long, and a rule cut in two would be read as another rule.
constexpr size_t kRuleLineMax = 4095;

// Fills both global lists anew, in file order, duplicates kept. 0; 1 when RULE_FILE_PATH is
// not set, the file cannot be opened or read, or a line is longer than kRuleLineMax (logged
// with its number); the lists then stay empty. 100 when memory cannot be had.
int ReadRuleFile(ThreadHandle* th);
// The same for a file named by the caller.
int ReadRuleFileAt(ThreadHandle* th, const char* path);

// 1 when the url begins with one of the prefixes (exact comparison), else 0.
int MatchesRulePrefix(ThreadHandle* th, const char* url);

// 1 when the url names text: it ends with "/", holds "?", its last segment has no ".", or it
// ends with one of the text extensions (ASCII case ignored). Else 0.
int IsTextTypeUrl(ThreadHandle* th, const char* url);

// The lists ReadRuleFile filled (of char*): prefixes, and extensions each beginning with ".".
const PtrList& RulePrefixList();
const PtrList& TextExtensionList();
