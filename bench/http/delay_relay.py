#!/usr/bin/env python3
"""Loopback relay that hands the server's data to the client 50 ms (--delay) after it arrived.
With --handshake-delay D a new connection passes nothing for D seconds first, as the round
trip of a TCP handshake on a real link would.

    delay_relay.py --host 127.0.0.1 --port P --target-port T [--delay 0.05] [--handshake-delay 0]
Ends by itself after --lifetime seconds (default 300)."""
import argparse
import collections
import socket
import threading
import time


def pump_delayed(src, dst, delay):
    queue = collections.deque()
    cond = threading.Condition()
    done = [False]

    def reader():
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            with cond:
                queue.append((time.monotonic() + delay, data))
                cond.notify()
            if not data:
                return

    threading.Thread(target=reader, daemon=True).start()
    while not done[0]:
        with cond:
            while not queue:
                cond.wait()
            due, data = queue.popleft()
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if not data:
            break
        try:
            dst.sendall(data)
        except OSError:
            break
    # shutdown first: the other pump may still be blocked reading this socket.
    try:
        dst.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    dst.close()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass


def serve(client, args):
    if args.handshake_delay > 0:
        time.sleep(args.handshake_delay)
    server = socket.create_connection((args.host, args.target_port))
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    pump_delayed(server, client, args.delay)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--delay", type=float, default=0.05)
    p.add_argument("--handshake-delay", type=float, default=0)
    p.add_argument("--lifetime", type=float, default=300)
    args = p.parse_args()
    assert args.host.startswith("127.")
    listener = socket.create_server((args.host, args.port))
    listener.settimeout(1)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(client, args), daemon=True).start()


if __name__ == "__main__":
    main()
