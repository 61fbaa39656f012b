#!/usr/bin/env python3
"""Scripted peer for the socket and SOCKS tests, on loopback.

A connection starting with a text command gets a scripted behaviour:
    LINES              lines in small pieces (CR LF, LF, a lone CR, an empty line, 2000 x), close
    CLOSE n            n pattern bytes, then close
    HOLD n secs        n pattern bytes, then silence for secs (at most 20), then close
    ECHO               echoes until the client closes (at most 30 s)
    SINK secs          reads nothing for secs (at most 20), then close
    SCRIPT hex...      the replies for the next SOCKS connection, one per client message;
                       it closes after the last ("close" closes instead of replying, "-" is
                       an empty reply)
    LAST               the hex of what the last SOCKS connection sent, then close
A connection starting with byte 4 or 5 is a SOCKS client: each message is read by its
layout, recorded, and answered with the next scripted reply (by default a grant).
"""
import binascii
import socket
import socketserver

import fault_base
import threading
import time

PATTERN = bytes(range(256))
STATE = {"script": [], "last": b""}
LOCK = threading.Lock()


def pattern(n):
    return (PATTERN * (n // 256 + 1))[:n]


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_until_zero(sock, limit=1024):
    data = b""
    while len(data) < limit:
        b = read_exact(sock, 1)
        data += b
        if b == b"\0":
            break
    return data


def socks_messages(sock, first):
    """Yields each client message of a SOCKS exchange, read by its layout."""
    if first == b"\x04":
        head = first + read_exact(sock, 7)
        msg = head + read_until_zero(sock)
        if head[4:7] == b"\0\0\0" and head[7] != 0:
            msg += read_until_zero(sock)
        yield msg
        return
    msg = first + read_exact(sock, 1)
    msg += read_exact(sock, msg[1])
    yield msg
    for _ in range(4):
        ver = read_exact(sock, 1)
        if ver == b"\x01":
            msg = ver + read_exact(sock, 1)
            msg += read_exact(sock, msg[1])
            msg += read_exact(sock, 1)
            msg += read_exact(sock, msg[-1])
        else:
            msg = ver + read_exact(sock, 3)
            atyp = msg[3]
            if atyp == 1:
                msg += read_exact(sock, 4)
            elif atyp == 3:
                msg += read_exact(sock, 1)
                msg += read_exact(sock, msg[-1])
            elif atyp == 4:
                msg += read_exact(sock, 16)
            msg += read_exact(sock, 2)
        yield msg


def default_reply(msg, step):
    if msg[0] == 4:
        return b"\x00\x5a" + msg[2:4] + msg[4:8]
    if msg[0] == 1:
        return b"\x01\x00"
    if step == 0:
        return b"\x05\x00"
    return b"\x05\x00\x00\x01\x7f\x00\x00\x01" + msg[-2:]


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(10)
        try:
            first = sock.recv(1)
            if first in (b"\x04", b"\x05"):
                self.socks(sock, first)
            elif first:
                line = first
                while not line.endswith(b"\n") and len(line) < 4096:
                    line += read_exact(sock, 1)
                self.command(sock, line.decode("latin-1").split())
        except (OSError, ConnectionError):
            pass

    def socks(self, sock, first):
        with LOCK:
            script, STATE["script"] = STATE["script"], []
        seen = b""
        step = 0
        try:
            for msg in socks_messages(sock, first):
                seen += msg
                reply = script[step] if step < len(script) else None
                step += 1
                if reply == "close":
                    break
                sock.sendall(default_reply(msg, step - 1) if reply is None else
                             (b"" if reply == "-" else binascii.unhexlify(reply)))
                if script and step == len(script):
                    break
        finally:
            with LOCK:
                STATE["last"] = seen
        time.sleep(0.3)

    def command(self, sock, words):
        if not words:
            return
        cmd, args = words[0], [int(a) for a in words[1:] if a.isdigit()]
        if cmd == "LINES":
            pieces = [b"ab", b"c\r", b"\nabc\n", b"a\rb", b"\n\r", b"\n",
                      b"x" * 700, b"x" * 1300 + b"\n", b"tail\r\n"]
            for p in pieces:
                sock.sendall(p)
                time.sleep(0.02)
        elif cmd == "CLOSE":
            sock.sendall(pattern(min(args[0], 1 << 26)))
        elif cmd == "HOLD":
            sock.sendall(pattern(min(args[0], 1 << 20)))
            time.sleep(min(args[1], 20))
        elif cmd == "ECHO":
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                data = sock.recv(65536)
                if not data:
                    break
                sock.sendall(data)
        elif cmd == "SINK":
            time.sleep(min(args[0], 20))
        elif cmd == "SCRIPT":
            with LOCK:
                STATE["script"] = words[1:]
            sock.sendall(b"OK\n")
        elif cmd == "LAST":
            with LOCK:
                sock.sendall(binascii.hexlify(STATE["last"]) + b"\n")


if __name__ == "__main__":
    fault_base.serve(Handler)
