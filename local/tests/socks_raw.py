#!/usr/bin/python3
"""A raw SOCKS client for byte-exact checks of the This PC proxy.

socks_raw.py SOCKET HEX [WAIT]: connects to the Unix socket, sends the bytes
written as hex, then prints what came back as hex and "closed" when the
proxy closed the connection (a reset counts as closed) or "open" when it was
still open after WAIT seconds (default 2) of silence.
"""
import socket
import sys

path, data = sys.argv[1], bytes.fromhex(sys.argv[2])
wait = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
got = b""
state = "open"
try:
    s.sendall(data)
except (BrokenPipeError, ConnectionResetError):
    # Closed before the bytes were read: what was sent back still counts.
    state = "closed"
s.settimeout(wait)
while True:
    try:
        chunk = s.recv(4096)
    except socket.timeout:
        break
    except ConnectionResetError:
        state = "closed"
        break
    except OSError:
        break
    if not chunk:
        state = "closed"
        break
    got += chunk
print(got.hex(), state)
