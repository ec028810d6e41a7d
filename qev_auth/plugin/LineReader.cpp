#include "qev_auth/plugin/LineReader.h"

LineReader::LineReader(FILE* stream, size_t maxLength) : stream_(stream), maxLength_(maxLength) {}

LineStatus LineReader::next(std::string& line) {
  line.clear();
  if (stream_ == nullptr) return LineStatus::Error;
  bool any = false;
  bool tooLong = false;
  int c;
  while ((c = std::getc(stream_)) != EOF) {
    any = true;
    if (c == '\n') break;
    // One extra byte is kept so that a "\r" before the line end does not count as content.
    if (line.size() <= maxLength_) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  if (std::ferror(stream_)) return LineStatus::Error;
  if (!any) return LineStatus::End;
  ++lineNumber_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tooLong || line.size() > maxLength_) {
    line.clear();
    return LineStatus::TooLong;
  }
  return LineStatus::Ok;
}
