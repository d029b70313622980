#!/usr/bin/env python3
"""The Windows program's real window code under Wine, against a stand-in WebView2 runtime.

Wine has no WebView2 runtime. The stand-in (tests/webview2/standin/, built as WebView2Loader.dll
into a folder of its own) implements the SDK's interfaces far enough for the program's window code
and talks to this driver through a channel folder named by QUELM_WEBVIEW2_STANDIN: it appends what
the program asked for to events.jsonl and runs the commands this driver drops into commands/.
Each scenario copies the real build/src/quelm-voraridaru.exe and the stand-in into a fresh folder
(the program loads the loader from its own folder), with a channel folder of its own, in the
Wine prefix build/window-tests/prefix, whose server it starts and stops itself.

The primitives for further scenarios: Program (start with failure files or hold-script),
Program.command (run one and wait for its `done`), Program.wait_event (the first event matching a
predicate, with a deadline), Program.events, Program.wait_exit, Program.error_output,
Program.listens (this program holds 127.0.0.1:3001) and Program.used_the_runtime_rightly.

    window_test.py WINDOWS_BUILD_FOLDER SCENARIO     (under xvfb-run, screen 2560x1600x24)

Scenarios: shape, dpi144, bridge, permissions, close, startup_failures, renderer_recovery,
browser_recovery, restart, local_pages.
"""

import base64
import itertools
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from screenshot import save_screen  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
ROOT = BUILD / "window-tests" if BUILD else None
PROGRAM = "quelm-voraridaru.exe"
HOSTED = "https://127.0.0.1:43001/"
IDENTIFIER = "example.quelm.voraridaru"
PRINT_PORT = 3001
LISTENING_LINE = "[print_server] escuchando en http://127.0.0.1:3001"
LIMIT = 120  # seconds for anything that waits on Wine: it starts processes slowly


def log(text):
    print(text, flush=True)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def listening(port=PRINT_PORT):
    """Whether anything accepts connections on 127.0.0.1:`port` right now."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def listening_sockets(port):
    """The inodes of the sockets listening on 127.0.0.1:`port` (Wine's sockets are Linux's)."""
    address = f"0100007F:{port:04X}"
    inodes = set()
    for line in Path("/proc/net/tcp").read_text(encoding="ascii").splitlines()[1:]:
        fields = line.split()
        if fields[1] == address and fields[3] == "0A":  # 0A: LISTEN
            inodes.add(fields[9])
    return inodes


def process_tree(root):
    """`root` and every process descending from it."""
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            parent = int(stat.read_text(encoding="ascii").rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(stat.parent.name))
    tree, waiting = set(), [root]
    while waiting:
        pid = waiting.pop()
        tree.add(pid)
        waiting.extend(children.get(pid, []))
    return tree


def prefix_servers(prefix_path):
    """The wineservers of the prefix at `prefix_path` (found by the WINEPREFIX they run with)."""
    marker = f"WINEPREFIX={prefix_path}".encode()
    pids = set()
    for command_line in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if b"wineserver" not in command_line.read_bytes():
                continue
            environment = (command_line.parent / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if marker in environment:
            pids.add(int(command_line.parent.name))
    return pids


def holds_socket(pids, inodes):
    targets = {f"socket:[{inode}]" for inode in inodes}
    for pid in pids:
        try:
            descriptors = list(Path(f"/proc/{pid}/fd").iterdir())
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                if os.readlink(descriptor) in targets:
                    return True
            except OSError:
                continue
    return False


def windows_path(path):
    """A Linux path as the program sees it: Wine maps the Linux root to drive Z:."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


# --- Wine prefixes -----------------------------------------------------------------------------


class Prefix:
    """The Wine prefix of the test's own, build/window-tests/prefix, made once and reused, set to
    `dpi` dots per inch. Its server is started with the system processes writing nowhere, so that
    none of them holds this test's output open (the ctest hang), and stopped by `stop`."""

    def __init__(self, dpi):
        self.path = ROOT / "prefix"
        self.dpi = dpi
        self.environment = {**os.environ, "WINEPREFIX": str(self.path), "WINEDEBUG": "-all",
                            "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=d"}

    def run(self, *arguments, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.DEVNULL)
        options.setdefault("env", self.environment)
        return subprocess.run([str(a) for a in arguments], **options)

    def wine(self, *arguments, **options):
        """A Windows program in this prefix, bounded by the wrapper's time limit."""
        return self.run(SOURCE / "cmake" / "wine-run.sh", self.path, *arguments,
                        env={**self.environment, "QUELM_WINE_TIMEOUT": str(LIMIT)}, **options)

    def start(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        if not (self.path / "system.reg").exists():
            log(f"making the Wine prefix {self.path.name}")
            self.run("timeout", "300", "wineboot", "-i", check=True)
        self.run("timeout", "60", "wineserver", "-p")
        self.wine("cmd", "/c", "exit", check=True)
        # winecfg's "Screen resolution": Wine 8 reads the user's LogPixels (and, failing that,
        # the older HKCC\Software\Fonts one; either alone gives the window this DPI). Set by every
        # scenario to its own, so that one ended midway leaves nothing for the next to undo.
        self.wine("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                  "REG_DWORD", "/d", str(self.dpi), "/f", check=True)

    def stop(self):
        for action in ("-k", "-w"):
            self.run("timeout", "60", "wineserver", action)


# --- The program with the stand-in -------------------------------------------------------------


class Program:
    """The real program copied with the stand-in runtime into a fresh folder, started in `prefix`
    with a fresh channel folder. `failures` are the channel's one-shot failure files (name: text)
    and `hold_script` makes script completions wait for release-script."""

    _numbers = itertools.count(1)

    def __init__(self, prefix, name, failures=None, hold_script=False, arguments=()):
        self.prefix = prefix
        folder = ROOT / "scenarios" / name
        shutil.rmtree(folder, ignore_errors=True)
        self.application = folder / "app"
        self.channel = folder / "channel"
        self.commands = self.channel / "commands"
        self.application.mkdir(parents=True)
        self.commands.mkdir(parents=True)
        shutil.copy2(BUILD / "src" / PROGRAM, self.application / PROGRAM)
        shutil.copy2(BUILD / "tests" / "webview2" / "standin" / "WebView2Loader.dll",
                     self.application / "WebView2Loader.dll")
        for failure, text in (failures or {}).items():
            (self.channel / failure).write_text(text, encoding="ascii")
        if hold_script:
            (self.channel / "hold-script").write_text("", encoding="ascii")
        self.events_file = self.channel / "events.jsonl"
        self.error_file = folder / "stderr.txt"
        self.ever_listened = False
        with open(self.error_file, "wb") as error_output:
            self.process = subprocess.Popen(
                [str(SOURCE / "cmake" / "wine-run.sh"), str(prefix.path),
                 windows_path(self.application / PROGRAM), *arguments],
                env={**prefix.environment, "QUELM_WINE_TIMEOUT": "600",
                     "QUELM_WEBVIEW2_STANDIN": windows_path(self.channel)},
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=error_output)

    def error_output(self):
        return self.error_file.read_text(encoding="utf-8", errors="replace")

    def events(self):
        """Every event the stand-in wrote so far (a line still being written is left out)."""
        if not self.events_file.exists():
            return []
        lines = self.events_file.read_text(encoding="utf-8").split("\n")
        return [json.loads(line) for line in lines[:-1] if line]

    def running(self):
        return self.process.poll() is None

    def listens(self, port=PRINT_PORT):
        """Whether this program, not another one on the machine, listens on 127.0.0.1:`port`.
        Wine's server holds the Linux sockets of its processes, so the listening socket is this
        program's when the prefix's server (or a process started here) holds it."""
        inodes = listening_sockets(port)
        if not inodes:
            return False
        owners = process_tree(self.process.pid) | prefix_servers(self.prefix.path)
        return holds_socket(owners, inodes)

    def wait_event(self, matches, what, limit=LIMIT):
        """The first event for which `matches` holds, waiting for it `limit` seconds at most. Also
        notes whether the print service's port was seen open meanwhile."""
        deadline = time.monotonic() + limit
        while True:
            found = next((event for event in self.events() if matches(event)), None)
            if found is not None:
                return found
            self.ever_listened = self.ever_listened or self.listens()
            if not self.running():
                # It may have written the event just before it ended.
                found = next((event for event in self.events() if matches(event)), None)
                if found is not None:
                    return found
                raise AssertionError(f"the program ended ({self.process.returncode}) before "
                                     f"{what}:\n{self.error_output()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}:\n{self.error_output()}")
            time.sleep(0.05)

    def command(self, command, limit=LIMIT, **fields):
        """Runs one command of the stand-in and waits for its `done`; returns the done event."""
        number = next(Program._numbers)
        identifier = f"{number}-{command}"
        body = json.dumps({"id": identifier, "command": command, **fields})
        # Written elsewhere, then renamed in: the stand-in never reads a command half-written.
        staged = self.commands / f".{identifier}.partial"
        staged.write_text(body, encoding="utf-8")
        staged.rename(self.commands / f"{number:06d}-{command}.json")
        done = self.wait_event(lambda e: e["event"] == "done" and e.get("id") == identifier,
                               f"the command {command} is done", limit)
        check("error" not in done, f"the command {command} failed: {done.get('error')}")
        return done

    def wait_exit(self, limit=LIMIT):
        """The exit status, waiting `limit` seconds at most; watches the print port meanwhile."""
        deadline = time.monotonic() + limit
        while self.running():
            self.ever_listened = self.ever_listened or self.listens()
            if time.monotonic() > deadline:
                raise AssertionError(f"the program did not end within {limit} s:\n"
                                     f"{self.error_output()}")
            time.sleep(0.05)
        return self.process.returncode

    def stop(self):
        """Ends the program if it still runs (the prefix's server takes it down)."""
        if self.running():
            self.prefix.stop()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.prefix.start()

    def used_the_runtime_rightly(self):
        """No reference the program kept or released twice, and no call off the UI thread."""
        misuses = [event for event in self.events()
                   if event["event"] in ("reference-leak", "wrong-thread")]
        check(not misuses, f"the program misused the runtime: {misuses}")


def screenshot(name):
    """The screen as a PNG under window-screenshots/, for people to look at; only reported when
    python3-xlib is missing, as nothing is asserted of it."""
    try:
        log(f"screenshot: {save_screen(BUILD / 'window-screenshots' / f'{name}.png')}")
    except ImportError as missing:
        log(f"no screenshot ({missing}): install python3-xlib for the system python3")


def index_of(events, matches):
    return next((i for i, event in enumerate(events) if matches(event)), None)


# --- Scenarios ---------------------------------------------------------------------------------


def window_shape(prefix, name):
    """The window as the configuration makes it, its web view set up as the backend does, and the
    page on its way only once the bridge script is in place: the print service starts only then."""
    expected_width, expected_height = 1280 * prefix.dpi // 96, 800 * prefix.dpi // 96
    program = Program(prefix, name, hold_script=True)
    try:
        program.wait_event(lambda e: e["event"] == "controller", "the web view's controller")
        # While the script completion is held, start-up is not finished: nothing listens yet.
        held_until = time.monotonic() + 2
        while time.monotonic() < held_until:
            check(not program.listens(), "3001 listens before the bridge script is in place")
            check(program.running(), f"the program ended:\n{program.error_output()}")
            time.sleep(0.1)
        check(not any(e["event"] == "navigate" for e in program.events()),
              "the page was opened before the bridge script was in place")

        program.command("describe-window")
        window = program.wait_event(lambda e: e["event"] == "window", "the window's description")
        log(f"window: {json.dumps(window)}")
        check(window["title"] == "QUELM", f"title {window['title']!r}")
        check(window["dpi"] == prefix.dpi, f"DPI {window['dpi']}, expected {prefix.dpi}")
        client = window["client"]
        check((client["right"] - client["left"], client["bottom"] - client["top"]) ==
              (expected_width, expected_height), f"client area {client}")
        check(window["visible"], "the window is not visible")
        # The configuration leaves the position to Windows: not centred on the work area.
        frame, area = window["window"], window["work_area"]
        width, height = frame["right"] - frame["left"], frame["bottom"] - frame["top"]
        centred = (area["left"] + max(0, (area["right"] - area["left"] - width) // 2),
                   area["top"] + max(0, (area["bottom"] - area["top"] - height) // 2))
        check((frame["left"], frame["top"]) != centred, f"the window is centred at {centred}")

        bounds = [e for e in program.events() if e["event"] == "bounds"]
        check(bounds, "the controller's bounds were never set")
        check({key: bounds[-1][key] for key in client} == client,
              f"controller bounds {bounds[-1]} differ from the client area {client}")

        settings = {}
        for event in program.events():
            if event["event"] == "setting":
                settings[(event["of"], event["name"])] = event["value"]
        expected = {("settings", "AreDevToolsEnabled"): False,
                    ("settings", "IsZoomControlEnabled"): False,
                    ("settings", "IsPinchZoomEnabled"): False,
                    ("controller", "AllowExternalDrop"): True}
        for key, value in expected.items():
            check(settings.get(key) == value, f"setting {key} is {settings.get(key)}")

        environment = next(e for e in program.events() if e["event"] == "environment")
        pattern = (r"C:\\users\\[^\\]+\\AppData\\Local\\" + re.escape(IDENTIFIER) +
                   r"\\webview")
        check(re.fullmatch(pattern, environment["user_data_folder"] or "", re.IGNORECASE),
              f"user data folder {environment['user_data_folder']}")
        screenshot(name)

        program.command("release-script")
        program.wait_event(lambda e: e["event"] == "navigate", "the navigation to the page")
        events = program.events()
        added = index_of(events, lambda e: e["event"] == "script-added")
        navigations = [i for i, e in enumerate(events) if e["event"] == "navigate"]
        check(added is not None and navigations[0] > added,
              "the navigation came before the script-added completion")
        check([events[i]["uri"] for i in navigations] == [HOSTED],
              f"navigations {[events[i]['uri'] for i in navigations]}")
        deadline = time.monotonic() + LIMIT
        while not (program.listens() and LISTENING_LINE in program.error_output()):
            check(time.monotonic() < deadline, "the print service did not start after set-up:\n"
                  + program.error_output())
            check(program.running(), f"the program ended:\n{program.error_output()}")
            time.sleep(0.1)

        program.command("close-window")
        check(program.wait_exit() == 0, f"exit status {program.process.returncode}")
        program.used_the_runtime_rightly()
    finally:
        program.stop()


def shape(prefix):
    window_shape(prefix, "shape")
    shipped = BUILD / "src" / "WebView2Loader.dll"
    sdk = Path("/var/cache/quelm/webview2/sdk/x64/WebView2Loader.dll")
    check(shipped.read_bytes() == sdk.read_bytes(),
          f"{shipped} is not the SDK's loader: the program must ship the real one")


def dpi144(prefix):
    window_shape(prefix, "dpi144")


def started(prefix, name, arguments=()):
    """The program with its web view set up and its page opened."""
    program = Program(prefix, name, arguments=arguments)
    program.wait_event(lambda e: e["event"] == "navigate", "the navigation to the page")
    return program


def replies(program):
    return [json.loads(e["json"]) for e in program.events()
            if e["event"] == "posted-message" and "json" in e]


def bridge(prefix):
    """Bridge calls decided by the posting document's origin; no reply without an integer id or
    once the current document is of another origin."""
    program = started(prefix, "bridge")
    try:
        def post(message, source=HOSTED):
            program.command("post-message", source=source, json=json.dumps(message))

        post({"id": 1, "cmd": "plugin:window|title", "args": {}})
        check(replies(program) == [{"id": 1, "error":
                                    "Command plugin:window|title not allowed by ACL"}],
              f"replies {replies(program)}")

        for message in ({"cmd": "plugin:window|title", "args": {}},
                        {"id": "2", "cmd": "plugin:window|title", "args": {}},
                        {"id": 1.5, "cmd": "plugin:window|title", "args": {}}):
            post(message)
        # Messages are answered in order: once this one's reply is there, none came before it.
        post({"id": 3, "cmd": "plugin:window|title", "args": {}})
        check([reply["id"] for reply in replies(program)] == [1, 3],
              f"replies {replies(program)}: a message without an integer id got one")

        program.command("set-source", uri="https://elsewhere.example/page")
        post({"id": 4, "cmd": "plugin:window|title", "args": {}})
        program.command("set-source", uri=HOSTED)
        post({"id": 5, "cmd": "plugin:window|title", "args": {}})
        check([reply["id"] for reply in replies(program)] == [1, 3, 5],
              f"replies {replies(program)}: a document of another origin got a reply")

        program.command("close-window")
        check(program.wait_exit() == 0, f"exit status {program.process.returncode}")
        program.used_the_runtime_rightly()
    finally:
        program.stop()


# Permission kinds by number, as COREWEBVIEW2_PERMISSION_KIND numbers them.
UNNAMED, CAMERA, GEOLOCATION, BEYOND_THE_SDK = 0, 2, 3, 14
PERMISSION_CASES = [
    # (kind, requesting document, the state the program leaves)
    (UNNAMED, HOSTED + "print", "default"),
    (BEYOND_THE_SDK, HOSTED, "default"),
    (UNNAMED, "https://ads.example/frame", "deny"),
    (BEYOND_THE_SDK, "https://ads.example/frame", "deny"),
    (BEYOND_THE_SDK, "https://127.0.0.1:43002/", "deny"),  # same host, another port
    (CAMERA, HOSTED, "default"),
    (CAMERA, "https://ads.example/frame", "default"),
    (GEOLOCATION, "https://ads.example/frame", "default"),
]


def permissions(prefix):
    """Unnamed kinds denied to every origin but the hosted page's, named kinds left to the
    runtime; popups and downloads refused."""
    program = started(prefix, "permissions")
    try:
        for kind, uri, state in PERMISSION_CASES:
            program.command("permission", uri=uri, kind=kind, user_initiated=True)
            answer = [e for e in program.events() if e["event"] == "permission-answered"][-1]
            check((answer["kind"], answer["uri"]) == (kind, uri), f"answer {answer}")
            check(answer["state"] == state and not answer["deferral"],
                  f"kind {kind} from {uri}: {answer['state']}, expected {state}")

        program.command("new-window", uri="https://elsewhere.example/popup")
        answer = next(e for e in program.events() if e["event"] == "new-window-answered")
        check(answer["handled"] and not answer["new_window"], f"popup answer {answer}")
        program.command("download", uri=HOSTED + "receipt.pdf")
        answer = next(e for e in program.events() if e["event"] == "download-answered")
        check(answer["cancel"], f"download answer {answer}")

        program.command("close-window")
        check(program.wait_exit() == 0, f"exit status {program.process.returncode}")
        program.used_the_runtime_rightly()
    finally:
        program.stop()


def close(prefix):
    """The title bar's close button ends the program with status 0, its web view closed and the
    runtime's objects released first."""
    program = started(prefix, "close")
    try:
        program.command("close-window")
        status = program.wait_exit(limit=30)
        check(status == 0, f"exit status {status}:\n{program.error_output()}")
        events = program.events()
        check(any(e["event"] == "controller-closed" for e in events),
              "the program ended without closing its web view")
        # Closed and released: the program held on to none of the runtime's objects.
        destroyed = sorted(e["which"] for e in events if e["event"] == "destroyed")
        check(destroyed == ["controller", "environment", "webview"],
              f"destroyed before the exit: {destroyed}")
        program.used_the_runtime_rightly()
    finally:
        program.stop()


STARTUP_FAILURES = [
    # (failure file, its text, the backend's phrase for that step)
    ("fail-environment", "0x80004005", "the WebView2 environment could not be created: "),
    ("fail-environment", "0x80004005 now", "the WebView2 environment could not be created: "),
    ("fail-controller", "0x80070005", "the web view of the window `main` could not be created: "),
    ("fail-controller", "0x80070005 now",
     "the web view of the window `main` could not be created: "),
    ("fail-script", "0x8007000E", "the page bridge of the window `main` could not be added: "),
    ("fail-script", "0x8007000E now", "the page bridge of the window `main` could not be added: "),
    ("fail-navigate", "0x80070057", "the window `main` could not open its address: "),
]


def startup_failures(prefix):
    """A failure on each step of start-up is the fatal set-up error: status 101, before the print
    service or the update check starts."""
    for number, (failure, text, phrase) in enumerate(STARTUP_FAILURES):
        log(f"{failure} {text}")
        program = Program(prefix, f"startup-failure-{number}", failures={failure: text})
        try:
            status = program.wait_exit()
            output = program.error_output()
            check(status == 101, f"{failure} {text}: exit status {status}:\n{output}")
            check("Failed to setup app: " + phrase in output, f"{failure} {text}:\n{output}")
            check(not program.ever_listened, f"{failure} {text}: 3001 listened")
            check("[print_server]" not in output and "[updater]" not in output,
                  f"{failure} {text}: a service started:\n{output}")
            check(not (program.channel / failure).exists(), f"{failure} was not consumed")
        finally:
            program.stop()


def stderr_lines(program, prefix="[shell]"):
    return [line.rstrip("\r") for line in program.error_output().splitlines()
            if line.startswith(prefix)]


def count(program, kind, pid=None):
    return sum(1 for e in program.events()
               if e["event"] == kind and (pid is None or e["pid"] == pid))


def still_serving(program):
    """The program runs on: its print service still listens and its window still closes."""
    check(program.running(), f"the program ended:\n{program.error_output()}")
    check(program.listens(), "the print service stopped listening")
    program.command("close-window")
    check(program.wait_exit(limit=30) == 0, f"exit status {program.process.returncode}")
    program.used_the_runtime_rightly()


RENDERER_EXITED, RENDERER_UNRESPONSIVE, FRAME_RENDERER_EXITED = 1, 2, 3
RELOADING = "[shell] window `main`: the page's renderer ended; reloading the page"
RENDERER_GIVEN_UP = ("[shell] window `main`: the page's renderer ended again, 3 times within a "
                     "minute; the window stays without its page until the program is started "
                     "again")


def renderer_recovery(prefix):
    """A renderer that ended is reloaded, three times a minute at most; one that hangs, or a
    frame's, is the runtime's. Beyond the budget the window stays without its page, and the
    program runs on."""
    program = started(prefix, "renderer-recovery")
    try:
        def fail(kind):
            program.command("process-failed", kind=kind)
            # A deferred reload runs before the stand-in's next command: posted messages come
            # before its timer.
            program.command("describe-window")

        for kind in (RENDERER_UNRESPONSIVE, FRAME_RENDERER_EXITED):
            fail(kind)
        check(count(program, "reload") == 0, "a renderer that hangs, or a frame's, was reloaded")
        for reloads in (1, 2, 3):
            fail(RENDERER_EXITED)
            check(count(program, "reload") == reloads, f"{count(program, 'reload')} reloads")
        fail(RENDERER_EXITED)
        check(count(program, "reload") == 3, "a fourth reload within the minute")
        check(count(program, "controller-closed") == 1, "the given-up web view was not closed")
        check(stderr_lines(program) == [RELOADING] * 3 + [RENDERER_GIVEN_UP],
              f"lines {stderr_lines(program)}")
        still_serving(program)
    finally:
        program.stop()


RESTARTING_ENGINE = ("[shell] window `main`: the web engine's browser process ended; starting "
                     "the web engine again")
ENGINE_GIVEN_UP = ("[shell] window `main`: the web engine's browser process ended again, 3 times "
                   "within a minute; the window stays without its page until the program is "
                   "started again")


def browser_recovery(prefix):
    """A browser process that ended brings a new environment and web view, set up as the first
    (bridge script, then the page); a crash loop gives up after three and the program runs on."""
    program = started(prefix, "browser-recovery")
    try:
        for environments in (2, 3, 4):
            program.command("browser-exit")
            program.wait_event(
                lambda e, n=environments: e["event"] == "navigate" and
                count(program, "navigate") >= n, f"navigation number {environments}")
            events = program.events()
            check(count(program, "environment") == environments,
                  f"{count(program, 'environment')} environments")
            last_script = max(i for i, e in enumerate(events) if e["event"] == "script-added")
            last_navigation = max(i for i, e in enumerate(events) if e["event"] == "navigate")
            check(last_script < last_navigation, "the page opened before its bridge script")
            # The new web view answers the page's bridge as the first one did.
            program.command("post-message", source=HOSTED,
                            json=json.dumps({"id": environments, "cmd": "plugin:app|version"}))
            check(replies(program)[-1] == {"id": environments, "error":
                                           "Command plugin:app|version not allowed by ACL"},
                  f"replies {replies(program)}")
        program.command("browser-exit")
        program.command("describe-window")
        check(count(program, "environment") == 4, "a fifth environment within the minute")
        check(stderr_lines(program) == [RESTARTING_ENGINE] * 3 + [ENGINE_GIVEN_UP],
              f"lines {stderr_lines(program)}")
        still_serving(program)
    finally:
        program.stop()


def restart(prefix):
    """When the engine cannot be started again, the program starts itself anew with the same
    arguments (the way every restart goes: the loop ends, the web views are let go, then the
    relaunch) and the first instance ends with status 0."""
    arguments = ["--kiosk", "two words", r"C:\a path\x"]
    program = started(prefix, "restart", arguments=arguments)
    try:
        first = program.wait_event(lambda e: e["event"] == "environment", "the environment")
        (program.channel / "fail-environment").write_text("0x80004005", encoding="ascii")
        program.command("browser-exit")
        check(program.wait_exit() == 0, f"exit status {program.process.returncode}")
        lines = stderr_lines(program)
        check(len(lines) == 2 and lines[0] == RESTARTING_ENGINE and
              lines[1].startswith("[shell] the web engine could not be started again: the "
                                  "WebView2 environment could not be created: ") and
              lines[1].endswith("(0x80004005); restarting the program"), f"lines {lines}")
        # The new instance is no child of this test: its events are all there is to wait on.
        def event_of_new_instance(kind):
            deadline = time.monotonic() + LIMIT
            while True:
                found = next((e for e in program.events()
                              if e["event"] == kind and e["pid"] != first["pid"]), None)
                if found is not None:
                    return found
                check(time.monotonic() < deadline, f"no {kind} of a new instance")
                time.sleep(0.05)

        again = event_of_new_instance("environment")
        def arguments_of(command_line):  # all but the program, however it is quoted
            return re.sub(r'^"?[^"]*?' + re.escape(PROGRAM) + '"?', "", command_line)

        check(arguments_of(again["command_line"]) == arguments_of(first["command_line"]) ==
              ' --kiosk "two words" "C:\\a path\\x"',
              f"relaunched as {again['command_line']!r}, first {first['command_line']!r}")
        event_of_new_instance("navigate")
    finally:
        program.stop()


def local_pages(prefix):
    """quelm://localhost is registered as a secure scheme with a host and answered from the
    embedded files; its pages, and only they, may call the read-only core commands."""
    program = started(prefix, "local-pages")
    try:
        environment = next(e for e in program.events() if e["event"] == "environment")
        check(environment["scheme_registrations"] == [
            {"scheme": "quelm", "allowed_origins": [], "treat_as_secure": True,
             "has_authority_component": True}], f"schemes {environment['scheme_registrations']}")
        check(environment["additional_browser_arguments"] in ("", None),
              f"browser arguments {environment['additional_browser_arguments']!r}")
        check(any(e["event"] == "filter-added" and e["uri"] == "quelm://*"
                  for e in program.events()), "no filter for the shell's scheme")

        def request(uri):
            program.command("request", uri=uri)
            return [e for e in program.events() if e["event"] == "resource-response"][-1]

        index = (SOURCE / "dist" / "index.html").read_bytes()
        for uri in ("quelm://localhost/", "quelm://localhost/index.html?x=1"):
            response = request(uri)["response"]
            check(response and response["status"] == 200, f"{uri}: {response}")
            check(base64.b64decode(response["body"]) == index, f"{uri}: not the embedded page")
            check(["Content-Type", "text/html"] in response["headers"], f"{uri}: {response}")
            # Held by the response alone: the program keeps neither the stream nor the response.
            check((response["response_references"], response["content_references"]) == (1, 1),
                  f"{uri}: references {response}")
        for uri in ("quelm://localhost/missing.js", "quelm://elsewhere/index.html"):
            response = request(uri)["response"]
            check(response and response["status"] == 404, f"{uri}: {response}")

        local = "quelm://localhost/index.html"
        program.command("set-source", uri=local)
        program.command("post-message", source=local,
                        json=json.dumps({"id": 1, "cmd": "plugin:window|title"}))
        program.command("post-message", source=local,
                        json=json.dumps({"id": 2, "cmd": "plugin:process|exit",
                                         "args": {"code": 3}}))
        check(replies(program) == [
            {"id": 1, "result": "QUELM"},
            {"id": 2, "error": "Command plugin:process|exit not allowed by ACL"}],
            f"replies {replies(program)}")
        still_serving(program)
    finally:
        program.stop()


SCENARIOS = {  # name: (function, the screen's DPI)
    "shape": (shape, 96),
    "dpi144": (dpi144, 144),
    "bridge": (bridge, 96),
    "permissions": (permissions, 96),
    "close": (close, 96),
    "startup_failures": (startup_failures, 96),
    "renderer_recovery": (renderer_recovery, 96),
    "browser_recovery": (browser_recovery, 96),
    "restart": (restart, 96),
    "local_pages": (local_pages, 96),
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        sys.exit(f"usage: window_test.py WINDOWS_BUILD_FOLDER {{{','.join(SCENARIOS)}}}")
    scenario, dpi = SCENARIOS[sys.argv[2]]
    # Other programs on a shared machine may hold the print service's port for a while.
    deadline = time.monotonic() + LIMIT
    while listening():
        check(time.monotonic() < deadline, "something else holds the print service's port 3001")
        time.sleep(0.5)
    prefix = Prefix(dpi)
    prefix.start()
    started_at = time.monotonic()
    try:
        scenario(prefix)
    finally:
        prefix.stop()
    log(f"window.{sys.argv[2]} passed in {time.monotonic() - started_at:.1f} s")


if __name__ == "__main__":
    main()
