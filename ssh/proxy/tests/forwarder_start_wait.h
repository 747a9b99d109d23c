// Starting a forwarder's SOCKS listener from a test and waiting for it.
#pragma once

#include <future>

#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_proxy_types.h"

namespace ivrel::test {

// Starts the forwarder's SOCKS listener on any port; the port, or 0.
inline int forwarder_start_wait(Forwarder* forwarder) {
  std::promise<int> port;
  forwarder_start(
      forwarder, 0,
      [](void* p, const HttpProxyStarted* started, SshError) {
        static_cast<std::promise<int>*>(p)->set_value(started ? started->port : 0);
      },
      &port);
  return port.get_future().get();
}

}  // namespace ivrel::test
