#include "ssh/transport/crypto.h"

namespace {

constexpr uint32_t kNoBackendSetup = 1;

uint32_t g_init_count = 0;
uint32_t g_init_flags = 0;

// OpenSSL 3 loads its default provider on first use; nothing to do here.
void crypto_backend_setup() {}

}  // namespace

int ssh_crypto_init(uint32_t flags)
{
    if (g_init_count == 0 && (flags & kNoBackendSetup) == 0)
        crypto_backend_setup();
    g_init_count += 1;
    g_init_flags |= flags;
    return 0;
}

void ssh_crypto_init_if_needed()
{
    if (g_init_count == 0) {
        crypto_backend_setup();
        g_init_count = 1;
    }
}
