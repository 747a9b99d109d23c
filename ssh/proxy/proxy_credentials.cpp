#include "ssh/proxy/proxy_credentials.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

bool proxy_credentials_valid(const ProxyCredentials* credentials) {
  return credentials != nullptr && credentials->username != nullptr && credentials->password != nullptr &&
         credentials->username_len >= 1 && credentials->username_len <= PROXY_CREDENTIAL_MAX &&
         credentials->password_len >= 1 && credentials->password_len <= PROXY_CREDENTIAL_MAX;
}

bool proxy_secret_equal(const void* given, size_t given_len, const void* expected, size_t expected_len) {
  if (given_len != expected_len) return false;
  return expected_len == 0 || CRYPTO_memcmp(given, expected, expected_len) == 0;
}

char* proxy_secret_copy(const char* text, size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void proxy_secret_free(char* text, size_t length) {
  if (!text) return;
  OPENSSL_cleanse(text, length);
  std::free(text);
}
