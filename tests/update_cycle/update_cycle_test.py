#!/usr/bin/env python3
"""The whole update cycle of the Windows program under Wine, in a Wine prefix of its own.

Two releases of a test variant of the program (its window backend shows nothing, since Wine has no
WebView2 runtime; everything else is the real program) are cut with tools/release.py: 1.0.2 and
1.0.3, both trusting a signing key made here and checking https://localhost:43004/latest.json,
which this test serves with a certificate of its own authority, trusted in the prefix only.

1. 1.0.2 is installed with its setup /S and started: it finds 1.0.3, downloads and verifies it,
   records the attempt, starts the setup with /P /R /UPDATE /ARGS and ends with status 0; the
   setup replaces the program and starts 1.0.3, which removes the record. One uninstall then
   leaves nothing behind.
2. With 1.0.3 signed by another key, 1.0.2 refuses it and keeps running; its next start skips the
   offer with the anti-loop line.

    update_cycle_test.py WINDOWS_BUILD_FOLDER     (under Xvfb: the /P setup shows its progress)
"""

import base64
import functools
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from release_builds import cache_only_build, encoded_key, make_key  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1]).resolve()
ROOT = BUILD / "update-cycle"
PREFIX = ROOT / "prefix"
PORT = 43004
IDENTIFIER = "example.quelm.voraridaru"
PRODUCT = "QUELM Voraridaru"
UNINSTALL_KEY = rf"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{IDENTIFIER}"
WINE_ENV = {**os.environ, "WINEPREFIX": str(PREFIX), "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=d"}
LIMIT = 180  # seconds for anything that waits on Wine


def log(text):
    print(text, flush=True)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def run(command, **options):
    options.setdefault("check", True)
    options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, **options)


def eventually(condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting until {what}")
        time.sleep(0.2)


def wine(*arguments, **options):
    """A Windows program in the test's prefix, bounded by the wrapper's time limit."""
    command = [str(SOURCE / "cmake" / "wine-run.sh"), str(PREFIX), *map(str, arguments)]
    options.setdefault("stdout", subprocess.DEVNULL)
    options.setdefault("stderr", subprocess.DEVNULL)
    return run(command, env={**WINE_ENV, "QUELM_WINE_TIMEOUT": str(LIMIT)}, **options)


def start_wine_server():
    # Its system processes are started by a client whose output goes nowhere, so that none of
    # them holds on to the output of this test (see cmake/wine-prefix.sh).
    if not (PREFIX / "system.reg").exists():
        run(["timeout", "300", "wineboot", "-i"], env=WINE_ENV, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
    run(["timeout", "60", "wineserver", "-p"], env=WINE_ENV, check=False,
        stderr=subprocess.DEVNULL)
    wine("cmd", "/c", "exit")


def stop_wine_processes():
    for action in ("-k", "-w"):
        run(["timeout", "60", "wineserver", action], env=WINE_ENV, check=False,
            stderr=subprocess.DEVNULL)
    start_wine_server()


def listening(port=3001):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# --- Keys, certificates and the releases ----------------------------------------------------


def make_certificates():
    """A test authority and a certificate for localhost (Wine ignores IP address names)."""
    folder = ROOT / "tls"
    folder.mkdir(exist_ok=True)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-keyout", str(folder / "ca.key"), "-out", str(folder / "ca.pem"),
         "-subj", "/CN=update cycle test authority",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(folder / "server.key"),
         "-out", str(folder / "server.csr"), "-subj", "/CN=localhost"], **quiet)
    (folder / "server.ext").write_text(
        "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n", encoding="ascii")
    run(["openssl", "x509", "-req", "-in", str(folder / "server.csr"), "-CA",
         str(folder / "ca.pem"), "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-days", "2",
         "-extfile", str(folder / "server.ext"), "-out", str(folder / "server.pem")], **quiet)
    return folder


def release_build(name, version, public_key):
    """A build folder holding only the cache: the Windows build's, as a headless test variant
    trusting `public_key` at `version`, checking this test's server. Kept between runs, so that
    the release builds inside it are brought up to date rather than made again."""
    values = {
        "QUELM_VERSION": version,
        "QUELM_UPDATE_PUBKEY": encoded_key(public_key),
        "QUELM_UPDATE_ENDPOINT": f"https://localhost:{PORT}/latest.json",
        "QUELM_HOSTED_URL": "https://127.0.0.1:43001/",
        "QUELM_ALLOWED_ORIGINS": "https://127.0.0.1:43001",
        "QUELM_DEFAULT_PRINTER_HOST": "127.0.0.1",
    }
    return cache_only_build(BUILD, ROOT / "builds" / name, values,
                            remove=("QUELM_HEADLESS_WINDOW",),
                            extra="QUELM_HEADLESS_WINDOW:BOOL=ON\n")


def cut_release(build, version, key, out):
    log(f"cutting release {version}")
    run([sys.executable, str(SOURCE / "tools" / "release.py"), "--build", str(build), "--version",
         version, "--key", str(key), "--base-url", f"https://localhost:{PORT}/", "--out", str(out),
         "--notes", "Prueba del ciclo", "--test-variant"], stdout=subprocess.DEVNULL,
        timeout=1800)
    return out / f"quelm-voraridaru-{version}-setup.exe"


def sign_with(key, setup, served):
    """Signs the served setup with `key` and names that signature in the served manifest."""
    signature = served / (setup.name + ".sig")
    run(["minisign", "-S", "-s", str(key), "-m", str(setup), "-x", str(signature), "-t",
         f"file:{setup.name}"], stdout=subprocess.DEVNULL)
    manifest_path = served / "latest.json"
    manifest = json.loads(manifest_path.read_text(encoding="utf-8"))
    encoded = base64.b64encode(signature.read_bytes()).decode("ascii")
    for entry in manifest["platforms"].values():
        entry["signature"] = encoded
    manifest_path.write_text(json.dumps(manifest), encoding="utf-8")


class Server:
    """Serves a folder over https on 127.0.0.1:PORT."""

    def __init__(self, folder, tls):
        handler = functools.partial(Quiet, directory=str(folder))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls / "server.pem", tls / "server.key")
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    requests = []

    def log_message(self, format, *args):
        Quiet.requests.append(self.path)


# --- The installed program --------------------------------------------------------------------


def user_folder():
    folders = list((PREFIX / "drive_c" / "users").glob("*/AppData"))
    folders = [folder for folder in folders if folder.parent.name != "Public"]
    check(len(folders) == 1, f"expected one user folder in the prefix, found {folders}")
    return folders[0]


def installed_folder():
    return user_folder() / "Local" / "Programs" / PRODUCT


def attempt_record():
    return user_folder() / "Local" / IDENTIFIER / "update_attempt.txt"


def shortcut():
    return (user_folder() / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
            f"{PRODUCT}.lnk")


def registered_version():
    result = wine("reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion", check=False,
                  stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        return None
    match = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", result.stdout)
    return match.group(1) if match else None


def file_version(executable):
    """The FileVersion text of an executable's version information."""
    data = executable.read_bytes()
    key = "FileVersion\0".encode("utf-16-le")
    at = data.find(key)
    check(at >= 0, f"{executable} has no version information")
    # The value follows its name after the padding to a four-byte boundary.
    value = data[at + len(key):at + len(key) + 64].decode("utf-16-le", errors="replace")
    return value.lstrip("\0").split("\0")[0]


class Program:
    """The installed program, started as a user would, its standard error kept in a file."""

    def __init__(self, name):
        self.log = ROOT / f"{name}.stderr"
        self.output = open(self.log, "wb")
        self.process = subprocess.Popen(
            [str(SOURCE / "cmake" / "wine-run.sh"), str(PREFIX),
             str(installed_folder() / "quelm-voraridaru.exe")],
            env={**WINE_ENV, "QUELM_WINE_TIMEOUT": "900"}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self.output)

    def error_output(self):
        return self.log.read_text(encoding="utf-8", errors="replace")

    def wait(self):
        try:
            return self.process.wait(timeout=LIMIT)
        finally:
            self.output.close()

    def running(self):
        return self.process.poll() is None


def install(setup):
    wine(setup, "/S")
    check(registered_version() == "1.0.2", "1.0.2 is not installed")
    check(not attempt_record().exists(), "an attempt record before any update")


def uninstall_leaves_nothing():
    folder = installed_folder()
    wine(folder / "uninstall.exe", "/S")
    eventually(lambda: not folder.exists(), "the installed folder is gone")
    eventually(lambda: registered_version() is None, "the uninstall key is gone")
    check(not shortcut().exists(), "the Start-menu shortcut is left")
    check(not (user_folder() / "Local" / IDENTIFIER).exists(), "the data folder is left")


# --- The two cases ----------------------------------------------------------------------------


def update_takes_effect(setup_102):
    install(setup_102)
    old = Program("1.0.2")
    status = old.wait()
    exited = time.monotonic()
    check(status == 0, f"1.0.2 ended with {status}:\n{old.error_output()}")
    check("[updater]" not in old.error_output(), old.error_output())
    eventually(listening, "the new program listens on 3001")
    log(f"from the old program's exit to the new one listening: "
        f"{time.monotonic() - exited:.1f} s")
    eventually(lambda: not attempt_record().exists(), "1.0.3 removes the attempt record")
    check(registered_version() == "1.0.3", f"registered version {registered_version()}")
    check(file_version(installed_folder() / "quelm-voraridaru.exe") == "1.0.3",
          "the installed program is not 1.0.3")
    check(shortcut().exists(), "the update lost the Start-menu shortcut")
    stop_wine_processes()
    uninstall_leaves_nothing()


def foreign_signature_is_refused(setup_102):
    install(setup_102)
    first = Program("1.0.2-refusing")
    eventually(lambda: "[updater] fallo instalando 1.0.3" in first.error_output(),
               "1.0.2 reports the refused package")
    check(first.running() and listening(), "1.0.2 stopped after refusing the package")
    check(registered_version() == "1.0.2", "the refused package was installed")
    stop_wine_processes()
    first.wait()

    second = Program("1.0.2-again")
    line = "[updater] 1.0.3 ya se intentó y no aplicó; se omite (anti-loop)"
    eventually(lambda: line in second.error_output(), "the next start prints the anti-loop line")
    check(second.running(), "1.0.2 stopped after the anti-loop line")
    stop_wine_processes()
    second.wait()
    uninstall_leaves_nothing()


def main():
    ROOT.mkdir(parents=True, exist_ok=True)
    for stale in ("prefix", "served", "v102", "tls"):
        shutil.rmtree(ROOT / stale, ignore_errors=True)
    key, public = make_key(ROOT, "release")
    other_key, _ = make_key(ROOT, "other")
    tls = make_certificates()
    served = ROOT / "served"
    setup_102 = cut_release(release_build("1.0.1", "1.0.1", public), "1.0.2", key, ROOT / "v102")
    setup_103 = cut_release(release_build("1.0.2", "1.0.2", public), "1.0.3", key, served)
    check(not listening(PORT) and not listening(), "a port of this test is taken")

    log("making the Wine prefix")
    start_wine_server()
    with open(tls / "ca.pem", "rb") as authority:
        wine(BUILD / "tests" / "updater" / "quelm-trust-test-ca.exe", stdin=authority)
    server = Server(served, tls)
    try:
        log("update signed by the trusted key")
        update_takes_effect(setup_102)
        log("update signed by another key")
        sign_with(other_key, setup_103, served)
        foreign_signature_is_refused(setup_102)
    finally:
        server.stop()
        run(["timeout", "60", "wineserver", "-k"], env=WINE_ENV, check=False,
            stderr=subprocess.DEVNULL)
    log("passed")


if __name__ == "__main__":
    main()
