"""Proxy servers for the network tests: dante (SOCKS 4, 4a, 5 without authentication, BIND),
microsocks (SOCKS5 with user name and password) and tinyproxy (HTTP proxy, Basic auth).
Loaded by serverctl.py, which injects `kind` and `free_port`."""
import argparse
import os


@kind("danted")
def danted(state, args, port, extra):
    """dante on loopback; connections to --deny (default 127.0.0.2) are refused by a rule."""
    parser = argparse.ArgumentParser(prog="serverctl start danted")
    parser.add_argument("--external", default="127.0.0.1", help="outgoing address")
    parser.add_argument("--deny", default="127.0.0.2")
    opts = parser.parse_args(extra)
    conf = os.path.join(state, "danted.conf")
    with open(conf, "w") as f:
        f.write(f"""logoutput: {state}/danted.log
internal: {args.host} port = {port}
external: {opts.external}
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}}
socks block {{
  from: 0.0.0.0/0 to: {opts.deny}/32
  log: connect error
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: bind connect bindreply
  log: error
}}
""")
    return ["danted", "-f", conf, "-N", "2", "-p", os.path.join(state, "danted.pid")]


@kind("microsocks")
def microsocks(state, args, port, extra):
    """microsocks with --user / --password (SOCKS5 user name and password only)."""
    parser = argparse.ArgumentParser(prog="serverctl start microsocks")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--external", default="127.0.0.1", help="outgoing address")
    opts = parser.parse_args(extra)
    return ["microsocks", "-i", args.host, "-p", str(port), "-b", opts.external,
            "-u", opts.user, "-P", opts.password]


@kind("tinyproxy")
def tinyproxy(state, args, port, extra):
    """tinyproxy in the foreground; --user/--password turn Basic auth on."""
    parser = argparse.ArgumentParser(prog="serverctl start tinyproxy")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    opts = parser.parse_args(extra)
    conf = os.path.join(state, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"""Port {port}
Listen {args.host}
Timeout 30
MaxClients 20
Allow 127.0.0.0/8
LogLevel Info
LogFile "{state}/tinyproxy.log"
PidFile "{state}/tinyproxy.pid"
""")
        if opts.user:
            f.write(f"BasicAuth {opts.user} {opts.password}\n")
    return ["tinyproxy", "-d", "-c", conf]
