/*
 * Prepares and checks the proxy's Basic credentials. The expected header text is built once by
 * http_proxy_basic_credential, and http_proxy_authorized compares a request's token with it in
 * encoded form, so nothing a client sends is ever decoded here.
 */
#include "ssh/proxy/http_auth.h"

#include <openssl/crypto.h>
#include <string.h>

#include "ssh/proxy/http_proxy_types.h"
#include "ssh/proxy/http_text.h"
#include "ssh/transport/base64.h"

namespace {

constexpr size_t kSchemeLength = 6;  // "Basic "

}  // namespace

bool http_proxy_realm_valid(const char* realm, size_t realm_len) {
  if (realm_len > HTTP_PROXY_REALM_MAX || (realm == nullptr && realm_len > 0)) return false;
  for (size_t i = 0; i < realm_len; i++) {
    unsigned char c = (unsigned char)realm[i];
    // The realm is later printed unescaped between double quotes in Proxy-Authenticate, so bytes
    // that could end the quoted text or the line are refused.
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

bool http_proxy_basic_credential(const char* username, size_t username_len, const char* password, size_t password_len,
                                 char* out) {
  // The first colon separates name from password: "a:b" with "c" would otherwise encode the same
  // as "a" with "b:c".
  if (username_len > PROXY_CREDENTIAL_MAX || password_len > PROXY_CREDENTIAL_MAX ||
      memchr(username, ':', username_len) != nullptr)
    return false;
  unsigned char plain[2 * PROXY_CREDENTIAL_MAX + 1];
  memcpy(plain, username, username_len);
  plain[username_len] = ':';
  memcpy(plain + username_len + 1, password, password_len);
  memcpy(out, "Basic ", kSchemeLength);
  base64_encode(plain, username_len + 1 + password_len, BASE64_STANDARD, out + kSchemeLength);
  OPENSSL_cleanse(plain, sizeof plain);
  return true;
}

bool http_proxy_authorized(const char* basic_credential, const HttpParseContext* request) {
  if (http_header_count_named(request, "proxy-authorization") != 1) return false;
  HttpText header = http_header_value(request, http_header_find(request, "proxy-authorization"));
  const char* value = header.data;
  size_t len = header.length;
  // The prefix match guarantees six bytes, so the length subtraction below cannot wrap.
  if (!http_ascii_prefix_ci(value, len, "Basic ")) return false;
  const char* expected = basic_credential + kSchemeLength;
  return proxy_secret_equal(value + kSchemeLength, len - kSchemeLength, expected, strlen(expected));
}
