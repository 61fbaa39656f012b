"""Server kinds for the HTTP client's tests (loaded by serverctl.py, which injects `kind`)."""
import argparse
import os


@kind("tinyproxy")
def tinyproxy(state, args, port, extra):
    """An HTTP proxy; --user/--password switch Basic authentication on."""
    parser = argparse.ArgumentParser(prog="serverctl start tinyproxy")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    opts = parser.parse_args(extra)
    conf = os.path.join(state, "tinyproxy.conf")
    lines = [
        "Port %d" % port,
        "Listen %s" % args.host,
        "Timeout 60",
        "MaxClients 20",
        "Allow 127.0.0.0/8",
        "LogLevel Info",
        "LogFile \"%s\"" % os.path.join(state, "tinyproxy.log"),
        "DisableViaHeader Yes",
    ]
    if opts.user:
        lines.append("BasicAuth %s %s" % (opts.user, opts.password))
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return ["tinyproxy", "-d", "-c", conf]
