#!/usr/bin/env python3
"""The release tool against a build folder made from the Windows test build's settings, with a
signing key made here: a release is built, signed, checked and published whole, and every bad
input is refused without a file written.

    release_test.py WINDOWS_BUILD_FOLDER
"""

import base64
import http.server
import json
import os
import re
import subprocess
import sys
import shutil
import threading
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from release_builds import cache_only_build, encoded_key, make_key  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
TOOL = SOURCE / "tools" / "release.py"
WINDOWS_BUILD = Path(sys.argv.pop(1)).resolve()
PASSWORD = "contraseña de firma"
WINE_LIMIT = 300  # seconds for anything that runs under Wine


def make_code_signing(folder, name):
    """A certificate authority and a code-signing certificate it issued, the latter in a PKCS#12
    file with its key and PASSWORD: (pfx file, authority's certificate)."""
    folder = folder / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, cwd=folder, capture_output=True,
                       env={**os.environ, "PASSWORD": PASSWORD})

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", f"/CN=Test code-signing CA {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", f"/CN=QUELM test publisher {name}")
    (folder / "signer.ext").write_text("basicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "signer.ext", "-out", "signer.pem")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile",
            "ca.pem", "-out", "signer.pfx", "-passout", "env:PASSWORD")
    return folder / "signer.pfx", folder / "ca.pem"


def authenticode_verifies(path, authority, time_stamping_authority=None):
    """osslsigncode's verdict on `path` against `authority` alone (and the time-stamping one, if
    given): (accepted, its output)."""
    stamped = ["-TSA-CAfile", str(time_stamping_authority)] if time_stamping_authority else []
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(authority), *stamped, "-in",
                             str(path)], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    return result.returncode == 0, result.stdout + result.stderr


TSA_CONFIGURATION = """[ tsa ]
default_tsa = stand_in
[ stand_in ]
serial = serial
crypto_device = builtin
signer_cert = tsa.pem
certs = tsa.pem
signer_key = tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.2
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def make_time_stamping(folder):
    """A certificate authority and a time-stamping certificate it issued, with the configuration
    of `openssl ts -reply` in `folder`; gives the authority's certificate."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, cwd=folder, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=Test time-stamping CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
            "-subj", "/CN=Test time-stamping authority")
    (folder / "tsa.ext").write_text("basicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=critical,timeStamping\n")
    openssl("x509", "-req", "-in", "tsa.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "tsa.ext", "-out", "tsa.pem")
    (folder / "tsa.cnf").write_text(TSA_CONFIGURATION)
    (folder / "serial").write_text("01\n")
    return folder / "ca.pem"


class TimestampStandIn:
    """A time-stamping server on loopback that records each request and, given the folder of
    make_time_stamping, answers it with `openssl ts -reply`; otherwise it refuses it."""

    def __init__(self, authority_folder=None):
        self.requests = []
        recorded = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                recorded.append((self.path, self.headers.get("Content-Type"), body))
                try:
                    if authority_folder is None:
                        self.send_error(503)
                        return
                    (authority_folder / "query.tsq").write_bytes(body)
                    subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                                    "query.tsq", "-out", "reply.tsr"], check=True,
                                   cwd=authority_folder, capture_output=True)
                    reply = (authority_folder / "reply.tsr").read_bytes()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/timestamp-reply")
                    self.send_header("Content-Length", str(len(reply)))
                    self.end_headers()
                    self.wfile.write(reply)
                except OSError:
                    pass  # the client may have gone already

            def log_message(self, *arguments):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_port}/tsa"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def fake_build(folder, public_key, version="1.0.2", windows=True, encoded=None, extra=""):
    """A build folder holding only the cache: the Windows test build's, with this key and version."""
    values = {"QUELM_UPDATE_PUBKEY": encoded or encoded_key(public_key), "QUELM_VERSION": version}
    return cache_only_build(WINDOWS_BUILD, folder, values,
                            remove=() if windows else ("QUELM_MINGW_PREFIX",), extra=extra)


class ReleaseTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Inside the build tree, in the same place every run: the release build it makes is then
        # brought up to date rather than made again.
        cls.root = WINDOWS_BUILD / "release-test"
        kept = cls.root / "build" / "release"
        if cls.root.exists():
            for path in cls.root.iterdir():
                if path.name != "build":
                    shutil.rmtree(path) if path.is_dir() else path.unlink()
        for path in (cls.root / "build").glob("*"):
            if path != kept:
                shutil.rmtree(path) if path.is_dir() else path.unlink()
        cls.root.mkdir(parents=True, exist_ok=True)
        cls.key, cls.public = make_key(cls.root, "release")
        cls.other_key, _ = make_key(cls.root, "other")
        cls.build = fake_build(cls.root / "build", cls.public)
        cls.pfx, cls.authority = make_code_signing(cls.root, "release")
        cls.other_pfx, cls.other_authority = make_code_signing(cls.root, "other")

    def release(self, out, version="1.0.3", key=None, build=None,
                base_url="https://localhost:43003/1.0.3/", pfx=None, timestamp_url=None,
                password=PASSWORD):
        command = [sys.executable, str(TOOL), "--build", str(build or self.build), "--version",
                   version, "--key", str(key or self.key), "--base-url", base_url, "--out",
                   str(out), "--notes", "Recibos más rápidos"]
        if pfx is not None:
            command += ["--authenticode-pfx", str(pfx)]
        if timestamp_url is not None:
            command += ["--timestamp-url", timestamp_url]
        environment = dict(os.environ)
        environment.pop("QUELM_AUTHENTICODE_PASSWORD", None)
        if password is not None:
            environment["QUELM_AUTHENTICODE_PASSWORD"] = password
        return subprocess.run(command, capture_output=True, text=True, timeout=1800,
                              env=environment, stdin=subprocess.DEVNULL)

    def test_publishes_a_signed_setup_and_its_manifest(self):
        out = self.root / "published"
        result = self.release(out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("this release is UNSIGNED", result.stderr)
        setup_name = "quelm-voraridaru-1.0.3-setup.exe"
        self.assertEqual(sorted(path.name for path in out.iterdir()),
                         sorted([setup_name, setup_name + ".sig", "latest.json"]))
        setup, signature = out / setup_name, out / (setup_name + ".sig")
        self.assertEqual(setup.read_bytes()[:2], b"MZ")
        self.assertIn("No signature found", authenticode_verifies(setup, self.authority)[1])
        subprocess.run(["minisign", "-V", "-q", "-p", str(self.public), "-m", str(setup), "-x",
                        str(signature)], check=True)
        lines = signature.read_text(encoding="utf-8").splitlines()
        self.assertEqual(base64.b64decode(lines[1])[:2], b"ED")  # prehashed
        self.assertRegex(lines[2], r"^trusted comment: timestamp:\d+\tfile:" +
                         re.escape(setup_name) + r"\tversion:1\.0\.3$")

        manifest = json.loads((out / "latest.json").read_text(encoding="utf-8"))
        self.assertEqual(manifest["version"], "1.0.3")
        self.assertEqual(manifest["notes"], "Recibos más rápidos")
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        entry = {"signature": base64.b64encode(signature.read_bytes()).decode("ascii"),
                 "url": f"https://localhost:43003/1.0.3/{setup_name}"}
        self.assertEqual(manifest["platforms"],
                         {"windows-x86_64-nsis": entry, "windows-x86_64": entry})

        # The setup carries the new version; the build it was cut from keeps its own.
        self.assertIn("QUELM_VERSION:STRING=1.0.2",
                      (self.build / "CMakeCache.txt").read_text(encoding="utf-8"))
        self.assertIn("1.0.3".encode("utf-16-le"), setup.read_bytes())

        # The same version again is refused, and what was published stays as it was.
        before = {path.name: path.read_bytes() for path in out.iterdir()}
        again = self.release(out)
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("already holds a release of 1.0.3", again.stderr)
        self.assertEqual({path.name: path.read_bytes() for path in out.iterdir()}, before)

    def test_refuses_bad_input_and_writes_nothing(self):
        missing = self.root / "no-such.key"
        not_a_key = self.root / "not-a.key"
        not_a_key.write_text("untrusted comment: hello\nbm90IGEga2V5\n", encoding="utf-8")
        linux_build = fake_build(self.root / "linux-build", self.public, windows=False)
        candidate_build = fake_build(self.root / "rc-build", self.public, version="1.0.3-rc.10")
        bad_key_build = fake_build(self.root / "bad-key-build", self.public, encoded="bm90IGEga2V5")
        variant_build = fake_build(self.root / "variant-build", self.public,
                                   extra="QUELM_HEADLESS_WINDOW:BOOL=ON\n")
        cases = [
            ({"version": "1.0"}, "not a semantic version"),
            ({"version": "v1.0.3"}, "not a semantic version"),
            ({"version": "1.0.2"}, "not greater than the build's 1.0.2"),
            ({"version": "1.0.2-rc.1"}, "not greater than the build's 1.0.2"),
            ({"key": missing}, "cannot read the secret key"),
            ({"key": not_a_key}, "is not a minisign secret key"),
            ({"build": self.root / "nowhere"}, "cannot read the build folder"),
            ({"build": linux_build}, "is not a Windows build"),
            ({"build": candidate_build, "version": "1.0.3-rc.9"},
             "not greater than the build's 1.0.3-rc.10"),
            ({"build": bad_key_build}, "QUELM_UPDATE_PUBKEY is not a minisign public key"),
            ({"build": variant_build}, "is a test variant (QUELM_HEADLESS_WINDOW)"),
            ({"base_url": "http://localhost/1.0.3/"}, "is not an https address"),
            # Found only once the setup is signed: the key is not the build's.
            ({"key": self.other_key}, "does not verify with the public key the build"),
            ({"timestamp_url": "http://127.0.0.1:9/"}, "--timestamp-url needs --authenticode-pfx"),
            ({"pfx": self.pfx, "timestamp_url": "ftp://127.0.0.1/"}, "is not an http or https"),
            ({"pfx": self.pfx, "password": "otra"}, "cannot open the certificate"),
            ({"pfx": self.root / "no-such.pfx"}, "cannot open the certificate"),
            ({"pfx": self.key}, "cannot open the certificate"),
            ({"pfx": self.pfx, "password": None}, "no password for"),
        ]
        for options, message in cases:
            with self.subTest(**{name: str(value) for name, value in options.items()}):
                out = self.root / "refused"
                result = self.release(out, **options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(list(out.iterdir()) if out.exists() else [], [])

    def test_signs_the_program_the_uninstaller_and_the_setup_with_authenticode(self):
        out = self.root / "signed"
        result = self.release(out, pfx=self.pfx)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("UNSIGNED", result.stderr)
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)
        setup_name = "quelm-voraridaru-1.0.3-setup.exe"
        setup, signature = out / setup_name, out / (setup_name + ".sig")
        accepted, report = authenticode_verifies(setup, self.authority)
        self.assertTrue(accepted, report)
        # The updater's trust is still the minisign key, over the setup as signed.
        subprocess.run(["minisign", "-V", "-q", "-p", str(self.public), "-m", str(setup), "-x",
                        str(signature)], check=True)

        # What the setup installs: the program and the uninstaller it writes, each signed.
        installed = self.install_under_wine(setup)
        for name in ("quelm-voraridaru.exe", "uninstall.exe"):
            with self.subTest(installed=name):
                accepted, report = authenticode_verifies(installed / name, self.authority)
                self.assertTrue(accepted, report)

        # The same setup signed by another certificate is reported, and is no longer the file
        # that minisign signed.
        unsigned, resigned = self.root / "unsigned.exe", self.root / "resigned.exe"
        password_file = self.root / "password"
        password_file.write_text(PASSWORD, encoding="utf-8")
        for path in (unsigned, resigned):
            path.unlink(missing_ok=True)
        for command in (["remove-signature", "-in", str(setup), "-out", str(unsigned)],
                        ["sign", "-pkcs12", str(self.other_pfx), "-readpass", str(password_file),
                         "-h", "sha256", "-in", str(unsigned), "-out", str(resigned)]):
            subprocess.run(["osslsigncode", *command], check=True, capture_output=True)
        accepted, report = authenticode_verifies(resigned, self.authority)
        self.assertFalse(accepted, report)
        self.assertTrue(authenticode_verifies(resigned, self.other_authority)[0])
        forged = subprocess.run(["minisign", "-V", "-q", "-p", str(self.public), "-m",
                                 str(resigned), "-x", str(signature)], capture_output=True)
        self.assertNotEqual(forged.returncode, 0)

    def test_timestamps_the_signatures_with_the_server_given(self):
        # A server that refuses: nothing is published, though the option reached the signing as
        # an RFC 3161 request.
        refusing = TimestampStandIn()
        try:
            out = self.root / "timestamp-refused"
            result = self.release(out, pfx=self.pfx, timestamp_url=refusing.url)
        finally:
            refusing.close()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("building the installer failed", result.stderr)
        self.assertEqual(list(out.iterdir()) if out.exists() else [], [])
        self.assertGreaterEqual(len(refusing.requests), 1)
        path, content_type, body = refusing.requests[0]
        self.assertEqual((path, content_type), ("/tsa", "application/timestamp-query"))
        self.assertEqual(body[:1], b"\x30")  # a DER sequence, the TimeStampReq

        # A server that answers: the program, the uninstaller and the setup are each stamped.
        time_stamping = self.root / "time-stamping"
        time_stamping_authority = make_time_stamping(time_stamping)
        answering = TimestampStandIn(time_stamping)
        try:
            out = self.root / "timestamped"
            result = self.release(out, pfx=self.pfx, timestamp_url=answering.url)
        finally:
            answering.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(answering.requests), 3)
        accepted, report = authenticode_verifies(out / "quelm-voraridaru-1.0.3-setup.exe",
                                                 self.authority, time_stamping_authority)
        self.assertTrue(accepted, report)
        self.assertIn("Timestamp Server Signature verification: ok", report)

    def install_under_wine(self, setup):
        """Installs `setup` silently in a Wine prefix of this test's own; gives the folder."""
        prefix = self.root / "wine-prefix"
        shutil.rmtree(prefix, ignore_errors=True)
        environment = {**os.environ, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all",
                       "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=d"}
        environment.pop("DISPLAY", None)
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL, "env": environment}
        try:
            subprocess.run(["timeout", str(WINE_LIMIT), "wineboot", "-i"], check=True, **quiet)
            subprocess.run([str(SOURCE / "cmake" / "wine-run.sh"), str(prefix), str(setup), "/S",
                            "/D=C:\\quelm-signed"], check=True,
                           **{**quiet, "env": {**environment,
                                               "QUELM_WINE_TIMEOUT": str(WINE_LIMIT)}})
        finally:
            subprocess.run(["timeout", "60", "wineserver", "-k"], env=environment,
                           stderr=subprocess.DEVNULL)
        return prefix / "drive_c" / "quelm-signed"


if __name__ == "__main__":
    unittest.main(verbosity=2)
