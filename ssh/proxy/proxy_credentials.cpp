/*
 * Checks the credentials a proxy is created with and compares secrets without stopping at the
 * first differing byte. Neither function keeps state or copies anything.
 */
#include "ssh/proxy/proxy_credentials.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

bool proxy_credentials_valid(const ProxyCredentials* credentials) {
  return credentials != nullptr && credentials->username != nullptr && credentials->password != nullptr &&
         credentials->username_len >= 1 && credentials->username_len <= PROXY_CREDENTIAL_MAX &&
         credentials->password_len >= 1 && credentials->password_len <= PROXY_CREDENTIAL_MAX &&
         memchr(credentials->username, '\0', credentials->username_len) == nullptr &&
         memchr(credentials->password, '\0', credentials->password_len) == nullptr;
}

bool proxy_secret_equal(const void* given, size_t given_len, const void* expected, size_t expected_len) {
  if (given_len != expected_len) return false;
  // Two empty secrets are equal without either pointer being read; memcmp could return early,
  // CRYPTO_memcmp goes through the full length.
  return expected_len == 0 || CRYPTO_memcmp(given, expected, expected_len) == 0;
}
