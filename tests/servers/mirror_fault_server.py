#!/usr/bin/env python3
"""Servers that fail as mirrors fail, over the files of a folder (--root, nginx's docroot).

    mirror_fault_server.py --host H --port P --state S --root DIR

A request names its behaviour, a counter key and then the file below DIR:
    /ok/-/KEY/PATH            the file (200, Connection: close)
    /die-after/N/KEY/PATH     the first N requests of KEY are served, every later one is
                              refused: the connection is reset before any answer
    /stall-after/N/KEY/PATH   the first N requests of KEY are served, every later one gets no
                              answer: the connection stays open, silent, until the client
                              closes it (at most STALL_SECONDS)
    /trickle/-/KEY/PATH       the headers of the file, then its body a byte a second (at most
                              STALL_SECONDS)
    /status/CODE/KEY/PATH     answers CODE (a 503, say) with no body
    /busy-once/R/KEY/PATH     the first request of KEY gets 429 with "Retry-After: R", the
                              others the file
Every request goes to STATE/requests.log as "SECONDS KEY PATH ANSWER", the answer being the
status sent, "reset", "stalled" or "trickle".
"""
import os
import posixpath
import socket
import socketserver
import struct
import threading
import time
import urllib.parse

import fault_base

counts = {}
lock = threading.Lock()
# How long a stalled connection is held at most, so no handler outlives a client by much.
STALL_SECONDS = 300


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        if len(parts) < 2:
            return
        target = urllib.parse.unquote(parts[1].split("?", 1)[0])
        fields = target.lstrip("/").split("/", 3)
        if len(fields) < 4:
            return self.answer(target, "-", 400)
        mode, arg, key, rest = fields
        with lock:
            seen = counts.get((mode, arg, key), 0)
            counts[(mode, arg, key)] = seen + 1
        path = "/".join(p for p in posixpath.normpath(rest).split("/") if p not in ("", ".", ".."))
        if mode == "die-after" and seen >= int(arg):
            self.log(key, path, "reset")
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if mode == "stall-after" and seen >= int(arg):
            self.log(key, path, "stalled")
            self.request.settimeout(STALL_SECONDS)
            try:
                while self.request.recv(4096):
                    pass
            except OSError:
                pass
            return
        if mode == "status":
            return self.answer(key, path, int(arg))
        if mode == "busy-once" and seen == 0:
            return self.answer(key, path, 429, [("Retry-After", arg)])
        file = os.path.join(self.server.root, *path.split("/"))
        if not os.path.isfile(file):
            return self.answer(key, path, 404)
        with open(file, "rb") as f:
            body = f.read()
        if mode == "trickle":
            return self.trickle(key, path, body)
        self.answer(key, path, 200, [], body)

    def trickle(self, key, path, body):
        self.log(key, path, "trickle")
        self.request.sendall(b"HTTP/1.1 200 Mirror\r\nContent-Length: %d\r\n\r\n" % len(body))
        try:
            for byte in body[:STALL_SECONDS]:
                self.request.sendall(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass

    def answer(self, key, path, status, fields=(), body=b""):
        head = "HTTP/1.1 %d Mirror\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, len(body))
        head += "".join("%s: %s\r\n" % f for f in fields)
        self.log(key, path, str(status))
        self.request.sendall(head.encode() + b"\r\n" + body)

    def log(self, key, path, answer):
        with lock, open(os.path.join(self.server.state, "requests.log"), "a") as log:
            log.write("%.3f %s %s %s\n" % (time.time(), key, path, answer))


def main():
    parser = fault_base.command_line()
    parser.add_argument("--root", required=True)
    args = fault_base.parse(parser)
    os.makedirs(args.root, exist_ok=True)
    with fault_base.Server((args.host, args.port), Handler) as server:
        server.state, server.root = args.state, args.root
        server.serve_forever()


if __name__ == "__main__":
    main()
