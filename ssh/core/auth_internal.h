// What the two halves of user authentication share: the request and packet
// helpers and the ending steps (auth.cpp), and the public-key steps
// (auth_pubkey.cpp). Everything runs on the reactor's queue.
#pragma once

#include "ssh/core/auth.h"
#include "ssh/core/reactor.h"

inline AuthState* ssh_auth_state(SSHReactor* reactor) { return &reactor->phase_state.auth; }

// A new request of the given method with room for `extra` method-specific
// bytes: *cursor points at them. Null with *error set (-41, -6) on failure.
unsigned char* ssh_auth_build_request(AuthState* state, const char* method, size_t extra, size_t* length,
                                      unsigned char** cursor, int* error);
// Makes the packet the one to write next, with the handler of its reply.
void ssh_auth_queue_packet(AuthState* state, unsigned char* packet, size_t length, AuthReplyHandler handler);

// Ends with kind 2, code 4 and the library code (no-op once finished).
void ssh_auth_fail(AuthState* state, int code);
// Ends with kind 2, code 10: the key file could not be unlocked.
void ssh_auth_fail_key_locked(AuthState* state, int code);
void ssh_auth_succeed(AuthState* state);
// A background job or the host-key decision has returned: runs the
// completion when authentication finished meanwhile (true).
bool ssh_auth_finish_if_done(AuthState* state);

// Public-key authentication, after the reply to "none" (modes 0 and 2).
void ssh_auth_start_pubkey(AuthState* state);
// Drops the buffers of the public-key steps (at the end).
void ssh_auth_pubkey_release(AuthState* state);
