#!/usr/bin/python3
"""A second, independent implementation of the device-pairing formats.

It is written from the format tables alone (message layouts, sealing, links,
fingerprints) and shares no code with the C++ library, so the interop tests
catch a misreading on either side.

Protocol: one request per line on standard input, one answer per line on
standard output. Every argument and every answer field is hex-encoded bytes
("-" for empty). Answers are "ok FIELD..." or "err TEXT".
"""

import base64
import hashlib
import math
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidTag

SEALING_LABEL = b"ivrel-vesk-pairing-seal-v02:"   # 28 ASCII bytes, ends in ":"
FINGERPRINT_LABEL = b"ivrel-verify-v2:"           # 16 ASCII bytes, ends in ":"
assert len(SEALING_LABEL) == 28 and len(FINGERPRINT_LABEL) == 16

MAX_MESSAGE = 65408
INVALID = "The pairing message is invalid."


class Refused(Exception):
    pass


def require(cond, text=INVALID):
    if not cond:
        raise Refused(text)


URLSAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
B64STD = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


def is_urlsafe(b):
    return all(c in URLSAFE for c in b)


# ---------------------------------------------------------------- base64

def b64_encode(data, url):
    if url:
        return base64.urlsafe_b64encode(data).rstrip(b"=")
    return base64.b64encode(data)


def b64_decode(text, url):
    require(1 <= len(text) <= 22000)
    if url:
        require(all(c in URLSAFE for c in text))
        prepared = text.replace(b"-", b"+").replace(b"_", b"/")
        prepared += b"=" * (-len(prepared) % 4)
    else:
        require(len(text) % 4 == 0)
        prepared = text
    try:
        data = base64.b64decode(prepared, validate=True)
    except Exception:
        raise Refused(INVALID)
    require(base64.b64encode(data) == prepared)
    return data


def sha256_fingerprint(blob):
    return b"SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).rstrip(b"=")


# ---------------------------------------------------------------- sealing

def check_key_and_id(key, pairing_id):
    require(len(key) == 32 and len(pairing_id) == 24 and is_urlsafe(pairing_id))


def seal(plaintext, key, pairing_id):
    check_key_and_id(key, pairing_id)
    require(len(plaintext) <= MAX_MESSAGE)
    iv = os.urandom(12)
    return iv + AESGCM(key).encrypt(iv, plaintext, SEALING_LABEL + pairing_id)


def open_sealed(sealed, key, pairing_id):
    check_key_and_id(key, pairing_id)
    require(28 <= len(sealed) <= 65536)
    try:
        return AESGCM(key).decrypt(sealed[:12], sealed[12:], SEALING_LABEL + pairing_id)
    except InvalidTag:
        raise Refused("The encrypted pairing message could not be authenticated.")


# ---------------------------------------------------------------- public keys

def read_wire_string(blob, pos):
    require(len(blob) - pos >= 4)
    (n,) = struct.unpack_from(">I", blob, pos)
    require(n <= len(blob) - pos - 4)
    return blob[pos + 4:pos + 4 + n], pos + 4 + n


def wire_string(b):
    return struct.pack(">I", len(b)) + b


def public_key_fingerprint(line):
    require(len(line) <= 16384)
    require(not any(c in line for c in b"\r\n\t"))
    require(b" " in line)
    key_type, rest = line.split(b" ", 1)
    key_text = rest.split(b" ", 1)[0]
    blob = b64_decode(key_text, False)
    first, pos = read_wire_string(blob, 0)
    require(first == key_type)
    if key_type == b"ecdsa-sha2-nistp256":
        curve, pos = read_wire_string(blob, pos)
        require(curve == b"nistp256")
        point, pos = read_wire_string(blob, pos)
        require(len(point) == 65 and point[0] == 4)
        try:
            ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
        except ValueError:
            raise Refused(INVALID)
    elif key_type == b"ssh-ed25519":
        raw, pos = read_wire_string(blob, pos)
        require(len(raw) == 32)
    else:
        raise Refused(INVALID)
    require(pos == len(blob))
    return sha256_fingerprint(blob)


# ---------------------------------------------------------------- messages

def u16(m, o):
    return struct.unpack_from("<H", m, o)[0]


def u32(m, o):
    return struct.unpack_from("<I", m, o)[0]


def well_formed_utf8(b):
    try:
        b.decode("utf-8", errors="strict")   # Python's decoder is the strict form
    except UnicodeDecodeError:
        return False
    return True


def field_bytes(m, desc, data_start):
    require(desc + 8 <= len(m))
    off, length = u32(m, desc), u32(m, desc + 4)
    require(off >= data_start and off <= len(m) and length <= len(m) - off)
    return m[off:off + length]


def text_field(m, desc, data_start, present=True):
    if not present:
        require(desc + 8 <= len(m) and m[desc:desc + 8] == bytes(8))
        return b""
    t = field_bytes(m, desc, data_start)
    require(well_formed_utf8(t) and b"\0" not in t)
    return t


def printable(t):
    if any(c < 0x20 or c == 0x7F for c in t):
        return False
    s = t.decode("utf-8")
    # No C1 controls, no bidi embedding/override/isolate characters.
    return not any(0x80 <= ord(ch) <= 0x9F or 0x202A <= ord(ch) <= 0x202E
                   or 0x2066 <= ord(ch) <= 0x2069 for ch in s)


def account_text(t):
    return printable(t) and b" " not in t and b"@" not in t and not t.startswith(b"-")


def is_key_fingerprint(t):
    return len(t) == 50 and t.startswith(b"SHA256:") and all(c in B64STD for c in t[7:])


def read_created(m):
    require(36 <= len(m) <= 4096 and u16(m, 0) == 1 and u16(m, 2) == 2)
    pid = text_field(m, 12, 36)
    creator = text_field(m, 20, 36)
    joiner = text_field(m, 28, 36)
    expires = struct.unpack_from("<Q", m, 4)[0]
    require(len(pid) == 24 and is_urlsafe(pid))
    for tok in (creator, joiner):
        require(32 <= len(tok) <= 128 and is_urlsafe(tok))
    return [pid, creator, joiner, str(expires).encode()]


def read_access_request(m):
    require(53 <= len(m) <= MAX_MESSAGE and u16(m, 0) == 100 and u16(m, 2) == 2 and m[20] < 4)
    flags = m[20]
    device = text_field(m, 21, 53)
    platform = text_field(m, 29, 53, bool(flags & 1))
    pub = text_field(m, 37, 53)
    sent_fp = text_field(m, 45, 53, bool(flags & 2))
    require(printable(device) and len(device) <= 256)
    require(printable(platform) and len(platform) <= 256)
    fp = public_key_fingerprint(pub)
    if flags & 2:
        require(sent_fp == fp, "The requesting device's key fingerprint does not match.")
    parts = pub.split(b" ")
    pub_cut = b" ".join(parts[:2])
    return [device, platform, pub_cut, fp]


def read_profile_block(block, grant):
    require(len(block) >= 36 and block[1] == 0)
    flags = block[0]
    require(flags in (2, 3) if grant else flags <= 3)
    name = text_field(block, 4, 36, bool(flags & 1))
    host = text_field(block, 12, 36)
    user = text_field(block, 20, 36)
    hkfp = text_field(block, 28, 36, grant or bool(flags & 2))
    port = u16(block, 2)
    bad = "The shared server profile is invalid." if grant else "The offered server is invalid."
    require(account_text(host) and 1 <= len(host) <= 1024, bad)
    require(account_text(user) and 1 <= len(user) <= 256, bad)
    require(port != 0, bad)
    require(printable(name) and len(name) <= 256, bad)
    if not grant and flags & 1:
        require(len(name) >= 1, bad)
    if grant:
        require(is_key_fingerprint(hkfp), bad)
    else:
        hkfp = b""
    return [name, host, user, hkfp, str(port).encode()]


def read_grant(m, expected_fp):
    require(16 <= len(m) <= MAX_MESSAGE and u16(m, 2) == 2 and u16(m, 0) in (101, 102))
    if u16(m, 0) == 102:
        require(len(m) >= 22 and m[4] <= 1 and m[5] == 0)
        reason = text_field(m, 14, 22)
        raise Refused("Access was declined: " + reason.decode())
    n = u16(m, 6)
    require(m[4] == 1 and m[5] == 0 and 1 <= n <= 64 and 16 + 8 * n <= len(m))
    start = 16 + 8 * n
    fp = text_field(m, 8, start)
    require(fp == expected_fp, "The grant authorizes a different SSH key.")
    out = []
    for i in range(n):
        out += read_profile_block(field_bytes(m, 16 + 8 * i, start), True)
    return out


def read_offer(m):
    require(24 <= len(m) <= MAX_MESSAGE and u16(m, 0) == 103 and u16(m, 2) == 2)
    require(m[4] == 0 and m[5] == 0 and u16(m, 6) == 1 and m[8:16] == bytes(8))
    return read_profile_block(field_bytes(m, 16, 24), False)


class Builder:
    """A message under construction: fixed part first, texts appended."""

    def __init__(self, fixed):
        self.b = bytearray(fixed)

    def text(self, desc, t):
        struct.pack_into("<II", self.b, desc, len(self.b), len(t))
        self.b += t


def header(msg_type, size):
    b = bytearray(size)
    struct.pack_into("<HH", b, 0, msg_type, 2)
    return b


def write_created(pid, creator, joiner, expires):
    m = Builder(header(1, 36))
    struct.pack_into("<Q", m.b, 4, int(expires))
    m.text(12, pid)
    m.text(20, creator)
    m.text(28, joiner)
    return bytes(m.b)


def write_access_request(publine, device, platform):
    m = Builder(header(100, 53))
    rid = bytearray(os.urandom(16))
    rid[6] = (rid[6] & 0x0F) | 0x40
    rid[8] = (rid[8] & 0x3F) | 0x80
    m.b[4:20] = rid
    m.b[20] = 3
    m.text(21, device)
    m.text(29, platform)
    m.text(37, publine)
    m.text(45, public_key_fingerprint(publine))
    return bytes(m.b)


def profile_block(name, host, user, hkfp, port, grant):
    blk = Builder(bytearray(36))
    if grant:
        blk.b[0] = 3 if name else 2
    else:
        blk.b[0] = 1 if name else 0
    struct.pack_into("<H", blk.b, 2, int(port))
    if name:
        blk.text(4, name)
    blk.text(12, host)
    blk.text(20, user)
    if grant:
        blk.text(28, hkfp)
    return bytes(blk.b)


def write_offer(name, host, user, port):
    m = Builder(header(103, 24))
    struct.pack_into("<H", m.b, 6, 1)
    m.text(16, profile_block(name, host, user, b"", port, False))
    return bytes(m.b)


def write_grant(fp, *fields):
    profiles = [fields[i:i + 5] for i in range(0, len(fields), 5)]
    n = len(profiles)
    m = Builder(header(101, 16 + 8 * n))
    m.b[4] = 1
    struct.pack_into("<H", m.b, 6, n)
    m.text(8, fp)
    for i, (name, host, user, hkfp, port) in enumerate(profiles):
        m.text(16 + 8 * i, profile_block(name, host, user, hkfp, port, True))
    return bytes(m.b)


def write_declined(reason):
    m = Builder(header(102, 22))
    m.text(14, reason)
    return bytes(m.b)


# ---------------------------------------------------------------- links

SHARE = b"vaduruzor://share/"
PAIR = b"vaduruzor://pair/"
UNRESERVED = URLSAFE | set(b".~")


def percent_encode(b):
    return b"".join(bytes([c]) if c in UNRESERVED else b"%%%02X" % c for c in b)


def percent_decode(b):
    out = bytearray()
    i = 0
    while i < len(b):
        c = b[i]
        if c == 0x25:
            h = b[i + 1:i + 3]
            require(len(h) == 2 and all(x in b"0123456789abcdefABCDEF" for x in h))
            out.append(int(h, 16))
            i += 3
        else:
            out.append(c)
            i += 1
    require(all(c >= 0x20 and c != 0x7F for c in out))
    return bytes(out)


def make_link(form, pid, relay, token, expires_ms, key):
    prefix = SHARE if form == b"share" else PAIR
    return (prefix + pid + b"?v=2&relay=" + percent_encode(relay) + b"&token=" + token +
            b"&expires=" + (b"%f" % (int(expires_ms) / 1000.0)) + b"#" + b64_encode(key, True))


def parse_expires(v):
    # The C library's strtod grammar: leading white space, sign, decimal or
    # hexadecimal float, exponent; inf and nan are read and then refused.
    s = v.decode("ascii", errors="replace").lstrip(" \t\n\v\f\r")
    try:
        if s.lower().lstrip("+-").startswith("0x"):
            x = float.fromhex(s)
        else:
            require(s and s.strip() == s and "_" not in s)
            x = float(s)
    except ValueError:
        raise Refused(INVALID)
    require(math.isfinite(x) and 0 < x < 1e12)
    return x


def parse_link(link, now_ms):
    not_link = "This is not an Ivrel Vesk pairing link."
    require(len(link) <= 8192, not_link)
    require(link.startswith(SHARE) or link.startswith(PAIR), not_link)
    q, h = link.find(b"?"), link.find(b"#")
    require(q >= 0 and h > q)
    is_share = link.startswith(SHARE)
    pid = link[len(SHARE if is_share else PAIR):q]
    require(len(pid) == 24 and is_urlsafe(pid))
    query = link[q + 1:h]
    params = {}
    parts = query.split(b"&")
    if parts and parts[-1] == b"" and len(parts) > 1:
        parts = parts[:-1]
    for p in parts:
        require(b"=" in p)
        name, value = p.split(b"=", 1)
        name, value = percent_decode(name), percent_decode(value)
        require(name not in params)
        params[name] = value
    require(len(params) == 4)
    require(params.get(b"v", b"") == b"2")
    token = params.get(b"token", b"")
    require(32 <= len(token) <= 128 and is_urlsafe(token))
    relay = params.get(b"relay", b"")
    bad_relay = "Invalid pairing relay URL."
    require(relay.startswith(b"https://"), bad_relay)
    require(not any(c in relay for c in b"?#@\\ \t\r\n"), bad_relay)
    require(all(c < 0x80 for c in relay), bad_relay)
    slash = relay.find(b"/", 8)
    require(slash < 0 or slash == len(relay) - 1)
    expires_ms = int(parse_expires(params.get(b"expires", b"")) * 1000.0)
    require(int(now_ms) < expires_ms, "This request has expired. Create a new request to try again.")
    key = b64_decode(link[h + 1:], True)
    require(len(key) == 32)
    return [b"1" if is_share else b"0", pid, relay, token, str(expires_ms).encode(), key]


def verification_fingerprint(pid, key):
    require(len(pid) == 24 and is_urlsafe(pid) and len(key) == 32)
    return sha256_fingerprint(FINGERPRINT_LABEL + pid + b":" + key)


# ---------------------------------------------------------------- driver

COMMANDS = {
    "seal": lambda k, i, p: [seal(p, k, i)],
    "open": lambda k, i, s: [open_sealed(s, k, i)],
    "read-created": read_created,
    "read-access-request": read_access_request,
    "read-grant": read_grant,
    "read-offer": read_offer,
    "write-created": lambda *a: [write_created(*a)],
    "write-access-request": lambda *a: [write_access_request(*a)],
    "write-offer": lambda *a: [write_offer(*a)],
    "write-grant": lambda *a: [write_grant(*a)],
    "write-declined": lambda *a: [write_declined(*a)],
    "make-link": lambda *a: [make_link(*a)],
    "parse-link": parse_link,
    "verification-fingerprint": lambda *a: [verification_fingerprint(*a)],
    "public-key-fingerprint": lambda line: [public_key_fingerprint(line)],
}


def unhex(word):
    return b"" if word == "-" else bytes.fromhex(word)


def tohex(b):
    return b.hex() if b else "-"


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            out = COMMANDS[words[0]](*[unhex(w) for w in words[1:]])
            print("ok " + " ".join(tohex(b) for b in out), flush=True)
        except Refused as e:
            print("err " + tohex(str(e).encode()), flush=True)


if __name__ == "__main__":
    main()
