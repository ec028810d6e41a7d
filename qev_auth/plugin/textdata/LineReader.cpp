/*
 * Hands out a stream's lines one at a time from 64 KiB blocks. next() joins the pieces of a line
 * that crosses blocks and calls fill() when the block is used up; the end of the file and a read
 * error are remembered, so the stream is not read again after either.
 */
#include "qev_auth/plugin/textdata/LineReader.h"

#include <cstring>

LineReader::LineReader(FILE* stream, size_t maxLength) : stream_(stream), maxLength_(maxLength) {}

LineStatus LineReader::next(std::string& line) {
  line.clear();
  if (stream_ == nullptr) return LineStatus::Error;
  bool any = false;
  bool tooLong = false;
  for (;;) {
    if (start_ == end_ && !fill()) break;
    const char* p = block_.data() + start_;
    const size_t available = end_ - start_;
    const char* end = static_cast<const char*>(std::memchr(p, '\n', available));
    const size_t take = end ? static_cast<size_t>(end - p) : available;
    any = true;
    // One extra character is kept so that a "\r" before the line end does not count.
    const size_t room = line.size() <= maxLength_ ? maxLength_ + 1 - line.size() : 0;
    if (take > room) {
      line.append(p, room);
      tooLong = true;
    } else {
      line.append(p, take);
    }
    start_ += take + (end ? 1 : 0);
    if (end) break;
  }
  // A read error discards even a line already begun, whereas at the end of the file an unfinished
  // last line is returned.
  if (failed_) return LineStatus::Error;
  if (!any) return LineStatus::End;
  ++lineNumber_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line of maxLength_ + 1 characters fits the room above, so without a "\r" to drop it is
  // caught here.
  if (tooLong || line.size() > maxLength_) {
    line.clear();
    return LineStatus::TooLong;
  }
  return LineStatus::Ok;
}

bool LineReader::fill() {
  if (ended_ || failed_) return false;
  if (block_.empty()) block_.resize(64 * 1024);
  const size_t n = std::fread(block_.data(), 1, block_.size(), stream_);
  if (n == 0) {
    if (std::ferror(stream_)) {
      failed_ = true;
    } else {
      ended_ = true;
    }
    return false;
  }
  start_ = 0;
  end_ = n;
  return true;
}
