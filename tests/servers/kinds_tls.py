"""nginx serving HTTPS with the certificates of make_test_pki.py, one port per case.
Loaded by serverctl.py, which injects `kind`, `free_port` and `write_nginx_conf`."""
import argparse
import os

# Case name -> (certificate chain, key, extra lines). The main port is "good".
CASES = {
    "good": ("direct.pem", "direct.key", ""),
    "chain": ("chain.pem", "chain.key", ""),
    "unknown_issuer": ("leaf.pem", "leaf.key", ""),
    "untrusted": ("stranger.pem", "stranger.key", ""),
    "wrong_name": ("other.pem", "other.key", ""),
    "expired": ("expired.pem", "expired.key", ""),
    # OpenSSL needs security level 0 to speak TLS 1.1 at all.
    "tls11": ("direct.pem", "direct.key", "ssl_protocols TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;"),
}


@kind("nginx-tls")
def nginx_tls(state, args, port, extra):
    """HTTPS on one port per case of CASES and plain HTTP on "plain"; STATE/ports lists them
    ("name port" lines). /to_https/X on "plain" redirects to https://localhost:GOOD/X and
    /to_http/X on "good" to http://localhost:PLAIN/X. Files come from --root."""
    parser = argparse.ArgumentParser(prog="serverctl start nginx-tls")
    parser.add_argument("--pki", required=True, help="folder of make_test_pki.py")
    parser.add_argument("--root", default=os.path.join(state, "htdocs"))
    opts = parser.parse_args(extra)
    ports = {"good": port}
    for name in list(CASES) + ["plain"]:
        if name not in ports:
            # Distinct: nginx takes two cases on one port as one server, the first of them.
            ports[name] = free_port(args.host, set(ports.values()))
    servers = []
    for name, (cert, key, lines) in CASES.items():
        redirect = ""
        if name == "good":
            redirect = "location /to_http/ { rewrite ^/to_http/(.*)$ http://localhost:%d/$1 redirect; }" % ports["plain"]
        servers.append(f"""  server {{
    listen {args.host}:{ports[name]} ssl;
    ssl_certificate {opts.pki}/{cert};
    ssl_certificate_key {opts.pki}/{key};
    {lines}
    root {opts.root};
    {redirect}
  }}""")
    servers.append(f"""  server {{
    listen {args.host}:{ports['plain']};
    root {opts.root};
    location /to_https/ {{ rewrite ^/to_https/(.*)$ https://localhost:{ports['good']}/$1 redirect; }}
  }}""")
    conf = write_nginx_conf(state, opts.root, "\n".join(servers))
    with open(os.path.join(state, "ports"), "w") as f:
        for name, number in ports.items():
            f.write("%s %d\n" % (name, number))
    return ["nginx", "-p", state, "-c", conf]
