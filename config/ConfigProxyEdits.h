// The proxy host's configuration files: finding every kestraneproxy.conf below the proxy's
// configuration folder, telling whether the plug-in is already in one, and writing the plug-in's
// step directives, the Port, the listing CGI's Exec rule and the Protection block into it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/ConfigState.h"

// (token position from 1, text): the token at that position ends with the text and holds it once.
using MatchCriteria = std::vector<std::pair<int, std::string>>;

// 1 when some line matches every criterion.
int matchlines(const std::vector<std::string>& lines, const MatchCriteria& criteria);
// A comment line as the proxy and the settings utility see it: "#" as its first word's start,
// or nothing but blanks, tabs, CR and "#".
bool iscommentline(const std::string& line);
// Every regular file named kestraneproxy.conf below the folder, sorted.
std::vector<std::string> listkvtfiles(const std::string& folder);
// true when a non-comment line already names one of the plug-in's step entry points.
bool kvtfilehasplugin(const ConfigState& cs, const std::vector<std::string>& lines);
// 0 on success, 1 on failure (its message printed).
int configurekvtfile(ConfigState& cs, const std::string& path);
// The file's text with the Protection block put in where the proxy's stock comment says.
std::string insertprotectionblock(const std::vector<std::string>& lines);
