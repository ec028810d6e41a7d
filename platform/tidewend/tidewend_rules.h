// How tidewend maps a request path through the rule lines onto what serves it.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_RULES_H
#define PLATFORM_TIDEWEND_TIDEWEND_RULES_H

#include <string>

#include "platform/tidewend/tidewend_config.h"

// Percent-decodes; false for an escape that gives NUL, or a bad escape.
bool TwPercentDecode(const std::string& in, std::string* out);

// A decoded relative part that is safe to append to a folder: no ".." or "."
// segment, no NUL, no backslash trick is needed since "/" is the only separator.
bool TwSafeRelative(const std::string& decoded);

struct TwRuleMatch {
    TwRuleKind kind = TW_RULE_FAIL;
    bool matched = false;
    const TwRule* rule = nullptr;
    std::string path;    // the (mapped) URL path that matched
    std::string star;    // what the template's '*' covered (still encoded)
    std::string target;  // the target with '*' substituted (still encoded)
};

// Walks the rules in order. Map rewrites the path and goes on; the first Pass,
// Fail, Exec, Service or Proxy that matches decides.
TwRuleMatch TwApplyRules(const TwConfig& cfg, const std::string& normalizedPath);

// Content type by extension: AddType first, then a few built-in types, else
// application/octet-stream.
std::string TwContentTypeFor(const TwConfig& cfg, const std::string& path);

#endif
