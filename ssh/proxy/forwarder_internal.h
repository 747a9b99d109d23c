// What the forwarder's files share.
#pragma once

#include <cstdint>

#include "ssh/proxy/forwarder.h"

// The pool's next forwarder generation (never 0). On the pool's queue.
uint64_t forwarder_next_generation(SessionPool* pool);
// Answers every queued start with the closing error and empties the queue.
void forwarder_fail_queued_starts(Forwarder* forwarder);
