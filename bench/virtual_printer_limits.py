#!/usr/bin/env python3
"""How far past --job-seconds the virtual printer's jobs go on, under clients that never stop.

    bench/virtual_printer_limits.py [--job-seconds N] [--streams N] [--printer PATH]

Starts the printer on a free loopback port with a temporary folder and connects, at once: N
clients (six unless given) that send plain receipts without end, one that sends receipts of
characters eight times as large without end, and one that sends a burst of such receipts and
closes its side. Each client counts from its connection to the moment the printer ends it (a send
or receive fails, or the stream closes). Meanwhile it asks the printer's status over and over on
another connection and reports the slowest answer. Prints, per client, how long its job lasted
and how much past the limit; the goal is an overrun of about one receipt's drawing, not the
job's size. Only 127.0.0.1 is used.
"""

import argparse
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLAIN = b"\x1b@" + b"Recibo 0001 caja 2  total 12.345,67\n" * 160 + b"\x1dV\x00"
DENSE = b"\x1d!\x77" + b"W" * 120 + b"\x1dV\x00"


def flood(port, chunk, total, give_up, results, name):
    started = time.monotonic()
    ended = None
    with socket.create_connection(("127.0.0.1", port)) as client:
        client.settimeout(1)
        sent = 0
        while (total == 0 or sent < total) and ended is None:
            if time.monotonic() - started > give_up:
                break
            try:
                sent += client.send(chunk[sent % len(chunk):])
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                ended = time.monotonic() - started
        if ended is None:
            client.shutdown(socket.SHUT_WR)
        while ended is None and time.monotonic() - started <= give_up:
            try:
                if not client.recv(4096):
                    ended = time.monotonic() - started
            except socket.timeout:
                continue
            except OSError:
                ended = time.monotonic() - started
    results[name] = ended


def status_answers(port, stop, slowest):
    while not stop.is_set():
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as client:
                client.sendall(b"\x10\x04\x01")
                client.recv(1)
        except OSError:
            pass
        slowest[0] = max(slowest[0], time.monotonic() - started)
        stop.wait(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--job-seconds", type=int, default=5)
    parser.add_argument("--streams", type=int, default=5)
    parser.add_argument("--printer", default=str(
        ROOT / "build/bench/tools/virtual-printer/quelm-virtual-printer"))
    arguments = parser.parse_args()
    if arguments.streams + 3 > 8:
        sys.exit("at most 5 plain streams: the printer serves eight jobs at once")
    if not Path(arguments.printer).is_file():
        sys.exit("build the bench preset first (see bench/README.md), or give --printer")
    with tempfile.TemporaryDirectory() as folder:
        printer = subprocess.Popen(
            [arguments.printer, "--port", "0", "--out", folder, "--job-seconds",
             str(arguments.job_seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        try:
            line = printer.stderr.readline()
            port = int(line.rsplit(":", 1)[1].split(",")[0])
            give_up = arguments.job_seconds * 20 + 60
            clients = {f"plain stream {i + 1}": (PLAIN, 0) for i in range(arguments.streams)}
            clients["dense stream"] = (DENSE, 0)
            clients["dense burst, closed"] = (DENSE, 48 * 1024)
            results = {}
            threads = [threading.Thread(target=flood, args=(port, chunk, total, give_up,
                                                            results, name))
                       for name, (chunk, total) in clients.items()]
            stop, slowest = threading.Event(), [0.0]
            asker = threading.Thread(target=status_answers, args=(port, stop, slowest))
            for thread in threads:
                thread.start()
            asker.start()
            for thread in threads:
                thread.join()
            stop.set()
            asker.join()
        finally:
            printer.kill()
            printer.wait()
    print(f"--job-seconds {arguments.job_seconds}")
    overruns = []
    for name in clients:
        lasted = results.get(name)
        if lasted is None:
            print(f"{name:24} still connected after {give_up} s")
            continue
        overruns.append(lasted - arguments.job_seconds)
        print(f"{name:24} ended after {lasted:6.2f} s, {overruns[-1]:+6.2f} s past the limit")
    if overruns:
        print(f"largest overrun {max(overruns):.2f} s; slowest status answer meanwhile "
              f"{slowest[0]:.2f} s")


if __name__ == "__main__":
    main()
