// Sealing of pairing messages: AES-256-GCM under the 32-byte link key, with
// the pairing id bound in as additional data. Layout of a sealed message:
// 12-byte IV, ciphertext, 16-byte tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pairing/pairing_codec.h"

inline constexpr size_t PAIRING_SEAL_IV_SIZE = 12;
inline constexpr size_t PAIRING_SEAL_TAG_SIZE = 16;
inline constexpr size_t PAIRING_SEALED_MIN = PAIRING_SEAL_IV_SIZE + PAIRING_SEAL_TAG_SIZE;
inline constexpr size_t PAIRING_SEALED_MAX = 65536;
inline constexpr size_t PAIRING_LINK_KEY_SIZE = 32;

// Fixed 28-byte text in front of the pairing id in the additional data; every
// device that seals or opens pairing messages uses the same one.
inline constexpr std::string_view PAIRING_SEALING_LABEL = "ivrel-vesk-pairing-seal-v02:";

// Seals (seal = true) or opens the data. Bad arguments and cipher failures
// throw "The pairing message is invalid."; a failed final step (a wrong tag
// when opening) throws "The encrypted pairing message could not be
// authenticated.".
PairingBytes pairing_aead(const PairingBytes& data, const PairingBytes& link_key, std::string_view pairing_id,
                          bool seal);

PairingBytes pairing_seal_message(const PairingBytes& plaintext, const PairingBytes& link_key,
                                  std::string_view pairing_id);
PairingBytes pairing_open_message(const PairingBytes& sealed, const PairingBytes& link_key,
                                  std::string_view pairing_id);
