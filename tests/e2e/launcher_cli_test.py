#!/usr/bin/env python3
"""The launcher tool as a user runs it, output compared line for line.

    launcher_cli_test.py LAUNCHER DLL PUBLISHER STATE_DIR WORK EMULATOR...

LAUNCHER (with DLL beside it, in a folder of its own: the updater keeps version.cfg beside the
launcher) and PUBLISHER run through EMULATOR (Wine). STATE_DIR holds the test servers
(cli_nginx serves the docroot it records). Every address is on loopback.
"""
import os
import shutil
import socket
import subprocess
import sys
import threading

BUILT_LAUNCHER, DLL, PUBLISHER, STATE, WORK = sys.argv[1:6]
EMULATOR = sys.argv[6:]
# A run that hangs is a fault; this ends it.
RUN_TIMEOUT = 240


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(program, *args):
    done = subprocess.run(EMULATOR + [program, *args], capture_output=True, timeout=RUN_TIMEOUT,
                          cwd=os.path.dirname(program))
    # The console's text mode ends lines with \r\n; a lone \r is the progress line's redraw.
    text = [b.decode("gbk", "replace").replace("\r\n", "\n") for b in (done.stdout, done.stderr)]
    return done.returncode, text[0], text[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ClosingServer:
    """Accepts connections and closes each at once: a server that is up but answers nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
                conn.close()
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        self.sock.close()


failures = []


def check(why, got, expected):
    if got != expected:
        failures.append("%s:\n--- expected\n%s\n--- got\n%s" % (why, expected, got))


# A tmpfs an interrupted run left mounted goes first.
subprocess.run(["umount", os.path.join(WORK, "full")], capture_output=True)
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(os.path.join(WORK, "bin"))
LAUNCHER = shutil.copy(BUILT_LAUNCHER, os.path.join(WORK, "bin"))
shutil.copy(DLL, os.path.join(WORK, "bin"))
game = os.path.join(WORK, "game")
os.makedirs(os.path.join(game, "log"))
down = os.path.join(WORK, "down")
nginx_port = int(open(os.path.join(STATE, "cli_nginx", "port")).read())
docroot = open(os.path.join(STATE, "cli_nginx", "docroot")).read().strip()
tree = os.path.join(docroot, "cli")
shutil.rmtree(tree, ignore_errors=True)
os.makedirs(os.path.join(tree, "empty"))

# --help and its other spellings print the usage and nothing else.
code, usage, err = run(LAUNCHER, "--help")
check("--help exit and stderr", (code, err), (0, ""))
check("--help begins with the usage line", usage.splitlines()[0],
      "usage: update_launcher --server URL [options]")
for spelling in ("-h", "/?"):
    check(spelling, run(LAUNCHER, spelling), (0, usage, ""))

HINT = "run update_launcher --help for the options\n"
mistakes = [
    ("every mistake, one line each",
     ["--server=htp://127.0.0.1/up/", "--speed-limit", "-5", "--package-mode", "7", "--frob"],
     "update_launcher: --frob: unknown option\n"
     "update_launcher: --server htp://127.0.0.1/up/: unknown scheme \"htp\": use http://, "
     "https:// or ftp://\n"
     "update_launcher: --speed-limit -5: out of range (0 for the default, or bytes per second)\n"
     "update_launcher: --package-mode 7: out of range (0 no package action, 1 base, 2 update, "
     "3 no packages)\n"),
    ("no final /", ["--server", "http://127.0.0.1:%d/up" % nginx_port],
     "update_launcher: --server http://127.0.0.1:%d/up: must end with / (file names are "
     "appended to it)\n" % nginx_port),
    ("a mistyped program folder",
     ["--server", "http://127.0.0.1:%d/" % nginx_port, "--program", win(WORK + "/gmae")],
     "update_launcher: --program %s\\: no such folder (check the path, or add --create to "
     "make it)\n" % win(WORK + "/gmae")),
    ("HTTPS to an address", ["--server", "https://127.0.0.1:%d/" % nginx_port],
     "update_launcher: --server https://127.0.0.1:%d/: HTTPS needs the server's host name "
     "(its certificate names it), not an address\n" % nginx_port),
]
for why, args, lines in mistakes:
    check(why, run(LAUNCHER, *args), (201, "", lines + HINT))
if os.path.exists(WORK + "/gmae"):
    failures.append("the mistyped folder was created")

check("--dry-run prints the settings and runs nothing",
      run(LAUNCHER, "--server", "http://127.0.0.1:%d/cli/" % nginx_port, "--program", win(game),
          "--dry-run", "--package-mode=3", "--proxy-mode=2", "--proxy-type=5",
          "--proxy-host=127.0.0.5", "--proxy-port=1080"),
      (0, "server: http://127.0.0.1:%d/cli/\nprogram folder: %s\\\ndownload folder: (default)\n"
          "version section: (default)\nlauncher: (default)\nrequested version: 0, protocol: -1\n"
          "package mode: 3, source mode: 0\nattempts: 3\n"
          "speed limit: 10485760 bytes per second (the updater's default)\n"
          "proxy mode: 2, type 5 at 127.0.0.5:1080\nlog: off, hold: off\ndll: UpdateDLL.dll\n"
          "dry run: the options are usable; nothing was run\n" % (nginx_port, win(game)), ""))
if os.path.exists(down):
    failures.append("--dry-run made the download folder")

RUN_START = ("speed limit: 10485760 bytes per second (the updater's default)\n"
             "[init] 0\n[init] 100\n[start] 0\n[start] 100\n[index] 0\n")
REACH = ("Check the address, the network and the proxy, then try again.\n")


def failed_run(why, url, cause):
    """A run that ends with 2: the result line names the descriptor, its address and `cause`."""
    got = run(LAUNCHER, "--server", url, "--program", win(game), "--download", win(down),
              "--package-mode", "3", "--attempts", "1", "--log")
    reason = "update2.ini could not be downloaded: %supdate2.ini: %s" % (url, cause)
    check(why, got, (2, RUN_START + "[index] 0\nresult 2: the server could not be reached (%s). %s"
                     % (reason, REACH), ""))


CLOSED = "no answer in time, or the connection was closed"
dead_port = free_port()
failed_run("nothing listens", "http://127.0.0.1:%d/" % dead_port,
           "connecting to 127.0.0.1:%d: error 10061: 连接被拒绝。" % dead_port)
closing = ClosingServer()
try:
    failed_run("a server that closes every connection", "http://127.0.0.1:%d/" % closing.port,
               "reading the response headers: " + CLOSED)
finally:
    closing.close()
failed_run("a tree without update2.ini (404)", "http://127.0.0.1:%d/cli/empty/" % nginx_port,
           "HTTP 404 Not Found")
failed_run("TLS to a plain HTTP server", "https://localhost:%d/cli/" % nginx_port,
           "connecting to localhost:%d: %s" % (nginx_port, CLOSED))
# HTTPS servers whose certificates the updater refuses (cli_tls: one port per case).
tls_ports = dict(line.split() for line in open(os.path.join(STATE, "cli_tls", "ports")))
for case, cause in (("untrusted", "untrusted certificate (chain status 0x00000020)"),
                    ("wrong_name", "certificate for another name (policy status 0x800B010F)"),
                    ("expired", "expired certificate (chain status 0x00000001)")):
    failed_run("TLS: " + case, "https://localhost:%s/" % tls_ports[case], cause)

# A real update: the progress line is redrawn in place, each drawing covering the last.
client = os.path.join(WORK, "new")
os.makedirs(client)
with open(os.path.join(client, "data.bin"), "wb") as f:
    f.write(bytes((i * 31 + i // 97) % 251 for i in range(600000)))
code, out, err = run(PUBLISHER, "publish", "--client", win(client), "--tree", win(tree + "/full"),
                     "--version", "7", "--major", "1", "--base", "base100")
if code != 0:
    failures.append("publish failed: %s%s" % (out, err))
code, out, err = run(LAUNCHER, "--server", "http://127.0.0.1:%d/cli/full/" % nginx_port,
                     "--program", win(game), "--download", win(down), "--package-mode", "3",
                     "--version-section", "Client", "--speed-limit", "200000", "--log")
check("a real update ends with 10", (code, out.splitlines()[-1] if out else "", err),
      (10, "result 10: update finished; packages left to the launcher. Start the game.", ""))
progress = [line for line in out.split("\n") if "\r" in line]
if len(progress) != 1:
    failures.append("one progress line expected:\n" + out)
else:
    drawings = progress[0].split("\r")[1:]
    # A drawing's blanks cover what the one before it showed; those blanks need no covering.
    for before, after in zip(drawings, drawings[1:]):
        if len(after) < len(before.rstrip(" ")):
            failures.append("a drawing left the end of the last one: %r after %r" % (after, before))
    if "ETA" not in drawings[-1] or "left" not in drawings[-1]:
        failures.append("the progress line gives no bytes left or ETA: %r" % drawings[-1])

# A full disk: the download folder on a small tmpfs (root only; elsewhere the case is skipped).
# The run stops at the first file that finds no room, says so once and tells what to free.
full = os.path.join(WORK, "full")
os.makedirs(full)
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", full],
                  capture_output=True).returncode != 0:
    print("skipped the full-disk case: cannot mount a tmpfs here", file=sys.stderr)
else:
    try:
        os.remove(os.path.join(WORK, "bin", "version.cfg"))
        fresh = os.path.join(WORK, "fresh")
        os.makedirs(os.path.join(fresh, "log"))
        log_path = os.path.join(fresh, "log", "update.log")
        code, out, err = run(LAUNCHER, "--server", "http://127.0.0.1:%d/cli/full/" % nginx_port,
                             "--program", win(fresh), "--download", win(full), "--package-mode",
                             "3", "--version-section", "Client", "--log")
        check("a full disk", (code, out.splitlines()[-1], err),
              (7, "result 7: a file failed to download or failed its check (disk full: the files "
                  "not yet downloaded need 600000 bytes in %s\\; free that much and try again). "
                  "Free disk space as the reason says, then try again: finished downloads are "
                  "kept." % win(full), ""))
        log = open(log_path, "rb").read()
        if log.count("失败".encode("gbk")) != 1:
            failures.append("one failure line for the file expected:\n" + log.decode("gbk"))
        if b"cannot write " not in log or b"error 112" not in log:
            failures.append("the system's reason is not in the log:\n" + log.decode("gbk"))
    finally:
        subprocess.run(["umount", full])

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
