// Device identities of pairing: a fresh ed25519 key pair per pairing, written
// as an unencrypted OpenSSH private key, and the validation of public key
// lines that other devices send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pairing/pairing_codec.h"

// The comment of every identity the pairing program makes.
inline constexpr char PAIRING_IDENTITY_COMMENT[] = "ivrel-vesk-linux";

struct PairingIdentity {
  std::string private_key_text;  // armoured OpenSSH private key; secret
  std::string public_key_line;   // "ssh-ed25519 " + base64 blob + " " + comment
  std::string fingerprint;       // "SHA256:" + unpadded base64 of the blob's SHA-256

  PairingIdentity() = default;
  PairingIdentity(const PairingIdentity&) = default;
  PairingIdentity(PairingIdentity&&) = default;
  PairingIdentity& operator=(const PairingIdentity&) = default;
  PairingIdentity& operator=(PairingIdentity&&) = default;
  // A forgotten wipe on some way out still leaves no key text behind.
  ~PairingIdentity();
};

// `count` bytes from the secure random generator; throws "Could not generate
// secure random bytes." when it fails.
PairingBytes pairing_random_bytes(size_t count);

// Generates a new ed25519 identity carrying `comment` in its public key line
// and its private key.
PairingIdentity pairing_identity_generate(const std::string& comment);

// Overwrites the private key text with zeros and releases all three texts.
void pairing_identity_wipe(PairingIdentity& identity);

// Validates an OpenSSH public key line (ssh-ed25519 or ecdsa-sha2-nistp256,
// optional comment) and returns the fingerprint of its key blob; any fault
// throws "The pairing message is invalid.".
std::string pairing_parse_public_key(std::string_view line);
