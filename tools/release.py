#!/usr/bin/env python3
"""Cuts a release of the Windows program from a Windows build folder.

    tools/release.py --build build/windows-release --version 1.0.3 --key ~/quelm.key \\
        --base-url https://updates.example.com/1.0.3/ [--notes TEXT] [--out release] \\
        [--authenticode-pfx code-signing.pfx [--timestamp-url http://timestamp.example.com/]]

It builds the program and its installer at the new version in a folder of its own inside the
build folder (<build>/release/<version>, with every deployment value of the build), signs the
setup with the minisign secret key in --key (the minisign program asks for its password), checks
the signature against the public key the build was configured with, and writes three files into
--out:

    quelm-voraridaru-<version>-setup.exe       the installer
    quelm-voraridaru-<version>-setup.exe.sig   its minisign signature (prehashed, trusted comment)
    latest.json                                 the update manifest naming both Windows entries

With --authenticode-pfx the program, its uninstaller and the setup are signed with that
Authenticode certificate (osslsigncode), each before it is packed, so that Windows names the
publisher; the certificate's password comes from QUELM_AUTHENTICODE_PASSWORD or is asked for, and
never travels on a command line. --timestamp-url adds an RFC 3161 timestamp, which keeps the
signatures valid after the certificate expires. Without a certificate the release is unsigned, and
the tool says so. Either way the updater trusts only the minisign signature, which is made last
and so covers the setup as published.

A version that is not a semantic version, or not greater than the build's, is refused before
anything is built, and so is a build configured as a test variant (a window that shows nothing,
or updates over plain http) unless --test-variant says that is meant. Nothing is written unless
everything succeeded: the files are made in a folder beside --out and renamed into place, the
manifest last, and a folder that already holds this version's setup is refused.
"""

import argparse
import base64
import datetime
import getpass
import json
import os
import binascii
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

IDENTIFIER = r"(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)"
SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    rf"(?:-({IDENTIFIER}(?:\.{IDENTIFIER})*))?"
    r"(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$", re.ASCII)

# The deployment values a release build takes over from the build it is cut from.
CARRIED = [
    "CMAKE_BUILD_TYPE", "CMAKE_TOOLCHAIN_FILE", "QUELM_MINGW_PREFIX", "QUELM_WEBVIEW2_SDK",
    "QUELM_HOSTED_URL", "QUELM_UPDATE_ENDPOINT", "QUELM_UPDATE_PUBKEY", "QUELM_IDENTIFIER",
    "QUELM_DEFAULT_PRINTER_HOST", "QUELM_ALLOWED_ORIGINS", "QUELM_UPDATER_INSECURE_TRANSPORT",
    "QUELM_HEADLESS_WINDOW",
]
# Settings only a test variant has.
TEST_ONLY = ["QUELM_HEADLESS_WINDOW", "QUELM_UPDATER_INSECURE_TRANSPORT"]


class ReleaseError(Exception):
    pass


def parse_version(text):
    match = SEMVER.match(text)
    if not match:
        raise ReleaseError(f"`{text}` is not a semantic version (like 1.0.3 or 1.1.0-beta.1)")
    return match


def precedence(match):
    """A key ordering versions as semantic versioning does (build metadata is ignored)."""
    core = tuple(int(match.group(i)) for i in (1, 2, 3))
    if match.group(4) is None:
        return core, (1,)
    parts = []
    for part in match.group(4).split("."):
        parts.append((0, int(part), "") if part.isdigit() else (1, 0, part))
    return core, (0, tuple(parts))


def read_cache(build):
    cache = build / "CMakeCache.txt"
    try:
        lines = cache.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) else "not text"
        raise ReleaseError(f"cannot read the build folder {build}: {reason}") from None
    values = {}
    for line in lines:
        match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line)
        if match:
            values[match.group(1)] = match.group(2)
    if "QUELM_MINGW_PREFIX" not in values:
        raise ReleaseError(f"{build} is not a Windows build (configure it with the windows preset)")
    for name in ("CMAKE_HOME_DIRECTORY", "QUELM_VERSION", "QUELM_UPDATE_PUBKEY"):
        if not values.get(name):
            raise ReleaseError(f"the build folder {build} has no {name}")
    return values


def public_key_file(encoded):
    """The build's QUELM_UPDATE_PUBKEY as the minisign public key file it encodes."""
    try:
        text = base64.b64decode(encoded, validate=True).decode("utf-8")
        key = base64.b64decode(text.splitlines()[1], validate=True)
    except (binascii.Error, ValueError, IndexError):
        raise ReleaseError("the build's QUELM_UPDATE_PUBKEY is not a minisign public key") from None
    if not text.startswith("untrusted comment:") or len(key) != 42 or key[:2] != b"Ed":
        raise ReleaseError("the build's QUELM_UPDATE_PUBKEY is not a minisign public key")
    return text.encode("utf-8")


def read_secret_key(path):
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) else "not text"
        raise ReleaseError(f"cannot read the secret key {path}: {reason}") from None
    if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
        raise ReleaseError(f"{path} is not a minisign secret key")
    try:
        key = base64.b64decode(lines[1], validate=True)
    except ValueError:
        raise ReleaseError(f"{path} is not a minisign secret key") from None
    if len(key) < 2 or key[:2] != b"Ed":
        raise ReleaseError(f"{path} is not a minisign secret key")


def run(command, what, **options):
    try:
        result = subprocess.run(command, **options)
    except OSError as error:
        raise ReleaseError(f"{what} failed: {command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        raise ReleaseError(f"{what} failed (exit status {result.returncode})")
    return result


SIGNER = Path(__file__).resolve().parent / "authenticode-sign.py"
PASSWORD_VARIABLE = "QUELM_AUTHENTICODE_PASSWORD"
SYSTEM_CERTIFICATES = Path("/etc/ssl/certs/ca-certificates.crt")


class Authenticode:
    """The code-signing certificate of a release, and what checking a signature by it takes."""

    def __init__(self, pfx, password, timestamp_url, staging):
        self.pfx = Path(pfx).resolve()
        self.password = password
        self.timestamp_url = timestamp_url
        self.trusted = staging / "authenticode-trusted.pem"
        certificates = None
        # OpenSSL 3 reads the older PKCS#12 encryption (RC2, 3DES) only as "legacy".
        for legacy in ([], ["-legacy"]):
            result = subprocess.run(
                ["openssl", "pkcs12", "-in", str(self.pfx), "-nokeys", "-passin",
                 f"env:{PASSWORD_VARIABLE}", *legacy], capture_output=True, text=True,
                env={**os.environ, PASSWORD_VARIABLE: password}, stdin=subprocess.DEVNULL)
            if result.returncode == 0 and "BEGIN CERTIFICATE" in result.stdout:
                certificates = result.stdout
                break
        if certificates is None:
            raise ReleaseError(f"cannot open the certificate {pfx}: not a PKCS#12 file, or not "
                               f"this password ({PASSWORD_VARIABLE} or the one typed)")
        # A signature checks out when it chains to the certificate's own chain, or to a
        # certificate authority the system trusts (a root that the file does not carry).
        system = SYSTEM_CERTIFICATES.read_text() if SYSTEM_CERTIFICATES.is_file() else ""
        self.trusted.write_text(certificates + system)

    def environment(self):
        """What the installer build's signer reads."""
        return {"QUELM_AUTHENTICODE_PFX": str(self.pfx), PASSWORD_VARIABLE: self.password,
                "QUELM_AUTHENTICODE_TIMESTAMP_URL": self.timestamp_url or ""}

    def check(self, path, what):
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.trusted), "-in",
                                 str(path)], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise ReleaseError(f"{what} is not signed by the certificate in {self.pfx}:\n"
                               f"{result.stdout}{result.stderr}")


def build_release(cache, build, version, authenticode):
    """Configures and builds the installer at `version`, signed when `authenticode` is given;
    gives the setup's path."""
    folder = build / "release" / version
    definitions = [f"-D{name}={cache[name]}" for name in CARRIED if name in cache]
    definitions += [f"-DQUELM_VERSION={version}", "-DQUELM_BUILD_TESTS=OFF",
                    f"-DQUELM_AUTHENTICODE_SIGNER={SIGNER if authenticode else ''}"]
    run(["cmake", "-S", cache["CMAKE_HOME_DIRECTORY"], "-B", str(folder), "-G", "Ninja",
         *definitions], "configuring the release build", stdout=subprocess.DEVNULL)
    setup = folder / "installer" / f"quelm-voraridaru-{version}-setup.exe"
    # A setup of an earlier run may carry another certificate's signatures, or none: the build
    # cannot tell, so the installer is always packed again.
    setup.unlink(missing_ok=True)
    environment = {**os.environ, **(authenticode.environment() if authenticode else {})}
    run(["cmake", "--build", str(folder), "--target", "installer"], "building the installer",
        env=environment)
    if not setup.is_file():
        raise ReleaseError(f"the build made no {setup}")
    if authenticode:
        # The uninstaller exists only inside the setup; the build signed it as it signed these.
        authenticode.check(folder / "installer" / "installer-stage" / "quelm-voraridaru.exe",
                           "the program")
        authenticode.check(setup, "the setup")
    return setup


def sign(setup, key, version, staging):
    signature = staging / (setup.name + ".sig")
    comment = f"timestamp:{int(datetime.datetime.now().timestamp())}\tfile:{setup.name}\t" \
              f"version:{version}"
    run(["minisign", "-S", "-s", str(key), "-m", str(setup), "-x", str(signature), "-t", comment],
        "signing with minisign")
    lines = signature.read_text(encoding="utf-8").splitlines()
    try:
        prehashed = len(lines) >= 4 and base64.b64decode(lines[1], validate=True)[:2] == b"ED"
    except (binascii.Error, ValueError):
        prehashed = False
    if not prehashed:
        raise ReleaseError("minisign did not make a prehashed signature")
    return signature


def verify(setup, signature, public_key, staging):
    key_file = staging / "configured.pub"
    key_file.write_bytes(public_key)
    result = subprocess.run(["minisign", "-V", "-q", "-p", str(key_file), "-m", str(setup),
                             "-x", str(signature)], capture_output=True, text=True)
    key_file.unlink()
    if result.returncode != 0:
        raise ReleaseError("the new signature does not verify with the public key the build "
                           "was configured with (QUELM_UPDATE_PUBKEY): is --key its secret key?")


def manifest(version, notes, url, signature):
    encoded = base64.b64encode(signature.read_bytes()).decode("ascii")
    entry = {"signature": encoded, "url": url}
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return {
        "version": version,
        "notes": notes,
        "pub_date": now.isoformat().replace("+00:00", "Z"),
        "platforms": {"windows-x86_64-nsis": entry, "windows-x86_64": dict(entry)},
    }


def release(arguments):
    version_match = parse_version(arguments.version)
    base = urllib.parse.urlsplit(arguments.base_url)
    if base.scheme != "https" or not base.netloc:
        raise ReleaseError(f"--base-url `{arguments.base_url}` is not an https address")
    if arguments.timestamp_url is not None:
        if arguments.authenticode_pfx is None:
            raise ReleaseError("--timestamp-url needs --authenticode-pfx")
        stamp = urllib.parse.urlsplit(arguments.timestamp_url)
        if stamp.scheme not in ("http", "https") or not stamp.netloc:
            raise ReleaseError(f"--timestamp-url `{arguments.timestamp_url}` is not an http or "
                               "https address")
    programs = ["cmake", "minisign"]
    if arguments.authenticode_pfx is not None:
        programs += ["osslsigncode", "openssl"]
    for program in programs:
        if shutil.which(program) is None:
            raise ReleaseError(f"{program} is not installed")
    build = Path(arguments.build).resolve()
    cache = read_cache(build)
    current = parse_version(cache["QUELM_VERSION"])
    if precedence(version_match) <= precedence(current):
        raise ReleaseError(f"version {arguments.version} is not greater than the build's "
                           f"{cache['QUELM_VERSION']}")
    variant = [name for name in TEST_ONLY if cache.get(name, "OFF").upper() in ("ON", "1", "TRUE")]
    if variant and not arguments.test_variant:
        raise ReleaseError(f"the build is a test variant ({', '.join(variant)}); pass "
                           "--test-variant if that is meant")
    public_key = public_key_file(cache["QUELM_UPDATE_PUBKEY"])
    read_secret_key(arguments.key)
    out = Path(arguments.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    name = f"quelm-voraridaru-{arguments.version}-setup.exe"
    if (out / name).exists() or (out / (name + ".sig")).exists():
        raise ReleaseError(f"{out} already holds a release of {arguments.version}")

    staging = Path(tempfile.mkdtemp(prefix=f".{out.name}.release-", dir=out.parent))
    placed = []
    try:
        authenticode = None
        if arguments.authenticode_pfx is None:
            print("release: no --authenticode-pfx: this release is UNSIGNED (no Authenticode "
                  "signature): Windows will warn of an unknown publisher", file=sys.stderr)
        else:
            password = os.environ.get(PASSWORD_VARIABLE)
            if password is None:
                try:
                    password = getpass.getpass(f"Password of {arguments.authenticode_pfx}: ")
                except EOFError:
                    raise ReleaseError(f"no password for {arguments.authenticode_pfx}: set "
                                       f"{PASSWORD_VARIABLE} or type it") from None
            authenticode = Authenticode(arguments.authenticode_pfx, password,
                                        arguments.timestamp_url, staging)
        setup = build_release(cache, build, arguments.version, authenticode)
        staged_setup = staging / setup.name
        shutil.copyfile(setup, staged_setup)
        signature = sign(staged_setup, arguments.key, arguments.version, staging)
        verify(staged_setup, signature, public_key, staging)
        url = urllib.parse.urljoin(arguments.base_url.rstrip("/") + "/",
                                   urllib.parse.quote(setup.name))
        staged_manifest = staging / "latest.json"
        staged_manifest.write_text(
            json.dumps(manifest(arguments.version, arguments.notes, url, signature), indent=2,
                       ensure_ascii=False) + "\n", encoding="utf-8")
        # The manifest last: a server never names a setup that is not in place yet.
        for staged in (staged_setup, signature, staged_manifest):
            os.replace(staged, out / staged.name)
            placed.append(out / staged.name)
    except BaseException:
        for path in placed[:2]:  # a new setup and signature; an old manifest cannot come back
            path.unlink(missing_ok=True)
        raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return [out / setup.name, out / (setup.name + ".sig"), out / "latest.json"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the Windows build folder")
    parser.add_argument("--version", required=True, help="the version to publish")
    parser.add_argument("--key", required=True, help="the minisign secret key file")
    parser.add_argument("--base-url", required=True,
                        help="the https address the setup will be served from")
    parser.add_argument("--notes", default="", help="the release notes")
    parser.add_argument("--out", default="release", help="the folder for the three files")
    parser.add_argument("--authenticode-pfx", metavar="FILE",
                        help="sign with this code-signing certificate (PKCS#12); its password "
                        f"comes from {PASSWORD_VARIABLE}, or is asked for")
    parser.add_argument("--timestamp-url", metavar="URL",
                        help="the RFC 3161 time-stamping server for the Authenticode signatures")
    parser.add_argument("--test-variant", action="store_true",
                        help="allow a build configured as a test variant")
    arguments = parser.parse_args()
    try:
        for written in release(arguments):
            print(written)
    except ReleaseError as error:
        sys.exit(f"release: {error}")


if __name__ == "__main__":
    main()
