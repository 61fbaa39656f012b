"""What every scripted fault server shares: the command line serverctl.py passes
(--host --port --state, and --tls-cert/--tls-key to speak TLS), the loopback-only rule, the
served folder named in STATE/docroot and a threading TCP server."""
import argparse
import os
import socketserver
import ssl


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def get_request(self):
        sock, address = self.socket.accept()
        if self.tls:
            # The handshake runs in the connection's own thread, on its first read.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


def command_line():
    """A parser for the options serverctl.py passes every script; a script adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--state", required=True)
    return parser


def parse(parser):
    """The parsed options, refused unless the host is on loopback."""
    args = parser.parse_args()
    if not args.host.startswith("127."):
        raise SystemExit("%s: loopback only" % parser.prog)
    return args


def make_docroot(state, root):
    """Creates the served folder and names it in STATE/docroot, where the tests find it."""
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(state, "docroot"), "w") as f:
        f.write(root)


def serve(handler):
    parser = command_line()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parse(parser)
    # A handler may prepare its state folder (files a test reads) before the first client.
    if hasattr(handler, "prepare"):
        handler.prepare(args.state)
    with Server((args.host, args.port), handler) as server:
        server.state = args.state
        if args.tls_cert:
            server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            server.tls.load_cert_chain(args.tls_cert, args.tls_key)
        server.serve_forever()
