// Pairing messages: the hand-written fixtures, each reader's rules and the
// writers.
#include <gtest/gtest.h>

#include "pairing/pairing_identity.h"
#include "pairing/pairing_message.h"
#include "pairing/tests/message_fixtures.h"
#include "pairing/tests/pairing_test_util.h"

using namespace pairing_test;

namespace {

// A copy of `message` with the bytes at `at` replaced by the hex digits.
PairingBytes patch(PairingBytes message, size_t at, std::string_view digits) {
  // The copy overwrites bytes and does not grow the message, so at plus the number of patched
  // bytes has to stay within its size. The message comes in by value, which lets one fixture serve
  // a whole table of cases.
  PairingBytes bytes = hex(digits);
  std::copy(bytes.begin(), bytes.end(), message.begin() + at);
  return message;
}

// Cuts from the end, or pads with zero bytes. The padding belongs to no descriptor, so a padded
// message tests size limits and whether trailing bytes are tolerated.
PairingBytes resized(PairingBytes message, size_t size) {
  message.resize(size, 0);
  return message;
}

// Gives the digits in the form patch() takes, lowest byte first: 300 is 0x12c and becomes
// "2c010000".
std::string le32(uint32_t v) { return to_hex({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// The message with `extra` appended and the descriptor at `descriptor` naming it.
PairingBytes with_text_at_end(const PairingBytes& message, size_t descriptor, const PairingBytes& extra) {
  // The old text stays where it was, now unreferenced, so no other descriptor has to move. With
  // the 124-byte created fixture and 129 extra bytes the descriptor becomes "7c000000" "81000000",
  // that is offset 124 and length 129.
  PairingBytes out = cat({message, extra});
  return patch(out, descriptor, le32(uint32_t(message.size())) + le32(uint32_t(extra.size())));
}

// One row of a rule table. A row normally differs from a valid fixture in just the detail under
// test, so the expected error can be pinned on that detail.
struct Case {
  const char* what;
  PairingBytes message;
  const char* error;  // "" when the message is accepted
};

// Anchors the readers to bytes written by hand. A round trip through the writers alone would still
// pass if reader and writer shared the same layout mistake.
TEST(PairingMessages, FixturesDecode) {
  PairingCreated created = pairing_read_created(created_fixture());
  EXPECT_EQ(created.pairing_id, "pAiRiNg-0123456789_abcde");
  EXPECT_EQ(created.creator_token, "creator-token-0123456789ABCDEFGH");
  EXPECT_EQ(created.joiner_token, "joiner-token-0123456789abcdefghi");
  // The stored bytes 00 68 e5 cf 8b 01 00 00 are little-endian for 0x018bcfe56800, which is
  // 1700000000000. The value needs more than 32 bits, so a reader that truncates it fails here.
  EXPECT_EQ(created.expires_at_ms, 1700000000000u);

  AccessRequest request = pairing_read_access_request(access_request_fixture());
  EXPECT_EQ(request.device_name, "laptop");
  EXPECT_EQ(request.platform, "Linux");
  EXPECT_EQ(request.public_key, kRequesterKey);  // the comment is dropped
  EXPECT_EQ(request.key_fingerprint, kRequesterFingerprint);

  // The second argument is the fingerprint the grant has to be addressed to. A grant naming
  // another key is refused with kDifferentKey, as GrantRules shows.
  std::vector<SharedServerProfile> granted = pairing_read_grant(grant_fixture(), kRequesterFingerprint);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].name, "web");
  EXPECT_EQ(granted[0].host, "example.org");
  EXPECT_EQ(granted[0].username, "alice");
  EXPECT_EQ(granted[0].host_key_fingerprint, kHostKeyFingerprint);
  EXPECT_EQ(granted[0].port, 22);

  // The grant reader also takes type 102, the other possible answer to a request, and reports it
  // as an error carrying the reason instead of returning an empty list.
  EXPECT_PAIRING_ERROR(pairing_read_grant(declined_fixture(), kRequesterFingerprint), "Access was declined: busy");

  SharedServerProfile offered = pairing_read_offer(offer_fixture());
  EXPECT_EQ(offered.name, "web");
  EXPECT_EQ(offered.host, "example.org");
  EXPECT_EQ(offered.username, "alice");
  EXPECT_EQ(offered.host_key_fingerprint, "");
  EXPECT_EQ(offered.port, 22);
}

// The opposite direction of FixturesDecode: the writers must produce the fixtures byte for byte,
// including the order of the texts and the offsets. Comparing hex strings makes a difference
// readable in the test output.
TEST(PairingMessages, WritersReproduceTheFixtures) {
  SharedServerProfile profile{"web", "example.org", "alice", kHostKeyFingerprint, 22};
  EXPECT_EQ(to_hex(pairing_write_grant({profile}, kRequesterFingerprint)), to_hex(grant_fixture()));
  // The profile carries a host-key fingerprint, yet the expected offer has a zero descriptor for
  // it, so this also proves that the writer leaves it out.
  EXPECT_EQ(to_hex(pairing_write_offer(profile)), to_hex(offer_fixture()));

  PairingIdentity identity;
  identity.public_key_line = kRequesterKeyLine;
  identity.fingerprint = kRequesterFingerprint;
  PairingBytes written = pairing_write_access_request(identity, "laptop", "Linux");
  // The request id is random, with the version-4 bits set.
  EXPECT_EQ(written[10] & 0xF0, 0x40);
  // Byte 12 is the ninth byte of the id, which starts at 4. Its two top bits must be 10, the UUID
  // variant that goes with the version in byte 10.
  EXPECT_EQ(written[12] & 0xC0, 0x80);
  PairingBytes fixture = access_request_fixture();
  // The random id at bytes 4 to 19 is the one part that cannot match, so it is carried over into
  // the fixture before the rest is compared exactly.
  std::copy(written.begin() + 4, written.begin() + 20, fixture.begin() + 4);
  EXPECT_EQ(to_hex(written), to_hex(fixture));
  PairingBytes again = pairing_write_access_request(identity, "laptop", "Linux");
  // Two requests from the same identity must not share an id. A chance collision of random ids is
  // too unlikely to matter.
  EXPECT_FALSE(std::equal(written.begin() + 4, written.begin() + 20, again.begin() + 4));
}

// Offsets patched below: id descriptor 12 (length at 16), creator token 20 (length at 24), joiner
// token 28 (length at 32). The fixed part ends at 36; the id text runs from 36, the creator token
// from 60 and the joiner token from 92 to the end at 124.
TEST(PairingMessages, CreatedRules) {
  const PairingBytes f = created_fixture();
  // One character over the longest accepted token. The row with 128 is built the same way and
  // passes, so the length alone causes the refusal.
  PairingBytes token129 = with_text_at_end(f, 20, text(std::string(129, 'T')));
  // The range rows sit right at the edges: offset 32 is below the fixed part's 36 bytes, and 92 +
  // 33 is 125, one past the 124-byte message. The huge values catch a sum done in 32 bits, where
  // 0xffffffff + 32 would wrap to 31 and look valid.
  const Case cases[] = {
      {"35 bytes", resized(f, 35), kInvalid},
      {"4096 bytes", resized(f, 4096), ""},
      {"4097 bytes", resized(f, 4097), kInvalid},
      {"version 1", patch(f, 2, "0100"), kInvalid},
      {"type 2", patch(f, 0, "0200"), kInvalid},
      {"id of 23", patch(f, 16, "17000000"), kInvalid},
      {"id of 25", patch(f, 16, "19000000"), kInvalid},
      {"id with .", patch(f, 40, "2e"), kInvalid},
      {"tokens on the same bytes", patch(f, 28, "3c000000 20000000"), ""},
      {"token of 31", patch(f, 24, "1f000000"), kInvalid},
      {"token of 128", with_text_at_end(f, 20, text(std::string(128, 'T'))), ""},
      {"token of 129", token129, kInvalid},
      {"token with +", patch(f, 70, "2b"), kInvalid},
      {"token with /", patch(f, 100, "2f"), kInvalid},
      {"text inside the fixed part", patch(f, 12, "20000000"), kInvalid},
      {"text past the end", patch(f, 28, "6d000000"), kInvalid},
      {"length past the end", patch(f, 32, "21000000"), kInvalid},
      {"huge length", patch(f, 32, "ffffffff"), kInvalid},
      {"huge offset", patch(f, 28, "ffffffff"), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // error_of gives the text of the error thrown, or "" when the reader returns, so one
    // comparison covers accepted and refused rows.
    EXPECT_EQ(error_of([&] { pairing_read_created(c.message); }), c.error);
  }
  // Two descriptors may name the same bytes. The joiner token then simply reads as the creator
  // token; the reader does not require the two to differ.
  EXPECT_EQ(pairing_read_created(patch(f, 28, "3c000000 20000000")).joiner_token, "creator-token-0123456789ABCDEFGH");
}

// Offsets patched below: flags 20, then the descriptors of device name 21, platform 29, public key
// 37 and fingerprint 45. Texts start at 53. Bit 0 of the flags announces the platform and bit 1
// the fingerprint.
TEST(PairingMessages, AccessRequestRules) {
  const PairingBytes f = access_request_fixture();
  // An absent text needs its flag bit clear and its descriptor all zero. Clearing the flags alone
  // would leave the platform and fingerprint descriptors set, which the rows below show to be
  // refused.
  PairingBytes flags0 = patch(patch(f, 20, "00"), 29, "00000000 00000000");
  flags0 = patch(flags0, 45, "00000000 00000000");
  // Offset 211 (d3) with length 0 is the end of the message and still valid, while 212 is refused
  // even though no byte would be read. Flags 7 sets both known bits plus an unknown one, so the
  // unknown bit must be what fails. A fingerprint that is announced but empty counts as a
  // mismatch, not as absent.
  const Case cases[] = {
      {"52 bytes", resized(f, 52), kInvalid},
      {"version 3", patch(f, 2, "0300"), kInvalid},
      {"flags 4", patch(f, 20, "04"), kInvalid},
      {"flags 7", patch(f, 20, "07"), kInvalid},
      {"flags 0, descriptors zero", flags0, ""},
      {"flags 0, platform descriptor set", patch(patch(f, 20, "00"), 45, "00000000 00000000"), kInvalid},
      {"flags 1, fingerprint descriptor set", patch(f, 20, "01"), kInvalid},
      {"flags 1, fingerprint descriptor zero", patch(patch(f, 20, "01"), 45, "00000000 00000000"), ""},
      {"sent fingerprint differs", patch(f, 170, "41"), kMismatch},
      {"sent fingerprint empty", patch(f, 49, "00000000"), kMismatch},
      {"empty name at the very end", patch(f, 21, "d3000000 00000000"), ""},
      {"name one past the end", patch(f, 21, "d4000000 00000000"), kInvalid},
      {"name inside the fixed part", patch(f, 21, "34000000 01000000"), kInvalid},
      {"name of 256", with_text_at_end(f, 21, text(std::string(256, 'n'))), ""},
      {"name of 257", with_text_at_end(f, 21, text(std::string(257, 'n'))), kInvalid},
      {"platform of 257", with_text_at_end(f, 29, text(std::string(257, 'p'))), kInvalid},
      {"key without comment", with_text_at_end(f, 37, text(kRequesterKey)), ""},
      {"rsa key", with_text_at_end(f, 37, text("ssh-rsa AAAAB3NzaC1yc2E=")), kInvalid},
      {"key line with a line feed", with_text_at_end(f, 37, text(std::string(kRequesterKey) + "\n")), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { pairing_read_access_request(c.message); }), c.error);
  }
  AccessRequest bare = pairing_read_access_request(flags0);
  EXPECT_EQ(bare.platform, "");
  // Nothing was sent, so the reader worked the fingerprint out from the key itself. The same
  // computed value is what a sent fingerprint is held against in the kMismatch rows.
  EXPECT_EQ(bare.key_fingerprint, kRequesterFingerprint);
}

// Texts must be well-formed UTF-8 without NUL; texts shown to the user must
// also hold no control or bidi override characters.
TEST(PairingMessages, TextsAreStrictUtf8AndShownTextsArePrintable) {
  struct Utf8Case {
    const char* what;
    const char* digits;
    // False for the embedded NUL too: U+0000 is legal UTF-8, but a text field does not accept it.
    bool well_formed;
    bool printable;
  };
  // Several rows sit on either side of a limit: ed9fbf is U+D7FF and eda080 the first surrogate,
  // U+D800; f48fbfbf is U+10FFFF and f4908080 the next value. For printing, U+00A0 follows the C1
  // range directly and U+2065 comes just before the isolates U+2066 to U+2069, so a range check
  // that is off by one shows up.
  const Utf8Case cases[] = {
      {"e acute", "c3a9", true, true},
      {"emoji", "f09f9880", true, true},
      {"last before surrogates", "ed9fbf", true, true},
      {"largest code point", "f48fbfbf", true, true},
      {"replacement character", "efbfbd", true, true},
      {"right-to-left mark", "e2808f", true, true},
      {"overlong NUL", "c080", false, false},
      {"overlong slash", "c1af", false, false},
      {"overlong three bytes", "e080af", false, false},
      {"overlong four bytes", "f08080af", false, false},
      {"surrogate", "eda080", false, false},
      {"above U+10FFFF", "f4908080", false, false},
      {"lead F5", "f5808080", false, false},
      {"lone continuation", "80", false, false},
      {"continuation after ASCII", "6180", false, false},
      {"truncated sequence", "e282", false, false},
      {"byte FF", "ff", false, false},
      {"embedded NUL", "610062", false, false},
      {"tab", "09", true, false},
      {"escape", "1b", true, false},
      {"DEL", "7f", true, false},
      {"C1 NEL", "c285", true, false},
      {"C1 CSI", "c29b", true, false},
      {"U+00A0 after C1", "c2a0", true, true},
      {"LRE", "e280aa", true, false},
      {"RLO", "e280ae", true, false},
      {"LRI", "e281a6", true, false},
      {"PDI", "e281a9", true, false},
      {"U+2065", "e281a5", true, true},
  };
  const PairingBytes f = access_request_fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingBytes bytes = hex(c.digits);
    // Built from the byte range because a C string would end at the NUL and turn 610062 into a
    // harmless "a".
    std::string value(bytes.begin(), bytes.end());
    EXPECT_EQ(pairing_text_is_printable(value), c.printable);
    // In the device name, the platform and a host-key descriptor (a plain text).
    const char* expected = c.printable ? "" : kInvalid;
    // Descriptor 21 is the device name and 29, used next, the platform. Both are shown to the
    // user, so unprintable text is refused as well as malformed text.
    EXPECT_EQ(error_of([&] { pairing_read_access_request(with_text_at_end(f, 21, bytes)); }), expected);
    EXPECT_EQ(error_of([&] { pairing_read_access_request(with_text_at_end(f, 29, bytes)); }), expected);
    // Reads one field directly, with 53 as the end of the request's fixed part. A tab passes here
    // but is kInvalid in the two calls above, so the check for printable text has to stay separate
    // from the decoding of a field.
    EXPECT_EQ(error_of([&] { pairing_read_text_field(with_text_at_end(f, 21, bytes), 21, 53, true); }),
              c.well_formed && value.find('\0') == std::string::npos ? "" : kInvalid);
  }
}

// Offsets patched below: bytes 4 and 5, count 6, key fingerprint descriptor 8, block descriptor 16
// (length at 20). The block starts at 74 with flags, a byte at 75 and the port at 76, then
// descriptors for name 78, host 86, user 94 and host key 102. Its texts are name 110, host 113,
// user 124 and host key 129.
TEST(PairingMessages, GrantRules) {
  const PairingBytes f = grant_fixture();
  // The descriptor table takes 16 + 8 * count bytes, and texts must start behind it: count 2 gives
  // 32, past the fingerprint at 24, and count 64 gives 528, more than the 500 bytes present.
  // Broken structure or encoding yields kInvalid, and readable but unacceptable values yield
  // kBadProfile. The foreign fingerprint with a broken block fixes the order: the key is compared
  // before the blocks are judged.
  const Case cases[] = {
      {"15 bytes", resized(f, 15), kInvalid},
      {"version 1", patch(f, 2, "0100"), kInvalid},
      {"type 100", patch(f, 0, "6400"), kInvalid},
      {"byte 4 is 0", patch(f, 4, "00"), kInvalid},
      {"byte 5 is 1", patch(f, 5, "01"), kInvalid},
      {"count 0", patch(f, 6, "0000"), kInvalid},
      {"count 65", resized(patch(f, 6, "4100"), 2000), kInvalid},
      {"count 2 moves the data start past the fingerprint", patch(f, 6, "0200"), kInvalid},
      {"table larger than the message", resized(patch(f, 6, "4000"), 500), kInvalid},
      {"foreign fingerprint", patch(f, 30, "41"), kDifferentKey},
      {"foreign fingerprint, broken block", patch(patch(f, 30, "41"), 74, "01"), kDifferentKey},
      {"block flags 1", patch(f, 74, "01"), kInvalid},
      {"block flags 0", patch(f, 74, "00"), kInvalid},
      {"block flags 7", patch(f, 74, "07"), kInvalid},
      {"block byte 1", patch(f, 75, "01"), kInvalid},
      {"block of 35", patch(f, 20, "23000000"), kInvalid},
      {"block text past the block", patch(f, 110, "6a000000"), kInvalid},
      {"block inside the descriptor table", patch(f, 16, "10000000"), kInvalid},
      {"truncated", resized(f, 178), kInvalid},
      {"flags 2, no name", patch(patch(f, 74, "02"), 78, "00000000 00000000"), ""},
      {"flags 2, name descriptor set", patch(f, 74, "02"), kInvalid},
      {"bit 0 set, empty name", patch(f, 82, "00000000"), ""},
      {"host-key fingerprint of 49", patch(f, 106, "31000000"), kBadProfile},
      {"host-key fingerprint ending in =", patch(f, 178, "3d"), kBadProfile},
      {"host-key fingerprint empty", patch(f, 106, "00000000"), kBadProfile},
      {"host begins with -", patch(f, 113, "2d"), kBadProfile},
      {"host with @", patch(f, 120, "40"), kBadProfile},
      {"host with space", patch(f, 120, "20"), kBadProfile},
      {"host with tab", patch(f, 120, "09"), kBadProfile},
      {"non-ASCII host", patch(f, 113, "62c3bc636865722e6f7267"), ""},  // bücher.org
      {"host with RLO", patch(f, 113, "e280ae"), kBadProfile},
      {"empty host", patch(f, 90, "00000000"), kBadProfile},
      {"user begins with -", patch(f, 124, "2d"), kBadProfile},
      {"user with @", patch(f, 126, "40"), kBadProfile},
      {"empty user", patch(f, 98, "00000000"), kBadProfile},
      {"port 0", patch(f, 76, "0000"), kBadProfile},
      {"name with C1", patch(f, 110, "c28561"), kBadProfile},
      {"name not UTF-8", patch(f, 110, "c0af61"), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { pairing_read_grant(c.message, kRequesterFingerprint); }), c.error);
  }
  // The replacement is 11 bytes long like "example.org", so the length needs no patch. The
  // expected literal is split because the c of "cher" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(pairing_read_grant(patch(f, 113, "62c3bc636865722e6f7267"), kRequesterFingerprint)[0].host,
            "b\xc3\xbc"
            "cher.org");
}

// Offsets patched below: byte 4, byte 5, the reason's offset at 14 and length at 18. The fixed
// part ends at 22, where the reason starts.
TEST(PairingMessages, DeclinedRules) {
  const PairingBytes f = declined_fixture();
  // A well-formed refusal is an error too, so no row expects "". What matters is which error: the
  // reason reaches the user only if the message passes the checks, otherwise it is kInvalid. Byte
  // 4 may be 0 or 1 here, while a grant refuses 0.
  const Case cases[] = {
      {"21 bytes", resized(f, 21), kInvalid},
      {"byte 4 is 1", patch(f, 4, "01"), "Access was declined: busy"},
      {"byte 4 is 2", patch(f, 4, "02"), kInvalid},
      {"byte 5 is 1", patch(f, 5, "01"), kInvalid},
      {"bytes 6 to 13 are not examined", patch(f, 6, "ffffffff ffffffff"), "Access was declined: busy"},
      {"empty reason", patch(f, 18, "00000000"), "Access was declined: "},
      {"reason not UTF-8", patch(f, 22, "ff"), kInvalid},
      {"reason inside the fixed part", patch(f, 14, "15000000"), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { pairing_read_grant(c.message, kRequesterFingerprint); }), c.error);
  }
}

// Offers use the same block layout as grants but hold exactly one, and value errors are reported
// as kBadOffer. Unlike in a grant, a name that is announced must not be empty.
TEST(PairingMessages, OfferRules) {
  const PairingBytes f = offer_fixture();
  // Block at 24: flags 24, port 26, name 28, host 36, user 44, host key 52;
  // texts: name 60, host 63, user 74.
  const Case cases[] = {
      {"23 bytes", resized(f, 23), kInvalid},
      {"version 1", patch(f, 2, "0100"), kInvalid},
      {"byte 4", patch(f, 4, "01"), kInvalid},
      {"byte 5", patch(f, 5, "01"), kInvalid},
      {"count 2", patch(f, 6, "0200"), kInvalid},
      {"count 0", patch(f, 6, "0000"), kInvalid},
      {"reserved bytes", patch(f, 15, "01"), kInvalid},
      {"block flags 4", patch(f, 24, "04"), kInvalid},
      {"block byte 1", patch(f, 25, "01"), kInvalid},
      {"flags 0 with a name descriptor", patch(f, 24, "00"), kInvalid},
      {"flags 0, no name", patch(patch(f, 24, "00"), 28, "00000000 00000000"), ""},
      {"bit 0 set, empty name", patch(f, 32, "00000000"), kBadOffer},
      {"host-key fingerprint carried", patch(patch(f, 24, "03"), 52, "27000000 0b000000"), ""},
      {"host-key fingerprint bit without text", patch(f, 24, "03"), kInvalid},
      {"host with @", patch(f, 66, "40"), kBadOffer},
      {"port 0", patch(f, 26, "0000"), kBadOffer},
      {"user with space", patch(f, 75, "20"), kBadOffer},
      {"name with RLO", patch(f, 60, "e280ae"), kBadOffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { pairing_read_offer(c.message); }), c.error);
  }
  // The descriptor borrows the 11 bytes of the host, at block offset 39. The reader accepts the
  // field without judging its content and then leaves the fingerprint empty, so a peer cannot
  // supply a host key through an offer.
  EXPECT_EQ(pairing_read_offer(patch(patch(f, 24, "03"), 52, "27000000 0b000000")).host_key_fingerprint, "");
}

// Invalid input must fail in the writer, with the same errors the readers give, instead of
// travelling and failing at the other device.
TEST(PairingMessages, WritersCheckTheirOutput) {
  SharedServerProfile good{"", "Example.ORG", "alice", kHostKeyFingerprint, 2222};
  SharedServerProfile second{"db", "db.example.org", "bob", kHostKeyFingerprint, 22};
  // With two accounts the descriptor table grows to 32 bytes and the second block starts behind
  // the first, which the one-account fixture cannot cover.
  std::vector<SharedServerProfile> read =
      pairing_read_grant(pairing_write_grant({good, second}, kRequesterFingerprint), kRequesterFingerprint);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "");
  EXPECT_EQ(read[0].port, 2222);
  EXPECT_EQ(read[1].host, "db.example.org");
  EXPECT_EQ(read[1].username, "bob");

  // A nameless offer has flags 0 and an all-zero name descriptor; the
  // host-key fingerprint never travels in an offer.
  PairingBytes offer = pairing_write_offer(good);
  EXPECT_EQ(offer[24], 0);
  // The block starts at 24, so its name descriptor is at 28 to 35 and its host-key descriptor at
  // 52 to 59.
  EXPECT_EQ(to_hex(PairingBytes(offer.begin() + 28, offer.begin() + 36)), "0000000000000000");
  EXPECT_EQ(to_hex(PairingBytes(offer.begin() + 52, offer.begin() + 60)), "0000000000000000");

  // The writer keeps the reader's limits on the count: none and 65 are refused, 64 passes.
  EXPECT_PAIRING_ERROR(pairing_write_grant({}, kRequesterFingerprint), kInvalid);
  EXPECT_PAIRING_ERROR(pairing_write_grant(std::vector<SharedServerProfile>(65, good), kRequesterFingerprint),
                       kInvalid);
  EXPECT_EQ(pairing_read_grant(pairing_write_grant(std::vector<SharedServerProfile>(64, good), kRequesterFingerprint),
                               kRequesterFingerprint)
                .size(),
            64u);
  EXPECT_PAIRING_ERROR(pairing_write_grant({good}, "SHA256:short"), kInvalid);
  // A grant needs the host key's fingerprint, while an offer of the same profile drops it. The
  // missing value is therefore an error for this writer only.
  SharedServerProfile no_host_key = good;
  no_host_key.host_key_fingerprint.clear();
  EXPECT_PAIRING_ERROR(pairing_write_grant({no_host_key}, kRequesterFingerprint), kBadProfile);
  SharedServerProfile port0 = good;
  port0.port = 0;
  // The same bad port gives a different error in each writer, so callers can tell an offer from a
  // grant by the text.
  EXPECT_PAIRING_ERROR(pairing_write_offer(port0), kBadOffer);
  EXPECT_PAIRING_ERROR(pairing_write_grant({port0}, kRequesterFingerprint), kBadProfile);
  // Too large to travel: 64 accounts with the longest hosts.
  SharedServerProfile big = good;
  // Laid out as in the fixture, each block takes 36 + 1024 + 5 + 50 = 1115 bytes, about 71 KB for
  // 64 of them. The count is allowed, so it is the total size that has to be refused.
  big.host = std::string(1024, 'h');
  EXPECT_PAIRING_ERROR(pairing_write_grant(std::vector<SharedServerProfile>(64, big), kRequesterFingerprint), kInvalid);
}

TEST(PairingMessages, ProfilesMatchIgnoringAsciiCaseOfTheHostOnly) {
  SharedServerProfile base{"web", "Example.org", "alice", "", 22};
  struct MatchCase {
    const char* what;
    SharedServerProfile other;
    bool matches;
  };
  // Host, user and port decide the match; name and host-key fingerprint do not count. The trailing
  // dot makes a different host, as no DNS normalization takes place.
  const MatchCase cases[] = {
      {"same", base, true},
      {"host case", {"web", "EXAMPLE.ORG", "alice", "", 22}, true},
      {"other name and host key", {"", "example.org", "alice", kHostKeyFingerprint, 22}, true},
      {"other port", {"web", "example.org", "alice", "", 2222}, false},
      {"user case", {"web", "example.org", "Alice", "", 22}, false},
      {"other host", {"web", "example.net", "alice", "", 22}, false},
      {"longer host", {"web", "example.org.", "alice", "", 22}, false},
      {"non-ASCII case", {"web", "\xc3\x89xample.org", "alice", "", 22}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pairing_profile_matches(base, c.other), c.matches);
  }
  // The two hosts differ in one byte, 0xa9 against 0x89, which is the same 0x20 that separates
  // ASCII cases. Folding bytes without first checking for A to Z would make them equal.
  SharedServerProfile lower{"", "\xc3\xa9xample.org", "alice", "", 22};
  SharedServerProfile upper{"", "\xc3\x89xample.org", "alice", "", 22};
  EXPECT_FALSE(pairing_profile_matches(lower, upper));
}

}  // namespace
