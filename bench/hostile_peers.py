#!/usr/bin/env python3
"""Peers for bench/health_load.sh, all on 127.0.0.1 and each bounded in bytes and time.

  hostile_peers.py refused-bodies PORT CLIENTS MIB
      CLIENTS clients at once each post a MIB MiB body from a disallowed origin (half of them
      announce the length, half send chunks); prints what each was answered.
  hostile_peers.py silent-printer PORT_FILE SECONDS
      a printer that takes connections and never reads them, for SECONDS; writes its port.
"""

import socket
import sys
import threading
import time

HOST = "127.0.0.1"
BLOCK = b"x" * 65536


def refused_body(port, mib, chunked, results, index):
    head = (f"POST /print HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Origin: https://not-allowed.example\r\nContent-Type: application/json\r\n")
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {mib << 20}\r\n\r\n"
    with socket.create_connection((HOST, port), timeout=30) as connection:
        connection.sendall(head.encode())
        sent = 0
        try:
            for _ in range(mib * 16):  # 64 KiB blocks
                if chunked:
                    connection.sendall(b"10000\r\n" + BLOCK + b"\r\n")
                else:
                    connection.sendall(BLOCK)
                sent += len(BLOCK)
        except OSError:
            pass  # the service closed the connection after its reply
        reply = b""
        try:
            while b"\r\n\r\n" not in reply:
                part = connection.recv(4096)
                if not part:
                    break
                reply += part
        except OSError:
            pass
    status = reply.split(b"\r\n", 1)[0].decode(errors="replace") or "(no reply)"
    results[index] = f"{'chunked' if chunked else 'length '} sent {sent >> 20} MiB, got {status}"


def refused_bodies(port, clients, mib):
    results = [None] * clients
    threads = [threading.Thread(target=refused_body, args=(port, mib, i % 2 == 1, results, i))
               for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for line in results:
        print(f"  {line}")


def silent_printer(port_file, seconds):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind((HOST, 0))
    listener.listen(16)
    with open(port_file, "w") as out:
        out.write(str(listener.getsockname()[1]))
    taken = []
    listener.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            taken.append(listener.accept()[0])
        except socket.timeout:
            pass


if __name__ == "__main__":
    if sys.argv[1] == "refused-bodies":
        refused_bodies(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "silent-printer":
        silent_printer(sys.argv[2], float(sys.argv[3]))
    else:
        sys.exit(__doc__)
