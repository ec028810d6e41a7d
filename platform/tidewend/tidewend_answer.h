// A back end's answer, read as strictly as a request head is (TwCheckRequestHead): what two
// readers could frame two ways is refused, so that no byte a back end sends can be taken for
// the end of one answer by tidewend and for something else by the back end. The reader does
// no I/O: bytes are pushed in as they arrive, from a blocking socket, a request parked on its
// loop or a TLS connection alike.
#ifndef PLATFORM_TIDEWEND_TIDEWEND_ANSWER_H
#define PLATFORM_TIDEWEND_TIDEWEND_ANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tidewend/tidewend_exchange.h"

// The longest head of an answer, interim ones each on their own, and of a trailer section,
// with their CRLFs: as long as a request head may be.
const size_t kTwMaxAnswerHead = 64 * 1024;
// The interim (1xx) answers read before the final one; one more is refused.
const int kTwMaxInterimAnswers = 4;

// One answer to one request. Refused (kFailed, Why() says what): a status line other than
// "HTTP/1.0" or "HTTP/1.1", a status of three digits from 100 to 599 and an optional reason
// without control bytes; 101 (nothing here asks to switch protocols); a line not ended by
// CRLF or holding a bare CR; a field line TwSplitFieldLine refuses (obs-fold, white space
// before the colon, NUL or another control byte); two Content-Length values that are not
// spelled alike, or one that is not digits; Transfer-Encoding other than one "chunked"
// alone, beside Content-Length, or in an HTTP/1.0 answer; a chunk-size line that
// TwParseChunkLine refuses, or with white space after the size, or more than 20 digits;
// chunk data not followed by CRLF; a trailer line that is refused as a field line, or that
// frames (Content-Length, Transfer-Encoding); a head over kTwMaxAnswerHead; more than
// kTwMaxInterimAnswers interim answers. A body over maxBody fails too (TooBig).
//
// Interim answers are read and dropped. The final one fills *out: status, reason, headers
// without those TwFetchDroppedHeader names, the body with any chunked framing taken off
// (trailers dropped). An answer to HEAD, a 204 and a 304 have no body whatever their head
// says; one framed by neither a length nor chunks runs to the back end's close. A refused
// answer leaves no body in *out, nor anything of a head that was not the final one.
class TwAnswerReader {
public:
    enum State { kMore, kDone, kFailed };

    TwAnswerReader(bool headRequest, size_t maxBody, TwFetchResult* out);

    // Takes what it can of n bytes and says *used of them: bytes past the end of the answer
    // are left unused, for the caller to close the connection over. Once kDone or kFailed,
    // takes nothing more.
    State Feed(const char* p, size_t n, size_t* used);
    // The back end closed its side: completes an answer that runs to the close; any other
    // not done is kFailed, and one whose body had begun (a body shorter than its length,
    // chunks that stop) keeps what came, with out->partial set, so that the caller can end
    // the client's answer at once without claiming it whole.
    State End();

    State state() const { return state_; }
    // The final (non-1xx) head has been read: out's status, reason and headers are set.
    bool HeadDone() const { return headDone_; }
    // Done, framed by a length or chunks (or with no body), and kept alive by the back end:
    // the connection may carry another request if nothing more has arrived on it.
    bool Reusable() const;
    // Failed because the body would be larger than maxBody.
    bool TooBig() const { return tooBig_; }
    // Why the answer was refused or cut short, for the error log and the 502.
    const std::string& Why() const { return why_; }

private:
    enum Phase { kStatusLine, kField, kBody, kToClose, kChunkSize, kChunkData, kChunkEnd, kTrailer, kEnd };

    State Fail(std::string_view why);
    bool Refuse(std::string_view why);  // Fail, for the steps that say whether to go on
    bool OverLimit();
    // A whole line of the head, a chunk-size line or a trailer line, without its CRLF.
    bool Line(std::string_view line);
    bool StatusLine(std::string_view line);
    bool FieldLine(std::string_view line);
    bool HeadEnd();
    bool ChunkSize(std::string_view line);
    bool TrailerLine(std::string_view line);
    bool Body(const char* p, size_t n);
    bool LinePhase() const {
        return phase_ == kStatusLine || phase_ == kField || phase_ == kChunkSize || phase_ == kTrailer;
    }
    void Finish();

    const bool headRequest_;
    const size_t maxBody_;
    TwFetchResult* out_;
    State state_ = kMore;
    Phase phase_ = kStatusLine;
    std::string why_;
    std::string line_;   // a line begun in an earlier Feed
    size_t headBytes_ = 0;  // of the head or trailer section read so far
    int interim_ = 0;
    bool any_ = false;  // a byte of the answer came
    bool headDone_ = false;
    bool framed_ = false;  // by a length or chunks, or without a body
    bool tooBig_ = false;
    // The head being read.
    int status_ = 0;
    bool http11_ = false;
    bool hasLength_ = false;
    std::string lengthText_;  // as the first Content-Length spelled it
    uint64_t length_ = 0;
    int encodings_ = 0;  // Transfer-Encoding lines
    bool chunked_ = false;
    bool close_ = false, keepAlive_ = false;  // Connection options
    // The body being read: what is left of the length or of the chunk.
    uint64_t left_ = 0;
    int chunkEnd_ = 0;  // bytes of the CRLF after a chunk's data already seen
};

#endif
