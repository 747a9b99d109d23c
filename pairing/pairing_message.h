// The binary pairing messages (little-endian): the relay's answer to the
// creation of a pairing, access requests, grants, declined answers and
// offers, with their strict readers and their writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/pairing_codec.h"

struct PairingIdentity;

inline constexpr size_t PAIRING_MESSAGE_MAX = 65536 - 128;
inline constexpr uint16_t PAIRING_MESSAGE_VERSION = 2;
inline constexpr size_t PAIRING_GRANT_MAX_PROFILES = 64;

enum PairingMessageType : uint16_t {
  PAIRING_CREATED = 1,
  PAIRING_ACCESS_REQUEST = 100,
  PAIRING_GRANT = 101,
  PAIRING_DECLINED = 102,
  PAIRING_OFFER = 103,
};

struct PairingCreated {
  std::string pairing_id;
  std::string creator_token;
  std::string joiner_token;
  uint64_t expires_at_ms = 0;
};

struct AccessRequest {
  std::string device_name;
  std::string platform;
  std::string public_key;       // key type, one space, key text; no comment
  std::string key_fingerprint;  // computed from public_key
};

struct SharedServerProfile {
  std::string name;  // may be empty
  std::string host;
  std::string username;
  std::string host_key_fingerprint;  // a key fingerprint, or empty
  uint16_t port = 0;
};

// Readers. Each one throws a PairingError carrying the sentence for the fault
// it found, and returns nothing then.
PairingCreated pairing_read_created(const PairingBytes& message);
AccessRequest pairing_read_access_request(const PairingBytes& message);
// Also reads declined messages, which throw "Access was declined: " and the
// other device's reason.
std::vector<SharedServerProfile> pairing_read_grant(const PairingBytes& message, std::string_view expected_fingerprint);
SharedServerProfile pairing_read_offer(const PairingBytes& message);

// Writers. Offers and grants are read back before they are returned.
PairingBytes pairing_write_access_request(const PairingIdentity& identity, std::string_view device_name,
                                          std::string_view platform);
PairingBytes pairing_write_offer(const SharedServerProfile& profile);
PairingBytes pairing_write_grant(const std::vector<SharedServerProfile>& profiles,
                                 std::string_view requester_fingerprint);

// Same port, same user name byte for byte, and hosts equal after folding
// ASCII A–Z to a–z only.
bool pairing_profile_matches(const SharedServerProfile& a, const SharedServerProfile& b);

// Field access shared by the readers and writers. Descriptors are a u32
// offset (from the start of the message or profile block) and a u32 length.
PairingBytes pairing_read_field_bytes(const PairingBytes& message, size_t descriptor_offset, size_t data_start);
std::string pairing_read_text_field(const PairingBytes& message, size_t descriptor_offset, size_t data_start,
                                    bool present);
void pairing_write_text_field(PairingBytes& message, size_t descriptor_offset, std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool pairing_utf8_is_well_formed(std::string_view text);

// Text shown to the user: well-formed UTF-8 without C0 or C1 controls, DEL,
// or the bidi embedding, override and isolate characters that could make it
// read differently from what it is.
bool pairing_text_is_printable(std::string_view text);
