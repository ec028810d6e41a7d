// The plug-in's own settings files that a configuration writes: the listing CGI's dirquery.cfg,
// the object-space definition osdef.conf, and (without the policy server) the plug-in's LDAP
// settings appended to the base configuration file.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigState.h"

enum : int32_t { OSDEF_PASS_1 = 1, OSDEF_PASS_2 = 2 };

// The listing CGI's query URL for a listing path ("/", "/Docs", "/icons").
std::string dirqueryurl(const ConfigState& cs, const std::string& listing);
// The icons junction of this proxy kind.
std::string iconsjunction(const ConfigState& cs);
// 0, or 1 when the file cannot be written (or the document root is too long for dirquery).
int32_t writedirquerycfg(const ConfigState& cs);
// 0, or the status of the first settings-utility command that failed.
int32_t updateobjectspacedefs(ConfigState& cs, int32_t passes);
// 0 on success or when the settings were added before, 1 on failure.
int32_t addqevparms(ConfigState& cs);
