#!/usr/bin/env python3
"""The release tool against a build folder made from the Windows test build's settings, with a
signing key made here: a release is built, signed, checked and published whole, and every bad
input is refused without a file written.

    release_test.py WINDOWS_BUILD_FOLDER
"""

import base64
import json
import re
import subprocess
import sys
import shutil
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from release_builds import cache_only_build, encoded_key, make_key  # noqa: E402

TOOL = Path(__file__).resolve().parents[2] / "tools" / "release.py"
WINDOWS_BUILD = Path(sys.argv.pop(1)).resolve()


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

    def release(self, out, version="1.0.3", key=None, build=None,
                base_url="https://localhost:43003/1.0.3/"):
        command = [sys.executable, str(TOOL), "--build", str(build or self.build), "--version",
                   version, "--key", str(key or self.key), "--base-url", base_url, "--out",
                   str(out), "--notes", "Recibos más rápidos"]
        return subprocess.run(command, capture_output=True, text=True, timeout=1800)

    def test_publishes_a_signed_setup_and_its_manifest(self):
        out = self.root / "published"
        result = self.release(out)
        self.assertEqual(result.returncode, 0, result.stderr)
        setup_name = "quelm-voraridaru-1.0.3-setup.exe"
        self.assertEqual(sorted(path.name for path in out.iterdir()),
                         sorted([setup_name, setup_name + ".sig", "latest.json"]))
        setup, signature = out / setup_name, out / (setup_name + ".sig")
        self.assertEqual(setup.read_bytes()[:2], b"MZ")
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
        ]
        for options, message in cases:
            with self.subTest(**{name: str(value) for name, value in options.items()}):
                out = self.root / "refused"
                result = self.release(out, **options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(list(out.iterdir()) if out.exists() else [], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
