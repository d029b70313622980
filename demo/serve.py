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
        length = int(self.headers.get("Content-Length") or 0)
        if self.path != "/log" or not 0 < length <= 4096:
            self.send_error(404 if self.path != "/log" else 413)
            return
        line = self.rfile.read(length).decode("utf-8", "replace").replace("\n", " ")
        print(f"page: {line}", flush=True)
        self.send_response(204)
        self.end_headers()

    def log_message(self, format, *args):
        pass


def main():
    port, certificate, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"serving on https://127.0.0.1:{port}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
