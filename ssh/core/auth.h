// User authentication of a new connection, after the handshake's
// SERVICE_ACCEPT: the server's host key goes to the owner first; once the
// owner accepts it, the requests run one at a time on the reactor's queue: a
// "none" request, then password and keyboard-interactive with the configured
// password (mode 1), or public-key authentication (modes 0 and 2) with the
// configured private key and then the agent's identities (mode 0), or the
// agent's identities alone (mode 2). Agent talk, key decryption and signing
// run as jobs on the global concurrent queue. The socket handlers belong to
// authentication while it runs (phase 2); a key exchange the server starts
// meanwhile suspends it. Every outgoing authentication packet is wiped
// before it is freed.
//
// The result is one SshError for the completion, on the reactor's queue,
// once every job and the host-key decision have returned: kind 0
// authenticated; kind 2 code 4 "SSH authentication failed." with the SSH
// library code (or "Timed out authenticating with the SSH server." for -9);
// kind 2 code 10 "Could not unlock the private key. Check its passphrase."
// when the key file cannot be decrypted; kind 2 code 3 when the server
// showed no host key; or the owner's own error for a refused host key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/auth_state.h"

// Largest public-key blob or signature that can be offered.
constexpr size_t SSH_AUTH_KEY_MAX = 34744;
// Prompt counts from here on cannot be answered within one packet.
constexpr uint32_t SSH_AUTH_PROMPTS_MAX = 8685;
// The time limit the session pool passes.
constexpr uint64_t SSH_AUTH_TIMEOUT_MS = 60000;

// On the reactor's queue, after a successful handshake: copies the
// configuration into the reactor's state and posts the start. The
// completion's error texts are valid only during the call.
void ssh_auth_start(SSHReactor* reactor, AuthCompletion completion, void* completion_context, AuthConfig config);

// The decide operation given to the host-key callback (any thread).
void ssh_auth_decide_host_key(void* decide_context, SshError decision);

// Whether a comma-separated list holds the name as a whole element; an
// empty list holds every name.
bool ssh_auth_methods_contain(const char* list, size_t length, const char* name);

// The public-key algorithm to offer for a key blob: the key's own type name
// with `fallback`, for types without signature variants, or when the server
// sent no "server-sig-algs"; else the first of rsa-sha2-512, rsa-sha2-256,
// ssh-rsa the server lists (-17 when none), with the certificate suffix for
// an RSA certificate. A new malloc'd name (not NUL-terminated) in *name.
int ssh_auth_choose_sign_algorithm(SshTransport* connection, const unsigned char* blob, size_t blob_length,
                                   bool fallback, char** name, size_t* name_length);
