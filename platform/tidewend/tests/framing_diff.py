#!/usr/bin/python3
"""Where does a request end? Generated heads of the kinds two readers may frame two ways,
each with a second request behind it, are sent to tidewend (proxying to an echo back end)
and read by a strict reference reader (h11) from the same bytes. tidewend must either
refuse the head whole (one answer of 400, 413, 414, 431 or 505 with "Connection: close",
then the close) or read exactly the requests and bodies the reference reads; it refuses a
request the reference reads only where DELIBERATE below says why.

Usage: framing_diff.py TIDEWEND_BIN ECHO_BACKEND_PY
"""
import itertools
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

import h11

REFUSALS = (400, 413, 414, 431, 505)
SECOND = b"GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"


def reference(data):
    """The requests h11 reads from data (method, body), and whether it refused what follows."""
    requests, refused = [], False
    # Empty lines before a request line are passed over, as RFC 9112 asks of a server.
    while data.startswith(b"\r\n"):
        data = data[2:]
    while data:
        conn = h11.Connection(h11.SERVER, max_incomplete_event_size=64 * 1024)
        conn.receive_data(data)
        conn.receive_data(b"")
        data = b""
        current = None
        try:
            while True:
                event = conn.next_event()
                if isinstance(event, h11.Request):
                    current = [event.method.decode(), b"", event]
                elif isinstance(event, h11.Data):
                    current[1] += event.data
                elif isinstance(event, h11.EndOfMessage):
                    requests.append((current[0], current[1]))
                    conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
                    conn.send(h11.EndOfMessage())
                    if conn.our_state is h11.MUST_CLOSE:
                        # h11 keeps no HTTP/1.0 connection; one that asked to be kept reads on
                        # as a new connection would.
                        req = current[2]
                        asked = any(n.lower() == b"connection" and b"keep-alive" in v.lower()
                                    for n, v in req.headers)
                        if req.http_version == b"1.0" and asked:
                            data = conn.trailing_data[0]
                        break
                    conn.start_next_cycle()
                else:  # NEED_DATA, ConnectionClosed, PAUSED: nothing more is read
                    break
        except h11.RemoteProtocolError:
            refused = True
            data = b""
    return requests, refused


def answers(data):
    """The answers tidewend sent: (status, headers text, body) each."""
    out = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            out.append((0, data.decode("latin-1"), b""))
            break
        head = data[:end].decode("latin-1")
        status = int(head.split(" ", 2)[1])
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        rest = data[end + 4:]
        if rest.startswith(b"HTTP/1.") and not rest[:length].startswith(b"line "):
            length = 0  # the answer to a HEAD
        out.append((status, head, rest[:length]))
        data = rest[length:]
    return out


def echoed(body):
    """(method, body) of the request the echo back end received, or None."""
    if not body.startswith(b"line "):
        return None
    method = body[5:].split(b" ", 1)[0].decode()
    at = body.find(b"\nbody ")
    n_end = body.find(b"\n", at + 6)
    return method, body[n_end + 1:n_end + 1 + int(body[at + 6:n_end])]


def exchange(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(data)
    except OSError:
        pass  # refused and closed before all was sent
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    got = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except socket.timeout:
        got += b"<timeout>"
    except OSError:
        pass
    s.close()
    return got


def first_head(data):
    """The request line, the header lines and what follows the first request's head."""
    end = data.find(b"\r\n\r\n")
    lines = data[:end].split(b"\r\n")
    return lines[0], lines[1:], data[end + 4:]


def header(lines, name):
    return [l.split(b":", 1)[1].strip() for l in lines if l.split(b":", 1)[0].lower() == name]


# Requests h11 reads that tidewend refuses on purpose: (why, whether data is one).
DELIBERATE = [
    ("a line ended by LF alone: one reader's line end is not another's",
     lambda rl, lines, rest, data: re.search(rb"(?<!\r)\n", data) is not None),
    ("a line folded onto the one before (obs-fold), which h11 joins to it",
     lambda rl, lines, rest, data: any(l[:1] in (b" ", b"\t") for l in lines)),
    ("a head line longer than the HTTP library reads (414, 431)",
     lambda rl, lines, rest, data: max(len(l) for l in [rl] + lines) > 8176),
    ("a version other than HTTP/1.0 and HTTP/1.1 (505)",
     lambda rl, lines, rest, data: rl.rsplit(b" ", 1)[-1] not in (b"HTTP/1.0", b"HTTP/1.1")),
    ("a target with more than one \"?\", whose request line the HTTP library refuses",
     lambda rl, lines, rest, data: rl.count(b"?") > 1),
    ("Transfer-Encoding beside Content-Length, which h11 frames by the chunks",
     lambda rl, lines, rest, data: bool(header(lines, b"content-length") and header(lines, b"transfer-encoding"))),
    ("Transfer-Encoding in HTTP/1.0, whose framing RFC 9112 calls faulty",
     lambda rl, lines, rest, data: rl.endswith(b"HTTP/1.0") and bool(header(lines, b"transfer-encoding"))),
    ("a HEAD with a body, which the HTTP library would take for the next request",
     lambda rl, lines, rest, data: rl.startswith(b"HEAD ") and (
         bool(header(lines, b"transfer-encoding")) or
         any(v not in (b"0", b"") for v in header(lines, b"content-length")))),
    ("a chunk-size line RFC 9112 does not allow and h11 takes (white space after the size, an empty extension)",
     lambda rl, lines, rest, data: bool(header(lines, b"transfer-encoding")) and
     re.match(rb"[0-9a-fA-F]+(;|[ \t]+)\r\n", rest) is not None),
]


def deliberate(data):
    """Why tidewend refuses the first request of data on purpose, or None."""
    rl, lines, rest = first_head(data)
    for why, holds in DELIBERATE:
        if holds(rl, lines, rest, data):
            return why
    return None


def judge(data, got):
    """None when tidewend agrees with the reference, else what differs."""
    if got.endswith(b"<timeout>"):
        return "the connection stayed open"
    want, _ = reference(data)
    seen = [a for a in answers(got) if not 100 <= a[0] < 200]  # interim answers frame nothing
    read = 0
    for i, (status, head, body) in enumerate(seen):
        e = echoed(body)
        if e is None and status in REFUSALS:
            if i != len(seen) - 1:
                return "answers after a refusal"
            if "\r\nConnection: close" not in "\r\n" + head.split("\r\n", 1)[-1]:
                return "a refusal without Connection: close"
            # A request the reference reads is served, unless it is one refused on purpose.
            if read < len(want) and (read > 0 or not deliberate(data)):
                return "refused (%d) request %d, which the reference reads: %r" % (status, read + 1, want[read])
            return None
        if read >= len(want):
            return "a request the reference does not read: %r" % (e or status,)
        if e is not None and e != want[read]:
            return "read %r where the reference reads %r" % (e, want[read])
        read += 1
    if read < len(want) and seen and seen[-1][0] != 0:
        return "%d requests read where the reference reads %d" % (read, len(want))
    return None


def cases():
    body = b"hello"
    chunked_ok = [b"5\r\nhello\r\n0\r\n\r\n", b"5;a=b\r\nhello\r\n0\r\n\r\n",
                  b"5;a=\"q\"\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", b"005\r\nhello\r\n0\r\n\r\n"]
    chunked_bad = [b"0x5\r\nhello\r\n0\r\n\r\n", b" 5\r\nhello\r\n0\r\n\r\n", b"5 \r\nhello\r\n0\r\n\r\n",
                   b"5\nhello\r\n0\r\n\r\n", b"5\r\nhelloXY0\r\n\r\n", b"5\r\nhello\r\n0\r\n\n",
                   b"-5\r\nhello\r\n0\r\n\r\n", b"5\r\nhel\rlo\r\n0\r\n\r\n", b"5;\r\nhello\r\n0\r\n\r\n",
                   b"5\r\nhello\r\n0\r\n folded: x\r\n\r\n", b"5\r\nhello\r\n0\r\nno colon\r\n\r\n",
                   b"fffffffffffffffffff\r\nhello\r\n0\r\n\r\n"]
    framings = [(b"", b""), (b"Content-Length: 5\r\n", body), (b"Content-Length: 0\r\n", b""),
                (b"Content-Length: 5\r\nContent-Length: 5\r\n", body),
                (b"Content-Length: 5, 5\r\n", body), (b"Content-Length: 5\r\nContent-Length: 6\r\n", body + b"!"),
                (b"Content-Length: +5\r\n", body), (b"Content-Length: 0x5\r\n", body),
                (b"Content-Length:  5 \r\n", body), (b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                                                      chunked_ok[0]),
                (b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked_ok[0]),
                (b"Transfer-Encoding: Chunked\r\n", chunked_ok[0]),
                (b"Transfer-Encoding: identity, chunked\r\n", chunked_ok[0]),
                (b"Transfer-Encoding: chunked, identity\r\n", chunked_ok[0]),
                (b"Transfer-Encoding: xchunked\r\n", chunked_ok[0]),
                (b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_ok[0])]
    framings += [(b"Transfer-Encoding: chunked\r\n", c) for c in chunked_ok + chunked_bad]
    lines = [b"", b"X-A: 1\r\n folded\r\n", b"X-A : 1\r\n", b"X-A:\t1\r\n", b"X-A: a\rb\r\n",
             b"X-A: 1\n", b"X-A: a\x00b\r\n", b"X-Long: " + b"x" * 8100 + b"\r\n",
             b"X-Long: " + b"x" * 8200 + b"\r\n", b"Expect: 100-continue\r\n", b"Host: h2\r\n"]
    versions = [b"HTTP/1.1", b"HTTP/1.0"]
    methods = [b"GET", b"POST", b"HEAD", b"PUT"]
    for method, version, (framing, payload) in itertools.product(methods, versions, framings):
        yield method + b" /first " + version + b"\r\nHost: h\r\n" + framing + b"\r\n" + payload + SECOND
    for method, line, (framing, payload) in itertools.product([b"POST", b"GET"], lines, framings[:4]):
        yield method + b" /first HTTP/1.1\r\nHost: h\r\n" + line + framing + b"\r\n" + payload + SECOND
    for start in [b"GET http://h/first HTTP/1.1\r\nHost: h\r\n", b"GET /first HTTP/1.0\r\nConnection: keep-alive\r\n",
                  b"GET /first HTTP/1.1\r\n", b"GET /first HTTP/2.0\r\nHost: h\r\n",
                  b"GET /first HTTP/1.10\r\nHost: h\r\n", b"GET  /first HTTP/1.1\r\nHost: h\r\n",
                  b"GET /first?a?b HTTP/1.1\r\nHost: h\r\n", b"GET /" + b"t" * 8200 + b" HTTP/1.1\r\nHost: h\r\n",
                  b"\r\nGET /first HTTP/1.1\r\nHost: h\r\n", b"GET /first HTTP/1.1\r\nHost: h\r\nHost: h\r\n"]:
        for framing, payload in framings[:3]:
            yield start + framing + b"\r\n" + payload + SECOND


def main():
    tidewend, echo = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    backend = subprocess.Popen([sys.executable, echo], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    server = None
    try:
        back_port = int(backend.stdout.readline().split()[1])
        conf = os.path.join(work, "kestraneproxy.conf")
        with open(conf, "w") as f:
            f.write("Port 0\nMaxActiveThreads 2\nMaxBodySize 100000\n"
                    "Proxy /* http://127.0.0.1:%d/*\n" % back_port)
        server = subprocess.Popen([tidewend, "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = server.stdout.readline().decode()
        if "serving" not in line:
            print("tidewend did not start: " + line + server.stdout.read().decode())
            return 1
        port = int(line.rstrip().rstrip("/").rsplit(":", 1)[1])
        failures = 0
        total = 0
        for data in cases():
            total += 1
            why = judge(data, exchange(port, data))
            if why:
                failures += 1
                print("DISAGREE: %s\n  sent %r" % (why, data[:300]))
        print("%d heads, %d disagreements" % (total, failures))
        return 1 if failures or total < 200 else 0
    finally:
        if server:
            server.terminate()
            server.wait()
        backend.stdin.close()
        backend.terminate()
        backend.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
