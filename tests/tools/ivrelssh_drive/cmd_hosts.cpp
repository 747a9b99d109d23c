// Connection-less commands: the pseudo host names scripts put into URLs.
//   encode-host PATH_OR_PIPE   the socket pseudo host of a Unix socket path or pipe name
//   loopback-host              the pseudo host of the server's own loopback
#include <cstdio>

#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {

int command_encode_host(const DriveOptions&, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "encode-host takes one socket path or pipe name\n");
    return kFailureExit;
  }
  char host[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize length = 0;
  if (!address_encode_socket_host(args[0].data(), args[0].size(), host, &length)) {
    std::fprintf(stderr, "Cannot name %s as a socket pseudo host.\n", args[0].c_str());
    return kFailureExit;
  }
  std::printf("%.*s\n", static_cast<int>(length), host);
  return 0;
}

int command_loopback_host(const DriveOptions&, const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "loopback-host takes no arguments\n");
    return kFailureExit;
  }
  std::printf("%s\n", IVREL_LOOPBACK_PSEUDO_HOST);
  return 0;
}

}  // namespace ivrel::drive
