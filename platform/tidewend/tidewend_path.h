// The one form of a request path that rules are matched against and that names
// the file or the back-end path served. It is the plug-in's canonical path (the
// same escapes, slash runs and dot segments resolved by the same code), so the
// access decision is taken on the name of what is served. Two spellings differ:
// the plug-in keeps an escaped "?" or "#" spelled "%3F" / "%23" where this path
// holds the byte, and it converts to its local code set where this path stays
// UTF-8, the file system's; both are functions of this path, so every request
// for one file is decided on one object name. A path the plug-in could not
// decide on has no such form and is refused (400).
#ifndef PLATFORM_TIDEWEND_TIDEWEND_PATH_H
#define PLATFORM_TIDEWEND_TIDEWEND_PATH_H

#include <string>

struct TwPath {
    std::string decoded;  // "/docs/a b/"; what rules, Protect and files see
    std::string encoded;  // the same path percent-encoded again, for a back end
};

// rawPath is the path part of an origin-form target (it starts with "/").
// Refused: a bad escape ("%%" and "%u" included), an encoded "/" ("%2F"), a
// NUL (raw or "%00") or other control byte, a raw "#", a decoded path that is
// not UTF-8, a ".." that would climb above "/", a path of kUrlMax characters or
// more, and anything not starting with "/".
bool TwCanonicalPath(const std::string& rawPath, TwPath* out, std::string* why = nullptr);

// Percent-encodes every byte outside the path characters (unreserved,
// sub-delims, ":", "@", "/"); so "?", "#", "%" and spaces stay escaped.
std::string TwEncodePath(const std::string& decoded);

#endif
