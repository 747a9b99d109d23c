// Storing the servers another device granted: the identity's private key in
// a new key file under the keys directory, and one new saved server per
// granted account in servers.ini, under the lock every writer takes. It
// never merges a received server with a saved one.
#pragma once

#include <string>
#include <vector>

#include "pairing/pairing_message.h"
#include "pairing/pairing_runtime.h"

// Stores into the servers.ini at `servers_path` (its directory's "keys"
// holds the key file) and returns the new servers' display names joined by
// line feeds. Throws a PairingError with the sentence of the failing step;
// on failure no key file is left and servers.ini is unchanged.
std::string pairing_store_received_servers(PairingRuntime& runtime, const std::string& servers_path,
                                           const std::string& private_key_text,
                                           const std::vector<SharedServerProfile>& profiles);
