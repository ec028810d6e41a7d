#!/usr/bin/env python3
"""A back end for end-to-end tests: answers every request with what it received.

Listens on 127.0.0.1 on a free port, prints "port N" on standard output once it
listens, and serves until it is sent SIGTERM (or standard input closes). The
answer is text/plain:

    line METHOD TARGET VERSION
    header Name: value          (one line per header, in the order received)
    body LENGTH
    BODY BYTES

A GET with one range of bytes ("Range: bytes=FIRST-LAST") within the text gets 206 and
those bytes of it; a request with "X-Echo-Coding: gzip" gets its answer gzip-coded.
"""
import gzip
import re
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Echo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        text = "line %s\n" % self.requestline
        for name, value in self.headers.items():
            text += "header %s: %s\n" % (name, value)
        text += "body %d\n" % len(body)
        data = text.encode("latin-1", "replace") + body
        # One range of the text, as a back end that serves ranges answers it.
        ranged = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range") or "")
        if self.command == "GET" and ranged and int(ranged[1]) <= int(ranged[2]) and int(ranged[1]) < len(data):
            first, last = int(ranged[1]), min(int(ranged[2]), len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
            data = data[first:last + 1]
        else:
            self.send_response(200)
        if self.headers.get("X-Echo-Coding") == "gzip":
            data = gzip.compress(data)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = answer

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    server.daemon_threads = True

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    # The test holds our standard input; when it goes away, so do we.
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
