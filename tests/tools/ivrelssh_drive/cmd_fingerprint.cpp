// fingerprint: connect and authenticate, print the server's host-key
// fingerprint.
#include <cstdio>

#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {

int command_fingerprint(const DriveOptions& options, const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "fingerprint takes no arguments\n");
    return kFailureExit;
  }
  DriveConnection connection(options);
  if (!connection.open()) return kFailureExit;
  std::printf("%s\n", connection.fingerprint().c_str());
  return 0;
}

}  // namespace ivrel::drive
