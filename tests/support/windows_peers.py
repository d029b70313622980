#!/usr/bin/env python3
"""The Linux-side peer of the update tests that run under Wine.

A Windows test process can run neither OpenSSL nor the openssl and minisign command-line tools, so
this peer does it for them over a loopback control connection:

  * it makes the test certificate authorities and server certificates with the openssl CLI, once
    per state folder (again only when they are about to expire);
  * it makes minisign keys and signs files with the real minisign CLI;
  * it terminates TLS in front of a test's in-process plain HTTP server, so that the server's
    recording and its framing variants work unchanged behind https://localhost:PORT.

Everything listens on 127.0.0.1 only. The peer ends after --lifetime seconds at the latest; a TLS
front ends when the control connection that asked for it closes.

Control protocol: one JSON object per line in each direction. Requests:
  {"op": "certificates"}
  {"op": "keygen", "public_key": PATH, "secret_key": PATH}
  {"op": "sign", "secret_key": PATH, "file": PATH, "signature": PATH, "legacy": BOOL,
   "trusted_comment": TEXT (optional)}
  {"op": "tls_front", "backend_port": PORT, "certificate": PATH, "private_key": PATH}
  {"op": "stop"}
Paths are absolute Linux paths. Every answer carries "error" (a text) when the request failed.

Usage: windows_peers.py STATE_FOLDER [--lifetime SECONDS]. The peer writes its control port to
STATE_FOLDER/address once it accepts connections, and its process id to STATE_FOLDER/pid.
"""

import argparse
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
# A proxied exchange, a command and a handshake each get this long at most.
EXCHANGE_LIMIT_SECONDS = 300
COMMAND_LIMIT_SECONDS = 60
HANDSHAKE_LIMIT_SECONDS = 30
PUMP_BUFFER_LIMIT = 1 << 20


def run(arguments):
    subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, check=True, timeout=COMMAND_LIMIT_SECONDS)


def valid_for_a_day(certificate):
    return os.path.exists(certificate) and subprocess.run(
        ["openssl", "x509", "-checkend", "86400", "-noout", "-in", certificate],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        timeout=COMMAND_LIMIT_SECONDS).returncode == 0


class Certificates:
    """A trusted test authority with two server identities, and an identity for localhost from an
    authority that nothing trusts."""

    KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        names = ["ca.pem", "loopback.pem", "other.pem", "unknown-ca.pem", "unknown.pem"]
        if not all(valid_for_a_day(self.file(name)) for name in names):
            self.make_authority("ca", "QUELM test CA")
            self.make_server("loopback", "ca", "DNS:localhost,IP:127.0.0.1")
            self.make_server("other", "ca", "DNS:elsewhere.invalid")
            self.make_authority("unknown-ca", "QUELM untrusted test CA")
            self.make_server("unknown", "unknown-ca", "DNS:localhost,IP:127.0.0.1")

    def file(self, name):
        return os.path.join(self.folder, name)

    def make_authority(self, name, common_name):
        run(["openssl", "req", "-x509", *self.KEY, "-keyout", self.file(name + ".key"),
             "-out", self.file(name + ".pem"), "-days", "30", "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"])

    def make_server(self, name, authority, alt_names):
        extensions = self.file(name + ".ext")
        with open(extensions, "w", encoding="ascii") as out:
            out.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n" % alt_names)
        request = self.file(name + ".csr")
        run(["openssl", "req", *self.KEY, "-keyout", self.file(name + ".key"), "-out", request,
             "-subj", "/CN=" + name])
        run(["openssl", "x509", "-req", "-in", request, "-CA", self.file(authority + ".pem"),
             "-CAkey", self.file(authority + ".key"), "-CAcreateserial", "-days", "29",
             "-extfile", extensions, "-out", self.file(name + ".pem")])

    def identity(self, name):
        return {"certificate": self.file(name + ".pem"), "private_key": self.file(name + ".key")}

    def describe(self):
        return {"ca_file": self.file("ca.pem"), "loopback": self.identity("loopback"),
                "other_host": self.identity("other"),
                "unknown_authority": self.identity("unknown")}


def absolute_path(request, key):
    value = request.get(key)
    if not isinstance(value, str) or not os.path.isabs(value) or "\0" in value:
        raise ValueError("%s must be an absolute path" % key)
    return value


def trusted_comment(request):
    value = request.get("trusted_comment", "QUELM test package")
    if not isinstance(value, str) or "\0" in value or "\n" in value:
        raise ValueError("trusted_comment must be one line of text")
    return value


def pump(client, backend, stopping):
    """Moves bytes both ways until the backend has closed and everything it sent is delivered.
    Gives True when the backend reset its connection (a server that dies mid-reply)."""
    client.setblocking(False)
    backend.setblocking(False)
    to_backend = bytearray()
    to_client = bytearray()
    client_open = backend_open = True
    backend_reset = False
    backend_write_closed = False
    deadline = time.monotonic() + EXCHANGE_LIMIT_SECONDS
    while time.monotonic() < deadline and not stopping.is_set():
        if not backend_open and not to_client:
            break
        if not client_open and not to_backend and not backend_write_closed:
            backend.shutdown(socket.SHUT_WR)
            backend_write_closed = True
        # What the backend sends waits here for a slower client; reading it only while little
        # waits keeps this peer's memory flat under a large body.
        backend_readable = backend_open and len(to_client) < PUMP_BUFFER_LIMIT
        readers = ([client] if client_open else []) + ([backend] if backend_readable else [])
        writers = ([backend] if to_backend else []) + ([client] if to_client else [])
        if not readers and not writers:
            break
        if client_open and client.pending():
            readable, writable = [client], []
        else:
            readable, writable, _ = select.select(readers, writers, [], 1.0)
        if client in readable:
            try:
                data = client.recv(65536)
                if data:
                    to_backend += data
                else:
                    client_open = False
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            except (ssl.SSLError, OSError):
                return backend_reset
        if backend in readable:
            try:
                data = backend.recv(65536)
                if data:
                    to_client += data
                else:
                    backend_open = False
            except ConnectionResetError:
                backend_open = False
                backend_reset = True
        if backend in writable:
            try:
                del to_backend[:backend.send(to_backend)]
            except OSError:
                return backend_reset
        if client in writable:
            try:
                del to_client[:client.send(to_client)]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            except (ssl.SSLError, OSError):
                return backend_reset
    return backend_reset


class TlsFront:
    """Listens on a loopback port of its own and forwards each TLS connection, decrypted, to the
    plain server on backend_port."""

    def __init__(self, backend_port, certificate, private_key):
        self.backend_port = backend_port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, private_key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def stop(self):
        self.stopping.set()
        self.listener.close()

    def accept_loop(self):
        while not self.stopping.is_set():
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.forward, args=(raw,), daemon=True).start()

    def forward(self, raw):
        try:
            raw.settimeout(HANDSHAKE_LIMIT_SECONDS)
            client = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()  # the client refused the certificate, or went away
            return
        try:
            backend = socket.create_connection((LOOPBACK, self.backend_port),
                                               timeout=HANDSHAKE_LIMIT_SECONDS)
        except OSError:
            client.close()
            return
        reset = pump(client, backend, self.stopping)
        backend.close()
        if reset:
            # The server dropped the connection mid-reply: drop the client's the same way,
            # without a TLS close that would make a body without a length look complete.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            return
        # A TLS close, then the connection's end at once: waiting for the client's own TLS close
        # would hold back the end of a body that has no length.
        try:
            client.setblocking(False)
            client.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass
        client.close()


class Peer:
    def __init__(self, folder, lifetime):
        self.folder = folder
        self.certificates = Certificates(os.path.join(folder, "certificates"))
        self.deadline = time.monotonic() + lifetime
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(64)
        self.listener.settimeout(1.0)

    def publish(self):
        for name, value in (("pid", os.getpid()), ("address", self.listener.getsockname()[1])):
            path = os.path.join(self.folder, name)
            with open(path + ".new", "w", encoding="ascii") as out:
                out.write("%s\n" % value)
            os.replace(path + ".new", path)

    def serve(self):
        self.publish()
        try:
            while not self.stopping.is_set() and time.monotonic() < self.deadline:
                try:
                    connection, _ = self.listener.accept()
                except socket.timeout:
                    continue
                threading.Thread(target=self.control, args=(connection,), daemon=True).start()
        finally:
            for name in ("address", "pid"):
                try:
                    os.remove(os.path.join(self.folder, name))
                except OSError:
                    pass

    def control(self, connection):
        fronts = []
        try:
            connection.settimeout(None)
            reader = connection.makefile("r", encoding="utf-8", newline="\n")
            for line in reader:
                try:
                    answer = self.answer(json.loads(line), fronts)
                except subprocess.CalledProcessError as error:
                    answer = {"error": "%s failed: %s" % (
                        " ".join(error.cmd), error.stderr.decode(errors="replace").strip())}
                except (ValueError, OSError, ssl.SSLError, subprocess.SubprocessError) as error:
                    answer = {"error": str(error)}
                connection.sendall((json.dumps(answer) + "\n").encode())
        except OSError:
            pass
        finally:
            for front in fronts:
                front.stop()
            connection.close()

    def answer(self, request, fronts):
        op = request.get("op")
        if op == "certificates":
            return self.certificates.describe()
        if op == "keygen":
            run(["minisign", "-G", "-f", "-W", "-p", absolute_path(request, "public_key"),
                 "-s", absolute_path(request, "secret_key")])
            return {}
        if op == "sign":
            run(["minisign", "-S", *(["-l"] if request.get("legacy") else []),
                 "-s", absolute_path(request, "secret_key"), "-m", absolute_path(request, "file"),
                 "-x", absolute_path(request, "signature"),
                 "-t", trusted_comment(request)])
            return {}
        if op == "tls_front":
            port = request.get("backend_port")
            if not isinstance(port, int) or not 0 < port < 65536:
                raise ValueError("backend_port must be a port number")
            front = TlsFront(port, absolute_path(request, "certificate"),
                             absolute_path(request, "private_key"))
            fronts.append(front)
            return {"port": front.port}
        if op == "stop":
            self.stopping.set()
            return {}
        raise ValueError("unknown op %r" % op)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--lifetime", type=float, default=3 * 3600)
    arguments = parser.parse_args()
    os.makedirs(arguments.folder, exist_ok=True)
    Peer(os.path.abspath(arguments.folder), arguments.lifetime).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
