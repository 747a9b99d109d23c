#!/usr/bin/python3
"""A misbehaving stand-in for ivrel-socket-bridge, run over SSH like the real
helper, for the bridge client's tests.

usage: standin_helper.py MODE LOG [ARG]

Every frame read from standard input is logged to LOG as "TYPE ID LENGTH"
lines. The process runs until its input ends. Modes:

  silent            sends nothing
  text              a line of text on standard output
  ready             READY
  ready-twice       READY twice
  ready-id          READY with id 1
  ready-payload     READY with a one-byte payload
  oversized         READY, then a DATA header announcing 1048577 bytes
  stderr ARG        READY, then ARG bytes of "e" on standard error
  stderr-exit ARG   exactly ARG bytes on standard error (the sudo sentence,
                    filler, an invalid byte and " end \u00e9"), then exits 1
  late-stderr       exits at once; a child writes the sudo sentence to
                    standard error a second later
  open-ok ARG       READY; every OPEN is answered OPEN_OK with ARG bytes
  ignore-open       READY; OPEN is never answered
  close-after-data  READY; every OPEN gets OPEN_OK, 65536 bytes of DATA and
                    CLOSE
  ping              READY, then PING id 7 with payload "abc"
  unknown-data      READY, then DATA for id 99
  watch-early       WATCH_STATE id 3 before READY
  pong-early        PONG id 0 before READY, then READY
  service           READY; answers AUTHORIZE by the path's last component:
                    "state2" with state 2, "big" with a RESULT of 1 MiB of
                    NUL and invalid bytes ending in " tail", "empty" with an
                    empty RESULT, "unknown" with an answer for another id
                    first, "two-bytes" with a two-byte answer, "state3" with
                    WATCH_STATE 3, "silent" never; any other path with
                    state 0. WATCH gets an empty RESULT, then WATCH_STATE 1
                    (for "state2": WATCH_STATE 2 first).
                    Arguments after LOG are ignored (the service command
                    line's).
"""

import os
import struct
import sys
import threading
import time

MAGIC = b"IRB1"
READY, OPEN, OPEN_OK, DATA, CLOSE, PING, PONG, WATCH_STATE = 1, 2, 3, 5, 7, 8, 9, 10
AUTHORIZE, RESULT, WATCH, AUTHORIZE_ANSWER = 11, 12, 13, 15
SUDO = b"A sudo password is required to start the socket bridge."

out_lock = threading.Lock()


def frame(kind, ident, payload=b"", length=None):
    size = len(payload) if length is None else length
    return MAGIC + struct.pack("<HHII", 1, kind, ident, size) + payload


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def send(data):
    with out_lock:
        write_all(1, data)


def read_exact(n):
    data = b""
    while len(data) < n:
        part = os.read(0, n - len(data))
        if not part:
            return None
        data += part
    return data


def answer_service(kind, ident, payload):
    if kind == WATCH:
        refused = frame(WATCH_STATE, ident, b"\x02") if payload.endswith(b"/state2") else b""
        send(frame(RESULT, ident) + refused + frame(WATCH_STATE, ident, b"\x01"))
        return
    if kind != AUTHORIZE:
        return
    name = payload.rsplit(b"/", 1)[-1]
    if name == b"state2":
        send(frame(AUTHORIZE_ANSWER, ident, b"\x02"))
    elif name == b"big":
        send(frame(RESULT, ident, b"\x00\xff" * 524285 + b" tail"))
    elif name == b"empty":
        send(frame(RESULT, ident))
    elif name == b"unknown":
        send(frame(AUTHORIZE_ANSWER, ident + 1000, b"\x01") + frame(AUTHORIZE_ANSWER, ident, b"\x01"))
    elif name == b"two-bytes":
        send(frame(AUTHORIZE_ANSWER, ident, b"\x01\x01"))
    elif name == b"state3":
        send(frame(WATCH_STATE, ident, b"\x03"))
    elif name != b"silent":
        send(frame(AUTHORIZE_ANSWER, ident, b"\x00"))


def serve(mode, log, arg):
    with open(log, "a", buffering=1) as record:
        while True:
            header = read_exact(16)
            if header is None:
                return
            _, kind, ident, size = struct.unpack("<HHII", header[4:])
            payload = read_exact(size) if size else b""
            if payload is None:
                return
            record.write("%d %d %d\n" % (kind, ident, size))
            if mode == "service":
                answer_service(kind, ident, payload)
                continue
            if kind != OPEN:
                continue
            if mode == "open-ok":
                send(frame(OPEN_OK, ident, b"i" * arg))
            elif mode == "close-after-data":
                send(frame(OPEN_OK, ident) + frame(DATA, ident, b"d" * 65536) + frame(CLOSE, ident))


def main():
    mode, log = sys.argv[1], sys.argv[2]
    arg = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 0
    if mode == "stderr-exit":
        head, tail = SUDO + b"\n", b"\xff end \xc3\xa9"
        write_all(2, head + b"e" * (arg - len(head) - len(tail)) + tail)
        os._exit(1)
    if mode == "late-stderr":
        if os.fork() == 0:
            os.close(1)
            time.sleep(1)
            os.write(2, SUDO + b"\n")
            os._exit(0)
        os._exit(1)
    before = {
        "silent": b"",
        "text": b"Welcome to the server, root!\n",
        "ready-twice": frame(READY, 0) + frame(READY, 0),
        "ready-id": frame(READY, 1),
        "ready-payload": frame(READY, 0, b"x"),
        "oversized": frame(READY, 0) + frame(DATA, 1, length=1048577),
        "ping": frame(READY, 0) + frame(PING, 7, b"abc"),
        "unknown-data": frame(READY, 0) + frame(DATA, 99, b"zz"),
        "watch-early": frame(WATCH_STATE, 3, b"\x01"),
        "pong-early": frame(PONG, 0) + frame(READY, 0),
    }.get(mode, frame(READY, 0))
    send(before)
    if mode == "stderr":
        write_all(2, b"e" * arg)
    serve(mode, log, arg)


if __name__ == "__main__":
    main()
