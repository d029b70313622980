#!/usr/bin/env python3
"""The demo's stand-in for the hosted application: serves demo/index.html, its sample receipt and
the JavaScript client over https on 127.0.0.1 only, and answers the update check with "no update"
(204). What the page writes in its log it also posts to /log, which is printed here. The paths
mirror the repository's, so that the page's modules import each other as they do
in Node.

For the page's view of the virtual printer it also serves the receipts the printer drew, from
RECEIPTS only (GET /receipts/latest names the newest, GET /receipts/<name> is that PNG), and
forwards the page's "paper out" and "paper in" to the printer's control on 127.0.0.1:CONTROL_PORT
(POST /printer/paper with the body "out" or "in"), for the demo's own page only.

    serve.py PORT CERTIFICATE PRIVATE_KEY RECEIPTS CONTROL_PORT

PORT 0 takes a free port; the line "serving on https://127.0.0.1:N/" names it.
"""

import http.server
import json
import re
import socket
import ssl
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HTML = "text/html; charset=utf-8"
SCRIPT = "text/javascript; charset=utf-8"
JSON = "application/json"
FILES = {
    "/": (ROOT / "demo" / "index.html", HTML),
    "/demo/sample.js": (ROOT / "demo" / "sample.js", SCRIPT),
    "/clients/js/index.js": (ROOT / "clients" / "js" / "index.js", SCRIPT),
}
# The names the virtual printer gives its receipts; nothing else in the folder is served.
RECEIPT_NAME = re.compile(r"receipt-[0-9]{1,20}-[0-9]{8}-[0-9]{6}\.png")
# What the page may ask of the printer's control, and the command each is.
PAPER_COMMANDS = {"out": "paper end", "in": "paper ok"}
CONTROL_LIMIT = 5  # seconds to wait for the control's answer
MAX_RECEIPT_BYTES = 64 << 20


def newest_receipt(folder):
    """The name of the newest receipt in `folder`, or None. The names hold the receipt's number,
    zero-padded, so the greatest name is the newest."""
    names = [entry.name for entry in folder.iterdir() if receipt_file(folder, entry.name)]
    return max(names, default=None)


def receipt_file(folder, name):
    """The receipt `name` of `folder` when it is one the printer saved there: a plain file, not a
    link, directly inside the folder. None otherwise."""
    if not RECEIPT_NAME.fullmatch(name):
        return None
    path = folder / name
    try:
        if path.is_symlink() or not path.is_file() or path.resolve().parent != folder:
            return None
    except OSError:
        return None
    return path


def ask_control(port, command):
    """Sends one command line to the printer's control and returns its one-line answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=CONTROL_LIMIT) as control:
        control.sendall(command.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n") and len(answer) < 4096:
            part = control.recv(4096)
            if not part:
                break
            answer += part
    if not answer.endswith(b"\n"):
        raise OSError("the printer's control gave no answer")
    return answer.decode("utf-8", "replace").strip()


class Handler(http.server.BaseHTTPRequestHandler):
    timeout = 10  # seconds a client may keep a request waiting

    def own_host(self):
        """The Host this server answers to: its own address and port only, so that no other name
        (a rebinding of some domain to 127.0.0.1) reaches the printer through it."""
        return self.headers.get("Host") == f"127.0.0.1:{self.server.server_address[1]}"

    def send_body(self, status, body, mime):
        self.send_response(status)
        self.send_header("Content-Type", mime)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value).encode(), JSON)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/latest.json":
            self.send_response(204)
            self.end_headers()
            return
        if path.startswith("/receipts/"):
            self.get_receipt(path[len("/receipts/"):])
            return
        if path not in FILES:
            self.send_error(404)
            return
        file, mime = FILES[path]
        self.send_body(200, file.read_bytes(), mime)

    def get_receipt(self, name):
        if not self.own_host():
            self.send_json(403, {"error": "Host not allowed"})
            return
        folder = self.server.receipts
        if name == "latest":
            self.send_json(200, {"name": newest_receipt(folder)})
            return
        path = receipt_file(folder, name)
        try:
            # The printer removes its oldest receipts as it saves new ones: one may go meanwhile.
            if path is None or path.stat().st_size > MAX_RECEIPT_BYTES:
                raise FileNotFoundError(name)
            body = path.read_bytes()
        except OSError:
            self.send_error(404)
            return
        self.send_body(200, body, "image/png")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if self.path == "/printer/paper":
            self.post_paper(length)
            return
        if self.path != "/log":
            self.send_error(404)
            return
        if not 0 < length <= 4096:
            self.send_error(400)
            return
        text = self.rfile.read(length).decode("utf-8", "replace")
        # One line of text: no control character reaches the log or the terminal.
        line = "".join(" " if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in text)
        print(f"page: {line}", flush=True)
        self.send_response(204)
        self.end_headers()

    def post_paper(self, length):
        if not 0 <= length <= 4096:
            self.send_error(400)
            return
        # Read first, so that a refusal does not close the connection on a body not read.
        body = self.rfile.read(length)
        # Browsers send the Origin of every POST: a page of any other origin, or a request from
        # no page at all, does not take the printer's paper.
        origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        if self.headers.get("Origin") != origin:
            self.send_json(403, {"error": "Origin not allowed"})
            return
        if not self.own_host():
            self.send_json(403, {"error": "Host not allowed"})
            return
        command = PAPER_COMMANDS.get(body.decode("ascii", "replace"))
        if command is None:
            self.send_json(400, {"error": "the body is out or in"})
            return
        try:
            answer = ask_control(self.server.control_port, command)
            state = json.loads(answer)
        except (OSError, ValueError) as error:
            self.send_json(502, {"error": f"the virtual printer's control: {error}"})
            return
        self.send_json(200, state)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    """Takes each connection's TLS handshake on the connection's own thread, with a time limit, so
    that a client that connects and stays silent holds up no one else."""

    daemon_threads = True

    def __init__(self, address, context, receipts, control_port):
        super().__init__(address, Handler)
        self.context = context
        self.receipts = receipts
        self.control_port = control_port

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
    receipts, control_port = Path(sys.argv[4]).resolve(), int(sys.argv[5])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server = Server(("127.0.0.1", port), context, receipts, control_port)
    print(f"serving on https://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
