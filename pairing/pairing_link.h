// Pairing links (the one text the user carries from one device to the
// other) and the verification fingerprint both devices show.
//
//   vaduruzor://share/<pairing id>?v=2&relay=<escaped>&token=<joiner token>
//       &expires=<seconds, six decimals>#<link key, base64url>
//
// and the same with "vaduruzor://pair/" for a device that asks for access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pairing/pairing_codec.h"

inline constexpr std::string_view PAIRING_SHARE_PREFIX = "vaduruzor://share/";
inline constexpr std::string_view PAIRING_PAIR_PREFIX = "vaduruzor://pair/";
inline constexpr size_t PAIRING_LINK_MAX = 8192;

// Fixed 16-byte text in front of the pairing id and link key when the
// verification fingerprint is computed; the same on every device.
inline constexpr std::string_view PAIRING_FINGERPRINT_LABEL = "ivrel-verify-v2:";

// One pairing as one device sees it. A plain value; the link key is wiped
// when the record is destroyed, and moving hands the buffer over.
struct PairingSession {
  std::string pairing_id;
  std::string relay_url;
  std::string token;
  uint64_t expires_at_ms = 0;
  PairingBytes link_key;
  bool is_share = false;

  PairingSession() = default;
  PairingSession(const PairingSession&) = default;
  PairingSession(PairingSession&&) = default;
  PairingSession& operator=(const PairingSession&) = default;
  PairingSession& operator=(PairingSession&&) = default;
  ~PairingSession();

  // Overwrites the link key with zeros (its size stays).
  void wipe_link_key();
};

// Parses a link at the wall-clock time `now_ms`. Throws a PairingError with
// one of "This is not an Ivrel Vesk pairing link.", "Invalid pairing relay
// URL.", "This request has expired. Create a new request to try again." or
// "The pairing message is invalid.".
PairingSession pairing_parse_link(std::string_view link, uint64_t now_ms);

// Writes a link. The expiry is written in seconds with six decimals and a
// full stop, whatever the process locale.
std::string pairing_make_link(bool is_share, std::string_view pairing_id, std::string_view relay_base_url,
                              std::string_view joiner_token, uint64_t expires_at_ms, const PairingBytes& link_key);

// "%XX" escapes become bytes; every resulting byte must be 0x20 or above and
// not 0x7F. Throws "The pairing message is invalid.".
std::string pairing_percent_decode(std::string_view text);

// Every byte outside A–Z a–z 0–9 - . _ ~ as "%" and two upper-case digits.
std::string pairing_percent_encode(std::string_view text);

// "SHA256:" and 43 characters, from the pairing id and the link key.
std::string pairing_verification_fingerprint(const PairingSession& session);
