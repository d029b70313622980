"""What the tests that cut releases from the Windows build's settings share: signing keys, and
build folders that hold only a CMake cache for tools/release.py to read."""

import base64
import re
import subprocess


def make_key(folder, name):
    """A minisign key pair without a password: (secret key file, public key file)."""
    secret, public = folder / f"{name}.key", folder / f"{name}.pub"
    subprocess.run(["minisign", "-G", "-W", "-f", "-s", str(secret), "-p", str(public)],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return secret, public


def encoded_key(public):
    """A public key file as the build value QUELM_UPDATE_PUBKEY holds it."""
    return base64.b64encode(public.read_bytes()).decode("ascii")


def cache_only_build(source, folder, values, remove=(), extra=""):
    """A build folder holding only a CMake cache: `source`'s, with each string entry of `values`
    (name to text) set, the entries named in `remove` left out, and the `extra` lines added."""
    cache = (source / "CMakeCache.txt").read_text(encoding="utf-8")
    for name, value in values.items():
        cache, count = re.subn(rf"(?m)^{name}:STRING=.*$", lambda _: f"{name}:STRING={value}",
                               cache)
        if count != 1:
            raise AssertionError(f"the cache of {source} has no {name}")
    for name in remove:
        cache = re.sub(rf"(?m)^{name}:[A-Z]+=.*\n", "", cache)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "CMakeCache.txt").write_text(cache + extra, encoding="utf-8")
    return folder
