// The IvrelSSH runtime: one-time library initialisation, the control context
// (the serial queue on which an owner's session pool runs) and random
// hexadecimal tokens for proxy credentials and installation identifiers.
#pragma once

#include <cstddef>

#include "ssh/core/ssh_error.h"
#include "ssh/dispatch/dispatch.h"

// The control queue box an owner creates and hands to its session pool. The
// queue is labelled "org.ivrelssh.control" and is its own queue-specific
// value (key and value both the queue), so
// dispatch_get_specific(queue) == queue tells whether code runs on it.
struct ControlContext {
  dispatch_queue_t queue;
};

// Initialises the crypto layer once per process, and caps the allocator
// arenas the dispatch workers spread their memory over. Always returns true
// and, when `error` is given, sets it to kind 0.
bool ssh_context_init_library(SshError* error);

// A new context with a new control queue; null when either cannot be made.
ControlContext* ssh_context_create();
// Drops the context's reference to its queue and frees it; null is allowed.
void ssh_context_free(ControlContext* context);

// 2n lower-case hexadecimal digits made from n bytes of getrandom, as a new
// NUL-terminated text (free with free()), or null with *error_number set:
// EINVAL for n < 1, ENOMEM when it cannot be allocated, EIO when getrandom
// returns 0, else getrandom's errno. error_number may be null.
char* ssh_context_random_hex(size_t n, int* error_number);
