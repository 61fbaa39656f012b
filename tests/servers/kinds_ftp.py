"""FTP server kinds: vsftpd (anonymous, passive and active, REST, SIZE) and the pyftpdlib
quirks server (ftp_quirks.py). Both write the folder they serve to STATE/docroot; vsftpd logs
every command to STATE/vsftpd.log. `kind` and `free_port` come from serverctl.py."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


@kind("vsftpd")  # noqa: F821 (injected by serverctl.py)
def vsftpd(state, args, port, extra):
    parser = argparse.ArgumentParser(prog="serverctl start vsftpd")
    parser.add_argument("--root", default=os.path.join(state, "root"))
    parser.add_argument("--conf-extra", action="append", default=[],
                        help="a further line of vsftpd.conf")
    opts = parser.parse_args(extra)
    os.makedirs(opts.root, exist_ok=True)
    empty = os.path.join(state, "empty")
    os.makedirs(empty, exist_ok=True)
    conf = os.path.join(state, "vsftpd.conf")
    lines = [
        "listen=YES", "listen_ipv6=NO", "listen_address=%s" % args.host,
        "listen_port=%d" % port, "background=NO", "seccomp_sandbox=NO",
        "secure_chroot_dir=%s" % empty, "anonymous_enable=YES", "anon_root=%s" % opts.root,
        "no_anon_password=NO", "local_enable=NO", "write_enable=NO",
        "pasv_enable=YES", "pasv_address=%s" % args.host, "port_enable=YES",
        "connect_from_port_20=NO", "use_localtime=YES",
        "xferlog_enable=YES", "xferlog_std_format=NO", "log_ftp_protocol=YES",
        "vsftpd_log_file=%s" % os.path.join(state, "vsftpd.log"),
        "max_clients=50", "max_per_ip=50",
    ] + opts.conf_extra
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(state, "docroot"), "w") as f:
        f.write(opts.root)
    return ["vsftpd", conf]


@kind("pyftpdlib")  # noqa: F821
def pyftpdlib(state, args, port, extra):
    """ftp_quirks.py with the given quirk flags."""
    return [sys.executable, os.path.join(HERE, "ftp_quirks.py"), "--host", args.host,
            "--port", str(port), "--state", state] + extra
