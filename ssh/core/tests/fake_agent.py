#!/usr/bin/python3
"""A small SSH agent that holds one RSA key and always signs with SHA-1
under the name "ssh-rsa", whatever the request's flags ask for.

Listens on --socket, logs "sign FLAGS" per sign request to --log.
"""
import argparse
import base64
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def string(data):
    return struct.pack(">I", len(data)) + data


def read_string(data, offset):
    (n,) = struct.unpack_from(">I", data, offset)
    return data[offset + 4 : offset + 4 + n], offset + 4 + n


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--socket", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    with open(a.key, "rb") as f:
        key = serialization.load_ssh_private_key(f.read(), password=None)
    line = key.public_key().public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
    blob = base64.b64decode(line.split()[1])

    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    tmp = a.socket + ".tmp"
    srv.bind(tmp)
    srv.listen(4)
    os.rename(tmp, a.socket)
    while True:
        conn, _ = srv.accept()
        while True:
            header = recv_exact(conn, 4)
            if header is None:
                break
            (n,) = struct.unpack(">I", header)
            body = recv_exact(conn, n)
            if body is None:
                break
            if body[0] == 11:
                reply = bytes([12]) + struct.pack(">I", 1) + string(blob) + string(b"fake")
            elif body[0] == 13:
                _, offset = read_string(body, 1)
                data, offset = read_string(body, offset)
                (flags,) = struct.unpack_from(">I", body, offset)
                with open(a.log, "a") as f:
                    f.write("sign %d\n" % flags)
                sig = key.sign(data, padding.PKCS1v15(), hashes.SHA1())
                reply = bytes([14]) + string(string(b"ssh-rsa") + string(sig))
            else:
                reply = bytes([5])
            conn.sendall(struct.pack(">I", len(reply)) + reply)
        conn.close()


if __name__ == "__main__":
    sys.exit(main())
