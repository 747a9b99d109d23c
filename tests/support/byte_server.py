#!/usr/bin/python3
"""Byte-exact TCP / Unix socket targets for tests.

Modes:
  echo          sends back every byte it receives
  sink          records, never answers
  hang-accept   listens but never accepts: connects succeed, nothing is ever read
  hang-connect  fills its own accept backlog, so new connects never complete
  echo-at-eof   records until the peer half-closes, then sends it all back

Every accepted connection N (1, 2, ...) is recorded byte for byte in
RECORD/conn-N.bin; RECORD/conn-N.done appears once the peer has closed.
The TCP port (or "unix") is written to the --ready file once listening.
"""
import argparse
import os
import socket
import threading


def write_ready(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def serve_connection(conn, index, mode, record):
    data_path = os.path.join(record, "conn-%d.bin" % index)
    got = []
    with open(data_path, "ab", buffering=0) as out:
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                break
            if not data:
                if mode == "echo-at-eof":
                    try:
                        conn.sendall(b"".join(got))
                    except OSError:
                        pass
                break
            out.write(data)
            if mode == "echo-at-eof":
                got.append(data)
            if mode == "echo":
                try:
                    conn.sendall(data)
                except OSError:
                    break
    with open(os.path.join(record, "conn-%d.done" % index), "w"):
        pass
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True, choices=["echo", "sink", "hang-accept", "hang-connect", "echo-at-eof"])
    p.add_argument("--unix")
    p.add_argument("--ready", required=True)
    p.add_argument("--record", required=True)
    a = p.parse_args()

    if a.unix:
        family, address = socket.AF_UNIX, a.unix
    else:
        family, address = socket.AF_INET, ("127.0.0.1", 0)
    srv = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(address)
    if a.unix:
        os.chmod(a.unix, 0o666)
    fillers = []
    if a.mode == "hang-connect":
        # A backlog of 0 still queues one connection; two fillers make sure
        # the queue is full, after which the kernel drops new SYNs.
        srv.listen(0)
        for _ in range(2):
            f = socket.socket(family, socket.SOCK_STREAM)
            f.setblocking(False)
            try:
                f.connect(srv.getsockname())
            except (BlockingIOError, OSError):
                pass
            fillers.append(f)
    else:
        srv.listen(128)
    write_ready(a.ready, "unix" if a.unix else str(srv.getsockname()[1]))

    if a.mode.startswith("hang"):
        threading.Event().wait()
        return
    index = 0
    while True:
        conn, _ = srv.accept()
        index += 1
        open(os.path.join(a.record, "conn-%d.bin" % index), "ab").close()
        threading.Thread(target=serve_connection, args=(conn, index, a.mode, a.record), daemon=True).start()


if __name__ == "__main__":
    main()
