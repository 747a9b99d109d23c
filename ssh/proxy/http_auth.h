// Basic proxy authentication of the HTTP proxy: the realm rules, the
// credential text the proxy expects, and the check of a request's
// Proxy-Authorization header.
#pragma once

#include <cstddef>

#include "ssh/proxy/http_parse.h"

// At most 255 bytes; no byte below 0x20, no double quote, backslash or 0x7F.
bool http_proxy_realm_valid(const char* realm, size_t realm_len);

// Writes "Basic " and the base64 of user name ":" password into out
// (HTTP_PROXY_BASIC_CREDENTIAL_SIZE bytes, NUL-terminated). False for texts
// over 255 bytes or a user name holding ":".
bool http_proxy_basic_credential(const char* username, size_t username_len, const char* password, size_t password_len,
                                 char* out);

// Exactly one Proxy-Authorization header, the scheme word "Basic" in any case
// and one space, then exactly the expected token, compared in constant time.
bool http_proxy_authorized(const char* basic_credential, const HttpParseContext* request);
