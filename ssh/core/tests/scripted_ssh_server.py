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
  rekey-count         like plain, and logs "keys-in-use" each time the
                      client's NEWKEYS takes effect (the first exchange too)
  new-key-on-rekey    like rekey-count, but after SERVICE_ACCEPT it takes a
                      new host key (of the same type) for later exchanges
  wrong-accept        answers SERVICE_REQUEST with SERVICE_ACCEPT naming
                      "ssh-connection"
  refuse-service      answers SERVICE_REQUEST with DISCONNECT 7 and a
                      description holding an escape character

With --auth the server runs user authentication instead (paramiko's own
service handling, so --banner is sent after SERVICE_ACCEPT):

  --auth methods      the methods listed in USERAUTH_FAILURE ("" for none)
  --none-ok           a "none" request succeeds
  --password P        the password that password authentication accepts
  --rounds JSON       keyboard-interactive rounds: a list of rounds, each a
                      list of [prompt, echo]; the last answered round succeeds
  --info-count N      answers keyboard-interactive with one prompt but a
                      prompt count of N
  --password-change   answers a password request with PASSWD_CHANGEREQ
  --pubkey BASE64     the public key that publickey authentication accepts
  --sig-algs LIST     the server-sig-algs it sends ("absent": none) and the
                      public-key algorithms it takes
  --rekey-after-failure
                      starts a key re-exchange right behind the first
                      USERAUTH_FAILURE (both in one TCP segment), logging
                      "rekey-started" and, when the client's NEWKEYS
                      arrives, "rekeyed"

Events are appended to the --log file, one per line ("rekeyed",
"publickey ssh-rsa 0", "responses [...]", ...).
"""
import argparse
import json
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


def info_request(count, prompts):
    m = Message()
    m.add_byte(bytes([60]))
    m.add_string("")
    m.add_string("")
    m.add_string("")
    m.add_int(count)
    for text, echo in prompts:
        m.add_string(text)
        m.add_boolean(echo)
    return m


def auth_server(a, t):
    """A paramiko server that authenticates as the arguments say."""
    if a.sig_algs == "absent":
        t.server_sig_algs = False
    elif a.sig_algs:
        t._preferred_pubkeys = tuple(a.sig_algs.split(","))
    # paramiko notices "ext-info-c" only as the last kex name; the client
    # under test sends it before "kex-strict-c-v00@openssh.com".
    activate = paramiko.Transport._activate_outbound

    def activate_outbound(self):
        if self.server_mode:
            self._remote_ext_info = "ext-info-c"
        activate(self)

    paramiko.Transport._activate_outbound = activate_outbound
    rounds = json.loads(a.rounds) if a.rounds else []
    original = auth_handler.AuthHandler._parse_userauth_request

    def parse_userauth_request(self, m):
        start = m.packet.tell()
        m.get_text()
        m.get_text()
        method = m.get_text()
        note(a.log, "request " + method)
        if method == "publickey":
            signed = m.get_boolean()
            note(a.log, "publickey %s %d" % (m.get_text(), int(signed)))
        if method == "password" and a.password_change:
            r = Message()
            r.add_byte(bytes([60]))
            r.add_string("Password expired")
            r.add_string("")
            self.transport._send_message(r)
            return
        if method == "keyboard-interactive" and a.info_count is not None:
            self.transport._send_message(info_request(a.info_count, [("Password: ", False)]))
            return
        m.packet.seek(start)
        original(self, m)

    auth_handler.AuthHandler._server_handler_table[auth_handler.MSG_USERAUTH_REQUEST] = parse_userauth_request

    if a.rekey_after_failure:
        send_result = auth_handler.AuthHandler._send_auth_result
        rekey = {"started": False}

        def send_auth_result(self, username, method, result):
            if rekey["started"] or result == paramiko.AUTH_SUCCESSFUL:
                send_result(self, username, method, result)
                return
            rekey["started"] = True
            sock = self.transport.sock
            # Corked, the failure and the KEXINIT reach the client together.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            send_result(self, username, method, result)
            self.transport._send_kex_init()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
            note(a.log, "rekey-started")

        auth_handler.AuthHandler._send_auth_result = send_auth_result
        activate_inbound = paramiko.Transport._activate_inbound

        def on_new_keys(self):
            activate_inbound(self)
            if rekey["started"]:
                note(a.log, "rekeyed")

        paramiko.Transport._activate_inbound = on_new_keys

    def query(index):
        q = paramiko.InteractiveQuery("name", "instructions")
        for text, echo in rounds[index]:
            q.add_prompt(text, echo)
        return q

    class Server(paramiko.ServerInterface):
        round = 0

        def get_allowed_auths(self, username):
            return a.auth

        def get_banner(self):
            return (a.banner, "en") if a.banner else (None, None)

        def check_auth_none(self, username):
            return paramiko.AUTH_SUCCESSFUL if a.none_ok else paramiko.AUTH_FAILED

        def check_auth_password(self, username, password):
            note(a.log, "password " + password)
            return paramiko.AUTH_SUCCESSFUL if password == a.password else paramiko.AUTH_FAILED

        def check_auth_interactive(self, username, submethods):
            if not rounds:
                return paramiko.AUTH_FAILED
            self.round = 0
            return query(0)

        def check_auth_interactive_response(self, responses):
            note(a.log, "responses " + json.dumps(list(responses)))
            self.round += 1
            if self.round < len(rounds):
                return query(self.round)
            return paramiko.AUTH_SUCCESSFUL

        def check_auth_publickey(self, username, key):
            ok = a.pubkey is not None and key.get_base64() == a.pubkey
            return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    return Server()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ready", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--version", default="SSH-2.0-IvrelScripted_1.0")
    p.add_argument("--mode", default="plain")
    p.add_argument("--delay", type=float, default=0.5)
    p.add_argument("--auth")
    p.add_argument("--none-ok", action="store_true")
    p.add_argument("--password")
    p.add_argument("--rounds")
    p.add_argument("--info-count", type=int)
    p.add_argument("--password-change", action="store_true")
    p.add_argument("--pubkey")
    p.add_argument("--sig-algs")
    p.add_argument("--rekey-after-failure", action="store_true")
    p.add_argument("--banner")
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
        if a.mode == "new-key-on-rekey":
            self.transport.add_server_key(paramiko.ECDSAKey.generate())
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

    if a.mode in ("rekey-count", "new-key-on-rekey"):
        activate_inbound = paramiko.Transport._activate_inbound

        def count_new_keys(self):
            activate_inbound(self)
            note(a.log, "keys-in-use")

        paramiko.Transport._activate_inbound = count_new_keys

    if a.auth is None:
        auth_handler.AuthHandler._server_handler_table[MSG_SERVICE_REQUEST] = parse_service_request
        server = paramiko.ServerInterface()
    else:
        server = auth_server(a, t)

    try:
        t.start_server(server=server)
    except Exception as e:  # the client went away during the exchange
        note(a.log, "start-failed " + str(e))
    # Serve until the client closes (or the test stops us).
    while t.is_active():
        time.sleep(0.05)
    note(a.log, "closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
