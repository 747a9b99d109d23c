// The proxy side a relay reports to, for programs and tests that link the
// connection core without the proxy's attach logic: weak, so that the real
// definitions (or a test's) take their place wherever they are linked in.
#include "ssh/core/relay.h"

__attribute__((weak)) void proxy_attach_on_open_result(RelayAttachRequest*, uint64_t, uint64_t, int32_t, uint32_t) {}

// Without a forwarder no relay has an owner to come back to.
__attribute__((weak)) bool forwarder_find_by_generation(SessionPool*, uint64_t) { return false; }
