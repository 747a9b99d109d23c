#!/usr/bin/python3
"""An HTTP/1.1 forward proxy on a Unix socket that records every request and
answers it itself from a table of canned responses: the server side of a
browser under test.

  logging_proxy.py --socket PATH --log LOG --routes ROUTES.json
                   --user USER --password PASSWORD [--ready FILE]

Every request needs "Proxy-Authorization: Basic" with USER:PASSWORD; without
it, or with other credentials, the answer is 407 with a Basic challenge.

ROUTES.json is read again for every request, so a test can change it while
the proxy runs (replace it by rename):
  {"challenge_always": false,
   "routes": [{"url": "http://127.0.0.1:8080/", "status": 200,
               "headers": [["Content-Type", "text/html"]], "body": "..."}]}
A route's url matches the request target exactly, or, when it ends in "*",
as a prefix; status 0 closes the connection without an answer. With
challenge_always every request gets 407, whatever its credentials.
Unmatched requests get 404. CONNECT is refused with 502.

Each request is appended to LOG as one line of tab-separated fields: method,
target, authorization ("none", "ok" or "bad"), then "Name: value" for each
header. Tabs, newlines and backslashes in fields are written as \\t, \\n, \\\\.
"""
import argparse
import base64
import json
import os
import socketserver
import threading
from http.server import BaseHTTPRequestHandler

log_lock = threading.Lock()


def escape(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "")


def write_ready(path):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("ready")
    os.rename(tmp, path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def address_string(self):
        return "unix"

    def authorization(self):
        header = self.headers.get("Proxy-Authorization")
        if header is None:
            return "none"
        expected = "Basic " + base64.b64encode(
            (self.server.user + ":" + self.server.password).encode()).decode()
        return "ok" if header.strip() == expected else "bad"

    def record(self, auth):
        fields = [self.command, self.path, auth]
        fields += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        line = "\t".join(escape(f) for f in fields) + "\n"
        with log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(line)

    def routes(self):
        try:
            with open(self.server.routes_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {"routes": []}

    def send(self, status, headers, body):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        auth = self.authorization()
        self.record(auth)
        table = self.routes()
        if auth != "ok" or table.get("challenge_always"):
            self.send(407, [("Proxy-Authenticate", 'Basic realm="ivrel test proxy"'),
                            ("Content-Type", "text/plain")], "proxy authentication required\n")
            return
        if self.command == "CONNECT":
            self.send(502, [("Connection", "close")], "")
            self.close_connection = True
            return
        for route in table.get("routes", []):
            url = route.get("url", "")
            if url == self.path or (url.endswith("*") and self.path.startswith(url[:-1])):
                if route.get("status", 200) == 0:
                    self.close_connection = True
                    return
                self.send(route.get("status", 200), route.get("headers", []), route.get("body", ""))
                return
        self.send(404, [("Content-Type", "text/plain")], "no route\n")

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = do_CONNECT = handle_any


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ready")
    args = parser.parse_args()
    server = Server(args.socket, Handler)
    os.chmod(args.socket, 0o666)
    server.log_path = args.log
    server.routes_path = args.routes
    server.user = args.user
    server.password = args.password
    open(args.log, "a").close()
    if args.ready:
        write_ready(args.ready)
    server.serve_forever()


if __name__ == "__main__":
    main()
