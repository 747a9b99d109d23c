// What the session tests share about their peers: an sshd with one host key
// (so its fingerprint is known), and curl through a session's proxy to the
// server's loopback.
#pragma once

#include <string>

#include "tests/support/sshd_fixture.h"

namespace ivrel::session_test {

// sshd offering only an ed25519 host key, logging each session.
ivrel::test::SshdOptions ed25519_server(ivrel::test::SshdOptions options = {});
// "SHA256:..." of that host key.
std::string trusted_fingerprint(const ivrel::test::SshdFixture& sshd);
// The HTTP status curl got through the proxy ("000" when the transfer
// failed), the body in *body.
std::string fetch(const std::string& proxy_url, const std::string& url, std::string* body = nullptr);
// http://<server loopback pseudo host>:port + path.
std::string loopback_url(int port, const std::string& path);

}  // namespace ivrel::session_test
