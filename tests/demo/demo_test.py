#!/usr/bin/env python3
"""The demo as a person runs it: demo/start.sh with the program built with the demo's values.

  window      under an X server (xvfb-run): the page's buttons are pressed from the keyboard in
              the real window; the receipt arrives at the virtual printer, with its barcode
              readable, and the page shows it; the page shows the printer's state, takes its
              paper out (a receipt is then dropped) and puts it back; closing the window ends the
              demo and its helpers.
  no_display  without one: the script starts its own virtual display and prints the sample
              receipt itself; a SIGTERM to the script alone ends everything.
  page_server the page's server (demo/serve.py) beside the virtual printer alone, on free ports:
              it serves the printer's receipts and nothing else of the disk, and forwards the
              page's paper out and in to the printer's control for the demo's own page only.

The receipts and a screenshot stay in FOLDER/<scenario>/ for people to look at.

Usage: demo_test.py --program P --printer P --folder DIR SCENARIO
"""

import argparse
import http.client
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from run_e2e import (CHROMIUM_FLAGS, START_LIMIT, Failure, check, close_and_wait,  # noqa: E402
                     save_screenshot, wait_for_windows, window_geometry)

START = Path(__file__).resolve().parents[2] / "demo" / "start.sh"
TICKET = "T-000123"
PORTS = (3001, 9100, 43010)


class Demo:
    """demo/start.sh in a session of its own, with everything it and its children write to
    standard output and standard error read line by line."""

    def __init__(self, options, folder, environment):
        self.folder = folder
        self.process = subprocess.Popen([str(START), options.program, options.printer, folder],
                                        env=environment, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
        self.lines = queue.Queue()
        self.seen = []
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait_for_line(self, text, limit=START_LIMIT):
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            check(left > 0, f"no line with {text!r} within {limit} s; seen: {self.seen}")
            check(self.process.poll() is None or not self.lines.empty(),
                  f"the demo ended (status {self.process.returncode}) before {text!r}; "
                  f"seen: {self.seen}")
            try:
                line = self.lines.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            self.seen.append(line)
            if text in line:
                return line

    def wait_for_log(self, name, text, limit=START_LIMIT, count=1):
        """Waits for `count` lines of one of the helpers' logs (state/NAME.log) to contain `text`,
        and yields the last of them."""
        log = Path(self.folder, "state", f"{name}.log")
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            lines = log.read_text(errors="replace").splitlines() if log.exists() else []
            found = [line for line in lines if text in line]
            if len(found) >= count:
                return found[count - 1]
            check(self.process.poll() is None, f"the demo ended before {name} said {text!r}")
            time.sleep(0.2)
        raise Failure(f"{name} did not say {text!r} within {limit} s: {lines}")

    def wait_exit(self, limit=30):
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"the demo did not end within {limit} s")

    def stop(self):
        # TERM first: the demo then ends the helpers it started in process groups of their own,
        # which a KILL of its own group would leave running (and holding their ports).
        for number, limit in ((signal.SIGTERM, 10), (signal.SIGKILL, None)):
            try:
                os.killpg(self.process.pid, number)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(limit)
            except subprocess.TimeoutExpired:
                pass


def environment(folder, display):
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("QT_", "QTWEBENGINE_", "XDG_"))}
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, mode=0o700)
    environment.update(XDG_RUNTIME_DIR=runtime, QTWEBENGINE_CHROMIUM_FLAGS=CHROMIUM_FLAGS)
    if not display:
        environment.pop("DISPLAY", None)
        environment.pop("WAYLAND_DISPLAY", None)
    return environment


def check_receipt(demo):
    """The receipt the printer drew: 80 mm paper at 203 dpi, its barcode readable."""
    saved = demo.wait_for_log("virtual-printer", ".png")
    png = Path(saved.strip())
    check(png.is_file(), f"the virtual printer named {png}, which does not exist")
    width, height = struct.unpack(">II", png.read_bytes()[16:24])
    check(width == 640, f"the receipt is {width} dots wide, not 640 (80 mm at 203 dpi)")
    read = subprocess.run(["zbarimg", "--quiet", "--raw", str(png)], capture_output=True,
                          text=True, timeout=60)
    check(read.stdout.split() == [TICKET], f"the receipt's barcode reads {read.stdout!r}")
    check(Path(png.parent, "index.html").is_file(), "the receipts have no index.html")
    print(f"receipt: {png} ({width}x{height})")


def command_lines():
    """The command line of every process, by process id (zombies have none)."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    arguments = [a.decode(errors="replace") for a in cmdline.read().split(b"\0") if a]
            except OSError:
                continue
            if arguments:
                found[int(entry)] = arguments
    return found


def count_x_servers():
    return sum(1 for arguments in command_lines().values()
               if os.path.basename(arguments[0]) == "Xvfb")


def ports_answering():
    answering = []
    for port in PORTS:
        with socket.socket() as probe:
            probe.settimeout(5)
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                answering.append(port)
    return answering


def check_nothing_left(options, x_servers):
    """After the demo: none of its processes runs, no virtual display of its own is left, and its
    ports are free. A process that is ending has lost its command line before its sockets, so
    both are waited for."""
    mine = (os.path.realpath(options.program), os.path.realpath(options.printer),
            str(START.parent / "serve.py"), str(START.parent / "print_sample.mjs"))
    deadline = time.monotonic() + 15
    while True:
        # The program itself, or an interpreter running one of the demo's scripts.
        left = [arguments for arguments in command_lines().values()
                if arguments[0] in mine or (len(arguments) > 1 and arguments[1] in mine)]
        extra = count_x_servers() - x_servers
        answering = ports_answering()
        if not left and extra <= 0 and not answering:
            return
        check(time.monotonic() < deadline,
              f"left after the demo ended: {left}, {extra} virtual display(s), "
              f"ports {answering} answering")
        time.sleep(0.2)


def press(window, *keys):
    """Types `keys` into the window through XTEST, after giving it the input focus. A key may
    come with modifiers held down ("Shift_L+Tab")."""
    from Xlib import X, XK, display
    from Xlib.ext import xtest
    geometry = window_geometry(window)
    connection = display.Display()
    target = connection.create_resource_object("window", int(window, 16))
    target.set_input_focus(X.RevertToParent, X.CurrentTime)
    xtest.fake_input(connection, X.MotionNotify, x=geometry["x"] + geometry["width"] // 2,
                     y=geometry["y"] + geometry["height"] - 20)
    for key in keys:
        codes = [connection.keysym_to_keycode(XK.string_to_keysym(name))
                 for name in key.split("+")]
        for code in codes:
            xtest.fake_input(connection, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(connection, X.KeyRelease, code)
    connection.sync()
    connection.close()


def scenario_window(options, folder):
    x_servers = count_x_servers()
    demo = Demo(options, folder, environment(folder, display=True))
    try:
        demo.wait_for_line("[print_server] escuchando en http://127.0.0.1:3001")
        window = wait_for_windows("QUELM", 1)[0]
        demo.wait_for_log("page-server", "page: Página lista.")
        # The printer's state, as the print service reports it.
        demo.wait_for_log("page-server", "page: Impresora lista.")
        # Focus starts on the page itself: the buttons come in order with Tab.
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: Recibo enviado a la impresora.")
        check_receipt(demo)
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: La impresora responde en 127.0.0.1:9100.")
        # The page shows the receipt it printed, served by the page's server.
        demo.wait_for_log("page-server", "page: Recibo mostrado: receipt-")
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: Servicio: ok, versión ")
        # The paper taken out of the printer from the page: the page says so, and a receipt
        # printed meanwhile is dropped by the printer, not drawn.
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: Papel retirado de la impresora virtual.")
        demo.wait_for_log("virtual-printer", "control: paper end: ")
        demo.wait_for_log("page-server", "page: Impresora no lista: sin papel.")
        press(window, "Shift_L+Tab", "Shift_L+Tab", "Shift_L+Tab", "Return")
        demo.wait_for_log("page-server", "page: Recibo enviado a la impresora.", count=2)
        demo.wait_for_log("virtual-printer", "not printed (paper end): ")
        demo.wait_for_log("page-server", "page: La impresora no ha dibujado ningún recibo nuevo.")
        # Put back, the printer is ready again.
        press(window, "Tab", "Tab", "Tab", "Tab", "Return")
        demo.wait_for_log("page-server", "page: Papel repuesto en la impresora virtual.")
        demo.wait_for_log("virtual-printer", "control: paper ok: ")
        demo.wait_for_log("page-server", "page: Impresora lista.", count=2)
        save_screenshot(window, os.path.join(folder, "window.png"))
        status = close_and_wait(window, demo)
        check(status == 0, f"closing the window ended the demo with status {status}")
        check_nothing_left(options, x_servers)
    finally:
        demo.stop()


def scenario_no_display(options, folder):
    x_servers = count_x_servers()
    demo = Demo(options, folder, environment(folder, display=False))
    try:
        demo.wait_for_line("demo: sample receipt printed", limit=2 * START_LIMIT)
        check_receipt(demo)
        # The script alone, as a service manager or a closed session would end it: it ends its
        # helpers, the virtual display and the program on it.
        demo.process.send_signal(signal.SIGTERM)
        status = demo.wait_exit()
        check(status == 143, f"SIGTERM ended the demo with status {status}")
        check_nothing_left(options, x_servers)
    finally:
        demo.stop()


def started(arguments, ready, **options):
    """A helper process and the line it says once it is ready (read from standard error, or from
    standard output when `ready_on_output`)."""
    on_output = options.pop("ready_on_output", False)
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, **options)
    stream = process.stdout if on_output else process.stderr
    line = stream.readline().decode(errors="replace")
    check(ready in line, f"{arguments[0]} said {line!r}, not {ready!r}")
    return process, line


def printer_answer(port, request):
    """The printer's one-byte answer to a status request, on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as client:
        client.sendall(request)
        return client.recv(1)


def scenario_page_server(options, folder):
    tls = Path(folder, "tls")
    tls.mkdir()
    certificate, key = tls / "server.pem", tls / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", key, "-out", certificate, "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    receipts = Path(folder, "receipts")
    receipts.mkdir()
    helpers = []
    try:
        printer, line = started([options.printer, "--port", "0", "--out", str(receipts),
                                 "--control-port", "0"], "listening on")
        helpers.append(printer)
        printer_port = int(line.split("127.0.0.1:")[1].split(",")[0])
        line = printer.stderr.readline().decode(errors="replace")
        check("control on 127.0.0.1:" in line, f"the printer said {line!r}")
        control_port = line.split("127.0.0.1:")[1].split(",")[0]
        server, line = started([sys.executable, str(START.parent / "serve.py"), "0",
                                str(certificate), str(key), str(receipts), control_port],
                               "serving on", ready_on_output=True)
        helpers.append(server)
        port = int(line.rsplit(":", 1)[1].strip("/\n"))
        context = ssl.create_default_context(cafile=str(certificate))
        own_origin = f"https://127.0.0.1:{port}"

        def request(method, path, body=None, headers=None):
            connection = http.client.HTTPSConnection("127.0.0.1", port, context=context,
                                                     timeout=20)
            try:
                connection.request(method, path, body=body, headers=headers or {})
                reply = connection.getresponse()
                return reply.status, reply.getheader("Content-Type"), reply.read()
            finally:
                connection.close()

        status, _, body = request("GET", "/receipts/latest")
        check((status, json.loads(body)) == (200, {"name": None}),
              f"with no receipt yet: {status} {body!r}")

        # A receipt drawn by the printer is named as the newest and served as it is on disk.
        with socket.create_connection(("127.0.0.1", printer_port), timeout=20) as client:
            client.sendall(b"\x1b@Recibo de la demostraci\xa2n\n\x1dV\x00")
        drawn = Path(printer.stdout.readline().decode().strip())
        check(drawn.parent == receipts, f"the printer drew {drawn}")
        status, _, body = request("GET", "/receipts/latest")
        check((status, json.loads(body)) == (200, {"name": drawn.name}),
              f"the newest receipt: {status} {body!r}")
        status, mime, body = request("GET", f"/receipts/{drawn.name}")
        check((status, mime) == (200, "image/png") and body == drawn.read_bytes(),
              f"the receipt served: {status} {mime}, {len(body)} bytes")

        # Nothing but the printer's receipts: not a file beside the folder, however named or
        # reached, nor another file inside it.
        Path(folder, "outside.png").write_bytes(drawn.read_bytes())
        Path(folder, "receipt-000000000001-20260101-000000.png").write_bytes(drawn.read_bytes())
        link = receipts / "receipt-999999999999-20260101-000000.png"
        link.symlink_to(Path(folder, "outside.png"))
        for path in ("/receipts/../outside.png", "/receipts/..%2Foutside.png",
                     "/receipts/%2e%2e/receipt-000000000001-20260101-000000.png",
                     "/receipts/..%2Freceipt-000000000001-20260101-000000.png",
                     f"/receipts/{drawn.name}/../../outside.png",
                     f"/receipts/{Path(folder, 'outside.png')}", f"/receipts/{link.name}",
                     "/receipts/index.html", "/receipts/", "/receipts/latest/../index.html"):
            status, _, body = request("GET", path)
            check(status == 404, f"{path} was answered {status}: {body[:80]!r}")
        status, _, body = request("GET", "/receipts/latest")
        check(json.loads(body) == {"name": drawn.name}, f"a link was named the newest: {body!r}")

        # The page's paper out and in reach the printer's control, and its answers change.
        roll_paper = b"\x10\x04\x04"
        check(printer_answer(printer_port, roll_paper) == b"\x12", "the printer starts with paper")
        for action, paper, answer in (("out", "end", b"\x7e"), ("in", "ok", b"\x12")):
            status, mime, body = request("POST", "/printer/paper", action,
                                         {"Origin": own_origin})
            check(status == 200 and mime == "application/json"
                  and json.loads(body)["paper"] == paper,
                  f"paper {action}: {status} {body!r}")
            check(printer_answer(printer_port, roll_paper) == answer,
                  f"after paper {action} the printer does not say so")

        # Refused unless it comes from the demo's own page, at the server's own address, with one
        # of the two actions; the paper stays in.
        refused = (
            ({}, "out", 403), ({"Origin": "https://elsewhere.example"}, "out", 403),
            ({"Origin": f"http://127.0.0.1:{port}"}, "out", 403),
            ({"Origin": "null"}, "out", 403),
            ({"Origin": own_origin, "Host": f"localhost:{port}"}, "out", 403),
            ({"Origin": own_origin}, "end", 400), ({"Origin": own_origin}, "paper end", 400),
            ({"Origin": own_origin}, "", 400),
        )
        for headers, body, expected in refused:
            status, _, answer = request("POST", "/printer/paper", body, headers)
            check(status == expected, f"{headers} {body!r} was answered {status}: {answer!r}")
        status, _, answer = request("GET", "/receipts/latest", headers={"Host": "rebound.example"})
        check(status == 403, f"another Host was answered {status}: {answer!r}")
        check(printer_answer(printer_port, roll_paper) == b"\x12", "a refused request took the paper")
    finally:
        for helper in helpers:
            helper.kill()
            helper.wait()


SCENARIOS = {"window": scenario_window, "no_display": scenario_no_display,
             "page_server": scenario_page_server}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--printer", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    options = parser.parse_args()
    folder = os.path.join(options.folder, options.scenario.replace("_", "-"))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    try:
        SCENARIOS[options.scenario](options, folder)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print(f"{options.scenario}: passed; receipts in {folder}/receipts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
