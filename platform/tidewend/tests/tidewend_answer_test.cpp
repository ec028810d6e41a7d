// The reader of back-end answers: each case fed whole, a byte at a time and split at every
// point must end alike, since a back end chooses where its bytes are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tidewend/tidewend_answer.h"

namespace {

using State = TwAnswerReader::State;

// What one run of the reader left behind. The reader writes its result straight into res, and the
// other fields are copied from it when the feeding is over, so that Expect can compare runs
// without the reader.
struct Outcome {
    State state = TwAnswerReader::kMore;
    size_t used = 0;  // of all the bytes fed
    TwFetchResult res;
    bool reusable = false, tooBig = false, headDone = false;
    std::string why;
};

// Feeds bytes in pieces of the given sizes (the rest in one), then End() if end.
Outcome Feed(const std::string& bytes, bool head, bool end, size_t maxBody, const std::vector<size_t>& pieces) {
    Outcome o;
    // The reader is given a pointer to o.res, so o is declared first and outlives it.
    TwAnswerReader r(head, maxBody, &o.res);
    size_t at = 0;
    for (size_t k = 0; at < bytes.size(); ++k) {
        // Once pieces runs out, the rest goes in one call. An empty list therefore feeds
        // everything at once, {3} feeds three bytes and then the remainder, and a list of ones
        // feeds byte by byte. Empty input makes no call at all, so the state stays kMore until
        // End.
        const size_t n = k < pieces.size() ? std::min(pieces[k], bytes.size() - at) : bytes.size() - at;
        size_t used = 0;
        o.state = r.Feed(bytes.data() + at, n, &used);
        EXPECT_LE(used, n);
        o.used += used;
        at += n;
        // Stops at the end of the answer. Pieces not yet fed count as unused too, because used is
        // later compared with the size of the whole input.
        if (o.state != TwAnswerReader::kMore) break;
        // While it wants more, the reader must have taken the whole piece: the loop moves on by n
        // and would not offer a leftover again.
        EXPECT_EQ(used, n) << "bytes left unused while more is wanted";
    }
    // Called even when Feed already ended the answer, so a closed case that was refused earlier
    // also checks that End does not turn the refusal into something else.
    if (end) o.state = r.End();
    o.reusable = r.Reusable();
    o.tooBig = r.TooBig();
    o.headDone = r.HeadDone();
    o.why = r.Why();
    // Once it ended, it takes nothing more.
    if (o.state != TwAnswerReader::kMore) {
        // 9 is a value the reader must overwrite: if Feed returned without setting used, the check
        // for 0 would fail.
        size_t used = 9;
        EXPECT_EQ(r.Feed("x", 1, &used), o.state);
        EXPECT_EQ(used, 0u);
    }
    return o;
}

std::string Long(size_t n) { return std::string(n, 'x'); }

// One input with the outcome expected of it. The builders below fill in the usual outcome of their
// kind, and Closed, ToHead and Limit return changed copies, so they can be chained on a builder's
// result within the table.
struct Case {
    std::string name;
    std::string bytes;
    State want = TwAnswerReader::kMore;
    int status = 0;          // for a refusal: 0, or the status of a head that was done
    std::string body;
    bool reusable = false;
    size_t leftover = 0;     // bytes past the answer, left unused
    bool end = false;        // the back end closes after the bytes
    bool head = false;       // the request was HEAD
    bool partial = false;
    bool tooBig = false;
    size_t maxBody = 1 << 20;

    Case Closed() const { Case c = *this; c.end = true; return c; }
    Case ToHead() const { Case c = *this; c.head = true; return c; }
    Case Limit(size_t n) const {
        Case c = *this;
        c.maxBody = n;
        // A refused case given a limit is expected to be refused for its size, a finished one is
        // not. So Limit belongs only on refusals that are about size. "a huge length" passes the
        // default 1 << 20 just to set this.
        c.tooBig = c.want == TwAnswerReader::kFailed;
        return c;
    }
};

// Read whole: reusable or not, with bytes left past it.
Case Done(std::string name, std::string bytes, int status, std::string body, bool reusable, size_t leftover = 0) {
    Case c;
    c.name = std::move(name);
    c.bytes = std::move(bytes);
    c.want = TwAnswerReader::kDone;
    c.status = status;
    c.body = std::move(body);
    // Tells whether the connection may be used again, judged by the answer alone: it stays true
    // with bytes left over, as in "length then another answer". Those are checked separately
    // through leftover.
    c.reusable = reusable;
    c.leftover = leftover;
    return c;
}
// Refused (no body kept); status is that of a final head read before the refusal.
Case Refused(std::string name, std::string bytes, int status = 0) {
    Case c;
    c.name = std::move(name);
    c.bytes = std::move(bytes);
    // body keeps its empty default, so a refusal must also discard what was already read. In
    // "chunks over the limit" the three bytes of the first chunk fit within 4, yet no body may
    // remain.
    c.want = TwAnswerReader::kFailed;
    c.status = status;
    return c;
}
// Cut short by the back end's close once the body had begun: what came is kept.
Case Short(std::string name, std::string bytes, std::string body) {
    // Starts from a refusal with a finished head, status 200, and a closing back end; partial and
    // the kept bytes are what set it apart. For instance a length of 10 followed by nine bytes
    // fails, but leaves those nine in the body.
    Case c = Refused(std::move(name), std::move(bytes), 200).Closed();
    c.body = std::move(body);
    c.partial = true;
    return c;
}
// Not yet whole.
Case More(std::string name, std::string bytes, int status = 0, std::string body = "") {
    // Built on Refused for its defaults, then put back to kMore. End is not called for it, so the
    // test sees the reader in mid-answer, where the connection may not yet count as reusable.
    Case c = Refused(std::move(name), std::move(bytes), status);
    c.want = TwAnswerReader::kMore;
    c.body = std::move(body);
    return c;
}

// These pieces each end their line but not the head; a case adds the blank "\r\n" itself, which
// lets it slip further lines in before.
const std::string k200 = "HTTP/1.1 200 OK\r\n";
const std::string kLen5 = "Content-Length: 5\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
// A complete second answer, placed after a first one. Its bytes must stay unread where the first
// has its own end; where the body runs to the close they are simply part of that body.
const std::string kNext = "HTTP/1.1 200 OK\r\nSet-Cookie: a=evil\r\nContent-Length: 4\r\n\r\nEVIL";

// Used on both sides of the limit on interim answers: four in a row are read past, a fifth is
// refused.
std::string Interims(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
    return s;
}

std::vector<Case> Cases() {
    const size_t next = kNext.size();
    // A complete chunked head with its blank line. Cases built on it fail after the head is done,
    // so they expect status 200, whereas a fault inside the head expects status 0.
    const std::string chunks = k200 + kChunked + "\r\n";
    // Limits are tested from both sides. In "a long head" the filler is 100 under kTwMaxAnswerHead
    // and the other bytes come to 48 (17 + 8 + 2 + 19 + 2), so the head ends 52 below the limit;
    // with the full filler it goes over. A body of 5 passes with a limit of 5 and fails with 4. A
    // length too large for 64 bits is refused for a body but harmless in an answer to HEAD, which
    // has none.
    return {
        // What is read, and whether the connection may carry another request.
        Done("length", k200 + kLen5 + "X-A: 1\r\n\r\nhello", 200, "hello", true),
        Done("length then another answer", k200 + kLen5 + "\r\nhello" + kNext, 200, "hello", true, next),
        Done("zero length", k200 + "Content-Length: 0\r\n\r\n", 200, "", true),
        Done("HTTP/1.0 closes", "HTTP/1.0 200 OK\r\n" + kLen5 + "\r\nhello", 200, "hello", false),
        Done("HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n" + kLen5 + "\r\nhello", 200,
             "hello", true),
        Done("Connection: close", k200 + "Connection: x, close\r\n" + kLen5 + "\r\nhello", 200, "hello", false),
        Done("chunked", chunks + "2;a=b\r\nhe\r\n3;q=\"x;y\"\r\nllo\r\n0\r\nX-T: 1\r\n\r\n", 200, "hello", true),
        Done("chunked spelled Chunked, sizes with zeros",
             k200 + "Transfer-Encoding: Chunked\r\n\r\n00000000000000000005\r\nhello\r\n000\r\n\r\n" + kNext, 200,
             "hello", true, next),
        Done("to the close", k200 + "X-A: 1\r\n\r\nhello" + kNext, 200, "hello" + kNext, false).Closed(),
        Done("HTTP/1.0 to the close", "HTTP/1.0 200 OK\r\n\r\nhello", 200, "hello", false).Closed(),
        Done("HEAD has no body", k200 + kLen5 + "\r\nhello", 200, "", true, 5).ToHead(),
        Done("HEAD of chunks has no body", chunks, 200, "", true).ToHead(),
        Done("204 has no body", "HTTP/1.1 204 No Content\r\n" + kLen5 + "\r\nhello", 204, "", true, 5),
        Done("304 has no body", "HTTP/1.1 304 Not Modified\r\n" + kChunked + "\r\n", 304, "", true),
        Done("equal lengths", k200 + kLen5 + "Content-Length: 5 , 5\r\n\r\nhello", 200, "hello", true),
        Done("a length with leading zeros", k200 + "Content-Length: 0000000000000000000000005\r\n\r\nhello", 200,
             "hello", true),
        Done("no reason", "HTTP/1.1 299\r\n" + kLen5 + "\r\nhello", 299, "hello", true),
        Done("interim answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
             "HTTP/1.0 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 199 X\r\n\r\n" + k200 + kLen5 + "\r\nhello", 200,
             "hello", true),
        Done("a long head", k200 + "X-Long: " + Long(kTwMaxAnswerHead - 100) + "\r\n" + kLen5 + "\r\nhello", 200,
             "hello", true),
        Done("a body at its limit", k200 + kLen5 + "\r\nhello", 200, "hello", true).Limit(5),

        // Refused: framing two readers could read two ways.
        Refused("conflicting lengths", k200 + kLen5 + "Content-Length: 7\r\n\r\nhelloAB"),
        Refused("lengths spelled apart", k200 + kLen5 + "Content-Length: 05\r\n\r\nhello"),
        Refused("lengths in one line", k200 + "Content-Length: 5, 7\r\n\r\nhello"),
        Refused("a signed length", k200 + "Content-Length: +5\r\n\r\nhello"),
        Refused("an empty length", k200 + "Content-Length: \r\n\r\nhello"),
        Refused("a huge length", k200 + "Content-Length: 1234567890123456789012\r\n\r\nhello", 200).Limit(1 << 20),
        Done("a huge length to HEAD", k200 + "Content-Length: 1234567890123456789012\r\n\r\n", 200, "", true).ToHead(),
        Refused("length and chunks", k200 + kLen5 + kChunked + "\r\n5\r\nhello\r\n0\r\n\r\n"),
        Refused("chunks and length", k200 + kChunked + kLen5 + "\r\n5\r\nhello\r\n0\r\n\r\n"),
        Refused("chunks twice", k200 + kChunked + kChunked + "\r\n5\r\nhello\r\n0\r\n\r\n"),
        Refused("chunks after another coding",
                k200 + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
        Refused("another coding", k200 + "Transfer-Encoding: gzip\r\n\r\nhello").Closed(),
        Refused("chunks in HTTP/1.0", "HTTP/1.0 200 OK\r\n" + kChunked + "\r\n5\r\nhello\r\n0\r\n\r\n"),
        Refused("a space before the colon", k200 + "Content-Length : 3\r\n" + kLen5 + "\r\nhello"),
        Refused("a space at the start of the first line", k200 + " Content-Length: 3\r\n" + kLen5 + "\r\nhello"),
        Refused("a folded line", k200 + "X-A: 1\r\n Content-Length: 3\r\n" + kLen5 + "\r\nhello"),
        Refused("a line folded by a tab", k200 + "X-A: 1\r\n\tmore\r\n" + kLen5 + "\r\nhello"),
        Refused("a line without colon", k200 + "X-A\r\n" + kLen5 + "\r\nhello"),
        Refused("a bare LF", k200 + "X-A: 1\n" + kLen5 + "\r\nhello"),
        Refused("a bare LF ends the head", k200 + kLen5 + "\nhello"),
        Refused("a bare CR", k200 + "X-A: 1\rX-B: 2\r\n" + kLen5 + "\r\nhello"),
        Refused("a NUL in a value", k200 + std::string("X-A: a\0b\r\n", 10) + kLen5 + "\r\nhello"),
        Refused("a control byte in a value", k200 + "X-A: a\x01" "b\r\n" + kLen5 + "\r\nhello"),
        Refused("a DEL in a value", k200 + "X-A: a\x7f\r\n" + kLen5 + "\r\nhello"),
        Refused("a control byte in the reason", "HTTP/1.1 200 O\x01K\r\n" + kLen5 + "\r\nhello"),
        Refused("an empty line first", "\r\n" + k200 + kLen5 + "\r\nhello"),
        Refused("two digits", "HTTP/1.1 20 OK\r\n" + kLen5 + "\r\nhello"),
        Refused("two spaces", "HTTP/1.1  200 OK\r\n" + kLen5 + "\r\nhello"),
        Refused("no space after the status", "HTTP/1.1 200OK\r\n" + kLen5 + "\r\nhello"),
        Refused("another version", "HTTP/2.0 200 OK\r\n" + kLen5 + "\r\nhello"),
        Refused("a later minor version", "HTTP/1.2 200 OK\r\n" + kLen5 + "\r\nhello"),
        Refused("lower case", "http/1.1 200 OK\r\n" + kLen5 + "\r\nhello"),
        Refused("a status above 599", "HTTP/1.1 600 X\r\n" + kLen5 + "\r\nhello"),
        Refused("a status below 100", "HTTP/1.1 099 X\r\n" + kLen5 + "\r\nhello"),
        Refused("a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"),
        Refused("five interim answers", Interims(5) + k200 + kLen5 + "\r\nhello"),
        Done("four interim answers", Interims(4) + k200 + kLen5 + "\r\nhello", 200, "hello", true),
        Refused("an interim answer's head too large",
                "HTTP/1.1 100 Continue\r\nX-Long: " + Long(kTwMaxAnswerHead) + "\r\n\r\n" + k200 + kLen5 + "\r\nhello"),
        Refused("a bad interim answer", "HTTP/1.1 100 Continue\r\nX-A : 1\r\n\r\n" + k200 + kLen5 + "\r\nhello"),
        Refused("a head too large", k200 + "X-Long: " + Long(kTwMaxAnswerHead) + "\r\n" + kLen5 + "\r\nhello"),
        Refused("a hex prefix", chunks + "0x5\r\nhello\r\n0\r\n\r\n", 200),
        Refused("a space before the size", chunks + " 5\r\nhello\r\n0\r\n\r\n", 200),
        Refused("a space after the size", chunks + "5 \r\nhello\r\n0\r\n\r\n", 200),
        Refused("a space before an extension", chunks + "5 ;a=b\r\nhello\r\n0\r\n\r\n", 200),
        Refused("an empty extension", chunks + "5;\r\nhello\r\n0\r\n\r\n", 200),
        Refused("a negative size", chunks + "-5\r\nhello\r\n0\r\n\r\n", 200),
        Refused("too many digits", chunks + "000000000000000000005\r\nhello\r\n0\r\n\r\n", 200),
        Refused("a size line ended by LF", chunks + "5\nhello\r\n0\r\n\r\n", 200),
        Refused("data not followed by CRLF", chunks + "5\r\nhelloXY0\r\n\r\n", 200),
        Refused("data followed by LF", chunks + "5\r\nhello\n0\r\n\r\n", 200),
        Refused("the last line ended by LF", chunks + "5\r\nhello\r\n0\r\n\n", 200),
        Refused("a length in the trailer", chunks + "5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n", 200),
        Refused("a folded trailer", chunks + "5\r\nhello\r\n0\r\nX-T: 1\r\n folded\r\n\r\n", 200),
        Refused("a trailer too large", chunks + "5\r\nhello\r\n0\r\nX-T: " + Long(kTwMaxAnswerHead) + "\r\n\r\n",
                200),

        // Over the body limit, by each framing.
        Refused("a length over the limit", k200 + kLen5 + "\r\nhello", 200).Limit(4),
        Refused("chunks over the limit", chunks + "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 200).Limit(4),
        Refused("a close over the limit", k200 + "\r\nhello", 200).Closed().Limit(4),

        // Cut short by the back end's close.
        Refused("nothing", "").Closed(),
        Refused("within the head", k200 + "X-A: 1\r\n").Closed(),
        Refused("within an interim answer's head", "HTTP/1.1 100 Continue\r\n").Closed(),
        Refused("after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n").Closed(),
        Short("a body shorter than its length", k200 + "Content-Length: 10\r\n\r\n123456789", "123456789"),
        Short("chunks that stop", chunks + "5\r\nhello\r\n3\r\nab", "helloab"),
        Short("no last chunk", chunks + "5\r\nhello\r\n", "hello"),
        Short("within the trailer", chunks + "5\r\nhello\r\n0\r\nX-T: 1\r\n", "hello"),

        // Not yet whole: more is wanted.
        More("a head not ended", k200 + kLen5),
        More("a body not ended", k200 + kLen5 + "\r\nhel", 200, "hel"),
    };
}

void Expect(const Case& c, const Outcome& o, const std::string& how) {
    // Names the case, how it was cut and the reader's reason, since the same checks run for
    // hundreds of cuts.
    const std::string what = c.name + " (" + how + "): " + o.why;
    // A wrong state makes the other fields meaningless, so this one stops the function. It returns
    // from Expect alone, and the remaining cuts and cases still run.
    ASSERT_EQ(o.state, c.want) << what;
    EXPECT_EQ(o.res.status, c.status) << what;
    EXPECT_EQ(o.res.body, c.body) << what;
    EXPECT_EQ(o.reusable, c.reusable) << what;
    EXPECT_EQ(o.res.partial, c.partial) << what;
    EXPECT_EQ(o.tooBig, c.tooBig) << what;
    if (c.want == TwAnswerReader::kDone) {
        // Only a finished answer has a defined end. For "HEAD has no body" the five bytes of
        // "hello" must be left over, however the input was cut.
        EXPECT_EQ(c.bytes.size() - o.used, c.leftover) << what;
        EXPECT_TRUE(o.headDone) << what;
    }
    // A refusal must come with a reason.
    if (c.want == TwAnswerReader::kFailed) {
        EXPECT_FALSE(o.why.empty()) << what;
    }
}

TEST(TidewendAnswer, EachAnswerEndsAloneWhereverItsBytesAreCut) {
    for (const Case& c : Cases()) {
        Expect(c, Feed(c.bytes, c.head, c.end, c.maxBody, {}), "whole");
        // A list of ones as long as the input makes each byte a call of its own, so every state of
        // the reader has to survive between calls.
        Expect(c, Feed(c.bytes, c.head, c.end, c.maxBody, std::vector<size_t>(c.bytes.size(), 1)), "bytewise");
        // The loop below runs the case once per cut point, and each run feeds up to the full
        // length, so its cost grows with the square of the size. The inputs built around
        // kTwMaxAnswerHead get just the first two runs.
        if (c.bytes.size() > 1000) continue;
        // Runs from 1 to size - 1 so that both pieces hold something; an empty input has no such
        // cut.
        for (size_t cut = 1; cut < c.bytes.size(); ++cut)
            Expect(c, Feed(c.bytes, c.head, c.end, c.maxBody, {cut}), "cut at " + std::to_string(cut));
    }
}

TEST(TidewendAnswer, HeadersLoseOnlyTheHopAndTheFraming) {
    TwFetchResult res;
    TwAnswerReader r(false, 1 << 20, &res);
    const std::string bytes = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                              "HTTP/1.1 404 Not\tFound \xe9\r\nX-A:  a b \r\nConnection: close\r\nKeep-Alive: 5\r\n"
                              "Set-Cookie: a=1\r\nset-cookie: b=2\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n"
                              "Upgrade: x\r\nX-Empty:\r\n\r\n0\r\nX-T: 1\r\n\r\n";
    size_t used = 0;
    // Done without End: the zero chunk and its trailer close the answer by themselves, and the
    // interim answer ahead of it is read in the same call.
    ASSERT_EQ(r.Feed(bytes.data(), bytes.size(), &used), TwAnswerReader::kDone) << r.Why();
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.reason, "Not\tFound \xe9");
    // Joined in order, the headers show several rules at once: values lose their outer blanks, the
    // two cookies stay apart with their own spelling, and an empty value is kept. X-Interim from
    // the interim answer and X-T from the trailer do not appear, nor do the headers about the
    // connection and the framing.
    std::string seen;
    for (const TwHeader& h : res.headers) seen += h.name + "=" + h.value + ";";
    EXPECT_EQ(seen, "X-A=a b;Set-Cookie=a=1;set-cookie=b=2;X-Empty=;");
    // The answer was read to its end, yet "Connection: close" rules out another request.
    EXPECT_FALSE(r.Reusable());
}

TEST(TidewendAnswer, ABadLineIsRefusedBeforeItEnds) {
    // A back end that never ends such a line is not waited for.
    const std::string prefixes[] = {
        "HTTP/1.1 200 OK\nX",  // bare LF
        "HTTP/1.1 200 OK\r\nX-A: a\rb",
        "HTTP/1.1 200 OK\r\n" + kChunked + "\r\n0x",
        "HTTP/1.1 200 OK\r\n" + kChunked + "\r\n5\r\nhelloX",
        "HTTP/1.1 200 OK\r\nX-Long: " + Long(kTwMaxAnswerHead),
    };
    // End is never called and no further bytes come, so the refusal has to follow from the prefix
    // itself. In the fourth, for example, the five bytes of "hello" complete the chunk and the X
    // stands where a CR must be.
    for (const std::string& p : prefixes) {
        TwFetchResult res;
        TwAnswerReader r(false, 1 << 20, &res);
        size_t used = 0;
        // The message is cut to 60 bytes because the last prefix is longer than kTwMaxAnswerHead.
        EXPECT_EQ(r.Feed(p.data(), p.size(), &used), TwAnswerReader::kFailed) << p.substr(0, 60);
        EXPECT_FALSE(r.Reusable());
    }
}

}  // namespace
