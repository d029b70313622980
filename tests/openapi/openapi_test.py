#!/usr/bin/env python3
"""The print service's replies against docs/openapi.yaml: the real service (it listens on
127.0.0.1:3001) and a stand-in printer on a loopback port of its own. Each request's reply must
be one the document gives for that route, method and status, with the headers it names as
required and a body its schema accepts; each request body sent is checked against the request
schema too.

    openapi_test.py QUELM_PRINT_SERVICE OPENAPI_YAML
"""

import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import unittest

import jsonschema
import yaml

SERVICE, DOCUMENT = sys.argv.pop(1), sys.argv.pop(1)
ALLOWED_ORIGIN = "https://app.quelm.example"


def inline_references(node, root):
    """The document with every local $ref replaced by what it names (it has no cycles)."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = root
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            merged = {**inline_references(target, root),
                      **{k: v for k, v in node.items() if k != "$ref"}}
            return inline_references(merged, root)
        return {key: inline_references(value, root) for key, value in node.items()}
    if isinstance(node, list):
        return [inline_references(item, root) for item in node]
    return node


class Printer:
    """A raw printer on a loopback port: reads each connection to its end."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.jobs = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            with connection:
                data = b""
                while chunk := connection.recv(65536):
                    data += chunk
                self.jobs.append(data)


class StatusPrinter:
    """A printer on a loopback port that answers each real-time status request (DLE EOT n) with
    the byte given for n, as a ready printer with paper does by default."""

    def __init__(self, answers=None):
        self.answers = answers or {1: 0x12, 2: 0x12, 3: 0x12, 4: 0x12}
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    def answer(self, connection):
        with connection:
            pending = b""
            while chunk := connection.recv(4096):
                pending += chunk
                while (at := pending.find(b"\x10\x04")) >= 0 and len(pending) > at + 2:
                    connection.sendall(bytes([self.answers.get(pending[at + 2], 0x12)]))
                    pending = pending[at + 3:]


def closed_port():
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class ServiceAgainstDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DOCUMENT, encoding="utf-8") as file:
            document = yaml.safe_load(file)
        cls.document = inline_references(document, document)
        # USB mode meets no scheduler at all, never the machine's own.
        environment = {**os.environ, "CUPS_SERVER": "/nonexistent/cups.sock"}
        cls.service = subprocess.Popen([SERVICE], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=environment)
        line = cls.service.stderr.readline().decode("utf-8", "replace")
        if "escuchando en http://127.0.0.1:3001" not in line:
            cls.service.kill()
            raise RuntimeError(f"the service did not start: {line}")
        cls.printer = Printer()
        cls.ready_printer = StatusPrinter()
        # Paper ended: offline (n=1 bit 3), stopped for paper end (n=2 bit 5), sensor (n=4).
        cls.empty_printer = StatusPrinter({1: 0x1A, 2: 0x32, 3: 0x12, 4: 0x72})

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        cls.service.wait()

    def operation(self, method, path):
        paths = self.document["paths"]
        item = paths.get(path, {})
        if method.lower() not in item:
            item = paths["/{other}"]
        self.assertIn(method.lower(), item, f"{method} {path} is not documented")
        return item[method.lower()]

    def exchange(self, method, path, body=None, headers=None, request_schema=True):
        """Sends one request, checks the reply against the document, and gives it."""
        headers = dict(headers or {})
        if body is not None and not isinstance(body, bytes):
            if request_schema:
                schema = self.operation(method, path)["requestBody"]["content"][
                    "application/json"]["schema"]
                jsonschema.Draft202012Validator(schema).validate(body)
            body = json.dumps(body).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        connection = http.client.HTTPConnection("127.0.0.1", 3001, timeout=30)
        connection.putrequest(method, path, skip_host="Host" in headers,
                              skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        if body is not None and "Content-Length" not in headers:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body if body is not None and "Content-Length" not in headers
                              else None)
        reply = connection.getresponse()
        data = reply.read()
        reply_headers = {name.lower(): value for name, value in reply.getheaders()}
        connection.close()

        responses = self.operation(method, path)["responses"]
        self.assertIn(str(reply.status), responses,
                      f"{method} {path} answered {reply.status}, which is not documented")
        response = responses[str(reply.status)]
        for name, header in response.get("headers", {}).items():
            value = reply_headers.get(name.lower())
            if value is None:
                self.assertFalse(header.get("required"), f"{name} missing from {reply.status}")
                continue
            jsonschema.Draft202012Validator(header["schema"]).validate(value)
        content = response.get("content")
        if content is None:
            self.assertEqual(data, b"", f"{reply.status} has a body the document does not give")
            return reply.status, reply_headers, None
        self.assertEqual(reply_headers.get("content-type"), "application/json")
        parsed = json.loads(data)
        jsonschema.Draft202012Validator(content["application/json"]["schema"]).validate(parsed)
        return reply.status, reply_headers, parsed

    def test_every_route_answers_as_documented(self):
        printer, closed = self.printer.port, closed_port()
        origin = {"Origin": ALLOWED_ORIGIN}
        cases = [
            ("GET", "/health", None, {}, 200, {"status": "ok", "version": "desktop-1.0.0"}),
            ("GET", "/health", None, origin, 200, {"status": "ok", "version": "desktop-1.0.0"}),
            ("OPTIONS", "/print", None, origin, 204, None),
            ("OPTIONS", "/anything?x=1", None, {}, 204, None),
            ("POST", "/print", {"data": [27, 64, 104, 105, 10], "host": "127.0.0.1",
                                "port": printer, "copies": 2}, origin, 200, {"success": True}),
            ("POST", "/print", [[65, 10], False, None, "127.0.0.1", printer], {}, 200,
             {"success": True}),
            ("POST", "/print", {"data": [], "host": "127.0.0.1"}, {}, 200,
             {"success": False, "error": "Missing data array"}),
            ("POST", "/print", {"data": [65], "usb": True}, {}, 200,
             {"success": False, "error": "Missing printerName for USB mode"}),
            ("POST", "/print", {"data": [65], "host": "127.0.0.1", "port": closed}, {}, 200,
             None),
            ("POST", "/test", {"host": "127.0.0.1", "port": printer}, {}, 200, {"success": True}),
            ("POST", "/test", {"host": "127.0.0.1", "port": closed}, {}, 200,
             {"success": False, "error": "Timeout: impresora no responde"}),
            ("POST", "/status", {"host": "127.0.0.1", "port": self.ready_printer.port}, origin,
             200, {"state": "ready", "online": True, "coverOpen": False, "paper": "ok",
                   "error": "none", "paused": None, "feedButton": False, "reason": None}),
            ("POST", "/status", {"host": "127.0.0.1", "port": self.empty_printer.port}, {}, 200,
             {"state": "not_ready", "online": False, "coverOpen": False, "paper": "end",
              "error": "none", "paused": None, "feedButton": False, "reason": None}),
            ("POST", "/status", {"usb": True}, origin, 400,
             {"error": "Missing printerName for USB mode"}),
            ("POST", "/status", {"usb": True, "printerName": "no-such-queue"}, {}, 200, None),
            ("OPTIONS", "/status", None, origin, 204, None),
            ("OPTIONS", "/printers", None, origin, 204, None),
            ("GET", "/status", None, {}, 404, {"error": "Not found"}),
            ("POST", "/printers", None, {}, 404, {"error": "Not found"}),
            ("POST", "/status", {"host": "127.0.0.1"}, {"Origin": "https://evil.example"}, 403,
             {"error": "Origin not allowed"}),
            ("GET", "/printers", None, {"Host": "evil.example:3001"}, 403,
             {"error": "Host not allowed"}),
            ("GET", "/print", None, {}, 404, {"error": "Not found"}),
            ("POST", "/health", None, {}, 404, {"error": "Not found"}),
            ("GET", "/health/", None, {}, 404, {"error": "Not found"}),
            ("GET", "/health", None, {"Origin": "https://evil.example"}, 403,
             {"error": "Origin not allowed"}),
            ("POST", "/print", {"data": [65]}, {"Host": "evil.example:3001"}, 403,
             {"error": "Host not allowed"}),
            ("POST", "/print", None, {**origin, "Content-Length": "70000000"}, 413,
             {"error": "Payload too large"}),
        ]
        for method, path, body, headers, status, expected in cases:
            with self.subTest(method=method, path=path, body=body, headers=headers):
                got_status, got_headers, got_body = self.exchange(method, path, body, headers)
                self.assertEqual(got_status, status)
                if expected is not None:
                    self.assertEqual(got_body, expected)
                expected_origin = headers.get("Origin", "*") if status not in (403,) else None
                if expected_origin:
                    self.assertEqual(got_headers.get("access-control-allow-origin"),
                                     expected_origin)
        self.assertEqual(self.printer.jobs[:3],
                         [b"\x1b@hi\n", b"\x1b@hi\n", b"A\n"])

    def test_printers_the_spooler_cannot_list_get_its_failure(self):
        # This run's scheduler address leads nowhere.
        status, headers, body = self.exchange("GET", "/printers", None,
                                              {"Origin": ALLOWED_ORIGIN})
        self.assertEqual(headers.get("access-control-allow-origin"), ALLOWED_ORIGIN)
        self.assertEqual(status, 500)
        self.assertTrue(body["error"].startswith("CUPS: "), body)

    def test_a_printer_that_cannot_be_asked_is_unknown_and_says_why(self):
        _, _, body = self.exchange("POST", "/status", {"host": "127.0.0.1", "port": closed_port()})
        self.assertEqual(body["state"], "unknown")
        self.assertTrue(body["reason"])
        self.assertEqual({key for key, value in body.items() if value is not None},
                         {"state", "reason"})

    def test_status_bodies_the_service_cannot_use_get_400_with_its_text(self):
        cases = [
            (b"{", "EOF while parsing an object at line 1 column 1"),
            (b'{"port":70000}', "invalid value: integer `70000`, expected u16 at line 1 column 13"),
            (b'{"usb":true}', "Missing printerName for USB mode"),
            (b'{"usb":true,"printerName":null}', "Missing printerName for USB mode"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                self.assertEqual(self.exchange("POST", "/status", body)[::2], (400, {"error": error}))

    def test_bodies_the_service_refuses_get_its_readers_message(self):
        status, _, body = self.exchange("POST", "/print", b'{"data":[1],"copies":1.5}')
        self.assertEqual((status, body["success"]), (200, False))
        self.assertEqual(body["error"],
                         "invalid type: floating point `1.5`, expected u32 at line 1 column 24")
        # Values the request schema refuses are refused by the service as well.
        for refused in ({"data": [256]}, {"data": [1], "port": 70000}, {"data": "AQ=="}):
            with self.subTest(body=refused):
                with self.assertRaises(jsonschema.ValidationError):
                    self.exchange("POST", "/print", refused)
                _, _, reply = self.exchange("POST", "/print", refused, request_schema=False)
                self.assertFalse(reply["success"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
