// What the forwarder's files share.
#pragma once

#include "ssh/proxy/forwarder.h"

// Answers every queued start with the closing error and empties the queue.
void forwarder_fail_queued_starts(Forwarder* forwarder);
