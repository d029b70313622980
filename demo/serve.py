#!/usr/bin/env python3
"""The demo's stand-in for the hosted application: serves demo/index.html, its sample receipt and
the JavaScript client over https on 127.0.0.1 only, and answers the update check with "no update"
(204). What the page writes in its log it also posts to /log, which is printed here. The paths
mirror the repository's, so that the page's modules import each other as they do
in Node.

    serve.py PORT CERTIFICATE PRIVATE_KEY
"""

import http.server
import ssl
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HTML = "text/html; charset=utf-8"
SCRIPT = "text/javascript; charset=utf-8"
FILES = {
    "/": (ROOT / "demo" / "index.html", HTML),
    "/demo/sample.js": (ROOT / "demo" / "sample.js", SCRIPT),
    "/clients/js/index.js": (ROOT / "clients" / "js" / "index.js", SCRIPT),
}


class Handler(http.server.BaseHTTPRequestHandler):
    timeout = 10  # seconds a client may keep a request waiting

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/latest.json":
            self.send_response(204)
            self.end_headers()
            return
        if path not in FILES:
            self.send_error(404)
            return
        file, mime = FILES[path]
        body = file.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", mime)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if self.path != "/log":
            self.send_error(404)
            return
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 < length <= 4096:
            self.send_error(400)
            return
        text = self.rfile.read(length).decode("utf-8", "replace")
        # One line of text: no control character reaches the log or the terminal.
        line = "".join(" " if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in text)
        print(f"page: {line}", flush=True)
        self.send_response(204)
        self.end_headers()

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    """Takes each connection's TLS handshake on the connection's own thread, with a time limit, so
    that a client that connects and stays silent holds up no one else."""

    daemon_threads = True

    def __init__(self, address, context):
        super().__init__(address, Handler)
        self.context = context

    def finish_request(self, request, client_address):
        try:
            request.settimeout(Handler.timeout)
            request = self.context.wrap_socket(request, server_side=True)
        except OSError:
            request.close()
            return
        super().finish_request(request, client_address)


def main():
    port, certificate, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server = Server(("127.0.0.1", port), context)
    print(f"serving on https://127.0.0.1:{port}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
