// Small helpers for the pairing tests: byte strings written as hex and
// text pieces, and a check for the sentence a PairingError carries.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "pairing/pairing_codec.h"
#include "pairing/pairing_error.h"

namespace pairing_test {

// The sentences the pairing code reports, written out here once so that the
// tests check the exact text a user sees.
inline constexpr char kInvalid[] = "The pairing message is invalid.";
inline constexpr char kNotAuthentic[] = "The encrypted pairing message could not be authenticated.";
inline constexpr char kNotALink[] = "This is not an Ivrel Vesk pairing link.";
inline constexpr char kBadRelay[] = "Invalid pairing relay URL.";
inline constexpr char kExpired[] = "This request has expired. Create a new request to try again.";
inline constexpr char kMismatch[] = "The requesting device's key fingerprint does not match.";
inline constexpr char kDifferentKey[] = "The grant authorizes a different SSH key.";
inline constexpr char kBadProfile[] = "The shared server profile is invalid.";
inline constexpr char kBadOffer[] = "The offered server is invalid.";

// Hex digits; spaces between them are ignored.
inline PairingBytes hex(std::string_view digits) {
  PairingBytes out;
  int high = -1;
  for (char c : digits) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline PairingBytes text(std::string_view s) { return PairingBytes(s.begin(), s.end()); }

inline PairingBytes cat(std::initializer_list<PairingBytes> pieces) {
  PairingBytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string to_hex(const PairingBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The sentence of the PairingError that `fn` throws, or "" when it returns.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const PairingError& e) {
    return e.what();
  }
  return "";
}

}  // namespace pairing_test

#define EXPECT_PAIRING_ERROR(statement, sentence) \
  EXPECT_EQ(::pairing_test::error_of([&] { (void)(statement); }), std::string(sentence))
