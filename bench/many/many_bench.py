#!/usr/bin/env python3
"""Whole update runs of many files through the launcher tool and the real DLL under Wine, each
beside its reference in the same run: three rounds, the updater and its references alternating,
and the medians. bench/many/run.sh starts the servers and the emulated link and calls this.

    many_bench.py [options] link URL           2,000 mixed and 1,000 x 1 KiB files beside
                                               aria2c -j 8 and curl on one connection; 100 MB
                                               beside curl (near the far nginx of the link)
    many_bench.py [options] loopback URL       1,000 x 1 KiB per file beside curl; 500 files
                                               of 300 MiB in all beside curl + cp
    many_bench.py [options] pace URL           40 MB in 8 files at 2,000,000 B/s: the worst
                                               100 ms and 1 s windows, the average, the meter
                                               (the limit is their reference: curl 7.88's
                                               --limit-rate holds nothing on loopback here)
    many_bench.py [options] mirrors FAULT M1 M2  200 x 1 MiB from a launcher's server that
                                               stops answering halfway beside one that serves
                                               all, M1 and M2 the healthy mirrors listed
    many_bench.py [options] connections URL N...  the first 500 mixed files with
                                               "Connections=N" listed

The trees are published by the publisher (--publisher) under DOCROOT/many/; every run gets a
fresh client and download folder. The Wine start of the launcher (its --version, timed in the
same round) is given beside each run and taken off its per-file figures.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROUNDS = 3
MIB = 1 << 20


def win(path):
    return "Z:" + path.replace("/", "\\")


class Bench:
    def __init__(self, args):
        self.args = args
        self.near = args.near.split() if args.near else []
        self.work = args.work
        self.launcher_dir = os.path.join(self.work, "launcher")
        os.makedirs(self.launcher_dir, exist_ok=True)
        shutil.copy2(os.path.join(args.bin, "update_launcher.exe"), self.launcher_dir)
        shutil.copy2(args.dll or os.path.join(args.bin, "UpdateDLL.dll"),
                     os.path.join(self.launcher_dir, "UpdateDLL.dll"))
        self.launcher = os.path.join(self.launcher_dir, "update_launcher.exe")

    # The trees -----------------------------------------------------------------------------

    def tree(self, name, sizes):
        """Publishes a client of files f<i>.dat of `sizes` under DOCROOT/many/NAME/ once; the
        path below the server's root."""
        tree = os.path.join(self.args.docroot, "many", name)
        done = os.path.join(tree, ".published")
        if os.path.exists(done):
            return "many/%s/" % name
        client = os.path.join(self.work, "clients", name)
        shutil.rmtree(client, ignore_errors=True)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(client)
        for i, size in enumerate(sizes):
            with open(os.path.join(client, "f%d.dat" % i), "wb") as f:
                f.write(os.urandom(size))
        subprocess.run([self.args.publisher, "publish", "--client", client, "--tree", tree,
                        "--version", "100", "--base", "base100", "--patches", "0"], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(client)
        open(done, "w").close()
        return "many/%s/" % name

    def set_connections(self, path, n):
        """Lists "Connections=N" in the tree's update2.ini (none: no cap)."""
        ini = os.path.join(self.args.docroot, path, "update2.ini")
        text = open(ini, "rb").read().decode("latin-1")
        text = re.sub(r"\[Mirrors\]\r\nProtocol=-1\r\n(Connections=\d+\r\n)?", "", text)
        if n:
            text += "[Mirrors]\r\nProtocol=-1\r\nConnections=%d\r\n" % n
        open(ini, "wb").write(text.encode("latin-1"))

    def set_mirrors(self, path, mirrors):
        ini = os.path.join(self.args.docroot, path, "update2.ini")
        text = open(ini, "rb").read().decode("latin-1").split("[Mirrors]")[0]
        text += "[Mirrors]\r\nProtocol=-1\r\n" + "".join(
            "Mirror%d=%s\r\n" % (i + 1, m) for i, m in enumerate(mirrors))
        open(ini, "wb").write(text.encode("latin-1"))

    # The runs ------------------------------------------------------------------------------

    def fresh(self, label):
        base = os.path.join(self.work, "runs", label)
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(os.path.join(base, "game", "log"))
        os.makedirs(os.path.join(base, "down"))
        return base

    def wine(self, *args, near=True):
        return (self.near if near else []) + [self.args.wine_run, self.args.prefix,
                                              self.launcher] + list(args)

    def wine_start_ms(self):
        begin = time.monotonic()
        subprocess.run(self.wine("--version"), check=True, stdout=subprocess.DEVNULL)
        return (time.monotonic() - begin) * 1000

    def updater(self, server, label, limit=None, watch=None, on_fresh=None):
        """One run of the launcher into fresh folders: (ms, its folder, the result line).
        `watch` gets the progress output's pieces with their times; `on_fresh` the folder
        before the run starts."""
        base = self.fresh(label)
        if on_fresh:
            on_fresh(base)
        try:
            os.remove(os.path.join(self.launcher_dir, "version.cfg"))
        except FileNotFoundError:
            pass
        command = self.wine("--server", server, "--program", win(base + "/game"), "--download",
                            win(base + "/down"), "--package-mode", "3", "--protocol", "-1",
                            "--log", *(["--speed-limit", str(limit)] if limit else
                                       ["--no-speed-limit"]),
                            *([] if watch else ["--quiet"]))
        begin = time.monotonic()
        process = subprocess.Popen(command, stdout=subprocess.PIPE)
        out = b""
        while True:
            piece = process.stdout.read1(65536) if watch else process.stdout.read()
            if not piece:
                break
            out += piece
            if watch:
                watch(time.monotonic(), piece)
        process.wait()
        spent = (time.monotonic() - begin) * 1000
        last = out.decode("utf-8", "replace").replace("\r", "\n").strip().split("\n")[-1]
        last = last.split(":")[0]  # "result 10"
        if process.returncode not in (1, 10):
            raise SystemExit("%s: the run failed (%d): %s\n%s" % (
                label, process.returncode, last, self.log_tail(base)))
        return spent, base, last

    @staticmethod
    def log_tail(base):
        try:
            return open(os.path.join(base, "game", "log", "update.log"), "rb").read()[-3000:].decode(
                "gbk", "replace")
        except OSError:
            return ""

    def curl(self, urls, into):
        os.makedirs(into, exist_ok=True)
        args = []
        for i, url in enumerate(urls):
            args += ["-o", os.path.join(into, "c%d" % i), url]
        begin = time.monotonic()
        subprocess.run(self.near + ["curl", "-sf"] + args, check=True)
        return (time.monotonic() - begin) * 1000

    def aria2c(self, urls, into):
        os.makedirs(into, exist_ok=True)
        listing = os.path.join(into, "..", "aria2.list")
        with open(listing, "w") as f:
            for i, url in enumerate(urls):
                f.write("%s\n  out=a%d\n" % (url, i))
        begin = time.monotonic()
        subprocess.run(self.near + ["aria2c", "-q", "-j", "8", "-x", "1", "-d", into, "-i", listing,
                                    "--file-allocation=none", "--allow-overwrite=true",
                                    "--auto-file-renaming=false", "--summary-interval=0"],
                       check=True)
        return (time.monotonic() - begin) * 1000

    def check_client(self, base, path, count):
        """The run's files are the tree's."""
        for i in range(count):
            name = "f%d.dat" % i
            got = os.path.join(base, "game", name)
            want = os.path.join(self.args.docroot, path, "base100", name)
            if not os.path.isfile(got) or os.path.getsize(got) != os.path.getsize(want):
                raise SystemExit("%s: %s differs from the tree" % (base, name))


def median(values):
    return statistics.median(values)


def say(text):
    print(text, flush=True)


def compare(bench, label, server, path, count, references):
    """ROUNDS alternating rounds of the updater and each reference (name, function(urls,
    into) -> ms); prints every round and the medians."""
    urls = ["%s%sbase100/f%d.dat" % (server, path, i) for i in range(count)]
    runs = {"updater": [], "wine start": []}
    for name, _ in references:
        runs[name] = []
    for round_ in range(1, ROUNDS + 1):
        start = bench.wine_start_ms()
        ms, base, line = bench.updater(server + path, "run")
        bench.check_client(base, path, count)
        runs["updater"].append(ms)
        runs["wine start"].append(start)
        figures = ["updater %.0f ms (%s; Wine start %.0f ms)" % (ms, line, start)]
        for name, run in references:
            into = os.path.join(bench.work, "runs", "ref")
            shutil.rmtree(into, ignore_errors=True)
            runs[name].append(run(urls, into))
            figures.append("%s %.0f ms" % (name, runs[name][-1]))
        say("%s, round %d: %s" % (label, round_, ", ".join(figures)))
    net = median(runs["updater"]) - median(runs["wine start"])
    parts = ["updater %.0f ms (%.2f ms per file without the Wine start)" % (
        median(runs["updater"]), net / count)]
    for name, _ in references:
        ref = median(runs[name])
        parts.append("%s %.0f ms (%.2f ms per file): the updater takes %.2f times as long" % (
            name, ref, ref / count, net / ref))
    say("%s, medians of %d: %s" % (label, ROUNDS, "; ".join(parts)))
    return runs


def mixed_sizes():
    # As bench/http/run.sh's mixed set: mostly small, some tens and hundreds of KB (~60 MB).
    return [262144 + i * 17 if i % 10 == 0 else (20000 + i if i % 3 == 0 else 2000 + i)
            for i in range(2000)]


def link(bench, server):
    curl = ("curl one connection", bench.curl)
    aria = ("aria2c -j 8", bench.aria2c)
    compare(bench, "2,000 mixed files on the link", server, bench.tree("mixed", mixed_sizes()),
            2000, [aria, curl])
    compare(bench, "1,000 x 1 KiB on the link", server, bench.tree("small", [1024] * 1000), 1000,
            [aria, curl])
    hundred = bench.tree("hundred", [100 * 1000 * 1000])
    runs = compare(bench, "100 MB on the link", server, hundred, 1, [curl])
    net = median(runs["updater"]) - median(runs["wine start"])
    say("100 MB on the link: the updater runs at %.1f %% of curl's rate (goal >= 95 %%)" % (
        100 * median(runs["curl one connection"]) / net))


def loopback(bench, server):
    small = bench.tree("small", [1024] * 1000)
    compare(bench, "1,000 x 1 KiB on loopback (goal <= 3 ms per file)", server, small, 1000,
            [("curl one connection", bench.curl)])

    def curl_cp(urls, into):
        ms = bench.curl(urls, into + "/down")
        os.makedirs(into + "/game")
        begin = time.monotonic()
        for name in os.listdir(into + "/down"):
            shutil.copyfile(os.path.join(into, "down", name), os.path.join(into, "game", name))
        os.sync()
        return ms + (time.monotonic() - begin) * 1000

    full = bench.tree("full", [300 * MIB // 500] * 500)
    compare(bench, "500 files / 300 MiB on loopback (goal <= 2 times)", server, full, 500,
            [("curl + cp", curl_cp)])


class Sampler:
    """The bytes of a run's downloads on disk (the download and program folders without the
    log), every 10 ms, on a thread of its own."""

    def __init__(self, base):
        self.folders = [os.path.join(base, "down"), os.path.join(base, "game")]
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def total(self):
        n = 0
        for folder in self.folders:
            for top, dirs, files in os.walk(folder):
                dirs[:] = [d for d in dirs if d != "log"]
                for f in files:
                    if f.startswith("f") and not f.endswith(".validator"):
                        try:
                            n += os.path.getsize(os.path.join(top, f))
                        except OSError:
                            pass
        return n

    def run(self):
        while not self.stop.wait(0.01):
            self.samples.append((time.monotonic(), self.total()))

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def bytes_at(samples, t):
    """The bytes at time t, linear between samples."""
    lo, hi = 0, len(samples) - 1
    if t <= samples[0][0]:
        return samples[0][1]
    if t >= samples[hi][0]:
        return samples[hi][1]
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if samples[mid][0] <= t:
            lo = mid
        else:
            hi = mid
    (t0, b0), (t1, b1) = samples[lo], samples[hi]
    return b0 + (b1 - b0) * (t - t0) / (t1 - t0) if t1 > t0 else b1


UNITS = {"B": 1, "KB": 1024, "MB": MIB, "GB": 1 << 30}


def pace(bench, server):
    limit = 2000000
    total = 40 * 1000 * 1000
    path = bench.tree("pace", [total // 8] * 8)
    for round_ in range(1, ROUNDS + 1):
        readings = []
        sampler_box = {}

        def watch(at, piece, readings=readings):
            for m in re.finditer(rb"([\d.]+) (B|KB|MB|GB)/s", piece):
                readings.append((at, float(m.group(1)) * UNITS[m.group(2).decode()]))

        ms, base, line = bench.updater(
            server + path, "pace", limit=limit, watch=watch,
            on_fresh=lambda made: sampler_box.setdefault("s", Sampler(made)))
        samples = sampler_box["s"].finish()
        bench.check_client(base, path, 8)
        first = next(t for t, b in samples if b > 0)
        last = next(t for t, b in samples if b >= total)
        windows = {}
        for width in (0.1, 1.0):
            rates = []
            t = first + width
            while t <= last:
                rates.append((bytes_at(samples, t) - bytes_at(samples, t - width)) / width)
                t += 0.01
            windows[width] = rates
        average = total / (last - first)
        errors = []
        for at, meter in readings:
            if first + 2 <= at <= last:
                true = bytes_at(samples, at) - bytes_at(samples, at - 1)
                if true > 0:
                    errors.append(abs(meter - true) / true)
        say("pace, round %d: %s; 100 ms windows %.2f to %.2f times the limit, 1 s windows %.2f "
            "to %.2f, average %.0f B/s (%+.2f %%); meter error median %.1f %%, worst %.1f %% "
            "(%d readings; the launcher shows 0.1 MB steps, %.1f %% of the limit)" % (
                round_, line, min(windows[0.1]) / limit, max(windows[0.1]) / limit,
                min(windows[1.0]) / limit, max(windows[1.0]) / limit, average,
                100 * (average - limit) / limit,
                100 * median(errors) if errors else float("nan"),
                100 * max(errors) if errors else float("nan"), len(errors),
                100 * 0.05 * MIB / limit))


def mirrors(bench, fault, healthy1, healthy2):
    path = bench.tree("mirror", [MIB] * 200)
    bench.set_mirrors(path, [healthy1 + path, healthy2 + path])
    times = {"dies halfway": [], "healthy": []}
    for round_ in range(1, ROUNDS + 1):
        for label, mode in (("dies halfway", "stall-after/103"), ("healthy", "ok/-")):
            # 3 descriptors and half the files, then no answer at all.
            server = "%s/%s/r%d%s/%s" % (fault, mode, round_, label[0], path)
            ms, base, line = bench.updater(server, "mirror")
            bench.check_client(base, path, 200)
            times[label].append(ms)
            say("mirrors, round %d, launcher's server %s: %.0f ms (%s)" % (round_, label, ms,
                                                                          line))
    say("mirrors, medians of %d: a server that stops answering after half the files %.0f ms, "
        "one that serves them all %.0f ms (two healthy mirrors listed in both)" % (
            ROUNDS, median(times["dies halfway"]), median(times["healthy"])))


def connections(bench, server, counts):
    # The first 500 of the mixed set: five runs a round stay within minutes at one transfer.
    count = 500
    path = bench.tree("mixed500", mixed_sizes()[:count])
    times = {n: [] for n in counts}
    starts = []
    try:
        for round_ in range(1, ROUNDS + 1):
            starts.append(bench.wine_start_ms())
            for n in counts:
                bench.set_connections(path, n)
                ms, base, line = bench.updater(server + path, "connections")
                bench.check_client(base, path, count)
                times[n].append(ms)
                say("Connections=%d, round %d: %.0f ms (%s)" % (n, round_, ms, line))
    finally:
        bench.set_connections(path, 0)
    start = median(starts)
    say("%d mixed files on the link by the list's cap, medians of %d (Wine start %.0f ms "
        "taken off): %s" % (count, ROUNDS, start, ", ".join(
            "N=%d %.2f ms per file" % (n, (median(times[n]) - start) / count) for n in counts)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the win32 build's bin folder")
    parser.add_argument("--dll", help="the DLL to measure (default: the one in --bin)")
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--docroot", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--near", default="", help="command the link's programs run under")
    parser.add_argument("what")
    parser.add_argument("urls", nargs="*")
    args = parser.parse_args()
    bench = Bench(args)
    if args.what == "link":
        link(bench, args.urls[0])
    elif args.what == "loopback":
        loopback(bench, args.urls[0])
    elif args.what == "pace":
        pace(bench, args.urls[0])
    elif args.what == "mirrors":
        mirrors(bench, *args.urls[:3])
    elif args.what == "connections":
        connections(bench, args.urls[0], [int(n) for n in args.urls[1:]])
    else:
        parser.error("unknown benchmark " + args.what)


if __name__ == "__main__":
    main()
