// Key sources of public-key authentication: the identities of an SSH agent,
// or the configured private key. Every operation may block (agent talk, key
// decryption, signing) and runs as one job on the global concurrent queue;
// authentication never runs two at once on a source. Results are 0 or a
// negative SSH library code; the source's transport then holds the message.
#pragma once

#include <cstddef>

#include "ssh/core/auth_state.h"

// Connects to the agent (path, or SSH_AUTH_SOCK when the length is 0),
// lists its identities and makes the first one current; -18 when it has
// none. Whatever the source held before is dropped first.
int ssh_keysource_open_agent(AuthKeySource* source, const char* path, size_t path_length);
// The identity after the current one; -18 at the end of the list.
int ssh_keysource_next_identity(AuthKeySource* source);
// Makes the configured private key current: its blob from the public-key
// line when one is given, else from the key itself (which decrypts it:
// -48 or -12 for a wrong passphrase).
int ssh_keysource_open_keyfile(AuthKeySource* source, int32_t mode, const char* public_key, size_t public_key_length,
                               const char* private_key, size_t private_key_length, const char* passphrase,
                               size_t passphrase_length, const char* password, size_t password_length);
// Signs data with the current key under the public-key algorithm name; the
// signature is allocated through the source's transport.
int ssh_keysource_sign(AuthKeySource* source, const char* algorithm, size_t algorithm_length, const unsigned char* data,
                       size_t data_length, unsigned char** signature, size_t* signature_length);
// The name a signature made for a public-key algorithm carries: certificate
// names lose "-cert-v01@openssh.com" (security-key names keep their
// "@openssh.com"); every other name is returned unchanged.
const char* ssh_keysource_plain_sig_name(const char* name, size_t length, size_t* out_length);
// Frees everything (the agent connection is closed, the passphrase copy
// wiped) and zeroes the source.
void ssh_keysource_clear(AuthKeySource* source);
