// dirquery: lists one directory below the configured document root, for the object space
// manager, in a line protocol: a text/plain header, a status line, then one entry a line.
#pragma once
#include <string>

enum DirqueryStatus {
  DIRQUERY_STATUS_LISTING = 100,  // the entries follow, one a line
  DIRQUERY_STATUS_REFUSED = 101,  // not a "dirlist" request, or no document root configured
  DIRQUERY_STATUS_FAILED = 103,   // no query, no "=", a refused value, or no listing
};

// Answers one query (null: no query) against the document root read from dirquery.cfg; the
// result is the whole answer with its CR LF line ends.
std::string DirqueryAnswer(const char* query);
