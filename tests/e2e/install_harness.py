#!/usr/bin/env python3
"""Update runs of the real DLL that a player's machine would break, under Wine.

    install_harness.py kill --bin BUILD/bin --work DIR [--kills N] [--seed S]
    install_harness.py disk-full --bin BUILD/bin --work DIR
    install_harness.py resume --bin BUILD/bin --work DIR
    install_harness.py patch-kill --bin BUILD/bin --work DIR [--kills N]
    install_harness.py package --bin BUILD/bin --work DIR [--kills N]
    install_harness.py obstacles|keep|source --bin BUILD/bin --work DIR

A client of 200 files (12 of several MB) goes from version 1 to version 2, served by nginx on
loopback, through update_launcher.exe in a Wine prefix of the harness's own.

kill: each round kills, by PID, either the launcher or the prefix's Wine server (which takes
every Wine process of the prefix with it, as a power cut would), at moments spread over the
downloads, the staging and the switch. After the kill every file holds all its old or all
its new bytes, or its old bytes lie aside mid-switch; a session start (the launcher with
--hold: Update_Init only), after a kill mid-switch in every other round itself killed first,
then leaves the whole old client with version 1, or the whole new one with version 2; a rerun
ends with 10 and the client equal to the server's files.

disk-full: the client lies on a small tmpfs mounted here, too small for the grown files; the
run ends with 9 and the client is exactly as it was.

package: a client in package mode 1 (published by update_publisher, with base_1.tak in its
store) goes to version 2 through the package chain; kills land in the staging, the switch and
the recovery, and after the next session start files, store and version.cfg are all of one
version, with nothing left in updatetmp\\; a rerun ends with 10 at version 2.

resume: a run is killed halfway through a large file, the server's file changes, and the next
run fetches that file once (the partial one is not continued) and ends with 10.

obstacles: a folder where a file goes, a file another process holds open and a read-only
file, first, in the middle and last in the switch: a blocked run ends with 9, the client
exactly as it was and a log line naming the file; a read-only file is replaced; the obstacle
gone, the next run ends with 10.

keep: a run ended by one missing file (404) and a run killed halfway through its downloads:
the next run fetches only what it lacks (nginx's log) and ends with 10.

source: a run from a source folder (source mode 1) installs the new client and leaves the
source folder byte for byte as it was.

patch-kill: four large files of version 2 are small edits of version 1, served with zstd
patches; each round kills the launcher or the Wine server while a patched file is being
rebuilt. The client is then all old or all new file by file, a rerun ends with 10 and the new
client, and no patched file was ever fetched whole.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERCTL = os.path.join(HERE, "..", "servers", "serverctl.py")
FILES = 200
LARGE = 12
UNCHANGED = 20  # the same in both versions
ADDED = 20  # only in version 2
JOURNAL = "update.journal"
STAGED = ".updnew"
ASIDE = ".updold"
RUN_TIMEOUT = 300
PACKAGED = 120  # package mode: files in pak\\ kept as packages
OUTSIDE = 40  # package mode: files outside the packages
SKIPPED = 77  # CTest's SKIP_RETURN_CODE
PATCHED = 4  # patch-kill: files served as patches
PATCHED_SIZE = 32 * 1048576
PART = ".part"  # the rebuilt file's temporary name


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def content(i, version):
    """Version 2 of a changed file is 5 to 25 % longer than version 1."""
    size = (1 + i % 3) * 1048576 if i < LARGE else 1000 + (i * 937) % 40000
    if version == 2:
        size += size * (5 + i % 21) // 100
    rng = random.Random(i * 7 + version)
    return rng.randbytes(size)


def versions():
    old, new = {}, {}
    for i in range(FILES):
        name = ("sub%d\\" % (i % 3) if i % 2 else "") + "f%d.dat" % i
        if i < FILES - ADDED:
            old[name] = content(i, 1)
        new[name] = old[name] if FILES - ADDED - UNCHANGED <= i < FILES - ADDED else content(i, 2)
    return old, new


def native(root, name):
    return os.path.join(root, *name.split("\\"))


def write_tree(root, files):
    for name, data in files.items():
        path = native(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class Wine:
    """A prefix of the test's own with a Wine server this test started and may kill."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="zh_CN.UTF-8",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.server = None

    def start(self):
        ready = os.path.join(self.prefix, ".updater-ready")
        if not os.path.exists(ready):
            # Made as the tests' shared prefix is: with a server of its own that ends when
            # the set-up's last program has.
            shutil.rmtree(self.prefix, ignore_errors=True)
            for command in (["wineboot", "-i"],
                            ["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v",
                             "Graphics", "/d", "null", "/f"], ["wineserver", "-w"]):
                subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            open(ready, "w").close()
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The first program of a fresh server starts Wine's background services, which stay;
        # they must not hold the output of a program whose end the test waits for.
        subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def kill_server(self):
        self.server.send_signal(signal.SIGKILL)
        self.server.wait(timeout=60)
        self.end_orphans()

    def end_orphans(self):
        """Wine's services of this prefix outlive a killed server, waiting for it forever.
        They are told apart by PID, as the processes whose WINEPREFIX is this prefix."""
        mark = b"\0WINEPREFIX=" + self.prefix.encode() + b"\0"
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    env = b"\0" + f.read()
            except OSError:
                continue
            if mark in env:
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def stop(self):
        if self.server and self.server.poll() is None:
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
            try:
                self.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill_server()
        self.end_orphans()

    def spawn(self, args):
        """The program's output goes to a file: no pipe that a leftover process could hold."""
        out = tempfile.TemporaryFile()
        proc = subprocess.Popen(["wine"] + args, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
        proc.output = out
        return proc


class Harness:
    def __init__(self, args):
        self.bin = args.bin
        self.work = os.path.abspath(args.work)
        self.old, self.new = versions()
        self.wine = Wine(os.path.join(self.work, "wineprefix"))
        self.client = os.path.join(self.work, "client")
        self.state = os.path.join(self.work, "servers")
        # Downloads on another file system make staging copy instead of move.
        self.other = tempfile.mkdtemp(prefix="install-kill-", dir="/dev/shm")
        self.failures = []
        self.patched = []
        if args.what == "patch-kill":
            self.make_patched()

    def make_patched(self):
        """Version 2 of the first files is version 1 with a few edits: a patch gives it."""
        for i, name in enumerate(list(self.old)[:PATCHED]):
            rng = random.Random(1000 + i)
            old = rng.randbytes(PATCHED_SIZE)
            new = bytearray(old)
            for _ in range(5):
                at = rng.randrange(len(new) - 64)
                new[at:at + 64] = rng.randbytes(64)
            self.old[name], self.new[name] = old, bytes(new)
            self.patched.append(name)

    # --- setup ---------------------------------------------------------------------------
    def publish(self):
        docroot = os.path.join(self.work, "docroot")
        shutil.rmtree(docroot, ignore_errors=True)
        base = os.path.join(docroot, "base100")
        write_tree(base, self.new)
        with open(os.path.join(docroot, "update2.ini"), "w", newline="") as f:
            f.write("[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n")
        with open(os.path.join(base, "increment.txt"), "w") as f:
            f.write("; none\n")
        index = ["[Version]\r\nVersion=2\r\nMajorVersion=1\r\n"]
        for n, (name, data) in enumerate(self.new.items()):
            folder, _, leaf = name.rpartition("\\")
            local = "LocalPath=%%PROGRAMDIR\\%s\r\n" % folder if folder else ""
            remote = "RemotePath=%s/\r\n" % folder if folder else ""
            index.append("[s%d]\r\nUpdateFileFlag=TRUE\r\nFileName=%s\r\nFileSize=%d\r\n"
                         "Version=1\r\nCRC=%d\r\nReboot=FALSE\r\nBelong=111\r\nFileRelate=1\r\n%s%s"
                         % (n, leaf, len(data), zlib.crc32(data), local, remote))
            if name in self.patched:
                index.append(self.write_patch(base, name))
        with open(os.path.join(docroot, "index.txt"), "w", newline="") as f:
            f.write("".join(index))
        packer = self.wine.spawn([os.path.join(self.bin, "indexpack.exe"),
                                  win(os.path.join(docroot, "index.txt")),
                                  win(os.path.join(base, "index.dat"))])
        packer.wait(timeout=120)
        if hasattr(self, "url"):
            return
        subprocess.run([sys.executable, SERVERCTL, "start", "nginx", "kill_nginx", "--state-dir",
                        self.state, "--root", docroot], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.state, "kill_nginx", "port")) as f:
            self.url = "http://127.0.0.1:%s/" % f.read().strip()

    def write_patch(self, base, name):
        """The patch from version 1 beside the file, by zstd's own command; its index key."""
        old, new = self.old[name], self.new[name]
        served = native(base, name)
        crc = zlib.crc32(old)
        patch = "%s.%08X.patch" % (served, crc)
        old_path = os.path.join(self.work, "patch-base")
        with open(old_path, "wb") as f:
            f.write(old)
        subprocess.run(["zstd", "-q", "-f", "-9", "--patch-from=" + old_path, served, "-o", patch],
                       check=True, stderr=subprocess.DEVNULL)
        with open(patch, "rb") as f:
            frame = f.read()
        return "Patch1=%d,%d,%d,%d\r\n" % (len(old), crc, len(frame), zlib.crc32(frame))

    def reset_client(self, downloads):
        shutil.rmtree(self.client, ignore_errors=True)
        self.reset_client_files()
        shutil.rmtree(downloads, ignore_errors=True)
        os.makedirs(downloads)

    def reset_client_files(self):
        write_tree(self.client, self.old)
        for exe in ("update_launcher.exe", "UpdateDLL.dll"):
            shutil.copy(os.path.join(self.bin, exe), self.client)
        with open(os.path.join(self.client, "version.cfg"), "w", newline="") as f:
            f.write("[Client]\r\nMajorVersion=1\r\nVersion=1\r\n")

    # --- runs ----------------------------------------------------------------------------
    package_mode = 3

    def launcher(self, downloads, *extra):
        return self.wine.spawn([os.path.join(self.client, "update_launcher.exe"), "--server",
                                self.url, "--program", win(self.client) + "\\", "--download",
                                win(downloads) + "\\", "--version-section", "Client",
                                "--protocol", "-1", "--package-mode", str(self.package_mode),
                                "--log", "--quiet"] + list(extra))

    def finish(self, proc):
        proc.wait(timeout=RUN_TIMEOUT)
        proc.output.seek(0)
        return proc.returncode, proc.output.read().decode("latin-1")

    # --- observations --------------------------------------------------------------------
    def client_files(self):
        found = {}
        for dirpath, _, names in os.walk(self.client):
            for leaf in names:
                rel = os.path.relpath(os.path.join(dirpath, leaf), self.client).replace("/", "\\")
                found[rel] = os.path.join(dirpath, leaf)
        return found

    def cfg(self, key):
        try:
            with open(os.path.join(self.client, "version.cfg"), "rb") as f:
                text = f.read().decode("latin-1")
        except OSError:
            return None
        for line in text.splitlines():
            if line.startswith(key + "="):
                return int(line[len(key) + 1:])
        return None

    def version(self):
        return self.cfg("Version")

    def states(self):
        """For every file: 'old', 'new', 'absent', 'aside' (its old bytes moved aside by a
        switch, until the switch or the next session start puts a file back) or 'broken'."""
        out = {}
        for name in self.new:
            path = native(self.client, name)
            if not os.path.exists(path):
                aside = os.path.exists(path + ASIDE)
                out[name] = "absent" if name not in self.old else "aside" if aside else "broken"
                continue
            with open(path, "rb") as f:
                data = f.read()
            if data == self.new[name]:
                out[name] = "new"
            elif data == self.old.get(name):
                out[name] = "old"
            else:
                out[name] = "broken"
        return out

    def extras(self):
        """Client files that are neither the client's nor the tools'."""
        own = set(self.new) | {"update_launcher.exe", "UpdateDLL.dll", "version.cfg",
                               "log\\update.log", "log\\update.log.old"}
        return sorted(set(self.client_files()) - own)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print("FAIL:", what, flush=True)

    # --- one round -----------------------------------------------------------------------
    def wait_for(self, proc, condition, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and proc.poll() is None:
            if condition():
                return True
            time.sleep(0.0005)
        return False

    def kill(self, proc, victim):
        """Ends the run by killing the launcher, or the Wine server under it (then started
        again for the next round)."""
        if victim == "launcher":
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=60)
            return
        self.wine.kill_server()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=60)
        self.wine.start()

    def journal_says_switch(self):
        try:
            with open(os.path.join(self.client, JOURNAL), "rb") as f:
                return b"state\tswitch" in f.read()
        except OSError:
            return False

    def staged_count(self):
        return sum(1 for p in self.client_files() if p.endswith(STAGED))

    def kill_recovery(self, downloads, rng):
        """Starts the session that recovers the interrupted switch and kills it too, somewhere
        in its work."""
        recovery = self.launcher(downloads, "--hold")
        time.sleep(rng.uniform(0, 0.4))
        if recovery.poll() is None:
            recovery.send_signal(signal.SIGKILL)
        recovery.wait(timeout=60)

    def round(self, number, moment, victim, downloads, rng):
        label = "round %d: %s kill at %s, downloads %s" % (
            number, victim, moment, "copied" if downloads == self.other_down else "moved")
        self.reset_client(downloads)
        proc = self.launcher(downloads, "--speed-limit", "30000000")

        def staged():
            return self.staged_count() > 0

        hit = True
        if moment == "download":
            time.sleep(rng.uniform(0.3, 1.5))
        elif moment == "staging":
            hit = self.wait_for(proc, staged, RUN_TIMEOUT)
            time.sleep(rng.uniform(0, 0.05))
        elif moment == "journal":
            hit = self.wait_for(proc, self.journal_says_switch, RUN_TIMEOUT)
        elif moment == "renames":
            # The switch renames in list order: the middle file's staged copy going away
            # while the first or the last one's is still there is halfway.
            names = list(self.new)
            middle, first, last = (native(self.client, names[i]) + STAGED
                                   for i in (FILES // 2, 0, FILES - ADDED - UNCHANGED - 1))
            hit = self.wait_for(proc, lambda: os.path.exists(middle), RUN_TIMEOUT)
            hit = hit and self.wait_for(proc, lambda: not os.path.exists(middle), RUN_TIMEOUT)
        if moment == "renames":
            hit = hit and (os.path.exists(first) or os.path.exists(last))
        self.kill(proc, victim)
        after = self.states()
        counts = {k: list(after.values()).count(k)
                  for k in ("old", "new", "absent", "aside", "broken")}
        changed = counts["new"] - UNCHANGED
        landed = ("before the switch" if changed == 0 else
                  "mid-switch" if counts["old"] or counts["absent"] or counts["aside"] else
                  "after the switch")
        print("%s: %s (%s), version %s, staged %d" % (label, counts, landed if hit else
                                                      "run ended first", self.version(),
                                                      self.staged_count()), flush=True)
        self.check(counts["broken"] == 0, label + ": a file is neither old nor new: " +
                   str([n for n, s in after.items() if s == "broken"][:5]))

        if self.journal_says_switch() and number % 2 == 0:
            self.kill_recovery(downloads, rng)
            print("%s: recovery killed, journal %s" % (
                label, "left" if os.path.exists(os.path.join(self.client, JOURNAL)) else "gone"),
                flush=True)
        code, out = self.finish(self.launcher(downloads, "--hold"))
        after = self.states()
        values = set(after.values())
        version = self.version()
        whole_old = values <= {"old", "absent"} or (values <= {"old", "new", "absent"} and all(
            s != "new" or self.old.get(n) == self.new[n] for n, s in after.items()))
        whole_new = values == {"new"}
        self.check((whole_old and version == 1) or (whole_new and version == 2),
                   "%s: after Update_Init version %s with %s" % (label, version, sorted(values)))
        self.check(not self.extras(), "%s: left behind %s" % (label, self.extras()[:5]))

        code, out = self.finish(self.launcher(downloads))
        self.check(code == 10, "%s: rerun ended with %d: %s" % (label, code, out[-300:]))
        self.check(set(self.states().values()) == {"new"} and self.version() == 2,
                   label + ": the rerun did not leave the new client")
        self.check(not self.extras(), "%s: rerun left %s" % (label, self.extras()[:5]))
        return landed if hit else "run ended first"

    def run(self, kills, seed):
        rng = random.Random(seed)
        self.other_down = os.path.join(self.other, "down")
        moved_down = os.path.join(self.work, "down")
        plan = []
        for moment in ("download", "staging", "journal", "renames"):
            for victim in ("launcher", "wine server"):
                plan.append((moment, victim))
        rounds = [plan[i % len(plan)] for i in range(kills)]
        rng.shuffle(rounds)
        landed = {}
        for n, (moment, victim) in enumerate(rounds):
            downloads = self.other_down if n % 3 == 2 else moved_down
            where = self.round(n + 1, moment, victim, downloads, rng)
            landed[where] = landed.get(where, 0) + 1
        print("kills landed:", landed, flush=True)
        self.check(landed.get("mid-switch", 0) > 0, "no kill landed in the middle of the switch")

    def disk_full(self):
        """False when no tmpfs can be mounted here (not root)."""
        self.reset_client(os.path.join(self.work, "down"))
        shutil.rmtree(self.client)
        os.makedirs(self.client)
        old_size = sum(len(d) for d in self.old.values())
        # Room for the old client and its tools, not for the grown files beside it.
        tools = sum(os.path.getsize(os.path.join(self.bin, exe))
                    for exe in ("update_launcher.exe", "UpdateDLL.dll"))
        size = old_size + tools + 2 * 1048576
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs",
                                  self.client], stderr=subprocess.DEVNULL).returncode == 0
        if not mounted:
            print("cannot mount a tmpfs here: skipped")
            return False
        try:
            downloads = os.path.join(self.work, "down")
            self.reset_client_files()
            before = self.snapshot()
            code, out = self.finish(self.launcher(downloads))
            self.check(code == 9, "the run ended with %d, not 9: %s" % (code, out[-300:]))
            after = self.snapshot()
            after.pop("log\\update.log", None)
            before.pop("log\\update.log", None)
            self.check(after == before, "the client changed: %s" % sorted(
                n for n in set(before) | set(after) if before.get(n) != after.get(n))[:5])
            with open(os.path.join(self.client, "log", "update.log"), "rb") as f:
                log = f.read().decode("latin-1")
            self.check("Not enough disk space in " + win(self.client) in log,
                       "no log line names the folder: " + log[-400:])
        finally:
            subprocess.run(["umount", "-l", self.client])
        return True

    def snapshot(self):
        out = {}
        for rel, path in self.client_files().items():
            with open(path, "rb") as f:
                out[rel] = f.read()
        return out

    def resume(self):
        downloads = os.path.join(self.work, "down")
        self.reset_client(downloads)
        big = next(n for n in self.new if len(self.new[n]) > 2 * 1048576 and
                   self.new[n] != self.old.get(n))
        # Where the download lies below the download folder is not this test's business.
        leaf = big.rpartition("\\")[2] + ".tmp"
        candidates = [os.path.join(downloads, leaf), native(downloads, big) + ".tmp"]
        proc = self.launcher(downloads, "--speed-limit", "2000000")

        def halfway():
            return any(os.path.exists(p) and os.path.getsize(p) > len(self.new[big]) // 3
                       for p in candidates)

        self.wait_for(proc, halfway, RUN_TIMEOUT)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        partial = next((p for p in candidates if os.path.exists(p)), candidates[0])
        print("killed with %d bytes of %s" % (os.path.getsize(partial), big), flush=True)
        self.check(os.path.exists(partial + ".validator"), "no validator beside " + partial)
        # The server publishes another version of that file meanwhile.
        self.new[big] = random.Random(99).randbytes(len(self.new[big]) + 12345)
        self.publish()
        log = os.path.join(self.state, "kill_nginx", "access.log")
        seen = os.path.getsize(log)
        code, out = self.finish(self.launcher(downloads))
        self.check(code == 10, "the second run ended with %d: %s" % (code, out[-300:]))
        with open(log, "rb") as f:
            f.seek(seen)
            requests = f.read().decode("latin-1")
        path = "/base100/" + big.replace("\\", "/")
        self.check(requests.count("GET " + path + " ") == 1,
                   "%s fetched %d times" % (path, requests.count("GET " + path + " ")))
        self.check(set(self.states().values()) == {"new"}, "the client is not the new one")

    def patch_kill(self, kills):
        downloads = os.path.join(self.work, "down")
        log = os.path.join(self.state, "kill_nginx", "access.log")
        parts = [native(downloads, name) + PART for name in self.patched]
        hits = 0
        for n in range(kills):
            victim = "launcher" if n % 2 == 0 else "wine server"
            label = "round %d: %s kill while patching" % (n + 1, victim)
            self.reset_client(downloads)
            proc = self.launcher(downloads)
            hit = self.wait_for(proc, lambda: any(os.path.exists(p) for p in parts), RUN_TIMEOUT)
            hits += hit
            self.kill(proc, victim)
            after = self.states()
            print("%s: %s" % (label, "hit" if hit else "the run ended first"), flush=True)
            self.check("broken" not in after.values(),
                       label + ": a file is neither old nor new: " +
                       str([n for n, s in after.items() if s == "broken"][:5]))
            code, out = self.finish(self.launcher(downloads))
            self.check(code == 10, "%s: rerun ended with %d: %s" % (label, code, out[-300:]))
            self.check(set(self.states().values()) == {"new"} and self.version() == 2,
                       label + ": the rerun did not leave the new client")
            self.check(not self.extras(), "%s: rerun left %s" % (label, self.extras()[:5]))
        self.check(hits > 0, "no kill landed while a file was patched")
        with open(log, "rb") as f:
            requests = f.read().decode("latin-1")
        for name in self.patched:
            path = "/base100/" + name.replace("\\", "/")
            self.check("GET %s " % path not in requests, path + " was fetched whole")

    # --- obstacles, kept downloads, source folder ----------------------------------------
    def log_text(self):
        try:
            with open(os.path.join(self.client, "log", "update.log"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def changed_names(self):
        """The files both versions have with other bytes, in index order."""
        return [n for n in self.new if n in self.old and self.old[n] != self.new[n]]

    def hold(self, path):
        release = os.path.join(self.work, "release-hold")
        if os.path.exists(release):
            os.remove(release)
        proc = self.wine.spawn([os.path.join(self.bin, "hold_file.exe"), win(path), win(release)])

        def held():
            proc.output.seek(0)
            return b"held" in proc.output.read()

        self.check(self.wait_for(proc, held, 120), "hold_file did not take " + path)

        def let_go():
            open(release, "w").close()
            proc.wait(timeout=60)
        return let_go

    def obstacles(self):
        downloads = os.path.join(self.work, "down")
        changed = self.changed_names()
        added = [n for n in self.new if n not in self.old]
        positions = {"first": changed[0], "middle": changed[len(changed) // 2],
                     "last": changed[-1]}
        cases = [("folder", "first"), ("folder", "added"), ("held", "first"),
                 ("held", "middle"), ("held", "last"), ("read-only", "middle"),
                 ("read-only", "last")]
        for kind, where in cases:
            name = added[0] if where == "added" else positions[where]
            label = "%s at the %s file %s" % (kind, where, name)
            self.reset_client(downloads)
            path = native(self.client, name)
            release = None
            if kind == "folder":
                if os.path.exists(path):
                    os.remove(path)
                os.makedirs(path)
            elif kind == "held":
                release = self.hold(path)
            else:
                os.chmod(path, 0o444)
            before = self.snapshot()
            code, out = self.finish(self.launcher(downloads))
            log = self.log_text()
            if kind == "read-only":
                self.check(code == 10, "%s: ended with %d: %s" % (label, code, out[-300:]))
                self.check(set(self.states().values()) == {"new"}, label + ": not replaced")
                continue
            self.check(code == 9, "%s: ended with %d, not 9: %s" % (label, code, out[-300:]))
            after = self.snapshot()
            for snap in (before, after):
                snap.pop("log\\update.log", None)
            self.check(after == before, "%s: the client changed: %s" % (label, sorted(
                n for n in set(before) | set(after) if before.get(n) != after.get(n))[:5]))
            self.check("Cannot replace " + win(path) + ": " in log,
                       "%s: no log line names the file: %s" % (label, log[-600:]))
            if kind == "held":
                self.check("error 32" in log, label + ": the sharing violation is not logged")
            self.check(not self.extras(), "%s: left behind %s" % (label, self.extras()[:5]))
            if release:
                release()
            else:
                os.rmdir(path)
            code, out = self.finish(self.launcher(downloads))
            self.check(code == 10, "%s, then gone: ended with %d: %s" % (label, code, out[-300:]))
            self.check(set(self.states().values()) == {"new"} and self.version() == 2,
                       label + ", then gone: not the new client")
            said = next((line for line in log.splitlines() if "Cannot replace" in line), "")
            print("%s: 9, then 10; logged: %s" % (label, said), flush=True)

    def requests(self, seen):
        log = os.path.join(self.state, "kill_nginx", "access.log")
        with open(log, "rb") as f:
            f.seek(seen)
            text = f.read().decode("latin-1")
        return [line.split('"')[1].split(" ")[1] for line in text.splitlines() if '"GET ' in line]

    def log_size(self):
        return os.path.getsize(os.path.join(self.state, "kill_nginx", "access.log"))

    def file_url(self, name):
        return "/base100/" + name.replace("\\", "/")

    def keep(self):
        downloads = os.path.join(self.work, "down")
        wanted = {self.file_url(n) for n in self.new if self.new[n] != self.old.get(n)}
        # One file missing on the server: the run ends with 7, the others are kept.
        self.reset_client(downloads)
        missing = self.changed_names()[3]
        served = native(os.path.join(self.work, "docroot", "base100"), missing)
        os.rename(served, served + ".away")
        code, out = self.finish(self.launcher(downloads))
        os.rename(served + ".away", served)
        self.check(code == 7, "with a 404 the run ended with %d: %s" % (code, out[-300:]))
        seen = self.log_size()
        code, out = self.finish(self.launcher(downloads))
        fetched = [u for u in self.requests(seen) if u in wanted]
        self.check(code == 10, "after the 404 the rerun ended with %d: %s" % (code, out[-300:]))
        self.check(fetched == [self.file_url(missing)],
                   "after the 404 the rerun fetched %d files: %s" % (len(fetched), fetched[:5]))
        print("after a 404: %d of %d files fetched again" % (len(fetched), len(wanted)), flush=True)

        # Killed halfway through the downloads.
        self.reset_client(downloads)
        seen = self.log_size()
        proc = self.launcher(downloads, "--speed-limit", "8000000")

        def complete():
            return [n for n in self.new if self.new[n] != self.old.get(n) and
                    os.path.exists(native(downloads, n)) and
                    os.path.getsize(native(downloads, n)) == len(self.new[n])]

        self.wait_for(proc, lambda: len(complete()) >= len(wanted) // 2, RUN_TIMEOUT)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        done = complete()
        first = [u for u in self.requests(seen) if u in wanted]
        seen = self.log_size()
        code, out = self.finish(self.launcher(downloads))
        again = [u for u in self.requests(seen) if u in wanted]
        self.check(code == 10, "after the kill the rerun ended with %d: %s" % (code, out[-300:]))
        refetched = sorted({self.file_url(n) for n in done} & set(again))
        self.check(not refetched, "completed downloads fetched again: %s" % refetched[:5])
        self.check(set(again) | set(first) >= wanted, "files never fetched")
        self.check(set(self.states().values()) == {"new"}, "the client is not the new one")
        print("killed with %d of %d downloads complete: the rerun fetched %d" % (
            len(done), len(wanted), len(again)), flush=True)

    def source(self):
        source = os.path.join(self.work, "source")
        self.reset_client(os.path.join(self.work, "down"))
        shutil.rmtree(source, ignore_errors=True)
        write_tree(source, self.new)
        before = {}
        for dirpath, _, names in os.walk(source):
            for leaf in names:
                with open(os.path.join(dirpath, leaf), "rb") as f:
                    before[os.path.relpath(os.path.join(dirpath, leaf), source)] = f.read()
        code, out = self.finish(self.launcher(source, "--source-mode", "1"))
        self.check(code == 10, "the source run ended with %d: %s" % (code, out[-300:]))
        self.check(set(self.states().values()) == {"new"}, "the client is not the new one")
        after = {}
        for dirpath, _, names in os.walk(source):
            for leaf in names:
                with open(os.path.join(dirpath, leaf), "rb") as f:
                    after[os.path.relpath(os.path.join(dirpath, leaf), source)] = f.read()
        gone = sorted(set(before) - set(after))
        self.check(not gone, "%d files gone from the source folder: %s" % (len(gone), gone[:5]))
        changed = sorted(n for n in before if n in after and after[n] != before[n])
        self.check(not changed, "source files changed: %s" % changed[:5])
        # The run's descriptors are downloaded into the folder it was given; nothing else.
        added = sorted(set(after) - set(before))
        self.check(set(added) <= {"update2.ini", "index.dat", "increment.txt"},
                   "files added to the source folder: %s" % added[:5])
        print("source folder of %d files unchanged (descriptors added: %s)" % (
            len(before), added), flush=True)

    def close(self):
        subprocess.run([sys.executable, SERVERCTL, "stop", "kill_nginx", "--state-dir",
                        self.state], stdout=subprocess.DEVNULL)
        self.wine.stop()
        shutil.rmtree(self.other, ignore_errors=True)


def package_versions():
    """A package-mode client: a flat pak folder of small and several large files kept as
    packages, and files outside them in sub folders; version 2 changes most of both."""
    old, new = {}, {}
    for i in range(PACKAGED):
        size = (1 + i % 2) * 1048576 if i < LARGE // 2 else 500 + (i * 613) % 9000
        name = "pak\\p%d.dat" % i
        old[name] = random.Random(i * 11 + 1).randbytes(size)
        new[name] = old[name] if i % 3 == 2 else random.Random(i * 11 + 2).randbytes(size + 77)
    for i in range(OUTSIDE):
        name = "sub%d\\o%d.dat" % (i % 4, i)
        old[name] = random.Random(i * 13 + 1).randbytes(300 + i * 37)
        new[name] = old[name] if i % 4 == 3 else random.Random(i * 13 + 2).randbytes(400 + i * 37)
    return old, new


class PackageHarness(Harness):
    """package: the client in package mode 1 goes from version 1 (with base_1.tak) to version
    2 through the package chain: the update package downloaded, merged into base 2 and
    switched in with the files outside the packages. Kills land in the staging, the switch
    and the recovery; afterwards files, store and version.cfg are all of one version and
    nothing is left in updatetmp\\."""

    package_mode = 1

    def __init__(self, args):
        super().__init__(args)
        self.old, self.new = package_versions()

    def publish(self):
        docroot = os.path.join(self.work, "docroot")
        shutil.rmtree(docroot, ignore_errors=True)
        os.makedirs(docroot)
        rules = os.path.join(self.work, "package.rules")
        with open(rules, "w") as f:
            f.write("belong=-1 pak/*\n")
        for version, files in ((1, self.old), (2, self.new)):
            folder = os.path.join(self.work, "client%d" % version)
            shutil.rmtree(folder, ignore_errors=True)
            write_tree(folder, files)
            args = [os.path.join(self.bin, "update_publisher.exe"), "publish", "--client",
                    win(folder), "--tree", win(docroot), "--version", str(version), "--rules",
                    win(rules)]
            if version == 2:
                args += ["--from", win(os.path.join(self.work, "client1")), "--from-version", "1"]
            proc = self.wine.spawn(args)
            code, out = self.finish(proc)
            if code != 0:
                raise RuntimeError("publish %d failed: %s" % (version, out))
        self.docroot = docroot
        subprocess.run([sys.executable, SERVERCTL, "start", "nginx", "kill_nginx", "--state-dir",
                        self.state, "--root", docroot], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.state, "kill_nginx", "port")) as f:
            self.url = "http://127.0.0.1:%s/" % f.read().strip()

    def reset_client_files(self):
        super().reset_client_files()
        os.makedirs(os.path.join(self.client, "updatepak"))
        shutil.copy(os.path.join(self.docroot, "v1", "base_1.tak"),
                    os.path.join(self.client, "updatepak"))
        with open(os.path.join(self.client, "version.cfg"), "w", newline="") as f:
            f.write("[Client]\r\nMajorVersion=0\r\nVersion=1\r\nCurVersion=1\r\n")

    def store(self):
        folder = os.path.join(self.client, "updatepak")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def extras(self):
        own = {"updatepak\\base_%s.tak" % self.cfg("CurVersion")}
        return [e for e in super().extras() if e not in own]

    def whole(self):
        """1 or 2 when files, store and version.cfg are all of that version, else None."""
        values = set(self.states().values())
        for version, wanted in ((1, {"old"}), (2, {"new"})):
            ok = values <= wanted or (version == 1 and values <= {"old", "new"} and all(
                s != "new" or self.old[n] == self.new[n] for n, s in self.states().items()))
            if (ok and self.cfg("Version") == version and self.cfg("CurVersion") == version
                    and self.store() == ["base_%d.tak" % version]):
                return version
        return None

    def package_round(self, number, moment, victim, downloads, rng):
        label = "package round %d: %s kill at %s" % (number, victim, moment)
        self.reset_client(downloads)
        proc = self.launcher(downloads)
        if moment == "staging":
            hit = self.wait_for(proc, lambda: self.staged_count() > 0, RUN_TIMEOUT)
            time.sleep(rng.uniform(0, 0.05))
        else:
            hit = self.wait_for(proc, self.journal_says_switch, RUN_TIMEOUT)
            time.sleep(rng.uniform(0, 0.02))
        self.kill(proc, victim)
        after = self.states()
        print("%s: %s, store %s, version %s/%s, journal %s" % (
            label, {k: list(after.values()).count(k) for k in set(after.values())},
            self.store(), self.cfg("Version"), self.cfg("CurVersion"),
            os.path.exists(os.path.join(self.client, JOURNAL))), flush=True)
        self.check("broken" not in after.values(), label + ": a file is neither old nor new")
        if self.journal_says_switch() and number % 2 == 0:
            self.kill_recovery(downloads, rng)
            print("%s: recovery killed" % label, flush=True)
        self.finish(self.launcher(downloads, "--hold"))
        version = self.whole()
        self.check(version is not None, "%s: after Update_Init not one version: %s, store %s, "
                   "version %s/%s" % (label, sorted(set(self.states().values())), self.store(),
                                      self.cfg("Version"), self.cfg("CurVersion")))
        self.check(not self.extras(), "%s: left behind %s" % (label, self.extras()[:5]))
        code, out = self.finish(self.launcher(downloads))
        self.check(code == 10, "%s: rerun ended with %d: %s" % (label, code, out[-300:]))
        self.check(self.whole() == 2, label + ": the rerun did not leave version 2")
        self.check(not self.extras(), "%s: rerun left %s" % (label, self.extras()[:5]))
        return version if hit else "run ended first"

    def package_run(self, kills, seed):
        rng = random.Random(seed)
        self.other_down = os.path.join(self.other, "down")
        plan = [(m, v) for m in ("staging", "switch") for v in ("launcher", "wine server")]
        landed = {}
        for n in range(kills):
            moment, victim = plan[n % len(plan)]
            where = self.package_round(n + 1, moment, victim, os.path.join(self.work, "down"), rng)
            landed[where] = landed.get(where, 0) + 1
        print("package kills landed:", landed, flush=True)
        self.check(landed.get(1, 0) > 0 and landed.get(2, 0) > 0,
                   "the kills did not leave both versions")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("kill", "disk-full", "resume", "obstacles", "keep",
                                         "source", "package", "patch-kill"))
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--kills", type=int, help="rounds (kill: 32, patch-kill: 6)")
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()
    work = os.path.join(args.work, args.what)
    os.makedirs(work, exist_ok=True)
    args.work = work
    h = PackageHarness(args) if args.what == "package" else Harness(args)
    try:
        h.wine.start()
        h.publish()
        if args.what == "package":
            h.package_run(min(args.kills or 32, 16), args.seed)
        elif args.what == "kill":
            h.run(args.kills or 32, args.seed)
        elif args.what == "patch-kill":
            h.patch_kill(args.kills or 6)
        elif args.what == "disk-full":
            if not h.disk_full():
                return SKIPPED
        elif args.what == "resume":
            h.resume()
        else:
            getattr(h, args.what)()
    finally:
        h.close()
    if h.failures:
        print("%d failures" % len(h.failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
