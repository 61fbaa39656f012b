#!/usr/bin/env python3
"""Start and stop the real servers the tests talk to, on free loopback ports.

    serverctl.py start KIND NAME --state-dir DIR [--host 127.0.0.1] [kind options]
    serverctl.py stop NAME --state-dir DIR

A started server's folder DIR/NAME holds "port", "pid", its generated config and its logs.
Stopping kills the process group recorded in "pid"; nothing is ever killed by name. Every
server listens on a loopback address only.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = {}


def kind(name):
    def register(fn):
        KINDS[name] = fn
        return fn
    return register


def free_port(host, taken=()):
    """A port free on `host`, not one of `taken`: ports already handed out to the same server
    are closed again until it starts, so the system may hand one out twice. Each draw stays
    bound until the end, keeping its port out of the next: len(taken) + 1 draws at most."""
    held = []
    try:
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind((host, 0))
            port = s.getsockname()[1]
            if port not in taken:
                return port
    finally:
        for s in held:
            s.close()


def wait_listening(host, port, proc, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def check_loopback(host):
    if not host.startswith("127."):
        sys.exit("serverctl: servers listen on 127.0.0.0/8 only, not %s" % host)


def write_nginx_conf(state, root, servers):
    """STATE/nginx.conf around the given server blocks, everything nginx writes kept in STATE;
    creates the docroot `root` and records it in STATE/docroot. Returns the file's path."""
    os.makedirs(root, exist_ok=True)
    for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(state, "tmp", sub), exist_ok=True)
    conf = os.path.join(state, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 1;
daemon off;
error_log {state}/error.log info;
pid {state}/nginx.pid;
events {{ worker_connections 128; }}
http {{
  access_log {state}/access.log;
  # For tests that show transfers overlap: "access_log timing.log timing;" in a server block.
  log_format timing '$connection $msec $request_time $status "$request"';
  client_body_temp_path {state}/tmp/client_body;
  proxy_temp_path {state}/tmp/proxy;
  fastcgi_temp_path {state}/tmp/fastcgi;
  uwsgi_temp_path {state}/tmp/uwsgi;
  scgi_temp_path {state}/tmp/scgi;
  default_type application/octet-stream;
{servers}
}}
""")
    with open(os.path.join(state, "docroot"), "w") as f:
        f.write(root)
    return conf


@kind("nginx")
def nginx(state, args, port, extra):
    """Static files from --root (default STATE/htdocs), Range and Last-Modified as nginx does."""
    parser = argparse.ArgumentParser(prog="serverctl start nginx")
    parser.add_argument("--root", default=os.path.join(state, "htdocs"))
    parser.add_argument("--conf-extra", default="", help="lines added inside the server block")
    opts = parser.parse_args(extra)
    conf = write_nginx_conf(state, opts.root, f"""  server {{
    listen {args.host}:{port};
    root {opts.root};
    {opts.conf_extra}
  }}""")
    with open(os.path.join(state, "docroot"), "w") as f:
        f.write(opts.root)
    return ["nginx", "-p", state, "-c", conf]


@kind("script")
def script(state, args, port, extra):
    """A Python fault server from tests/servers: SCRIPT --host H --port P --state S [ARGS]."""
    if not extra:
        sys.exit("serverctl: start script NAME ... -- SCRIPT.py [ARGS]")
    path = extra[0] if os.path.isabs(extra[0]) else os.path.join(HERE, extra[0])
    return [sys.executable, path, "--host", args.host, "--port", str(port), "--state", state] + extra[1:]


def load_kind_modules():
    """Further kinds live in kinds_*.py beside this file; each registers with @kind."""
    import importlib.util
    for file in sorted(os.listdir(HERE)):
        if file.startswith("kinds_") and file.endswith(".py"):
            found = importlib.util.spec_from_file_location(file[:-3], os.path.join(HERE, file))
            module = importlib.util.module_from_spec(found)
            module.kind, module.free_port = kind, free_port
            module.write_nginx_conf = write_nginx_conf
            found.loader.exec_module(module)


def listener_inodes(port):
    """Socket inodes of the TCP listeners on `port` (any address), from /proc/net/tcp."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def owns_listener(port, pgid):
    """True when a process of the server's group holds the listener on `port`. A port handed
    out free can be taken by another server starting at the same moment; then the server
    found listening is that one, and ours fails to bind a moment later."""
    inodes = listener_inodes(port)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                group = int(f.read().rsplit(")", 1)[1].split()[2])
            if group != pgid:
                continue
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return True
        except (OSError, ValueError, IndexError):
            continue
    return False


def server_ports(state, port):
    """The main port and those a kind lists in STATE/ports ("name port" lines)."""
    ports = [port]
    try:
        for line in open(os.path.join(state, "ports")):
            fields = line.split()
            if len(fields) == 2 and int(fields[1]) not in ports:
                ports.append(int(fields[1]))
    except (OSError, ValueError):
        pass
    return ports


def start(args, extra):
    check_loopback(args.host)
    state = os.path.join(os.path.abspath(args.state_dir), args.name)
    stop_state(state)
    # Bounded: each attempt takes a new free port; only a port another server took first
    # makes an attempt fail this way.
    for attempt in range(5):
        shutil.rmtree(state, ignore_errors=True)
        os.makedirs(state)
        port = free_port(args.host)
        argv = KINDS[args.kind](state, args, port, extra)
        log = open(os.path.join(state, "server.log"), "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        with open(os.path.join(state, "pid"), "w") as f:
            f.write(str(proc.pid))
        ports = server_ports(state, port)
        if all(wait_listening(args.host, p, proc) and owns_listener(p, proc.pid) for p in ports):
            break
        stop_state(state)
        # Someone else listens on one of them, or one was refused as in use: a port was
        # taken. Anything else is a server that does not start.
        with open(os.path.join(state, "server.log"), "rb") as f:
            in_use = b"Address already in use" in f.read()
        taken = in_use or any(listener_inodes(p) for p in ports)
        if not taken:
            sys.stdout.write(open(os.path.join(state, "server.log"), errors="replace").read())
            sys.exit("serverctl: %s (%s) did not start listening on %s:%d" % (args.name, args.kind, args.host, port))
        print("%s %s: one of ports %s was taken by another server, trying others" % (args.kind, args.name, ports))
    else:
        sys.exit("serverctl: %s (%s) found no free port in 5 attempts" % (args.name, args.kind))
    with open(os.path.join(state, "port"), "w") as f:
        f.write(str(port))
    with open(os.path.join(state, "host"), "w") as f:
        f.write(args.host)
    print("%s %s listening on %s:%d (pid %d)" % (args.kind, args.name, args.host, port, proc.pid))


def stop_state(state):
    pid_file = os.path.join(state, "pid")
    try:
        pid = int(open(pid_file).read())
    except (OSError, ValueError):
        return
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os.unlink(pid_file)


def main():
    load_kind_modules()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    p = sub.add_parser("start")
    p.add_argument("kind", choices=sorted(KINDS))
    p.add_argument("name")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p = sub.add_parser("stop")
    p.add_argument("name")
    p.add_argument("--state-dir", required=True)
    args, extra = parser.parse_known_args()
    if extra and extra[0] == "--":
        extra = extra[1:]
    if args.action == "start":
        start(args, extra)
    else:
        stop_state(os.path.join(os.path.abspath(args.state_dir), args.name))


if __name__ == "__main__":
    main()
