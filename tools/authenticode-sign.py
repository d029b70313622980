#!/usr/bin/env python3
"""Signs one Windows executable in place with Authenticode, for the installer build.

    authenticode-sign.py FILE

The installer build runs it on the program before packing it, on the uninstaller before packing
it, and on the finished setup, when the build was configured with QUELM_AUTHENTICODE_SIGNER (the
release tool does that). The certificate comes from the environment, which the release tool sets
for the build it runs:

    QUELM_AUTHENTICODE_PFX            the PKCS#12 file with the certificate and its private key
    QUELM_AUTHENTICODE_PASSWORD       its password
    QUELM_AUTHENTICODE_TIMESTAMP_URL  an RFC 3161 time-stamping server (optional)

The password reaches osslsigncode through a file only this user can read, never on a command line,
where every user of the machine could read it. Only options that Debian 12's osslsigncode (2.5)
has are used.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

PRODUCT = "QUELM Voraridaru"


def sign(path):
    pfx = os.environ.get("QUELM_AUTHENTICODE_PFX")
    password = os.environ.get("QUELM_AUTHENTICODE_PASSWORD")
    if not pfx or password is None:
        sys.exit("authenticode-sign: QUELM_AUTHENTICODE_PFX and QUELM_AUTHENTICODE_PASSWORD "
                 "must be set")
    timestamp_url = os.environ.get("QUELM_AUTHENTICODE_TIMESTAMP_URL", "")
    path = Path(path)
    with tempfile.TemporaryDirectory(prefix=".authenticode-", dir=path.parent) as folder:
        password_file = Path(folder) / "password"
        descriptor = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as out:
            out.write(password)
        signed = Path(folder) / path.name
        command = ["osslsigncode", "sign", "-pkcs12", pfx, "-readpass", str(password_file),
                   "-h", "sha256", "-n", PRODUCT]
        if timestamp_url:
            command += ["-ts", timestamp_url]
        command += ["-in", str(path), "-out", str(signed)]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"authenticode-sign: signing {path.name} failed "
                     f"(exit status {result.returncode}):\n{result.stdout}{result.stderr}")
        os.replace(signed, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: authenticode-sign.py FILE")
    sign(sys.argv[1])
