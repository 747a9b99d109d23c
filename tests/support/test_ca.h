// Test certificate authorities for TLS peers (release host, pairing relay):
// a CA and server certificates for host names, made once per build tree
// and kept in cached_dir. A test trusts a CA only inside a PrivateEtc view,
// by writing its certificate into /etc/ssl/certs/ca-certificates.crt there.
//
//   std::string tls = test_tls_certificates("relay.example.test");
//   ... tls + "/ca.pem", tls + "/host.pem", tls + "/host.key" ...
//   test_tls_certificates("rogue.test", "other");  // from a CA nobody trusts
#pragma once

#include <string>

namespace ivrel::test {

// The directory holding ca.pem (the CA named `ca`), host.pem and host.key
// (a certificate for `host` signed by that CA).
std::string test_tls_certificates(const std::string& host, const std::string& ca = "test");

// Writes /etc/ssl/certs/ca-certificates.crt as the machine's bundle followed
// by the CA's certificate (inside a PrivateEtc view only).
void trust_test_ca(const std::string& ca = "test");

}  // namespace ivrel::test
