#!/usr/bin/python3
# The web app the end-to-end test opens on its server: a small HTTP/1.1
# server on 127.0.0.1 (inside the test's network namespace) and, when asked,
# on a Unix socket. Its pages set a lasting cookie, and it writes one JSON
# line per request (time, listener, path, Host and Cookie headers) so that the
# test can see what the browser sent. It serves nothing else and ends by
# itself after --lifetime seconds, so a crashed test leaves nothing running.
#
#   web_app.py --port 8000 [--unix PATH] --log PATH [--lifetime S]
#
# The log's first line is {"ready": true} once every listener accepts.
import argparse
import html
import json
import os
import secrets
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COOKIE = "bench_visit"
PAGES = {
    # path: (title, background, heading)
    "/": ("Bench App", "#b4e6c3", "Hello from the bench app"),
    "/socket-page": ("Socket App", "#b4c8f0", "Hello from the socket app"),
}

log_lock = threading.Lock()


def log(path, record):
    with log_lock, open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def cookie_value(header):
    for part in (header or "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == COOKIE:
            return value
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "tcp"
    log_path = ""

    def address_string(self):
        # A Unix socket's peer has no address.
        return self.listener

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        arrived = time.time()
        cookie = cookie_value(self.headers.get("Cookie"))
        log(self.log_path, {"time": arrived, "listener": self.listener, "path": self.path,
                            "host": self.headers.get("Host", ""), "cookie": cookie})
        page = PAGES.get(self.path.split("?", 1)[0])
        if page is None:
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        title, background, heading = page
        token = cookie or secrets.token_hex(8)
        body = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head>"
                "<body style='margin:0;background:%s;font:32px sans-serif'>"
                "<h1 style='margin:40px'>%s</h1><p style='margin:40px'>Visit %s</p></body></html>"
                % (html.escape(title), background, html.escape(heading),
                   "again" if cookie else "first")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        if not cookie:
            self.send_header("Set-Cookie", "%s=%s; Max-Age=86400; Path=/; SameSite=Lax" % (COOKIE, token))
        self.end_headers()
        self.wfile.write(body)


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--unix", default="")
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    servers = []
    tcp_handler = type("TcpHandler", (Handler,), {"listener": "tcp", "log_path": args.log})
    ThreadingHTTPServer.daemon_threads = True
    servers.append(ThreadingHTTPServer(("127.0.0.1", args.port), tcp_handler))
    if args.unix:
        if os.path.exists(args.unix):
            os.unlink(args.unix)
        unix_handler = type("UnixHandler", (Handler,), {"listener": "unix", "log_path": args.log})
        servers.append(UnixServer(args.unix, unix_handler))
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    log(args.log, {"ready": True})
    time.sleep(args.lifetime)


if __name__ == "__main__":
    main()
