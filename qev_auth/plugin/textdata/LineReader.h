// The one line reader of every settings reader. A line loses its "\n" and a "\r" before it,
// so files written on Windows read the same. A line longer than the reader's limit is refused
// with its number rather than read as two lines, which would silently shift settings.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

enum class LineStatus {
  Ok,       // `line` holds the next line
  End,      // no more lines
  TooLong,  // the line (numbered lineNumber()) exceeds the limit; it has been skipped
  Error,    // the file could not be read
};

class LineReader {
 public:
  // Reads from an open stream, which stays the caller's. maxLength counts the characters of a
  // line without its line end. The stream is taken in large blocks (a file can hold tens of
  // thousands of sections), so where it stands afterwards is not a line's end.
  LineReader(FILE* stream, size_t maxLength);

  LineStatus next(std::string& line);
  // Number of the line last returned (1 for the first).
  int lineNumber() const { return lineNumber_; }

 private:
  bool fill();

  FILE* stream_;
  size_t maxLength_;
  std::vector<char> block_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  int lineNumber_ = 0;
};
