#!/usr/bin/env python3
"""Whole-program tests of quelm-voraridaru under an X server (run through xvfb-run).

Each scenario starts real processes: the program built with the tests' values, a loopback https
server that serves the hosted page and collects what the pages report, and the X tools that read
the window back from the server. Nothing leaves the loopback interface.

Usage: run_e2e.py --program P --https-port N --fixtures DIR --screenshots DIR --identifier ID
                  SCENARIO
"""

import argparse
import base64
import http.client
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zlib
import struct

LISTENING = "[print_server] escuchando en http://127.0.0.1:3001 (desktop-1.0.0)"
LISTEN_FAILED = "[print_server] no pudo escuchar en 3001: "
HEALTH_BODY = '{"status":"ok","version":"desktop-1.0.0"}'
SKIPPED = 77  # CTest's skip status for this driver
START_LIMIT = 60  # seconds; the web engine's first start on a busy machine is slow
RENDERER_RECOVERING = "[shell] window `main`: the page's renderer ended; reloading the page"
RENDERER_GIVEN_UP = ("[shell] window `main`: the page's renderer ended again, 3 times within a "
                     "minute; the window stays without its page until the program is started "
                     "again")
# Keep the engine off the network: only the loopback servers of the test are ever reached.
CHROMIUM_FLAGS = ("--disable-gpu --disable-background-networking --disable-component-update "
                  "--disable-sync --no-pings --disable-domain-reliability")


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


# --- the test's https server ----------------------------------------------------------------------

class Reports:
    """What the pages posted, by name, each load of the hosted page (as PAGE_LOADED, with no body),
    and the gate the hosted page waits at before it moves on."""

    PAGE_LOADED = "GET /"

    def __init__(self):
        self.lock = threading.Condition()
        self.received = {}
        self.proceed = threading.Event()

    def add(self, name, body):
        with self.lock:
            self.received.setdefault(name, []).append(body)
            self.lock.notify_all()

    def wait(self, name, count=1, limit=START_LIMIT):
        deadline = time.monotonic() + limit
        with self.lock:
            while len(self.received.get(name, [])) < count:
                left = deadline - time.monotonic()
                check(left > 0, f"no '{name}' report from the page within {limit} s")
                self.lock.wait(left)
            return self.received[name][count - 1]

    def count(self, name):
        with self.lock:
            return len(self.received.get(name, []))


def start_https_server(port, certificate, key, hosted_page, reports):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", content_type="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/":
                reports.add(Reports.PAGE_LOADED, None)
                self.reply(200, hosted_page, "text/html; charset=utf-8")
            elif self.path == "/proceed":
                reports.proceed.wait(START_LIMIT)
                self.reply(200)
            else:
                self.reply(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if self.path.startswith("/report/"):
                reports.add(self.path[len("/report/"):], json.loads(body))
                self.reply(200)
            else:
                self.reply(404)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_certificates(folder):
    """A CA of the test's own and a server certificate for 127.0.0.1 signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=QUELM e2e CA",
            "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w") as extensions:
        extensions.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))


def trust_ca_for_home(home, ca):
    """The web engine reads trusted roots from the user's NSS database."""
    database = os.path.join(home, ".pki", "nssdb")
    os.makedirs(database)
    subprocess.run(["certutil", "-d", "sql:" + database, "-N", "--empty-password"], check=True,
                   capture_output=True)
    subprocess.run(["certutil", "-d", "sql:" + database, "-A", "-t", "C,,", "-n", "quelm-e2e",
                    "-i", ca], check=True, capture_output=True)


# --- the program ----------------------------------------------------------------------------------

class Program:
    """The program under test with its standard error read line by line as it comes."""

    def __init__(self, path, environment):
        self.process = subprocess.Popen([path], env=environment, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.seen = []
        self.stdout = []
        threading.Thread(target=self._read, args=(self.process.stderr, self.lines),
                         daemon=True).start()
        threading.Thread(target=self._drain, daemon=True).start()

    @staticmethod
    def _read(stream, lines):
        for raw in stream:
            lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        lines.put(None)

    def _drain(self):
        self.stdout.append(self.process.stdout.read())

    def wait_for_line(self, prefix, limit=START_LIMIT):
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            check(left > 0, f"no line starting {prefix!r} within {limit} s; seen: {self.seen}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            check(line is not None, f"standard error closed before {prefix!r}; seen: {self.seen}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def wait_exit(self, limit=30):
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {limit} s")
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def health():
    """The print service's answer to GET /health: its status code."""
    connection = http.client.HTTPConnection("127.0.0.1", 3001, timeout=30)
    try:
        connection.request("GET", "/health")
        return connection.getresponse().status
    finally:
        connection.close()


def renderers_of(pid):
    """The web engine's renderer processes under the process `pid`: QtWebEngineProcess descendants
    whose command line holds --type=renderer, which only an engine started with --no-zygote
    gives them."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The name in parentheses may hold spaces; the parent's pid follows the state.
                parents[int(entry)] = int(stat.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            pass  # ended while being read
    found = []
    for child in parents:
        ancestor = parents.get(child)
        for _ in range(len(parents)):  # bounded even if /proc changed under the walk
            if ancestor in (None, 0, pid):
                break
            ancestor = parents.get(ancestor)
        if ancestor != pid:
            continue
        try:
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
        except OSError:
            continue
        if (os.path.basename(arguments[0]) == b"QtWebEngineProcess" and
                b"--type=renderer" in arguments):
            found.append(child)
    return found


def kill_renderers(program, already_killed, limit=START_LIMIT):
    """Waits for the program to have renderers other than those in `already_killed`, kills them
    with SIGKILL and adds them to it."""
    deadline = time.monotonic() + limit
    while True:
        fresh = [pid for pid in renderers_of(program.process.pid) if pid not in already_killed]
        if fresh:
            break
        check(program.process.poll() is None, f"the program ended: {program.seen}")
        check(time.monotonic() < deadline, f"no new renderer process within {limit} s")
        time.sleep(0.2)
    for pid in fresh:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # already gone: what the program sees is the same
        already_killed.add(pid)


# --- the X server ---------------------------------------------------------------------------------

def run_tool(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def windows_named(title):
    """Ids of the top-level windows whose name is `title`, read from the X server."""
    ids = []
    for line in run_tool("xwininfo", "-root", "-children").splitlines():
        line = line.strip()
        if line.startswith("0x") and f'"{title}"' in line.split(":")[0]:
            ids.append(line.split()[0])
    return ids


def wait_for_windows(title, count, limit=START_LIMIT):
    deadline = time.monotonic() + limit
    while True:
        ids = windows_named(title)
        if len(ids) >= count:
            return ids
        check(time.monotonic() < deadline, f"{count} window(s) named {title!r} did not appear")
        time.sleep(0.2)


def window_geometry(window):
    info = run_tool("xwininfo", "-id", window)
    values = {}
    for line in info.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            values[key.strip()] = value.strip()
    return {key: int(values[name]) for key, name in
            (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
             ("width", "Width"), ("height", "Height"))}


def close_window(window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
    from Xlib import X, display, protocol
    connection = display.Display()
    target = connection.create_resource_object("window", int(window, 16))
    protocols = connection.intern_atom("WM_PROTOCOLS")
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=target, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    target.send_event(event, event_mask=X.NoEventMask)
    connection.flush()
    connection.close()


def close_and_wait(window, program, limit=30):
    """Closes `window` and waits for `program` to end. The request is sent again every few seconds:
    with two clients on a server without a window manager, a close request now and then never
    reaches the program (seen with the second copy), and a person would click again."""
    deadline = time.monotonic() + limit
    attempts = 0
    while program.process.poll() is None and time.monotonic() < deadline:
        if attempts:
            print(f"close request {attempts + 1} to window {window}")
        attempts += 1
        close_window(window)
        try:
            program.process.wait(3)
        except subprocess.TimeoutExpired:
            pass
    return program.wait_exit(max(1, deadline - time.monotonic()))


def try_zoom_gestures(window):
    """Control with the wheel and control with plus, typed into the window through XTEST, then a
    plain "z" that the page waits for."""
    from Xlib import X, XK, display
    from Xlib.ext import xtest
    geometry = window_geometry(window)
    connection = display.Display()
    xtest.fake_input(connection, X.MotionNotify, x=geometry["x"] + geometry["width"] // 2,
                     y=geometry["y"] + geometry["height"] // 2)
    control = connection.keysym_to_keycode(XK.string_to_keysym("Control_L"))
    plus = connection.keysym_to_keycode(XK.string_to_keysym("plus"))
    xtest.fake_input(connection, X.KeyPress, control)
    for _ in range(3):
        xtest.fake_input(connection, X.ButtonPress, 4)  # wheel up
        xtest.fake_input(connection, X.ButtonRelease, 4)
    xtest.fake_input(connection, X.KeyPress, plus)
    xtest.fake_input(connection, X.KeyRelease, plus)
    xtest.fake_input(connection, X.KeyRelease, control)
    # A plain key after the gestures: the page measures its scale once it has seen this one.
    sentinel = connection.keysym_to_keycode(XK.string_to_keysym("z"))
    xtest.fake_input(connection, X.KeyPress, sentinel)
    xtest.fake_input(connection, X.KeyRelease, sentinel)
    connection.sync()
    connection.close()


def save_screenshot(window, path):
    """Writes the window's pixels as seen on the screen to a PNG file, for people to look at."""
    from Xlib import X, display
    geometry = window_geometry(window)
    connection = display.Display()
    root = connection.screen().root
    image = root.get_image(geometry["x"], geometry["y"], geometry["width"], geometry["height"],
                           X.ZPixmap, 0xFFFFFFFF)
    connection.close()
    width, height, data = geometry["width"], geometry["height"], image.data
    rows = bytearray()
    for y in range(height):
        row = data[y * width * 4:(y + 1) * width * 4]
        rows.append(0)
        pixels = bytearray(width * 3)
        pixels[0::3], pixels[1::3], pixels[2::3] = row[2::4], row[1::4], row[0::4]
        rows += pixels

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" +
                  chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    print(f"screenshot: {path}")


# --- scenarios ------------------------------------------------------------------------------------

class Run:
    """One scenario's temporary world: home folder, certificates, https server, programs."""

    def __init__(self, options):
        self.options = options
        self.folder = tempfile.mkdtemp(prefix="quelm-e2e-")
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        self.reports = Reports()
        self.programs = []
        self.server = None

    def environment(self):
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith(("QT_", "QTWEBENGINE_", "XDG_"))}
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        environment.update(HOME=self.home, XDG_RUNTIME_DIR=runtime,
                           XDG_DATA_HOME=os.path.join(self.home, "data"),
                           QTWEBENGINE_CHROMIUM_FLAGS=CHROMIUM_FLAGS)
        if os.geteuid() == 0:
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        return environment

    def serve_hosted_page(self):
        ca, certificate, key = make_certificates(self.folder)
        trust_ca_for_home(self.home, ca)
        fixtures = self.options.fixtures
        with open(os.path.join(fixtures, "hosted.html")) as page, \
                open(os.path.join(fixtures, "bridge.js")) as bridge:
            hosted = page.read().replace("@BRIDGE_JS@", bridge.read()).encode()
        self.server = start_https_server(self.options.https_port, certificate, key, hosted,
                                         self.reports)

    def start(self, environment=None):
        program = Program(self.options.program, environment or self.environment())
        self.programs.append(program)
        return program

    def screenshot(self, window, name):
        save_screenshot(window, os.path.join(self.options.screenshots, name))

    def close(self):
        for program in self.programs:
            program.stop()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


def expect_only_diagnostics(program, also=()):
    """Everything the program wrote to standard error is one of its own diagnostic lines: those of
    the print service and the updater, and of the kinds in `also` where the scenario brings them
    about."""
    strays = [line for line in program.seen
              if not line.startswith(("[print_server] ", "[updater] ", *also))]
    check(not strays, f"unexpected output on standard error: {strays}")
    check(program.stdout in ([], [b""]), f"unexpected output on standard output: {program.stdout}")


def scenario_window(run):
    run.serve_hosted_page()
    program = run.start()
    program.wait_for_line(LISTENING)
    # The service starts only after the window has been created, so it is already known to the X
    # server when the line arrives.
    windows = windows_named("QUELM")
    check(len(windows) == 1, f"the window did not exist when the print service listened: {windows}")
    window = windows[0]

    geometry = window_geometry(window)
    check((geometry["width"], geometry["height"]) == (1280, 800),
          f"content area is {geometry['width']}x{geometry['height']}, not 1280x800")
    properties = run_tool("xprop", "-id", window)
    check('_NET_WM_NAME(UTF8_STRING) = "QUELM"' in properties, "the window title is not QUELM")
    check("Icon (32 x 32)" in properties, "the window has no 32x32 icon")
    hints = run_tool("xprop", "-id", window, "WM_NORMAL_HINTS")
    for line in hints.splitlines():
        if "minimum size" in line:
            width, height = (int(v) for v in line.split(":")[1].split("by"))
            check(width <= 1 and height <= 1, f"the window has a minimum size: {line.strip()}")
        check("maximum size" not in line or "16777215" in line, f"maximum size set: {line}")

    hosted = run.reports.wait("hosted")
    check(hosted["health"].get("status") == 200, f"health check failed: {hosted['health']}")
    run.screenshot(window, "main-window.png")

    status = close_and_wait(window, program)
    check(status == 0, f"closing the window ended the program with status {status}")
    expect_only_diagnostics(program)


def scenario_bridge(run):
    run.serve_hosted_page()
    program = run.start()
    window = wait_for_windows("QUELM", 1)[0]

    hosted = run.reports.wait("hosted")
    check(hosted["health"] == {"status": 200, "body": HEALTH_BODY},
          f"the hosted page's health check got {hosted['health']}")
    for key, command in (("title", "plugin:window|title"), ("exit", "plugin:process|exit"),
                         ("restart", "plugin:process|restart"), ("check", "plugin:updater|check"),
                         ("unknown", "no_such_command"), ("forged", "plugin:window|title")):
        check(hosted[key] == {"error": f"Command {command} not allowed by ACL"},
              f"the hosted page's call {key} got {hosted[key]}")
    check(program.process.poll() is None, "the program ended after the hosted page's calls")
    run.screenshot(window, "hosted-page.png")

    # Zoom hot keys are off. Without the shell's filter these gestures zoom the page to 120 %.
    try_zoom_gestures(window)
    run.reports.proceed.set()
    zoom = run.reports.wait("zoom")
    check(zoom == {"ratio": 1, "width": 1280}, f"the page was zoomed: {zoom}")

    local = run.reports.wait("local")
    expected = {
        "title": {"result": "QUELM"},
        "size": {"result": {"width": 1280, "height": 800}},
        "version": {"result": "1.0.2"},
        "exit": {"error": "Command plugin:process|exit not allowed by ACL"},
        "own": {"error": "Command no_such_command not found"},
        "emit": {"result": None},
    }
    for key, value in expected.items():
        check(local[key] == value, f"the local page's call {key} got {local[key]}, not {value}")
    check(local["delivered"].get("payload") == {"n": 1}, f"event not delivered: {local}")
    time.sleep(0.5)  # lets the page paint its results before the picture is taken; not a check
    run.screenshot(window, "local-page.png")

    status = close_and_wait(window, program)
    check(status == 0, f"closing the window ended the program with status {status}")
    expect_only_diagnostics(program)


def scenario_storage(run):
    """Cookies and local storage outlive the program, in the per-user data folder."""
    run.serve_hosted_page()
    for attempt, (stored, cookie) in enumerate(((None, ""), ("seen", "quelm-e2e=seen"))):
        program = run.start()
        window = wait_for_windows("QUELM", 1)[0]
        hosted = run.reports.wait("hosted", count=attempt + 1)
        check((hosted["stored"], hosted["cookie"]) == (stored, cookie),
              f"run {attempt + 1} found storage {hosted['stored']!r} and cookies "
              f"{hosted['cookie']!r}")
        status = close_and_wait(window, program)
        check(status == 0, f"closing the window ended the program with status {status}")
        expect_only_diagnostics(program)
    profile = os.path.join(run.home, "data", run.options.identifier, "webview")
    check(os.path.isdir(profile) and os.listdir(profile),
          f"no web storage under the per-user data folder: {profile}")


def scenario_second_instance(run):
    run.serve_hosted_page()
    first = run.start()
    first.wait_for_line(LISTENING)
    second = run.start()
    line = second.wait_for_line(LISTEN_FAILED)
    check(len(line) > len(LISTEN_FAILED), f"the listen-failure line gives no reason: {line!r}")
    windows = wait_for_windows("QUELM", 2)
    # The second copy keeps its window and its page: both pages reach the first copy's service.
    run.reports.wait("hosted", count=2)
    check(second.process.poll() is None, "the second copy ended after its service failed")
    check(len(windows_named("QUELM")) == 2, "the second copy's window went away")
    owners = {}
    for window in windows:
        pid = run_tool("xprop", "-id", window, "_NET_WM_PID").split("=")[-1].strip()
        owners[int(pid)] = window
    for program in (first, second):
        status = close_and_wait(owners[program.process.pid], program)
        check(status == 0, f"a copy ended with status {status}")
        expect_only_diagnostics(program)


class UpdateServer:
    """A plain-http update endpoint on loopback: a manifest offering `version` and, under each of
    the platform keys, a package signed with the test's key; and the targets it was asked for."""

    def __init__(self, port, key, folder, version, package, platforms):
        package_file = os.path.join(folder, "package.bin")
        with open(package_file, "wb") as out:
            out.write(package)
        subprocess.run(["minisign", "-S", "-s", key, "-m", package_file, "-x",
                        package_file + ".minisig"], check=True, capture_output=True)
        with open(package_file + ".minisig", "rb") as signature:
            encoded = base64.b64encode(signature.read()).decode()
        entry = {"url": f"http://127.0.0.1:{port}/package.bin", "signature": encoded}
        manifest = json.dumps({"version": version,
                               "platforms": {key: entry for key in platforms}}).encode()
        replies = {"/latest.json": (200, manifest), "/package.bin": (200, package)}
        self.requests = []
        requests = self.requests
        # Connections the program has closed. Kept open between requests, a connection is closed
        # by the program only once it is done with the exchange.
        self.closed = threading.Event()
        closed = self.closed

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle(self):
                super().handle()
                closed.set()

            def do_GET(self):
                requests.append(self.path)
                status, body = replies.get(self.path, (404, b"not found"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True  # closing never waits for a connection the program holds

        self.server = Server(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def scenario_update(run):
    """The Linux program takes only the manifest's linux-x86_64 entry and has no installer for it
    yet: the first start reports the offer in the failure line, records it and goes on serving;
    the second refuses the same offer with the anti-loop line. Neither downloads anything. A
    manifest with only Windows entries offers the Linux program nothing: no line, no record."""
    options = run.options
    environment = run.environment()
    temporary = os.path.join(run.folder, "tmp")
    os.makedirs(temporary)
    environment["TMPDIR"] = temporary
    attempt = os.path.join(environment["XDG_DATA_HOME"], options.identifier, "update_attempt.txt")
    failed = "[updater] fallo instalando 1.0.3: no installer for this platform"
    anti_loop = "[updater] 1.0.3 ya se intentó y no aplicó; se omite (anti-loop)"
    package = b"\x7fELF" + os.urandom(100000)

    def start_and_read_update_line(expected):
        program = Program(options.update_program, environment)
        run.programs.append(program)
        # The two lines come from two threads, in either order.
        for prefix in (LISTENING, "[updater]"):
            if not any(line.startswith(prefix) for line in program.seen):
                program.wait_for_line(prefix)
        update_lines = [line for line in program.seen if line.startswith("[updater]")]
        check(update_lines == [expected], f"not {expected!r}: {program.seen}")
        # The line is the update task's last act. The program goes on: its window stays and the
        # print service answers on port 3001.
        check(program.process.poll() is None, f"the program ended: {program.seen}")
        check(health() == 200, "the print service does not answer after the update line")
        check(close_and_wait(wait_for_windows("QUELM", 1)[0], program) == 0, "closing failed")
        expect_only_diagnostics(program)
        check([line for line in program.seen if line.startswith("[updater]")] == [expected],
              f"update lines: {program.seen}")

    server = UpdateServer(options.update_port, options.update_key, run.folder, "1.0.3", package,
                          ["windows-x86_64-nsis", "windows-x86_64", "linux-x86_64"])
    try:
        start_and_read_update_line(failed)
        with open(attempt, encoding="utf-8") as record:
            check(record.read() == "1.0.3", "the attempt file does not hold the offered version")
        start_and_read_update_line(anti_loop)
        check(server.requests == ["/latest.json", "/latest.json"], f"requests: {server.requests}")
        check(os.listdir(temporary) == [], f"files in the temporary folder: {os.listdir(temporary)}")
    finally:
        server.close()

    os.remove(attempt)
    server = UpdateServer(options.update_port, options.update_key, run.folder, "1.0.3", package,
                          ["windows-x86_64-nsis", "windows-x86_64"])
    try:
        program = Program(options.update_program, environment)
        run.programs.append(program)
        program.wait_for_line(LISTENING)
        # The program lets the connection go once it has read the manifest; what is left of the
        # check is deciding, in memory, that the manifest offers this platform nothing.
        check(server.closed.wait(START_LIMIT), "the program never read a manifest to its end")
        check(health() == 200, "the print service does not answer")
        check(close_and_wait(wait_for_windows("QUELM", 1)[0], program) == 0, "closing failed")
        check(not any(line.startswith("[updater]") for line in program.seen),
              f"an update line for a manifest without a Linux entry: {program.seen}")
        check(not os.path.exists(attempt), "an attempt was recorded without an offer")
        check(server.requests == ["/latest.json"], f"requests: {server.requests}")
    finally:
        server.close()


def scenario_renderer_killed(run):
    """A renderer killed under the window is followed by the page loading again, three times
    within a minute; the fourth time the window stays without its page, and the program goes on
    serving and still ends with status 0 when its window is closed."""
    run.serve_hosted_page()
    # Renderers forked by the engine's zygote keep the zygote's command line, so nothing tells
    # them from its other children; started on their own they carry --type=renderer. Chromium
    # allows that only without its sandbox.
    environment = run.environment()
    # The engine may also start a spare renderer of its own after a renderer ends, ready for a
    # navigation that may never come; it loads nothing, but it would look like a recovery here.
    environment["QTWEBENGINE_CHROMIUM_FLAGS"] += (
        " --no-zygote --disable-features=SpareRendererForSitePerProcess")
    environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    program = run.start(environment)
    program.wait_for_line(LISTENING)  # the /health answers below are this program's
    window = wait_for_windows("QUELM", 1)[0]
    run.reports.wait("hosted")  # the page does not move on: the test never lets it proceed
    killed = set()

    kill_renderers(program, killed)
    first_kill = time.monotonic()
    program.wait_for_line(RENDERER_RECOVERING)
    hosted = run.reports.wait("hosted", count=2)
    check(hosted["health"].get("status") == 200, f"the reloaded page's health check: {hosted}")
    check(health() == 200, "the print service does not answer after the renderer was killed")

    # The crash loop: each kill within the minute is recovered from until the budget is spent.
    # Each reloaded page is let run until it has reported itself, so that a report of a page
    # killed on its way cannot arrive after the budget is spent and pass for a page run again.
    for kill in (2, 3):
        kill_renderers(program, killed)
        program.wait_for_line(RENDERER_RECOVERING)
        run.reports.wait("hosted", count=kill + 1)
    kill_renderers(program, killed)
    # The budget counts within a minute; a machine too slow for that proves nothing here.
    check(time.monotonic() - first_kill < 50,
          "the four kills took nearly a minute: the budget may have had room again")
    program.wait_for_line(RENDERER_GIVEN_UP)

    # Nothing is loaded again. A reload would ask for the page, and the page would report itself
    # once it ran, even from a cache; the wait only gives it the chance to show. A renderer the
    # engine starts on its own meanwhile proves nothing: it may load nothing at all.
    loads = run.reports.count(Reports.PAGE_LOADED)
    runs = run.reports.count("hosted")
    time.sleep(5)
    check(run.reports.count(Reports.PAGE_LOADED) == loads,
          "the page was loaded again after the budget was spent")
    check(run.reports.count("hosted") == runs, "the page ran again after the budget was spent")
    check(program.process.poll() is None, f"the program ended: {program.seen}")
    check(health() == 200, "the print service does not answer after the window gave up")
    run.screenshot(window, "renderer-given-up.png")

    status = close_and_wait(window, program)
    check(status == 0, f"closing the window ended the program with status {status}")
    expect_only_diagnostics(program, also=("[shell] ",))
    shell_lines = [line for line in program.seen if line.startswith("[shell] ")]
    check(shell_lines == [RENDERER_RECOVERING] * 3 + [RENDERER_GIVEN_UP],
          f"the window's lines: {shell_lines}")


def scenario_no_display(run):
    environment = run.environment()
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        environment.pop(name, None)
    program = run.start(environment)
    status = program.wait_exit(START_LIMIT)
    check(status == 101, f"without a display the program ended with status {status}, not 101")
    check(any("Failed to setup app: " in line for line in program.seen),
          f"no 'Failed to setup app' report: {program.seen}")
    check(not any(line.startswith("[print_server]") for line in program.seen),
          f"the print service started without a window: {program.seen}")


def scenario_engine_refused(run):
    """A web engine that cannot start (Chromium as root with its sandbox on) is a window that
    could not be created. Only root can bring this about; for anyone else the scenario is moot."""
    if os.geteuid() != 0:
        print("engine_refused: not root, nothing to test")
        raise SystemExit(SKIPPED)
    environment = run.environment()
    environment.pop("QTWEBENGINE_DISABLE_SANDBOX", None)
    program = run.start(environment)
    status = program.wait_exit(START_LIMIT)
    check(status == 101, f"with the engine refused the program ended with status {status}")
    check(any("Failed to setup app: " in line for line in program.seen),
          f"no 'Failed to setup app' report: {program.seen}")
    check(not any(line.startswith("[print_server]") for line in program.seen),
          f"the print service started without a window: {program.seen}")


def scenario_foreign_locale(run):
    """Under a Spanish locale the service still writes its dates in English and reads numbers
    with a dot."""
    locales = os.path.join(run.folder, "locales")
    os.makedirs(locales)
    # A private copy of the locale, so that the machine's own list is left alone.
    subprocess.run(["localedef", "-i", "es_ES", "-f", "UTF-8",
                    os.path.join(locales, "es_ES.UTF-8")], check=True, capture_output=True)
    environment = run.environment()
    environment.update(LOCPATH=locales, LANG="es_ES.UTF-8", LC_ALL="es_ES.UTF-8")
    run.serve_hosted_page()
    program = run.start(environment)
    program.wait_for_line(LISTENING)
    window = wait_for_windows("QUELM", 1)[0]
    run.reports.wait("hosted")
    # The window has set the user's locale by now; without it the checks below prove nothing.
    with open(f"/proc/{program.process.pid}/maps") as maps:
        check(os.path.join(locales, "es_ES.UTF-8", "LC_NUMERIC") in maps.read(),
              "the program did not load the Spanish locale")

    connection = http.client.HTTPConnection("127.0.0.1", 3001, timeout=30)
    connection.request("GET", "/health")
    reply = connection.getresponse()
    reply.read()
    date = reply.getheader("Date", "")
    check(re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep"
                       r"|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT", date),
          f"the Date header is not in the fixed English form: {date!r}")
    connection.request("POST", "/print", body=b'{"copies":1.5}',
                       headers={"Content-Type": "application/json"})
    reply = connection.getresponse()
    body = reply.read().decode()
    expected = ('{"success":false,"error":"invalid type: floating point `1.5`, expected u32 '
                'at line 1 column 13"}')
    check(body == expected, f"the number was misread: {body}")
    connection.close()

    status = close_and_wait(window, program)
    check(status == 0, f"closing the window ended the program with status {status}")
    expect_only_diagnostics(program)


SCENARIOS = {
    "window": scenario_window,
    "bridge": scenario_bridge,
    "second_instance": scenario_second_instance,
    "storage": scenario_storage,
    "no_display": scenario_no_display,
    "engine_refused": scenario_engine_refused,
    "update": scenario_update,
    "foreign_locale": scenario_foreign_locale,
    "renderer_killed": scenario_renderer_killed,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--identifier", required=True)
    parser.add_argument("--update-program", required=True)
    parser.add_argument("--update-port", type=int, required=True)
    parser.add_argument("--update-key", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    run = Run(options)
    try:
        SCENARIOS[options.scenario](run)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        for program in run.programs:
            print(f"program standard error: {program.seen}", file=sys.stderr)
        return 1
    finally:
        run.close()
    print(f"{options.scenario}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
