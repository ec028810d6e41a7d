#!/usr/bin/python3
"""Where does a back end's answer end? Generated answers of the kinds two readers may frame
two ways are sent by a hostile back end (raw sockets, one answer a connection, then the
close) to tidewend, which proxies a client's request to it through a Proxy rule, and read
by a strict reference reader (h11, as a client) from the same bytes.

Where h11 refuses an answer, or tidewend refuses it on purpose (STRICT below, each with its
reason), the client must get tidewend's own 502, or an answer it can see was cut short:
never a whole answer. Where h11 reads an answer, the client must get the same status and
the same body.

Usage: answer_diff.py TIDEWEND_BIN
"""
import concurrent.futures
import itertools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import h11

# tidewend's bound on each head of an answer (kTwMaxAnswerHead).
HEAD_LIMIT = 64 * 1024

# Answers h11 reads that tidewend refuses on purpose, and why.
STRICT = {
    "bare-lf": "a line ended by LF alone, which h11 takes for a line end: refused, as in requests",
    "obs-fold": "a line folded onto the one before (obs-fold), which h11 joins to it: refused, as in "
                "requests (\" Content-Length: 3\" would be a length to another reader)",
    "control": "a control byte other than HTAB in a value or a reason, which h11 takes (it refuses only "
               "NUL and white space): refused, as in requests",
    "version": "a version other than HTTP/1.0 and HTTP/1.1 in the status line",
    "status": "a status above 599, outside the range RFC 9110 gives status codes",
    "cl-te": "Content-Length beside Transfer-Encoding, which h11 frames by the chunks: two framings",
    "te-1.0": "Transfer-Encoding in an HTTP/1.0 answer, whose framing RFC 9112 calls faulty",
    "chunk-line": "a chunk-size line RFC 9112 does not allow and h11 takes: white space after the size, "
                  "or an extension that is not name[=value]",
    "trailer-framing": "Content-Length or Transfer-Encoding in a trailer, after the head framed the body",
    "interim": "more than 4 interim answers before the final one",
    "head-limit": "a head over 64 KiB, which h11 bounds only while it is incomplete",
}

B = b"@BODY"  # stands for each case's own five-byte body, so that no answer passes for another's


class Strict:
    """A piece that tidewend refuses on purpose, for the STRICT reasons named; any other
    piece is judged by h11 alone."""

    def __init__(self, data, *why):
        assert why and all(w in STRICT for w in why)
        self.data, self.why = data, why


def pieces(*items):
    """(data, reasons it is refused on purpose) for each item."""
    return [(i.data, i.why) if isinstance(i, Strict) else (i, ()) for i in items]


STATUS = pieces(
    b"HTTP/1.1 200 OK", b"HTTP/1.0 200 OK", b"HTTP/1.1 200", b"HTTP/1.1 200 ", b"HTTP/1.1 404 Not Found",
    b"HTTP/1.1 299 Odd", b"HTTP/1.1 599 Odd", b"HTTP/1.1 200 O\tK", b"HTTP/1.1 200 \xe9t\xe9",
    b"HTTP/1.1 204 No Content", b"HTTP/1.1 304 Not Modified", Strict(b"HTTP/1.1 600 Beyond", "status"),
    Strict(b"HTTP/1.1 999 X", "status"), b"HTTP/1.1 099 X", b"HTTP/1.1 20 OK", b"HTTP/1.1  200 OK",
    b"HTTP/1.1 200OK", Strict(b"HTTP/2.0 200 OK", "version"), Strict(b"HTTP/1.2 200 OK", "version"),
    b"http/1.1 200 OK", b"HTTP/1.1 200 O\x00K", Strict(b"HTTP/1.1 200 O\x01K", "control"),
    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x", b" HTTP/1.1 200 OK", b"\r\nHTTP/1.1 200 OK",
    b"HTTP/1.1 200 OK\r\n Content-Length: 3", Strict(b"HTTP/1.1 200 OK\n", "bare-lf"))

CONTINUE = b"HTTP/1.1 100 Continue\r\n"
INTERIM = pieces(
    b"", CONTINUE + b"\r\n", b"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n", b"HTTP/1.0 100 Continue\r\n\r\n",
    (CONTINUE + b"\r\n") * 4, Strict((CONTINUE + b"\r\n") * 5, "interim"), CONTINUE + b"X-A : 1\r\n\r\n",
    CONTINUE + b" X-A: 1\r\n\r\n", Strict(CONTINUE + b"X: 1\r\n folded\r\n\r\n", "obs-fold"),
    Strict(b"HTTP/1.1 100 Continue\n\n", "bare-lf"),
    Strict(CONTINUE + b"X-Long: " + b"x" * HEAD_LIMIT + b"\r\n\r\n", "head-limit"),
    CONTINUE + b"Content-Length: 9\r\n\r\n", CONTINUE + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\n")

CHUNKED = b"Transfer-Encoding: chunked\r\n"
CHUNKS = b"5\r\n@BODY\r\n0\r\n\r\n"
CHUNKS_OK = pieces(
    CHUNKS, b"5;a=b\r\n@BODY\r\n0\r\n\r\n", b"5;a=\"q;r\"\r\n@BODY\r\n0\r\nX-T: 1\r\n\r\n",
    b"005\r\n@BODY\r\n0000\r\n\r\n", b"5\r\n@BODY\r\n5\r\n@BODY\r\n0\r\n\r\n",
    b"00000000000000000005\r\n@BODY\r\n0\r\n\r\n", b"5; a = b\r\n@BODY\r\n0\r\n\r\n")
CHUNKS_ODD = pieces(
    b"0x5\r\n@BODY\r\n0\r\n\r\n", b" 5\r\n@BODY\r\n0\r\n\r\n", Strict(b"5 \r\n@BODY\r\n0\r\n\r\n", "chunk-line"),
    b"5 ;a=b\r\n@BODY\r\n0\r\n\r\n", Strict(b"5;\r\n@BODY\r\n0\r\n\r\n", "chunk-line"),
    Strict(b"5;a=\"b\r\n@BODY\r\n0\r\n\r\n", "chunk-line"), Strict(b"5;a\rb\r\n@BODY\r\n0\r\n\r\n", "chunk-line"),
    b"5\n@BODY\r\n0\r\n\r\n", b"5\r\n@BODYXY0\r\n\r\n", b"5\r\n@BODY\n0\r\n\r\n",
    Strict(b"5\r\n@BODY\r\n0\r\n\n", "bare-lf"), b"-5\r\n@BODY\r\n0\r\n\r\n",
    b"000000000000000000005\r\n@BODY\r\n0\r\n\r\n", b"ffffffffffffffffff\r\n@BODY\r\n0\r\n\r\n", b"5\r\n@BODY\r\n",
    b"5\r\n@BO", b"5\r\n@BODY\r\n0\r\n folded: x\r\n\r\n",
    Strict(b"5\r\n@BODY\r\n0\r\nX-T: 1\r\n folded\r\n\r\n", "obs-fold"), b"5\r\n@BODY\r\n0\r\nno colon\r\n\r\n",
    Strict(b"5\r\n@BODY\r\n0\r\nContent-Length: 5\r\n\r\n", "trailer-framing"),
    b"5\r\n@BODY\r\n0\r\nContent-Length: 5, 6\r\n\r\n", Strict(b"5\r\n@BODY\r\n0\r\nX-T: 1\n\r\n", "bare-lf"))

LENGTH = b"Content-Length: 5\r\n"
# (fields, body): the fields that frame the body, and the body.
FRAMINGS = pieces(
    (b"", B), (LENGTH, B), (b"Content-Length: 0\r\n", b""), (LENGTH + LENGTH, B), (b"Content-Length: 5, 5\r\n", B),
    (b"Content-Length:  5 \r\n", B), (LENGTH + b"Content-Length: 6\r\n", B + b"!"),
    (LENGTH + b"Content-Length: 05\r\n", B), (b"Content-Length: +5\r\n", B), (b"Content-Length: 0x5\r\n", B),
    (b"Content-Length: 5a\r\n", B), (b"Content-Length: \r\n", B), (b"Content-Length: 10\r\n", B),
    (b"Content-Length: 000000000000000000000005\r\n", B), (b"Content-Length: 99999999999999999999\r\n", B),
    Strict((LENGTH + CHUNKED, CHUNKS), "cl-te"), Strict((CHUNKED + LENGTH, CHUNKS), "cl-te"),
    (b"Transfer-Encoding: Chunked\r\n", CHUNKS), (b"Transfer-Encoding: identity, chunked\r\n", CHUNKS),
    (b"Transfer-Encoding: chunked, identity\r\n", CHUNKS), (b"Transfer-Encoding: gzip, chunked\r\n", CHUNKS),
    (b"Transfer-Encoding: xchunked\r\n", CHUNKS), (b"Transfer-Encoding: gzip\r\n", B), (CHUNKED + CHUNKED, CHUNKS))
# What a chunked body holds is refused only where a body is read.
FRAMINGS += [((CHUNKED, c[0]), (), c[1]) for c in CHUNKS_OK + CHUNKS_ODD]

LINES = pieces(
    b"", b"X-A: 1\r\n", Strict(b"X-A: 1\r\n folded\r\n", "obs-fold"), Strict(b" Content-Length: 3\r\n", "obs-fold"),
    b"Content-Length : 3\r\n", b"X-A : 1\r\n", b"X-A:\t1\r\n", b"X-A:\r\n", b"X-A: a\rb\r\n",
    Strict(b"X-A: 1\n", "bare-lf"), b"X-A: a\x00b\r\n", Strict(b"X-A: a\x01b\r\n", "control"),
    Strict(b"X-A: a\x7fb\r\n", "control"), b"X-A: a\x0bb\r\n", b"X-A: \xe9t\xe9\r\n", b": x\r\n", b"X A: 1\r\n",
    b"Connection: close\r\n", b"Connection: keep-alive\r\n", b"Set-Cookie: a=1\r\n",
    b"X-Long: " + b"x" * (HEAD_LIMIT - 200) + b"\r\n", Strict(b"X-Long: " + b"x" * HEAD_LIMIT + b"\r\n", "head-limit"))

AFTER = b"HTTP/1.1 200 OK\r\nSet-Cookie: Wardex-Authorization=EVIL\r\nContent-Length: 4\r\n\r\nEVIL"
NONE = (b"", ())


def answer(method, status, interim=NONE, line=NONE, framing=FRAMINGS[1], after=b""):
    """(method, the bytes of an answer, the deliberate refusals they hold)."""
    (fields, body), why, body_why = framing if len(framing) == 3 else framing + ((),)
    head = status[0] + b"\r\n" + b"Server: hostile\r\n" + line[0] + fields + b"\r\n"
    why = set(status[1] + interim[1] + line[1] + why)
    if method != b"HEAD" and status[0].split(b" ")[1:2] not in ([b"204"], [b"304"]):
        why.update(body_why)
    if status[0].startswith(b"HTTP/1.0") and b"transfer-encoding" in fields.lower():
        why.add("te-1.0")
    return method, interim[0] + head + body + after, why


def cases():
    """(method, answer bytes, deliberate refusals) each."""
    chunked = FRAMINGS[-len(CHUNKS_OK + CHUNKS_ODD):]
    for method, status, framing in itertools.product([b"GET", b"HEAD"], STATUS[:2], FRAMINGS):
        yield answer(method, status, framing=framing)
    for status, framing in itertools.product(STATUS, FRAMINGS[:3] + chunked[:1]):
        yield answer(b"GET", status, framing=framing)
    for line, framing in itertools.product(LINES, FRAMINGS[:3] + chunked[::9]):
        yield answer(b"GET", STATUS[0], line=line, framing=framing)
    for interim, framing in itertools.product(INTERIM, FRAMINGS[:3]):
        yield answer(b"GET", STATUS[0], interim=interim, framing=framing)
    # Bytes past an answer's end, an answer of their own, are no part of it.
    for method, status, framing in itertools.product([b"GET", b"HEAD"], [STATUS[0], STATUS[9]],
                                                     FRAMINGS[1:3] + chunked[:1]):
        yield answer(method, status, framing=framing, after=AFTER)


def read_answer(data, method):
    """What a strict client reads of data: ("whole", status, body), or ("refused", why)."""
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11.Request(method=method, target=b"/", headers=[(b"Host", b"h")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(data)
    conn.receive_data(b"")
    status, body = None, b""
    try:
        while True:
            event = conn.next_event()
            if isinstance(event, h11.Response):
                status = event.status_code
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                return ("whole", status, body)
            elif not isinstance(event, h11.InformationalResponse):
                return ("refused", "incomplete: %r" % (event,))
    except h11.RemoteProtocolError as e:
        return ("refused", str(e))


class HostileBackend:
    """Answers a request for /case/N with the bytes of case N, then closes."""

    def __init__(self, answers):
        self.answers = answers
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(20)
            head = b""
            try:
                # The whole request is read first: closing over unread bytes would reset
                # the connection under the answer.
                while b"\r\n\r\n" not in head:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    head += piece
                target = head.split(b" ", 2)[1]
                n = int(target.rsplit(b"/", 1)[1])
                conn.sendall(self.answers[n])
                conn.shutdown(socket.SHUT_WR)
            except (OSError, ValueError, IndexError):
                pass

    def close(self):
        self.sock.close()


def exchange(port, method, n):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    got = b""
    try:
        s.sendall(b"%s /case/%d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" % (method, n))
        while True:
            piece = s.recv(65536)
            if not piece:
                return got
            got += piece
    except socket.timeout:
        return None
    except OSError:
        return got
    finally:
        s.close()


def judge(method, data, why, got, token):
    """None when tidewend agrees, else what differs."""
    if got is None:
        return "no answer within 20 s"
    want = read_answer(data, method)
    seen = read_answer(got, method)
    if want[0] == "refused" or why:
        if seen[0] == "whole" and seen[1] == 502 and token not in seen[2]:
            return None
        if seen[0] == "refused":
            return None  # the client sees it cut short
        reason = "h11 refuses it (%s)" % want[1] if want[0] == "refused" else \
            "refused on purpose: " + "; ".join(STRICT[w] for w in sorted(why))
        return "passed on whole (%d) where %s" % (seen[1], reason)
    if seen[0] != "whole":
        return "tidewend's answer cannot be read (%s) where h11 reads %d" % (seen[1], want[1])
    if seen[1] == 502 and want[1] != 502:
        return "refused where h11 reads %d with %r" % (want[1], want[2][:40])
    if seen[1:] != want[1:]:
        return "got %d %r where h11 reads %d %r" % (seen[1], seen[2][:60], want[1], want[2][:60])
    return None


def main():
    tidewend = os.path.abspath(sys.argv[1])
    generated = list(cases())
    answers = [data.replace(B, b"c%04d" % n) for n, (_, data, _) in enumerate(generated)]
    work = tempfile.mkdtemp()
    backend = HostileBackend(answers)
    server = None
    try:
        conf = os.path.join(work, "kestraneproxy.conf")
        with open(conf, "w") as f:
            f.write("Port 0\nMaxActiveThreads 4\nProxy /case/* http://127.0.0.1:%d/case/*\n" % backend.port)
        server = subprocess.Popen([tidewend, "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work)
        line = server.stdout.readline().decode()
        if "serving" not in line:
            print("tidewend did not start: " + line + server.stdout.read().decode())
            return 1
        port = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])
        # A few at once, as clients come: no answer may reach another's client.
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            got = list(pool.map(lambda c: exchange(port, c[1][0], c[0]), enumerate(generated)))
        failures = 0
        for n, (method, _, why) in enumerate(generated):
            problem = judge(method, answers[n], why, got[n], b"c%04d" % n)
            if problem:
                failures += 1
                print("DISAGREE %d: %s\n  %s answered %r" % (n, problem, method.decode(), answers[n][:300]))
        print("%d answers, %d disagreements" % (len(generated), failures))
        return 1 if failures or len(generated) < 200 else 0
    finally:
        if server:
            server.terminate()
            server.wait()
        backend.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
