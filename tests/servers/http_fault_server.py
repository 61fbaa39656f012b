#!/usr/bin/env python3
"""HTTP/1.1 peer with scripted faults for the HTTP client's tests, on loopback.

The request path picks the behaviour; SIZE bodies are the byte pattern 0..255 repeated, and
a request with "Range: bytes=N-" gets a 206 with the rest unless the path says otherwise.
    /echo                  200 whose body is the exact request text received
    /cut/N/SIZE/TAG        every response ends after at most N body bytes (the client resumes)
    /nolength/SIZE/TAG     200 without Content-Length, body of SIZE bytes, then close
    /continue/SIZE/TAG     "100 Continue" block, then the real response
    /longheader/SIZE/TAG   header lines of 5000 and of exactly 1023 bytes before Content-Length
    /endless/TAG           header lines without end (stops by itself after 1 MiB)
    /headonly/SIZE/TAG     headers with Content-Length SIZE, then close before the body
    /stall/SIZE/TAG        headers and 1000 body bytes, then silence (at most 20 s)
    /silent/TAG            reads the request, answers nothing (at most 20 s)
    /range200/SIZE/TAG     always 200 with the whole body, whatever Range says
    /paced/RATE/SIZE/TAG   the body in 1 KiB writes at RATE bytes per second
    /m/MODE/SIZE/TAG       the pattern body of SIZE bytes served by a hostile MODE (below)
    /tree/MODE/PATH        the file PATH of the folder STATE/htdocs served by a hostile MODE
                           (STATE/docroot names that folder, as nginx's does)
Paths under /ka/ keep the connection for the next request, and each answer names its
connection ("X-Connection: N"):
    /ka/plain/SIZE/TAG     200 with the body
    /ka/twice/SIZE/TAG     200 with the body, then at once a second 200 of SIZE bytes "x"
    /ka/interim/N/SIZE/TAG N "102 Processing" blocks a tenth of a second apart, then the 200
    /ka/status/CODE/TAG    the status line CODE and no body, no Content-Length
Hostile modes (the first request of a path is the one that "cuts", later ones do not):
    chunked        chunked coding (an extension, a trailer); the first response is cut half-way,
                   a Range gets a chunked 206
    twolengths     two Content-Length headers, the second 10 bytes short, and that short body
    lengthchunked  Content-Length beside Transfer-Encoding: chunked
    wrongrange     the first response is cut half-way; a Range gets a 206 of the whole file
    grow206        every response is cut half-way, and every Range gets a 206 that claims
                   another SIZE bytes: the file would grow without end
    endless        200 without Content-Length and a body that does not end (64 MiB at most)
    bigger         the body is ten times the file, with a Content-Length that says so
    trickleheader  a status line, then a header a byte every half second (120 s at most)
    tricklebody    the headers, then the body a byte a second (120 s at most)
    plain          the file as it is (a good server); "f-MODE": MODE for all but the descriptors,
                   "i-MODE": MODE for index.dat only
A connection that starts with byte 4 is taken as a SOCKS4a client first: its request is
recorded as "SOCKS4a USER HOST PORT", granted, and the HTTP exchange follows on it.
Every request head is appended to STATE/requests.log (one record per request, ended by an
empty line), so a test finds its own by its TAG.
"""
import os
import re
import socket
import socketserver

import fault_base
import threading
import time

PATTERN = bytes(range(256))
LOCK = threading.Lock()
MAX_WAIT = 20
SEEN = {}  # path -> requests so far
CONNECTIONS = [0]  # connections that asked for a /ka/ path so far


def pattern(start, end):
    out = bytearray()
    while start < end:
        piece = PATTERN[start % 256:]
        out += piece[:end - start]
        start += len(piece[:end - start])
    return bytes(out)


class Handler(socketserver.BaseRequestHandler):
    @staticmethod
    def prepare(state):
        fault_base.make_docroot(state, os.path.join(state, "htdocs"))

    def read_head(self):
        data = b""
        self.request.settimeout(10)
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"

    def send(self, data):
        self.request.sendall(data)

    def head(self, status, fields):
        lines = ["HTTP/1.1 %s" % status] + ["%s: %s" % f for f in fields]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode())

    def body_response(self, start, size, extra=(), force200=False):
        """Headers for the part from `start` (206) or the whole body (200)."""
        if start > 0 and not force200:
            if start >= size:
                self.head("416 Range Not Satisfiable", [("Content-Length", "0")])
                return None
            self.head("206 Partial Content", [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size)),
                                              ("Content-Length", str(size - start))] + list(extra))
            return start
        self.head("200 OK", [("Content-Length", str(size))] + list(extra))
        return 0

    def socks4a(self):
        """Grants one SOCKS4 or 4a connect request and records what it named."""
        self.request.settimeout(10)
        head = b""
        while len(head) < 8:
            chunk = self.request.recv(8 - len(head))
            if not chunk:
                raise ConnectionError("closed")
            head += chunk
        fields = []
        for _ in range(2 if head[4:7] == b"\0\0\0" and head[7] != 0 else 1):
            text = b""
            while len(text) < 256:
                b = self.request.recv(1)
                if not b or b == b"\0":
                    break
                text += b
            fields.append(text)
        port = int.from_bytes(head[2:4], "big")
        host = fields[1] if len(fields) > 1 else ".".join(str(b) for b in head[4:8]).encode()
        record = b"SOCKS4a %s %s %d\r\n\r\n" % (fields[0] or b"-", host, port)
        with LOCK, open(os.path.join(self.server.state, "requests.log"), "ab") as log:
            log.write(record)
        self.send(b"\0\x5a" + head[2:8])

    def handle(self):
        # Over TLS the first bytes are the handshake's; no SOCKS client comes that way.
        if not self.server.tls and self.request.recv(1, socket.MSG_PEEK) == b"\x04":
            self.socks4a()
        self.connection_id = None
        # Only /ka/ answers keep the connection; every loop turn needs a new request.
        for _ in range(1000):
            try:
                raw = self.read_head()
            except OSError:
                return
            if raw == b"\r\n\r\n":
                return
            with LOCK, open(os.path.join(self.server.state, "requests.log"), "ab") as log:
                log.write(raw)
            if not self.answer(raw):
                return

    def answer(self, raw):
        """Answers one request; True when the connection serves the next one."""
        first = raw.split(b"\r\n", 1)[0].decode("latin-1")
        parts = first.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        m = re.search(rb"\r\nRange: bytes=(\d+)-", raw)
        start = int(m.group(1)) if m else 0
        seg = path.strip("/").split("/")
        what = seg[0]
        if what == "ka":
            try:
                self.kept(seg[1:])
            except OSError:
                return False
            return True
        if what == "echo":
            self.head("200 OK", [("Content-Length", str(len(raw)))])
            self.send(raw)
        elif what == "cut":
            limit, size = int(seg[1]), int(seg[2])
            at = self.body_response(start, size)
            if at is not None:
                self.send(pattern(at, min(size, at + limit)))
        elif what == "nolength":
            size = int(seg[1])
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            self.send(pattern(0, size))
        elif what == "continue":
            size = int(seg[1])
            self.send(b"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n")
            at = self.body_response(start, size)
            if at is not None:
                self.send(pattern(at, size))
        elif what == "longheader":
            size = int(seg[1])
            # "X-Full: " plus filler makes exactly 1023 bytes before the CR LF.
            full = "X-Full: " + "f" * (1023 - len("X-Full: "))
            at = self.body_response(start, size, [("X-Long", "l" * 5000), tuple(full.split(": ", 1))])
            if at is not None:
                self.send(pattern(at, size))
        elif what == "endless":
            self.send(b"HTTP/1.1 200 OK\r\n")
            try:
                for i in range(1024):
                    self.send(b"X-Filler-%04d: %s\r\n" % (i, b"e" * 1000))
            except OSError:
                pass
        elif what == "headonly":
            self.body_response(0, int(seg[1]))
        elif what == "stall":
            size = int(seg[1])
            at = self.body_response(start, size)
            if at is not None:
                self.send(pattern(at, min(size, at + 1000)))
                self.wait_for_close()
        elif what == "silent":
            self.wait_for_close()
        elif what == "range200":
            size = int(seg[1])
            self.body_response(start, size, force200=True)
            self.send(pattern(0, size))
        elif what == "paced":
            rate, size = int(seg[1]), int(seg[2])
            at = self.body_response(start, size)
            if at is None:
                return
            began = time.monotonic()
            sent = 0
            try:
                while at + sent < size and time.monotonic() - began < 120:
                    n = min(1024, size - at - sent)
                    self.send(pattern(at + sent, at + sent + n))
                    sent += n
                    delay = began + sent / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
            except OSError:
                pass
        elif what == "m":
            self.hostile(seg[1], path, pattern(0, int(seg[2])), start)
        elif what == "tree":
            root = os.path.realpath(os.path.join(self.server.state, "htdocs"))
            name = os.path.realpath(os.path.join(root, *seg[2:]))
            if not name.startswith(root + os.sep) or not os.path.isfile(name):
                self.head("404 Not Found", [("Content-Length", "0")])
                return
            with open(name, "rb") as f:
                self.hostile(seg[1], path, f.read(), start)
        else:
            self.head("404 Not Found", [("Content-Length", "0")])
        return False

    def kept(self, seg):
        if self.connection_id is None:
            with LOCK:
                CONNECTIONS[0] += 1
                self.connection_id = CONNECTIONS[0]
        how = seg[0]
        if how == "status":
            self.head("%s Status" % seg[1], [("X-Connection", str(self.connection_id))])
            return
        if how == "interim":
            for _ in range(min(int(seg[1]), 3000)):
                self.send(b"HTTP/1.1 102 Processing\r\n\r\n")
                time.sleep(0.1)
            seg = seg[1:]
        size = int(seg[1])
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Connection: %d\r\n\r\n%s" % (
            size, self.connection_id, pattern(0, size))
        if how == "twice":
            # The stray answer follows the first one's last byte in the same write.
            answer += b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (size, b"x" * size)
        self.send(answer)

    def hostile(self, mode, path, body, start):
        # "f-MODE" serves the descriptors as they are and only the other files in MODE;
        # "i-MODE" only index.dat.
        name = path.rsplit("/", 1)[-1]
        if mode.startswith("f-"):
            descriptor = name in ("update2.ini", "index.dat", "increment.txt")
            mode = "plain" if descriptor else mode[2:]
        elif mode.startswith("i-"):
            mode = mode[2:] if name == "index.dat" else "plain"
        if mode == "plain":
            self.body_response(0, len(body))
            self.send(body)
            return
        with LOCK:
            first = SEEN.get(path, 0) == 0
            SEEN[path] = SEEN.get(path, 0) + 1
        size = len(body)
        try:
            if mode == "chunked":
                part = body[start:]
                fields = [("Transfer-Encoding", "chunked")]
                if start > 0:
                    self.head("206 Partial Content",
                              [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))] + fields)
                else:
                    self.head("200 OK", fields)
                raw = b""
                for at in range(0, len(part), 1000):
                    piece = part[at:at + 1000]
                    raw += b"%x%s\r\n%s\r\n" % (len(piece), b";x=1" if at == 0 else b"", piece)
                raw += b"0\r\nX-Trailer: done\r\n\r\n"
                self.send(raw[:len(raw) // 2] if first else raw)
            elif mode in ("twolengths", "lengthchunked"):
                if mode == "twolengths":
                    short = max(size - 10, 0)
                    self.head("200 OK", [("Content-Length", str(size)), ("Content-Length", str(short))])
                    self.send(body[:short])
                else:
                    self.head("200 OK", [("Content-Length", str(size)), ("Transfer-Encoding", "chunked")])
                    self.send(b"%x\r\n%s\r\n0\r\n\r\n" % (size, body))
            elif mode == "wrongrange":
                if start > 0:
                    self.head("206 Partial Content", [("Content-Range", "bytes 0-%d/%d" % (size - 1, size)),
                                                      ("Content-Length", str(size))])
                    self.send(body)
                else:
                    self.head("200 OK", [("Content-Length", str(size))])
                    self.send(body[:size // 2] if first else body)
            elif mode == "grow206":
                if start > 0:
                    self.head("206 Partial Content",
                              [("Content-Range", "bytes %d-%d/%d" % (start, start + size - 1, start + size)),
                               ("Content-Length", str(size))])
                else:
                    self.head("200 OK", [("Content-Length", str(size))])
                self.send(body[:max(size // 2, 1)])
            elif mode == "endless":
                self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                block = (body or b"x") * (65536 // max(len(body), 1) + 1)
                sent = 0
                began = time.monotonic()
                while sent < 64 << 20 and time.monotonic() - began < 90:
                    self.send(block[:65536])
                    sent += 65536
            elif mode == "bigger":
                self.head("200 OK", [("Content-Length", str(size * 10))])
                self.send(body * 10)
            elif mode == "trickleheader":
                self.send(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                began = time.monotonic()
                while time.monotonic() - began < 120:
                    self.send(b"s")
                    time.sleep(0.5)
            elif mode == "tricklebody":
                self.head("200 OK", [("Content-Length", str(size))])
                began = time.monotonic()
                for at in range(size):
                    if time.monotonic() - began > 120:
                        break
                    self.send(body[at:at + 1])
                    time.sleep(1)
            else:
                self.head("404 Not Found", [("Content-Length", "0")])
        except OSError:
            pass

    def wait_for_close(self):
        self.request.settimeout(MAX_WAIT)
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass


if __name__ == "__main__":
    fault_base.serve(Handler)
