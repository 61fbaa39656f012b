#!/usr/bin/env python3
"""An anonymous pyftpdlib server with the odd behaviours real FTP servers show.

    ftp_quirks.py --host H --port P --state S [--root DIR] [session quirks]

Session quirks (flags): --banner-multiline, --banner-short-line (a continuation line of two
characters), --user-230 (USER logs in at once), --rest-502, --pasv-500, --port-silent (PORT
is answered 200 but the server never connects; LIST and RETR then answer 150 and wait).

File quirks come from the folders of the requested path, so one server covers many cases:
    cut-N/     every RETR sends at most N bytes from its start position, then ends
    slow/      RETR sends 4 KiB blocks 20 ms apart (about 200 KB/s)
    nosize/    SIZE is answered 550
    total/     the listing starts with a "total" line
    date/      the listing shows the date "Jan 15 10:30"
    otherlist/ the listing starts with the line of another file, of 100 bytes
    endless/   RETR sends the file over and over, 64 MiB at most

Login and names (flags): --login USER:PASSWORD adds that user beside anonymous; --gbk-names
takes and gives paths as code page 936 (GBK) bytes and leaves UTF8 out of FEAT, as servers
of trees written by older tools do (the disk keeps UTF-8 names); --close-after-transfer
ends the control connection after each completed transfer, as an idle time-out would.

Every command received goes to S/commands.log, one a line (PASS arguments masked). The root
folder is written to S/docroot.
"""
import os
import re
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

import fault_base


class CutFile:
    """A file whose reads end after `limit` bytes from wherever it was positioned."""

    def __init__(self, f, limit):
        self._f = f
        self._left = limit

    def read(self, n=-1):
        if self._left <= 0:
            return b""
        n = self._left if n < 0 else min(n, self._left)
        data = self._f.read(n)
        self._left -= len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._f, name)


class SlowFile:
    def __init__(self, f):
        self._f = f

    def read(self, n=-1):
        time.sleep(0.02)
        return self._f.read(4096)

    def __getattr__(self, name):
        return getattr(self._f, name)


def folders_of(path):
    return [p for p in re.split(r"[/\\]", path) if p]


class EndlessFile:
    """A file that reads as its bytes repeated, up to 64 MiB."""

    def __init__(self, f):
        self._f = f
        self._bytes = f.read() or b"x"
        self._left = 64 << 20

    def read(self, n=-1):
        if self._left <= 0:
            return b""
        n = 65536 if n < 0 else min(n, 65536, self._left)
        data = (self._bytes * (n // len(self._bytes) + 1))[:n]
        self._left -= len(data)
        return data

    def __getattr__(self, name):
        return getattr(self._f, name)


class QuirkFS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        for folder in folders_of(filename):
            m = re.fullmatch(r"cut-(\d+)", folder)
            if m:
                return CutFile(f, int(m.group(1)))
            if folder == "slow":
                return SlowFile(f)
            if folder == "endless" and "r" in mode:
                return EndlessFile(f)
        return f

    def format_list(self, basedir, listing, ignore_err=True):
        folders = folders_of(basedir)
        if "total" in folders:
            yield b"total 1\r\n"
        if "otherlist" in folders:
            yield b"-rw-r--r--   1 owner    group         100 Jan 15 10:30 other.bin\r\n"
        for line in super().format_list(basedir, listing, ignore_err):
            if "date" in folders:
                fields = line.rstrip(b"\r\n").split(None, 8)
                fields[5:8] = [b"Jan", b"15", b"10:30"]
                line = b" ".join(fields) + b"\r\n"
            yield line


def make_handler(opts, log_path):
    class QuirkHandler(FTPHandler):
        abstracted_fs = QuirkFS

        def pre_process_command(self, line, cmd, arg):
            shown = "PASS ******" if cmd == "PASS" else line
            with open(log_path, "a", encoding="utf-8", errors="backslashreplace") as log:
                log.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)

        def handle(self):
            self.on_connect()
            if opts.banner_multiline:
                self.push("220-Welcome to the quirks server\r\n")
                self.push(" second line, no code\r\n")
                self.push("220-third line\r\n")
                self.respond("220 ready")
            elif opts.banner_short_line:
                self.push("220-Welcome\r\nok\r\n")
                self.respond("220 ready")
            else:
                self.respond("220 ready")

        def ftp_USER(self, line):
            if not opts.user_230:
                return super().ftp_USER(line)
            self.username = line
            self.handle_auth_success(self.authorizer.get_home_dir("anonymous"), "",
                                     "Logged in without a password.")

        def ftp_REST(self, line):
            if opts.rest_502:
                self.respond("502 REST not implemented.")
                return
            # Offsets are accepted in either TYPE, as many servers do.
            try:
                marker = int(line)
            except ValueError:
                self.respond("501 Invalid parameter.")
                return
            self.respond("350 Restarting at position %d." % marker)
            self._restart_position = marker

        def ftp_PASV(self, line):
            if opts.pasv_500:
                self.respond("500 PASV not understood.")
                return
            return super().ftp_PASV(line)

        def ftp_PORT(self, line):
            if opts.port_silent:
                self.respond("200 PORT command successful.")
                return
            return super().ftp_PORT(line)

        def ftp_LIST(self, path):
            if opts.port_silent:
                self.respond("150 Here comes the directory listing.")
                return
            return super().ftp_LIST(path)

        def ftp_RETR(self, file):
            if opts.port_silent:
                self.respond("150 Opening data connection.")
                return
            return super().ftp_RETR(file)

        def decode(self, bytes):
            return bytes.decode("gbk" if opts.gbk_names else "utf8", self.unicode_errors)

        def ftp_FEAT(self, line):
            if not opts.gbk_names:
                return super().ftp_FEAT(line)
            self.push("211-Features supported:\r\n SIZE\r\n REST STREAM\r\n")
            self.respond("211 End FEAT.")

        def on_file_sent(self, file):
            if opts.close_after_transfer:
                self.close_when_done()

        def ftp_SIZE(self, path):
            if "nosize" in folders_of(path):
                self.respond("550 SIZE not available.")
                return
            return super().ftp_SIZE(path)

    return QuirkHandler


def main():
    parser = fault_base.command_line()
    parser.add_argument("--root")
    parser.add_argument("--login")
    for flag in ("banner-multiline", "banner-short-line", "user-230", "rest-502", "pasv-500",
                 "port-silent", "gbk-names", "close-after-transfer"):
        parser.add_argument("--" + flag, action="store_true")
    opts = fault_base.parse(parser)
    root = opts.root or os.path.join(opts.state, "root")
    fault_base.make_docroot(opts.state, root)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    if opts.login:
        user, password = opts.login.split(":", 1)
        authorizer.add_user(user, password, root)
    handler = make_handler(opts, os.path.join(opts.state, "commands.log"))
    handler.authorizer = authorizer
    handler.masquerade_address = opts.host
    handler.timeout = 60
    handler.use_sendfile = False  # sendfile would bypass CutFile's reads
    server = FTPServer((opts.host, opts.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
