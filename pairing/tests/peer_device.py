#!/usr/bin/python3
"""The other device of a pairing, for the tests: the independent formats of
pairing_peer.py spoken over HTTPS to a relay.

  peer_device.py grant LINK [NAME HOST USER PORT HOST-KEY-FP]...
      answers a pair link: reads the access request, grants the accounts
  peer_device.py decline LINK REASON
  peer_device.py grant-other LINK NAME HOST USER PORT HOST-KEY-FP
      grants for a key fingerprint other than the requester's
  peer_device.py share RELAY NAME HOST USER PORT [GRANT-FIELDS...]
      creates a pairing, posts an offer and prints "link LINK FP"; then
      reads the access request and grants the given accounts (the offered
      one with no host key fingerprint when none are given)

Prints one JSON object per line for what it read ("request": device,
platform, public key, fingerprint). Trusts the system CA bundle.
"""

import json
import os
import ssl
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairing_peer as peer  # noqa: E402

CONTEXT = ssl.create_default_context(cafile="/etc/ssl/certs/ca-certificates.crt")


def request(method, url, token=None, body=None):
    req = urllib.request.Request(url, data=body, method=method)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    if body:
        req.add_header("Content-Type", "application/octet-stream")
    try:
        with urllib.request.urlopen(req, context=CONTEXT, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


def poll(base, pid, token, key, deadline=60):
    end = time.time() + deadline
    while time.time() < end:
        status, body = request("GET", f"{base}/v1/pairings/{pid}/messages", token)
        if status == 200:
            return peer.open_sealed(body, key, pid.encode())
        if status != 204:
            raise SystemExit(f"relay answered {status}")
        time.sleep(0.1)
    raise SystemExit("no message arrived")


def post(base, pid, token, key, plaintext):
    status, _ = request("POST", f"{base}/v1/pairings/{pid}/messages", token,
                        peer.seal(plaintext, key, pid.encode()))
    if status // 100 != 2:
        raise SystemExit(f"relay answered {status}")


def read_request(base, pid, token, key):
    device, platform, public_key, fp = peer.read_access_request(poll(base, pid, token, key))
    print(json.dumps({"request": [device.decode(), platform.decode(), public_key.decode(), fp.decode()]}),
          flush=True)
    return fp


def grant_fields(words):
    """NAME HOST USER PORT FP groups, in the order write_grant takes them."""
    out = []
    for i in range(0, len(words), 5):
        name, host, user, port, fp = words[i:i + 5]
        out += [name.encode(), host.encode(), user.encode(), fp.encode(), port.encode()]
    return out


def answer_pair_link(link, action, words):
    _, pid, relay, token, _, key = peer.parse_link(link.encode(), int(time.time() * 1000))
    base, pid, token = relay.decode().rstrip("/"), pid.decode(), token.decode()
    fp = read_request(base, pid, token, key)
    if action == "decline":
        message = peer.write_declined(words[0].encode())
    else:
        if action == "grant-other":
            fp = b"SHA256:" + b"A" * 43
        message = peer.write_grant(fp, *grant_fields(words))
    post(base, pid, token, key, message)


def share(link_relay, words):
    # The link carries the relay as given; requests go to it without a
    # trailing slash, as the receiving side sends them.
    relay = link_relay.rstrip("/")
    name, host, user, port = words[:4]
    status, created = request("POST", relay + "/v1/pairings")
    pid, creator, joiner, expires = peer.read_created(created)
    key = os.urandom(32)
    pid_s, creator_s = pid.decode(), creator.decode()
    post(relay, pid_s, creator_s, key, peer.write_offer(name.encode(), host.encode(), user.encode(), port.encode()))
    link = peer.make_link(b"share", pid, link_relay.encode(), joiner, expires, key)
    print(json.dumps({"link": link.decode(), "fingerprint": peer.verification_fingerprint(pid, key).decode()}),
          flush=True)
    fp = read_request(relay, pid_s, creator_s, key)
    fields = words[4:] or [name, host, user, port, ""]
    post(relay, pid_s, creator_s, key, peer.write_grant(fp, *grant_fields(fields)))


def main():
    action = sys.argv[1]
    if action == "share":
        share(sys.argv[2], sys.argv[3:])
    else:
        answer_pair_link(sys.argv[2], action, sys.argv[3:])
    print(json.dumps({"done": True}), flush=True)


if __name__ == "__main__":
    main()
