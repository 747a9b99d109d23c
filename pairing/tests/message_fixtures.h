// Hand-written pairing messages, one per type, laid out field by field.
// They are shared by the reader tests and the interop tests.
#pragma once

#include "pairing/tests/pairing_test_util.h"

namespace pairing_test {

inline const char kRequesterKeyLine[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBERERERERERERERERERERERERERERERERERERERERER "
    "ivrel-vesk-linux";
inline const char kRequesterKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBERERERERERERERERERERERERERERERERERERERERER";
// SHA-256 of the key blob (ssh-ed25519, 32 bytes of 0x11).
inline const char kRequesterFingerprint[] = "SHA256:SQfC+vTbLURn9cTkVxIS8fGQ3FKNAJWeB0o139+gV4M";
inline const char kHostKeyFingerprint[] = "SHA256:+xspGuW/PEF/5qpDMzUSFm9CUN7eQpfJk+E1hh4AsL0";

// 124 bytes.
inline PairingBytes created_fixture() {
  return cat({
      hex("0100 0200"),          // type 1, version 2
      hex("0068e5cf 8b010000"),  // expiry 1700000000000 ms
      hex("24000000 18000000"),  // pairing id: offset 36, 24 bytes
      hex("3c000000 20000000"),  // creator token: offset 60, 32 bytes
      hex("5c000000 20000000"),  // joiner token: offset 92, 32 bytes
      text("pAiRiNg-0123456789_abcde"),
      text("creator-token-0123456789ABCDEFGH"),
      text("joiner-token-0123456789abcdefghi"),
  });
}

// 211 bytes: device name "laptop", platform "Linux", key line with comment.
inline PairingBytes access_request_fixture() {
  return cat({
      hex("6400 0200"),                            // type 100, version 2
      hex("00112233 44554677 8899aabb ccddeeff"),  // request id (version-4 bits)
      hex("03"),                                   // platform and fingerprint present
      hex("35000000 06000000"),                    // device name: 53, 6
      hex("3b000000 05000000"),                    // platform: 59, 5
      hex("40000000 61000000"),                    // public key: 64, 97
      hex("a1000000 32000000"),                    // fingerprint: 161, 50
      text("laptop"),
      text("Linux"),
      text(kRequesterKeyLine),
      text(kRequesterFingerprint),
  });
}

// 179 bytes: one account, web / example.org / alice / port 22.
inline PairingBytes grant_fixture() {
  return cat({
      hex("6500 0200 01 00 0100"),  // type 101, version 2, 1, 0, one profile
      hex("18000000 32000000"),     // key fingerprint: 24, 50
      hex("4a000000 69000000"),     // profile block 0: 74, 105
      text(kRequesterFingerprint),
      // profile block (offsets from its first byte)
      hex("03 00 1600"),         // name and host-key fingerprint present, port 22
      hex("24000000 03000000"),  // name: 36, 3
      hex("27000000 0b000000"),  // host: 39, 11
      hex("32000000 05000000"),  // user: 50, 5
      hex("37000000 32000000"),  // host-key fingerprint: 55, 50
      text("web"),
      text("example.org"),
      text("alice"),
      text(kHostKeyFingerprint),
  });
}

// 26 bytes: reason "busy".
inline PairingBytes declined_fixture() {
  return cat({
      hex("6600 0200 00 00"),    // type 102, version 2, 0, 0
      hex("00000000 00000000"),  // not examined
      hex("16000000 04000000"),  // reason: 22, 4
      text("busy"),
  });
}

// 79 bytes: web / example.org / alice / port 22.
inline PairingBytes offer_fixture() {
  return cat({
      hex("6700 0200 00 00 0100"),  // type 103, version 2, 0, 0, one profile
      hex("00000000 00000000"),     // zero
      hex("18000000 37000000"),     // profile block: 24, 55
      hex("01 00 1600"),            // name present, port 22
      hex("24000000 03000000"),     // name: 36, 3
      hex("27000000 0b000000"),     // host: 39, 11
      hex("32000000 05000000"),     // user: 50, 5
      hex("00000000 00000000"),     // no host-key fingerprint
      text("web"),
      text("example.org"),
      text("alice"),
  });
}

}  // namespace pairing_test
