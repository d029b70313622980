#!/usr/bin/env python3
"""scripts/webview2-sdk.sh offline, each run with a cache of its own and no `dotnet` on PATH: a
package file given by QUELM_WEBVIEW2_NUPKG gives the same SDK folder as the machine's fetched one,
and every way it can go wrong is refused with a message that says why and leaves no SDK behind.

    webview2_sdk_test.py SCRIPT MACHINE_SDK_FOLDER VERSION

The package file is the one the machine's own fetch kept in its SDK folder. Without it (an SDK
folder made by hand) there is nothing to test with, and the test is skipped (status 77).
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
SCRIPT = Path(sys.argv.pop(1)).resolve()
MACHINE_SDK = Path(sys.argv.pop(1)).resolve()
VERSION = sys.argv.pop(1)
PACKAGE_NAME = f"microsoft.web.webview2.{VERSION}.nupkg"
MACHINE_PACKAGE = MACHINE_SDK / PACKAGE_NAME


def files_under(folder):
    """Relative path -> content of every file under folder."""
    return {path.relative_to(folder): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()}


def path_without_dotnet(folder):
    """A PATH of one folder holding a link to every program of this PATH but `dotnet`, so that the
    script can never reach the registry, whatever the machine has installed."""
    folder.mkdir()
    for entry in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(entry):
            continue
        for program in os.scandir(entry):
            link = folder / program.name
            if program.name != "dotnet" and not os.path.lexists(link):
                link.symlink_to(program.path)
    return str(folder)


class WebView2Sdk(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="quelm-webview2-sdk-"))
        self.addCleanup(shutil.rmtree, self.root)
        self.path = path_without_dotnet(self.root / "bin")

    def run_script(self, cache, package=None):
        environment = {key: value for key, value in os.environ.items()
                       if key != "QUELM_WEBVIEW2_NUPKG"}
        environment.update(QUELM_CACHE=str(cache), PATH=self.path)
        if package is not None:
            environment["QUELM_WEBVIEW2_NUPKG"] = str(package)
        return subprocess.run(["bash", str(SCRIPT)], env=environment, capture_output=True,
                              text=True, timeout=120, stdin=subprocess.DEVNULL)

    def copy_of_package(self, name=PACKAGE_NAME):
        copy = self.root / name
        shutil.copyfile(MACHINE_PACKAGE, copy)
        return copy

    def test_a_package_file_given_is_cached_as_a_fetched_one(self):
        cache = self.root / "cache"
        result = self.run_script(cache, self.copy_of_package())
        self.assertEqual(result.returncode, 0, result.stderr)
        sdk = cache / "webview2" / "sdk"
        self.assertEqual(sdk.resolve(), (cache / "webview2" / VERSION).resolve())
        expected = files_under(MACHINE_SDK)
        self.assertEqual(sorted(files_under(sdk)), sorted(expected))
        for relative, content in files_under(sdk).items():
            self.assertEqual(content, expected[relative], f"{relative} differs")

        # Once cached, nothing more is needed: neither the file nor a way to fetch one.
        before = files_under(sdk)
        result = self.run_script(cache)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_under(sdk), before)

    def test_refusals_leave_no_sdk(self):
        pinned = hashlib.sha512(MACHINE_PACKAGE.read_bytes()).hexdigest()
        tampered = self.copy_of_package()
        content = bytearray(tampered.read_bytes())
        content[len(content) // 2] ^= 0xFF
        tampered.write_bytes(content)
        tampered_hash = hashlib.sha512(content).hexdigest()
        missing = self.root / "Downloads" / PACKAGE_NAME

        cases = [
            # (name, QUELM_WEBVIEW2_NUPKG, texts the message must hold)
            ("one byte changed", tampered, [str(tampered), pinned, tampered_hash]),
            ("no such file", missing, [str(missing), "not a file"]),
            ("neither .NET nor a package file", None,
             [".NET SDK", "`dotnet`", f"QUELM_WEBVIEW2_NUPKG=/path/to/{PACKAGE_NAME}", VERSION]),
        ]
        for index, (name, package, texts) in enumerate(cases):
            with self.subTest(name):
                cache = self.root / f"cache-{index}"
                result = self.run_script(cache, package)
                self.assertNotEqual(result.returncode, 0)
                for text in texts:
                    self.assertIn(text, result.stderr)
                left = list((cache / "webview2").iterdir()) if cache.exists() else []
                self.assertEqual(left, [], "the cache holds something after a refusal")


if __name__ == "__main__":
    if not MACHINE_PACKAGE.is_file():
        print(f"No {MACHINE_PACKAGE}: scripts/webview2-sdk.sh keeps it when it fetches the SDK")
        sys.exit(77)
    unittest.main(verbosity=2)
