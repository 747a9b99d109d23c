#!/usr/bin/python3
"""The release download host as the Windows helper's setup tests meet it.

One HTTPS listener per answer, so that tests running side by side never
share state: each port always answers the same way. Only the helper's
request (its installer path and user agent) gets that answer; anything else
gets 400, which the setup reports like a missing installer.

Answers:
  signed, unsigned, tampered, other-publisher, publisher-case
                 200 with that installer from the fixture directory
  redirect       302 to the signed answer's URL
  missing        404
  empty          200 with no body
  at-limit       200 with exactly the download limit of bytes
  over-limit     200 with one byte more
  short          200 announcing the signed installer's length, then
                 half of it and the end of the connection
  slow           200 announcing 1 MiB, then one byte every half second

Each listener binds 127.0.0.1 and, where the machine has it, ::1 on the same
port (wine may resolve localhost to either). "name port" lines go to
DIR/ports once every listener is up.
"""
import argparse
import os
import socket
import ssl
import threading
import time

PATH = b"/ivrel-dazi/latest/ivrel-dazi-windows-x64-setup.exe"
AGENT = b"Ivrel Vesk Setup"
LIMIT = 268435456
FILES = {
    "signed": "signed.exe",
    "unsigned": "unsigned.exe",
    "tampered": "tampered.exe",
    "other-publisher": "other-publisher.exe",
    "publisher-case": "publisher-case.exe",
}
ANSWERS = list(FILES) + ["redirect", "missing", "empty", "at-limit", "over-limit", "short", "slow"]


def head(status, length, extra=b""):
    reason = {200: b"OK", 302: b"Found", 400: b"Bad Request", 404: b"Not Found"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
            % (status, reason, length, extra))


def send_zeros(conn, count):
    block = bytes(1 << 20)
    while count > 0:
        n = min(count, len(block))
        conn.sendall(block[:n])
        count -= n


def answer(conn, name, directory, ports):
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            return
        request += data
    lines = request.split(b"\r\n")
    agent = [l for l in lines if l.lower().startswith(b"user-agent:")]
    if lines[0] != b"GET " + PATH + b" HTTP/1.1" or agent != [b"User-Agent: " + AGENT]:
        conn.sendall(head(400, 0))
        return
    if name in FILES:
        with open(os.path.join(directory, FILES[name]), "rb") as f:
            body = f.read()
        conn.sendall(head(200, len(body)) + body)
    elif name == "redirect":
        location = b"https://localhost:%d%s" % (ports["signed"], PATH)
        conn.sendall(head(302, 0, b"Location: " + location + b"\r\n"))
    elif name == "missing":
        conn.sendall(head(404, 0))
    elif name == "empty":
        conn.sendall(head(200, 0))
    elif name in ("at-limit", "over-limit"):
        count = LIMIT if name == "at-limit" else LIMIT + 1
        conn.sendall(head(200, count))
        send_zeros(conn, count)
    elif name == "short":
        with open(os.path.join(directory, "signed.exe"), "rb") as f:
            body = f.read()
        conn.sendall(head(200, len(body)) + body[: len(body) // 2])
    elif name == "slow":
        conn.sendall(head(200, 1 << 20))
        while True:
            conn.sendall(b"x")
            time.sleep(0.5)


def serve(listener, name, context, directory, ports):
    while True:
        raw, _ = listener.accept()

        def one(raw=raw):
            try:
                with context.wrap_socket(raw, server_side=True) as conn:
                    answer(conn, name, directory, ports)
            except OSError:
                pass
            finally:
                raw.close()

        threading.Thread(target=one, daemon=True).start()


def listen(name):
    """127.0.0.1 on a free port, and ::1 on the same one when possible."""
    for _ in range(20):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        sockets = [v4]
        if socket.has_ipv6:
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                v6.bind(("::1", port))
                sockets.append(v6)
            except OSError as e:
                v6.close()
                if e.errno == 98:  # in use: try another port
                    v4.close()
                    continue
        for s in sockets:
            s.listen(16)
        return port, sockets
    raise SystemExit("no free port for " + name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    a = p.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(a.dir, "server.pem"), os.path.join(a.dir, "server.key"))
    ports, listeners = {}, []
    for name in ANSWERS:
        ports[name], sockets = listen(name)
        listeners += [(s, name) for s in sockets]
    for s, name in listeners:
        threading.Thread(target=serve, args=(s, name, context, a.dir, ports), daemon=True).start()
    tmp = os.path.join(a.dir, "ports.tmp")
    with open(tmp, "w") as f:
        for name in ANSWERS:
            f.write("%s %d\n" % (name, ports[name]))
    os.rename(tmp, os.path.join(a.dir, "ports"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
