#!/usr/bin/env python3
"""The demo as a person runs it: demo/start.sh with the program built with the demo's values.

  window      under an X server (xvfb-run): the page's three buttons are pressed from the
              keyboard in the real window; the receipt arrives at the virtual printer, with its
              barcode readable, and closing the window ends the demo and its helpers.
  no_display  without one: the script starts its own virtual display and prints the sample
              receipt itself; a SIGTERM to the script alone ends everything.

The receipts and a screenshot stay in FOLDER/<scenario>/ for people to look at.

Usage: demo_test.py --program P --printer P --folder DIR SCENARIO
"""

import argparse
import os
import queue
import shutil
import signal
import socket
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

    def wait_for_log(self, name, text, limit=START_LIMIT):
        """Waits for a line of one of the helpers' logs (state/NAME.log) to contain `text`."""
        log = Path(self.folder, "state", f"{name}.log")
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            lines = log.read_text(errors="replace").splitlines() if log.exists() else []
            found = [line for line in lines if text in line]
            if found:
                return found[0]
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
    """Types `keys` into the window through XTEST, after giving it the input focus."""
    from Xlib import X, XK, display
    from Xlib.ext import xtest
    geometry = window_geometry(window)
    connection = display.Display()
    target = connection.create_resource_object("window", int(window, 16))
    target.set_input_focus(X.RevertToParent, X.CurrentTime)
    xtest.fake_input(connection, X.MotionNotify, x=geometry["x"] + geometry["width"] // 2,
                     y=geometry["y"] + geometry["height"] - 20)
    for key in keys:
        code = connection.keysym_to_keycode(XK.string_to_keysym(key))
        xtest.fake_input(connection, X.KeyPress, code)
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
        # Focus starts on the page itself: the buttons come in order with Tab.
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: Recibo enviado a la impresora.")
        check_receipt(demo)
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: La impresora responde en 127.0.0.1:9100.")
        press(window, "Tab", "Return")
        demo.wait_for_log("page-server", "page: Servicio: ok, versión ")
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


SCENARIOS = {"window": scenario_window, "no_display": scenario_no_display}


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
