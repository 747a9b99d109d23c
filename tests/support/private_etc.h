// A private view of /etc for one test process: a mount namespace of its own
// in which /etc is an overlay on the real one, so that a test can write
// /etc/ivrelssh, /etc/hosts or the CA bundle while the machine's files stay
// as they are. Optionally also a network namespace with only loopback up,
// where a test server may take a fixed port such as 443. Children started
// afterwards share the view; the process never leaves it.
//
//   std::unique_ptr<PrivateEtc> etc = PrivateEtc::enter({.network = true}, &why);
//   if (!etc) GTEST_SKIP() << why;
//   write_file("/etc/hosts", "127.0.0.1 example.test\n", 0644);
//
// Needs root, and must be called before the process has started threads.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_env.h"

namespace ivrel::test {

class PrivateEtc {
 public:
  struct Options {
    bool network = false;
  };
  // nullptr with the reason in *why when the view cannot be made.
  static std::unique_ptr<PrivateEtc> enter(Options options, std::string* why);
  ~PrivateEtc();
  PrivateEtc(const PrivateEtc&) = delete;
  PrivateEtc& operator=(const PrivateEtc&) = delete;

 private:
  PrivateEtc() = default;
  TempDir scratch_{"ivrel-etc-"};  // the overlay's upper and work directories
  bool mounted_ = false;
};

}  // namespace ivrel::test
