#!/usr/bin/env python3
"""Python's own http.server serving a folder, as studios run it, on loopback.

    py_http_server.py --host H --port P --state S [--gbk-names]

The folder is STATE/root (written to STATE/docroot). Every request line goes to
STATE/access.log, one a line, as the server received it (percent-encoded).

--gbk-names serves the folder as a server whose disk holds names as code page 936 (GBK)
bytes, as trees written by older tools do: a request path is decoded as GBK, so only the
GBK form of a Chinese name finds its file and the UTF-8 form is answered 404.
"""
import functools
import http.server
import os
import posixpath
import urllib.parse

import fault_base


def make_handler(root, log_path, gbk_names):
    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def translate_path(self, path):
            path = path.split("?", 1)[0].split("#", 1)[0]
            raw = urllib.parse.unquote_to_bytes(path)
            try:
                text = raw.decode("gbk" if gbk_names else "utf-8")
            except UnicodeDecodeError:
                # No name in this server's encoding: a path that names nothing (404).
                return os.path.join(root, "no such name", raw.hex())
            parts = [p for p in posixpath.normpath(text).split("/") if p not in ("", ".", "..")]
            return os.path.join(root, *parts)

        def log_request(self, code="-", size="-"):
            with open(log_path, "a", encoding="ascii", errors="backslashreplace") as log:
                log.write("%s %s\n" % (self.requestline, code))

        def log_message(self, format, *args):
            pass

    return Handler


def main():
    parser = fault_base.command_line()
    parser.add_argument("--gbk-names", action="store_true")
    opts = fault_base.parse(parser)
    root = os.path.join(opts.state, "root")
    fault_base.make_docroot(opts.state, root)
    handler = make_handler(root, os.path.join(opts.state, "access.log"), opts.gbk_names)
    handler = functools.partial(handler, directory=root)
    server = http.server.ThreadingHTTPServer((opts.host, opts.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
