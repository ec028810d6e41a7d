// A test that needs a program the machine lacks (slapd, lighttpd, localedef, a browser).
// On a developer's machine it is skipped; under CI (CI=true) it fails, so that a run missing
// a tool cannot pass on skipped tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace qevtest {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace qevtest

// Ends the test (or the fixture's set-up) that found what (a text) missing.
#define QEV_MISSING_TOOL(what)                                                       \
  do {                                                                               \
    if (::qevtest::UnderCi()) GTEST_FAIL() << (what) << " (CI=true: install it)";    \
    GTEST_SKIP() << (what);                                                          \
  } while (0)
