// Canonical base64 in both forms and SSH wire strings.
#include <gtest/gtest.h>

#include "pairing/pairing_codec.h"
#include "pairing/tests/pairing_test_util.h"

using namespace pairing_test;

namespace {

TEST(PairingBase64, RoundTripsTheRfcVectors) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  };
  // The first six rows cover lengths with remainder one, two and zero by three, so two, one and no
  // padding characters. The last row's bytes split into the six-bit values 62, 63, 62, 63, the two
  // at which the alphabets differ.
  const Case cases[] = {
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(pairing_base64_encode(text(c.bytes), false), c.standard);
    EXPECT_EQ(pairing_base64_encode(text(c.bytes), true), c.url);
    EXPECT_EQ(pairing_base64_decode(c.standard, false), text(c.bytes));
    EXPECT_EQ(pairing_base64_decode(c.url, true), text(c.bytes));
  }
  PairingBytes key(32, 0xA5);
  EXPECT_EQ(pairing_base64_encode(key, true).size(), 43u);
  std::string standard = pairing_base64_encode(key, false);
  EXPECT_EQ(standard.size(), 44u);
  EXPECT_EQ(standard.back(), '=');
  // 32 bytes are ten groups of three, 40 characters, and two bytes left over, which take three
  // more: 43. The standard form adds one '=' at index 43, so index 42 must still be data.
  EXPECT_NE(standard[42], '=');
}

TEST(PairingBase64, RefusesEverythingButTheCanonicalText) {
  struct Case {
    std::string text;
    bool url;
  };
  // No two texts may decode to the same bytes. In "Zh" the 'h' is 33, binary 100001, and just its
  // upper two bits are used; the low bit is set, so it is refused in favour of "Zg".
  const Case cases[] = {
      {"", false},
      {"", true},
      {"Zm8", false},  // padding removed in the standard form
      {"Zm8=", true},  // padding in the URL form
      {"Zg", false},
      {"Z", true},  // a single character can never be canonical
      {"Zm9=", false},
      {"Zm9", true},  // unused low bits not zero
      {"Zh==", false},
      {"Zh", true},
      {"Zm9v\n", false},
      {"Zm9v ", false},
      {" Zm9v", false},
      {"Zm9v\n", true},
      {"Zm\n9v", false},
      {"Zm9v\r\n", false},
      {"Zm=v", false},
      {"Z===", false},
      {"====", false},
      {"Zg==Zg==", false},
      {"-_-_", false},
      {"+/+/", true},
      {"Zm9v.", true},
      {"Zm9v*A==", false},
      {std::string(22001, 'A'), true},
      {std::string(22004, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16) + (c.url ? " (url)" : " (standard)"));
    EXPECT_PAIRING_ERROR(pairing_base64_decode(c.text, c.url), kInvalid);
  }
  // 22000 characters are 5500 groups of four, so 16500 bytes, and still pass. The refused 22004 is
  // a multiple of four too, so there it is the length that counts.
  EXPECT_EQ(pairing_base64_decode(std::string(22000, 'A'), true).size(), 16500u);
  EXPECT_EQ(pairing_base64_decode(std::string(22000, 'A'), false).size(), 16500u);
}

TEST(PairingSshWire, ReadsStringsAndRefusesShortOnes) {
  PairingBytes blob = hex("00000003 616263 00000000 00000002 ff");
  size_t cursor = 0;
  EXPECT_EQ(pairing_ssh_read_string(cursor, blob), text("abc"));
  // Four length bytes and three of text move the cursor to 7; the empty string then moves it by
  // its length field alone, to 11.
  EXPECT_EQ(cursor, 7u);
  EXPECT_EQ(pairing_ssh_read_string(cursor, blob), PairingBytes{});
  EXPECT_EQ(cursor, 11u);
  // Announces 2 bytes, 1 remains.
  EXPECT_PAIRING_ERROR(pairing_ssh_read_string(cursor, blob), kInvalid);

  // In order: no length field, a cut one, one byte announced with none left, and two lengths with
  // the top bit set, which signed or overflowing arithmetic would misjudge.
  for (const char* broken : {"", "000000", "00000001", "ffffffff 00", "80000000"}) {
    SCOPED_TRACE(broken);
    size_t at = 0;
    EXPECT_PAIRING_ERROR(pairing_ssh_read_string(at, hex(broken)), kInvalid);
  }

  PairingBytes out;
  pairing_ssh_put_cstring(out, "ssh-ed25519");
  pairing_ssh_put_bytes(out, hex("0102"));
  pairing_ssh_put_cstring(out, "");
  EXPECT_EQ(to_hex(out), "0000000b7373682d6564323535313900000002010200000000");
}

TEST(PairingFingerprint, IsSha256InUnpaddedBase64) {
  // SHA-256 of "abc" is ba7816bf...15ad.
  EXPECT_EQ(pairing_sha256_fingerprint(text("abc")), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
  EXPECT_TRUE(pairing_is_key_fingerprint(pairing_sha256_fingerprint(text("abc"))));
  // One character short, padding as the last character, a lower-case prefix, and '-' from the URL
  // alphabet.
  for (const char* bad :
       {"SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa", "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa=",
        "sha256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", "SHA256:ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"})
    EXPECT_FALSE(pairing_is_key_fingerprint(bad)) << bad;
}

}  // namespace
