// Proxy credentials as a proxy's creator hands them over, and the comparison
// of secrets a client presents.
#pragma once

#include <cstddef>

constexpr size_t PROXY_CREDENTIAL_MAX = 255;

// Caller-owned; read only while a proxy is being created.
struct ProxyCredentials {
  const char* username;
  size_t username_len;
  const char* password;
  size_t password_len;
};

// Both texts present, 1 to 255 bytes long and free of NUL bytes (the stored
// copies are NUL-terminated and measured again).
bool proxy_credentials_valid(const ProxyCredentials* credentials);

// Equal lengths and equal bytes. The time taken depends on the lengths only,
// never on where the bytes differ.
bool proxy_secret_equal(const void* given, size_t given_len, const void* expected, size_t expected_len);
