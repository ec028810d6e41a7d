/*
 * Turns the bytes of a back end's answer into a TwFetchResult by stepping phase_ from status line
 * to fields to body. Feed drives it: in the line phases it cuts out one CRLF line and hands it
 * through Line to the step for that phase, and in the body phases it passes runs of bytes to Body.
 * The steps choose the next phase, HeadEnd picking how the body is framed and ChunkSize looping
 * through the chunks to the trailer. A refusal goes through Fail, which ends the loop by changing
 * state_. End must be called when the connection closes, since an answer without framing is
 * completed only there.
 */
#include "platform/tidewend/tidewend_answer.h"

#include <algorithm>
#include <cstring>

#include "platform/tidewend/tidewend_head.h"

namespace {

// As long as a chunk-size line of a request body may be.
const size_t kMaxChunkLine = 4096;
// A size below 2^60 (as TwParseChunkLine reads it) takes 15 hex digits; leading zeros are
// taken up to the length a strict reader takes.
const size_t kMaxChunkDigits = 20;
// Content-Length digits read after its leading zeros: below 10^18, far above any body kept.
const size_t kMaxLengthDigits = 18;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case to lower, so 'F' (0x46) is tested as 'f' (0x66).
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

TwAnswerReader::TwAnswerReader(bool headRequest, size_t maxBody, TwFetchResult* out)
    : headRequest_(headRequest), maxBody_(maxBody), out_(out) {}

TwAnswerReader::State TwAnswerReader::Fail(std::string_view why) {
    // The text is copied because callers pass views of strings that die with them, such as a
    // step's local why.
    why_.assign(why.data(), why.size());
    state_ = kFailed;
    phase_ = kEnd;
    // What the head of an interim answer, or a final head cut short, left is no answer, and
    // a refused body is no part of one.
    if (!headDone_) {
        out_->status = 0;
        out_->reason.clear();
        out_->headers.clear();
    }
    // Only End sets partial, and it does so before calling Fail; every other failure empties the
    // body here.
    if (!out_->partial) out_->body.clear();
    return state_;
}

bool TwAnswerReader::Refuse(std::string_view why) {
    Fail(why);
    return false;
}

// The flag lets the caller tell this failure from a malformed answer. Once the final head is done,
// its status and headers stay in *out, and only the body goes.
bool TwAnswerReader::OverLimit() {
    tooBig_ = true;
    return Refuse("answer larger than the body limit");
}

void TwAnswerReader::Finish() {
    state_ = kDone;
    phase_ = kEnd;
}

// HTTP/1.1 keeps a connection unless told otherwise, while HTTP/1.0 must say keep-alive. If both
// options were sent, close wins.
bool TwAnswerReader::Reusable() const {
    return state_ == kDone && framed_ && !close_ && (http11_ || keepAlive_);
}

TwAnswerReader::State TwAnswerReader::Feed(const char* p, size_t n, size_t* used) {
    *used = 0;
    if (state_ != kMore) return state_;
    if (n > 0) any_ = true;
    size_t i = 0;
    while (i < n && state_ == kMore) {
        if (LinePhase()) {
            const char* at = p + i;
            const size_t rest = n - i;
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', rest));
            const size_t seg = lf ? static_cast<size_t>(lf - at) : rest;
            // The two limits count differently. A chunk-size line is measured on its own, held
            // part included, with its CR but not its LF; headBytes_ adds up all lines of a head or
            // trailer section, LFs included, until HeadEnd resets it.
            if (phase_ == kChunkSize) {
                if (line_.size() + seg > kMaxChunkLine) {
                    Fail("chunk-size line too long");
                    break;
                }
            } else if ((headBytes_ += seg + (lf ? 1 : 0)) > kTwMaxAnswerHead) {
                Fail(phase_ == kTrailer ? "trailer section too large" : "answer head too large");
                break;
            }
            if (!lf) {
                // A line still open is refused as soon as it cannot become a good one.
                const size_t from = line_.empty() ? 0 : line_.size() - 1;
                line_.append(at, seg);
                // The search starts at the last byte held before, because a CR there was still
                // allowed to be followed by LF. With "ab\r" held and "c" arriving, from is 2, the
                // CR is found at 2 and a byte follows it, so the line is refused.
                const size_t cr = line_.find('\r', from);
                if (cr != std::string::npos && cr + 1 < line_.size()) Fail("bare CR in answer");
                else if (phase_ == kChunkSize && !TwChunkLinePrefixOk(line_)) Fail("bad chunk size");
                else i = n;
                break;
            }
            // The line is looked at in place when it came whole.
            std::string_view line(at, seg);
            // From here line points into the caller's buffer or into line_. It is valid only until
            // line_ is cleared after Line returns, so the steps copy whatever they keep.
            if (!line_.empty()) {
                line_.append(at, seg);
                line = line_;
            }
            i += seg + 1;
            if (line.empty() || line.back() != '\r') {
                Fail("line not ended by CRLF");
                break;
            }
            line.remove_suffix(1);
            if (std::memchr(line.data(), '\r', line.size())) {
                Fail("bare CR in answer");
                break;
            }
            const bool ok = Line(line);
            line_.clear();
            if (!ok) break;
        } else if (phase_ == kChunkEnd) {
            // chunkEnd_ is a member so that the CR may end one Feed and the LF begin the next.
            if (p[i] != (chunkEnd_ == 0 ? '\r' : '\n')) {
                Fail("chunk data not followed by CRLF");
                break;
            }
            ++i;
            if (++chunkEnd_ == 2) {
                chunkEnd_ = 0;
                phase_ = kChunkSize;
            }
        } else {
            // With left_ at 5 and 8 bytes at hand, 5 are taken; the other 3 are read as the
            // chunk's CRLF and what follows, or stay unused after a body of known length. left_ is
            // above 0 on entering either counted phase, as zero sizes are settled in HeadEnd and
            // ChunkSize, so each pass moves on.
            const size_t take = phase_ == kToClose ? n - i : static_cast<size_t>(std::min<uint64_t>(left_, n - i));
            if (!Body(p + i, take)) break;
            i += take;
            if (phase_ == kToClose) continue;
            left_ -= take;
            if (left_ == 0) {
                if (phase_ == kBody) Finish();
                else phase_ = kChunkEnd;
            }
        }
    }
    *used = i;
    return state_;
}

TwAnswerReader::State TwAnswerReader::End() {
    if (state_ != kMore) return state_;
    if (phase_ == kToClose) {
        Finish();
        return state_;
    }
    if (headDone_) {
        // Must come before Fail, which would otherwise clear the body received so far.
        out_->partial = true;
        return Fail("the back end closed before the answer's end");
    }
    return Fail(any_ ? "the back end closed within the answer's head" : "the back end closed without answering");
}

bool TwAnswerReader::Body(const char* p, size_t n) {
    // Lengths and chunk sizes are checked against the limit before their data is read, so with a
    // body that starts empty this catches the answer that runs to the close.
    if (out_->body.size() + n > maxBody_) return OverLimit();
    out_->body.append(p, n);
    return true;
}

// An empty line ends the fields and the trailer section. The default is not reached from Feed,
// which calls this only in the four phases of LinePhase.
bool TwAnswerReader::Line(std::string_view line) {
    switch (phase_) {
        case kStatusLine:
            return StatusLine(line);
        case kField:
            return line.empty() ? HeadEnd() : FieldLine(line);
        case kChunkSize:
            return ChunkSize(line);
        case kTrailer:
            if (!line.empty()) return TrailerLine(line);
            Finish();
            return true;
        default:
            return false;
    }
}

// The size test comes first because the others index up to line[11]; "HTTP/1.1 200" is exactly 12
// bytes.
bool TwAnswerReader::StatusLine(std::string_view line) {
    // HTTP-version SP 3DIGIT [ SP reason-phrase ]
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || !IsDigit(line[5]) || line[6] != '.' ||
        !IsDigit(line[7]) || line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' ')) return Refuse("malformed status line");
    if (line[5] != '1' || (line[7] != '0' && line[7] != '1')) return Refuse("unsupported version in status line");
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100 || status > 599) return Refuse("status out of range");
    // Nothing tidewend sends asks to switch protocols.
    if (status == 101) return Refuse("101 Switching Protocols");
    // A line of 13 bytes ends in the space after the status; substr(13) is then at the end and
    // gives an empty reason.
    const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
    // Read as unsigned so that bytes of 128 and above pass, where a signed char would be negative
    // and count as below 32.
    for (unsigned char c : reason)
        if ((c < 32 && c != '\t') || c == 127) return Refuse("control character in reason phrase");
    status_ = status;
    http11_ = line[7] == '1';
    // Each head starts afresh: a Content-Length or "close" in an interim answer must not conflict
    // with, or carry over to, the final one.
    hasLength_ = chunked_ = close_ = keepAlive_ = false;
    encodings_ = 0;
    lengthText_.clear();
    if (status >= 200) {
        out_->reason.assign(reason.data(), reason.size());
        out_->headers.clear();
        out_->headers.reserve(16);
    }
    phase_ = kField;
    return true;
}

bool TwAnswerReader::FieldLine(std::string_view line) {
    std::string_view name, value;
    std::string why;
    if (!TwSplitFieldLine(line, &name, &value, &why)) return Refuse(why);
    if (TwNameEqual(name, "Content-Length")) {
        // "5, 5" is one length said twice; any other difference, "05" beside "5" too, is two.
        for (size_t from = 0;;) {
            // For "5, 5" the first item sets length_ to 5 and lengthText_ to "5", and the second
            // is only compared. A trailing comma leaves an empty item, which is refused.
            // lengthText_ outlasts the call, so repeated header lines are compared in the same
            // way.
            const size_t comma = value.find(',', from);
            const size_t end = comma == std::string_view::npos ? value.size() : comma;
            const std::string_view item = TrimOws(value.substr(from, end - from));
            if (item.empty() || !std::all_of(item.begin(), item.end(), IsDigit)) return Refuse("bad Content-Length");
            if (hasLength_ && item != lengthText_) return Refuse("conflicting Content-Length");
            // Leading zeros are skipped but one digit is always left: "007" becomes "7" and "000"
            // becomes "0". At most 18 digits are then summed, which cannot overflow 64 bits.
            if (!hasLength_) {
                // A length too long for the counter is larger than any body limit.
                const std::string_view digits = item.substr(std::min(item.find_first_not_of('0'), item.size() - 1));
                length_ = 0;
                if (digits.size() > kMaxLengthDigits) length_ = UINT64_MAX;
                else
                    for (char c : digits) length_ = length_ * 10 + static_cast<uint64_t>(c - '0');
                lengthText_.assign(item.data(), item.size());
                hasLength_ = true;
            }
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        return true;
    }
    if (TwNameEqual(name, "Transfer-Encoding")) {
        // Only chunked framing is read: any other coding would leave the body's end to a guess.
        if (++encodings_ > 1) return Refuse("more than one Transfer-Encoding");
        // The whole value is compared, so a list such as "gzip, chunked" is refused too.
        if (!TwNameEqual(value, "chunked")) return Refuse("Transfer-Encoding other than chunked");
        chunked_ = true;
        return true;
    }
    if (TwNameEqual(name, "Connection")) {
        if (TwHasToken(value, "close")) close_ = true;
        if (TwHasToken(value, "keep-alive")) keepAlive_ = true;
        return true;
    }
    // Placed after the framing fields, so that a bad length or coding is refused in an interim
    // answer as well.
    if (status_ < 200) return true;  // an interim answer's headers go nowhere
    std::string kept(name);
    if (!TwFetchDroppedHeader(kept)) out_->headers.push_back(TwHeader{std::move(kept), std::string(value)});
    return true;
}

bool TwAnswerReader::HeadEnd() {
    if (encodings_ && hasLength_) return Refuse("Content-Length beside Transfer-Encoding");
    if (encodings_ && !http11_) return Refuse("Transfer-Encoding in an HTTP/1.0 answer");
    // Gives the next interim or final head, or the trailer section, its full allowance.
    headBytes_ = 0;
    if (status_ < 200) {
        if (++interim_ > kTwMaxInterimAnswers) return Refuse("too many interim answers");
        phase_ = kStatusLine;
        return true;
    }
    // Set before the length is checked, so that Fail keeps the status and headers of an answer
    // whose body is too large.
    headDone_ = true;
    out_->status = status_;
    framed_ = true;
    // Tested before any framing: an answer to HEAD may state a length of 5000 and send none of it,
    // and waiting for those bytes would stall.
    if (headRequest_ || status_ == 204 || status_ == 304) {
        Finish();
    } else if (chunked_) {
        phase_ = kChunkSize;
    } else if (hasLength_) {
        if (length_ > maxBody_) return OverLimit();
        if (length_ == 0) {
            Finish();
        } else {
            // Reached only with length_ within maxBody_, so the back end cannot make this reserve
            // more than the limit, and the cast loses nothing.
            out_->body.reserve(static_cast<size_t>(length_));
            left_ = length_;
            phase_ = kBody;
        }
    } else {
        framed_ = false;
        phase_ = kToClose;
    }
    return true;
}

bool TwAnswerReader::ChunkSize(std::string_view line) {
    size_t digits = 0;
    while (digits < line.size() && IsHex(line[digits])) ++digits;
    // The size ends the line or an extension follows it at once.
    if (digits > kMaxChunkDigits || (digits < line.size() && line[digits] != ';')) return Refuse("bad chunk size");
    uint64_t size = 0;
    std::string why;
    if (!TwParseChunkLine(std::string(line), &size, &why)) return Refuse(why);
    // The last chunk has no data and no CRLF of its own; the trailer section follows, and is just
    // an empty line when there are no trailers.
    if (size == 0) {
        phase_ = kTrailer;
        return true;
    }
    // The subtraction cannot wrap, as Body never lets the body pass maxBody_. With a limit of 10
    // and 7 bytes held, a chunk of 4 is refused before its data is read.
    if (size > maxBody_ - out_->body.size()) return OverLimit();
    left_ = size;
    phase_ = kChunkData;
    return true;
}

// Trailer fields are checked but not stored, so name and value may stay views into the line.
bool TwAnswerReader::TrailerLine(std::string_view line) {
    std::string_view name, value;
    std::string why;
    if (!TwSplitFieldLine(line, &name, &value, &why)) return Refuse("trailer: " + why);
    // The body's framing was settled by the head: a trailer cannot frame it again.
    if (TwNameEqual(name, "Content-Length") || TwNameEqual(name, "Transfer-Encoding"))
        return Refuse("framing field in a trailer");
    return true;
}
