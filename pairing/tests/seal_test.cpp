// Sealing and opening of pairing messages.
#include <gtest/gtest.h>

#include "pairing/pairing_message.h"
#include "pairing/pairing_seal.h"
#include "pairing/tests/pairing_test_util.h"

using namespace pairing_test;

namespace {

class PairingSeal : public ::testing::Test {
 protected:
  PairingBytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string id = "Ab3_Zx-9Ab3_Zx-9Ab3_Zx-9";
};

TEST_F(PairingSeal, SealsFreshlyAndOpensWhatItSealed) {
  PairingBytes plaintext = text("an access request would go here");
  PairingBytes first = pairing_seal_message(plaintext, key, id);
  PairingBytes second = pairing_seal_message(plaintext, key, id);
  EXPECT_EQ(first.size(), plaintext.size() + 28);
  EXPECT_NE(first, second);  // a new IV every time
  EXPECT_EQ(pairing_open_message(first, key, id), plaintext);
  EXPECT_EQ(pairing_open_message(second, key, id), plaintext);

  PairingBytes empty = pairing_seal_message({}, key, id);
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(pairing_open_message(empty, key, id), PairingBytes{});

  PairingBytes largest(PAIRING_MESSAGE_MAX, 0x5A);
  PairingBytes sealed = pairing_seal_message(largest, key, id);
  EXPECT_EQ(sealed.size(), 65436u);
  EXPECT_EQ(pairing_open_message(sealed, key, id), largest);
}

TEST_F(PairingSeal, RefusesSizesAndArgumentsBeforeAnyCryptography) {
  EXPECT_PAIRING_ERROR(pairing_seal_message(PairingBytes(65409), key, id), kInvalid);
  EXPECT_PAIRING_ERROR(pairing_open_message(PairingBytes(27), key, id), kInvalid);
  EXPECT_PAIRING_ERROR(pairing_open_message(PairingBytes(65537), key, id), kInvalid);
  // 28 and 65536 bytes are sizes the opener takes; these are not sealed, so
  // they fail only at the tag.
  EXPECT_PAIRING_ERROR(pairing_open_message(PairingBytes(28), key, id), kNotAuthentic);
  EXPECT_PAIRING_ERROR(pairing_open_message(PairingBytes(65536), key, id), kNotAuthentic);

  PairingBytes short_key(31, 1);
  PairingBytes long_key(33, 1);
  for (const PairingBytes* bad_key : {&short_key, &long_key}) {
    EXPECT_PAIRING_ERROR(pairing_seal_message({}, *bad_key, id), kInvalid);
    EXPECT_PAIRING_ERROR(pairing_open_message(PairingBytes(40), *bad_key, id), kInvalid);
  }
  for (const char* bad_id : {"Ab3_Zx-9Ab3_Zx-9Ab3_Zx-", "Ab3_Zx-9Ab3_Zx-9Ab3_Zx-9A", "Ab3_Zx-9Ab3_Zx.9Ab3_Zx-9", ""}) {
    SCOPED_TRACE(bad_id);
    EXPECT_PAIRING_ERROR(pairing_seal_message({}, key, bad_id), kInvalid);
    EXPECT_PAIRING_ERROR(pairing_open_message(PairingBytes(40), key, bad_id), kInvalid);
  }
}

TEST_F(PairingSeal, AnyChangeFailsAuthentication) {
  PairingBytes plaintext = text("grant for one server");
  PairingBytes sealed = pairing_seal_message(plaintext, key, id);
  struct Flip {
    const char* where;
    size_t byte;
  };
  const Flip flips[] = {
      {"first IV byte", 0},
      {"last IV byte", 11},
      {"first ciphertext byte", 12},
      {"last ciphertext byte", 12 + plaintext.size() - 1},
      {"first tag byte", sealed.size() - 16},
      {"last tag byte", sealed.size() - 1},
  };
  for (const auto& f : flips) {
    for (int bit = 0; bit < 8; bit += 7) {
      SCOPED_TRACE(std::string(f.where) + " bit " + std::to_string(bit));
      PairingBytes changed = sealed;
      changed[f.byte] ^= uint8_t(1u << bit);
      EXPECT_PAIRING_ERROR(pairing_open_message(changed, key, id), kNotAuthentic);
    }
  }
  PairingBytes other_key = key;
  other_key[31] ^= 0x80;
  EXPECT_PAIRING_ERROR(pairing_open_message(sealed, other_key, id), kNotAuthentic);
  EXPECT_PAIRING_ERROR(pairing_open_message(sealed, key, "Ab3_Zx-9Ab3_Zx-9Ab3_Zx-8"), kNotAuthentic);
  PairingBytes truncated(sealed.begin(), sealed.end() - 1);
  EXPECT_PAIRING_ERROR(pairing_open_message(truncated, key, id), kNotAuthentic);
  EXPECT_EQ(pairing_open_message(sealed, key, id), plaintext);
}

}  // namespace
