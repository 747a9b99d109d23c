#!/usr/bin/python3
"""A scripted SSH server for the handshake tests, on paramiko.

Serves one connection on 127.0.0.1 and writes its port to the --ready file.
It sends --version as its identification line and acts by --mode:

  plain               an ordinary server: SERVICE_ACCEPT, then waits
  rekey-at-service    answers SERVICE_REQUEST only after a key re-exchange it
                      starts on receiving it
  rekey-after-accept  after SERVICE_ACCEPT waits --delay seconds, runs a key
                      re-exchange, then sends DISCONNECT "rekey complete"
                      under the new keys
  wrong-accept        answers SERVICE_REQUEST with SERVICE_ACCEPT naming
                      "ssh-connection"
  refuse-service      answers SERVICE_REQUEST with DISCONNECT 7 and a
                      description holding an escape character

Events are appended to the --log file, one per line ("rekeyed", ...).
"""
import argparse
import os
import socket
import sys
import threading
import time

import paramiko
from paramiko import auth_handler
from paramiko.common import MSG_SERVICE_REQUEST, cMSG_DISCONNECT, cMSG_SERVICE_ACCEPT
from paramiko.message import Message


def note(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ready", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--version", default="SSH-2.0-IvrelScripted_1.0")
    p.add_argument("--mode", default="plain")
    p.add_argument("--delay", type=float, default=0.5)
    a = p.parse_args()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    tmp = a.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, a.ready)

    conn, _ = srv.accept()
    t = paramiko.Transport(conn)
    t.local_version = a.version
    t.add_server_key(paramiko.ECDSAKey.generate())

    def send_accept(transport, service):
        m = Message()
        m.add_byte(cMSG_SERVICE_ACCEPT)
        m.add_string(service)
        transport._send_message(m)

    def parse_service_request(self, m):
        service = m.get_text()
        note(a.log, "service-request " + service)
        if a.mode == "wrong-accept":
            send_accept(self.transport, "ssh-connection")
            return
        if a.mode == "refuse-service":
            d = Message()
            d.add_byte(cMSG_DISCONNECT)
            d.add_int(7)
            d.add_string("no logins \x1b[31mtoday")
            d.add_string("")
            self.transport._send_message(d)
            note(a.log, "disconnect-sent")
            return
        if a.mode == "rekey-at-service":
            transport = self.transport
            transport._send_kex_init()

            def accept_after_rekey():
                transport.clear_to_send.wait(30)
                note(a.log, "rekeyed")
                send_accept(transport, service)
                note(a.log, "accepted")

            threading.Thread(target=accept_after_rekey, daemon=True).start()
            return
        send_accept(self.transport, service)
        note(a.log, "accepted")
        if a.mode == "rekey-after-accept":
            transport = self.transport

            def rekey_then_disconnect():
                time.sleep(a.delay)
                transport.renegotiate_keys()
                note(a.log, "rekeyed")
                d = Message()
                d.add_byte(cMSG_DISCONNECT)
                d.add_int(11)
                d.add_string("rekey complete")
                d.add_string("")
                transport._send_message(d)
                note(a.log, "disconnect-sent")

            threading.Thread(target=rekey_then_disconnect, daemon=True).start()

    auth_handler.AuthHandler._server_handler_table[MSG_SERVICE_REQUEST] = parse_service_request

    class Server(paramiko.ServerInterface):
        pass

    try:
        t.start_server(server=Server())
    except Exception as e:  # the client went away during the exchange
        note(a.log, "start-failed " + str(e))
    # Serve until the client closes (or the test stops us).
    while t.is_active():
        time.sleep(0.05)
    note(a.log, "closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
