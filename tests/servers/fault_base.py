"""What every scripted fault server shares: the command line serverctl.py passes
(--host --port --state), the loopback-only rule and a threading TCP server."""
import argparse
import socketserver


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler):
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()
    if not args.host.startswith("127."):
        raise SystemExit("loopback only")
    # A handler may prepare its state folder (files a test reads) before the first client.
    if hasattr(handler, "prepare"):
        handler.prepare(args.state)
    with Server((args.host, args.port), handler) as server:
        server.state = args.state
        server.serve_forever()
