// Test-only stand-ins for the private-key loaders, which live in the key-file
// module. Remove this file from the test targets once that module is part of
// the library.
#include "ssh/transport/errors.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/wire.h"

namespace {
int unavailable(SshTransport *transport)
{
    return ssh_transport_set_error(transport, SSH_ERROR_FILE, "private-key loading is not built in");
}
}  // namespace

int ssh_keyfile_rsa_from_memory(EVP_PKEY **, SshTransport *t, const char *, size_t, const char *) { return unavailable(t); }
int ssh_keyfile_ecdsa_from_memory(EVP_PKEY **, SshTransport *t, const char *, size_t, const char *) { return unavailable(t); }
int ssh_keyfile_ed25519_from_memory(EVP_PKEY **, SshTransport *t, const char *, size_t, const char *) { return unavailable(t); }
int ssh_keyfile_rsa_from_file(EVP_PKEY **, SshTransport *t, const char *, const char *) { return unavailable(t); }
int ssh_keyfile_ecdsa_from_file(EVP_PKEY **, SshTransport *t, const char *, const char *) { return unavailable(t); }
int ssh_keyfile_ed25519_from_file(EVP_PKEY **, SshTransport *t, const char *, const char *) { return unavailable(t); }
