// Granting another device access to a saved server: approval, the saved
// credentials, a connection through the IvrelSSH pool with the host key
// checked against the saved fingerprint, and the one command that installs
// the device's public key. The saved profile and servers.ini are never
// changed here.
#pragma once

#include <cstdint>

#include "foundation/server_profile.h"
#include "pairing/pairing_message.h"
#include "pairing/pairing_runtime.h"

// The SSH gateway of a hosted platform that manages keys itself; sharing
// such a server would install a key the gateway never reads.
inline constexpr char PAIRING_MANAGED_GATEWAY_HOST[] = "ssh.vaduruzor-apps.cloud";

// Runs on the worker thread and blocks it for the whole grant. Returns the
// granted account with the host key accepted on this connection; throws a
// PairingError with the sentence of the failing step.
SharedServerProfile pairing_grant_access(PairingRuntime& runtime, const ServerProfile& profile,
                                         const AccessRequest& request, uint64_t expires_at_ms);
