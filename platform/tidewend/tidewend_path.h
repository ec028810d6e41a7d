// The one form of a request path that rules are matched against and that names
// the file or the back-end path served: decoded, dot segments resolved, empty
// segments dropped. A path that has no such form is refused (400).
#ifndef PLATFORM_TIDEWEND_TIDEWEND_PATH_H
#define PLATFORM_TIDEWEND_TIDEWEND_PATH_H

#include <string>

struct TwPath {
    std::string decoded;  // "/docs/a b/"; what rules, Protect and files see
    std::string encoded;  // the same path percent-encoded again, for a back end
};

// rawPath is the path part of an origin-form target (it starts with "/").
// Refused: a bad escape, an encoded "/" ("%2F"), a NUL (raw or "%00"), a ".."
// that would climb above "/", and anything not starting with "/".
bool TwCanonicalPath(const std::string& rawPath, TwPath* out, std::string* why = nullptr);

// Percent-encodes every byte outside the path characters (unreserved,
// sub-delims, ":", "@", "/"); so "?", "#", "%" and spaces stay escaped.
std::string TwEncodePath(const std::string& decoded);

#endif
