// Helpers shared by the transport tests: hex text, an owned transport, byte
// strings, and running a Python snippet as an independent reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"
#include "tests/support/sshd_fixture.h"

namespace ivrel::ssh_test {

using Bytes = std::vector<unsigned char>;

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<unsigned char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TransportDeleter {
  void operator()(SshTransport* t) const { ssh_transport_free(t); }
};
using TransportPtr = std::unique_ptr<SshTransport, TransportDeleter>;
inline TransportPtr make_transport() { return TransportPtr(ssh_transport_new(nullptr, nullptr, nullptr, nullptr)); }

// Memory handed out by the transport, released through it.
struct TransportBytes {
  SshTransport* transport;
  unsigned char* data = nullptr;
  size_t length = 0;
  ~TransportBytes() { ssh_transport_mem_free(transport, data); }
  Bytes bytes() const { return Bytes(data, data + length); }
};

// The row of a null-terminated method table with that name, or null.
template <class Method>
const Method* method_named(const Method* const* table, const std::string& name) {
  for (; *table; ++table)
    if (name == (*table)->name) return *table;
  return nullptr;
}

// SSH encodings for building test messages.
inline void put_u32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}
inline void put_string(Bytes& b, const Bytes& s) {
  put_u32(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
inline void put_string(Bytes& b, const std::string& s) { put_string(b, bytes_of(s)); }

// Random bytes from the transport's generator.
Bytes random_bytes(size_t n);

// The transport's last error message.
std::string last_error(SshTransport* t);

// The user the tests run as (the one sshd can log in without root).
std::string current_user();

// sshd options with these -o overrides and a quiet log.
ivrel::test::SshdOptions sshd_with(std::vector<std::pair<std::string, std::string>> overrides);

// Base64 (standard alphabet, padded) without line breaks.
std::string base64_encode(const Bytes& data);
Bytes base64_decode(const std::string& text);

// The SSH public-key blob of an OpenSSH public key line ("type base64 ...").
Bytes blob_of_public_line(const std::string& line);

// True when an inner signature (as the host-key sign operations and agents
// hand it out, without the algorithm name) made under algorithm verifies
// against the public-key blob with the host-key methods' verifier.
::testing::AssertionResult signature_verifies(const std::string& algorithm, const Bytes& public_blob,
                                              const Bytes& signature, const Bytes& data);

// Runs a Python 3 script (Debian's, which sees python3-cryptography) with the
// given standard input; returns its standard output.
std::string run_python(const std::string& script, const std::string& input = "");

// Runs a shell command and fails the test when it exits non-zero.
std::string run_checked(const std::string& command);

}  // namespace ivrel::ssh_test
