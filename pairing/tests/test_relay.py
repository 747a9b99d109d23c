#!/usr/bin/python3
"""A pairing relay for the tests, written from the relay's mailbox API.

Two FIFO queues per pairing, one per side, chosen by the bearer token: a
message posted with one side's token is read with the other side's. GET
answers 204 while the queue is empty. Unknown pairings give 404, expired or
deleted ones 410, a wrong token 403 and a body over 65536 bytes 413.

  test_relay.py --port 443 --cert host.pem --key host.key --state DIR [--ttl S]

Faults: the test appends lines "METHOD PATH-REGEX ACTION [ARG]" to
DIR/faults; each line applies once, to the first request after it that
matches. Actions: "status N" (answer N with an empty body; 302 carries a
Location), "body N" (answer 200 with N bytes), "delay S" (wait S seconds,
then answer normally), "hold S" (wait S seconds, then answer 500).
Every request is logged to DIR/log as one JSON line after it was answered:
method, path, authorization, content_type, body length, status.
"""

import argparse
import json
import os
import re
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairing_peer  # noqa: E402

BODY_MAX = 65536
URLSAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

lock = threading.Lock()
pairings = {}  # id -> {"tokens": {token: side}, "queues": [[], []], "expires": s}
gone = set()
faults_used = set()


def new_id(n):
    return "".join(secrets.choice(URLSAFE) for _ in range(n))


def take_fault(state, method, path):
    try:
        with open(os.path.join(state, "faults")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    for i, line in enumerate(lines):
        words = line.split()
        if len(words) < 3 or i in faults_used:
            continue
        if words[0] == method and re.fullmatch(words[1], path):
            faults_used.add(i)
            return words[2:]
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status not in (204, 304) and body:
            self.wfile.write(body)
        self.status = status

    def log_request_line(self, length):
        entry = {
            "method": self.command,
            "path": self.path,
            "authorization": self.headers.get("Authorization"),
            "content_type": self.headers.get("Content-Type"),
            "accept": self.headers.get("Accept"),
            "user_agent": self.headers.get("User-Agent"),
            "length": length,
            "status": getattr(self, "status", 0),
            "time": time.time(),
        }
        with lock:
            with open(os.path.join(self.server.state, "log"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        try:
            with lock:
                fault = take_fault(self.server.state, self.command, self.path)
            if fault and fault[0] in ("delay", "hold"):
                time.sleep(float(fault[1]))
                if fault[0] == "hold":
                    fault = ["status", "500"]
                else:
                    fault = None
            if fault and fault[0] == "status":
                code = int(fault[1])
                extra = {"Location": "/v1/elsewhere"} if 300 <= code < 400 else None
                self.answer(code, b"", extra)
            elif fault and fault[0] == "body":
                self.answer(200, b"\x00" * int(fault[1]))
            else:
                self.mailbox(body)
        except (BrokenPipeError, ConnectionResetError):
            self.status = -1
        self.log_request_line(len(body))

    def mailbox(self, body):
        parts = self.path.split("/")
        auth = self.headers.get("Authorization") or ""
        token = auth[7:] if auth.startswith("Bearer ") else None
        if self.command == "POST" and self.path == "/v1/pairings":
            pid, creator, joiner = new_id(24), new_id(43), new_id(43)
            expires = time.time() + self.server.ttl
            with lock:
                pairings[pid] = {"tokens": {creator: 0, joiner: 1}, "queues": [[], []], "expires": expires}
            created = pairing_peer.write_created(pid.encode(), creator.encode(), joiner.encode(),
                                                 int(expires * 1000))
            return self.answer(201, created)
        if len(parts) < 4 or parts[1] != "v1" or parts[2] != "pairings":
            return self.answer(404)
        pid = parts[3]
        with lock:
            p = pairings.get(pid)
            if p is None:
                return self.answer(410 if pid in gone else 404)
            if time.time() >= p["expires"]:
                return self.answer(410)
            side = p["tokens"].get(token)
            if side is None:
                return self.answer(403)
            if self.command == "DELETE" and len(parts) == 4:
                del pairings[pid]
                gone.add(pid)
                return self.answer(204)
            if len(parts) != 5 or parts[4] != "messages":
                return self.answer(404)
            if self.command == "POST":
                if len(body) > BODY_MAX:
                    return self.answer(413)
                p["queues"][1 - side].append(body)
                return self.answer(202)
            if self.command == "GET":
                queue = p["queues"][side]
                if not queue:
                    return self.answer(204)
                return self.answer(200, queue.pop(0))
        return self.answer(405)

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--ttl", type=float, default=600)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = args.state
    server.ttl = args.ttl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(os.path.join(args.state, "ready"), "w") as f:
        f.write(str(os.getpid()))
    server.serve_forever()


if __name__ == "__main__":
    main()
