# Small Unix-socket server for the helper tests: python3 unix_server.py MODE PATH [SECONDS]
#   echo   echo every byte until the peer ends its side, then close
#   hello  send "hello" and close
#   reset  wait for the peer's bytes and close without reading them, so the
#          peer's next read fails with a connection reset
#   drain  wait SECONDS, then read and drop everything
import os
import select
import socket
import sys
import threading
import time

mode, path = sys.argv[1], sys.argv[2]
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0


def serve(conn):
    try:
        if mode == "echo":
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        elif mode == "hello":
            conn.sendall(b"hello")
        elif mode == "reset":
            select.select([conn], [], [])
        elif mode == "drain":
            time.sleep(seconds)
            while conn.recv(1 << 20):
                pass
    except OSError:
        pass
    finally:
        conn.close()


try:
    os.unlink(path)
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(64)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
