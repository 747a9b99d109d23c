// The service stand-in of standin_helper.py as a pool's installed helper:
// a wrapper script that runs it in service mode, and the pool told that the
// user's installation is that script, so that its socket service starts it
// without installing anything.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ssh/core/session_pool.h"
#include "tests/support/test_env.h"

namespace ivrel::bridge_test {

// What the stand-in says (on standard error) when started as a bridge.
constexpr char kStandinRunsNoBridges[] = "The stand-in runs no socket bridges.";

// Writes <dir>/ivrel-socket-bridge, which logs the frames it reads to
// <dir>/frames.log; both usable by any user. Returns the script's path.
inline std::string write_service_standin(const std::string& dir) {
  chmod(dir.c_str(), 0755);
  const std::string log = dir + "/frames.log";
  test::write_file(log, "", 0666);
  chmod(log.c_str(), 0666);
  const std::string wrapper = dir + "/ivrel-socket-bridge";
  // Bridge starts get a refusal instead: the stand-in speaks only the
  // service's frames.
  test::write_file(wrapper,
                   "#!/bin/sh\ncase \" $* \" in *\" bridge \"*) echo '" + std::string(kStandinRunsNoBridges) +
                       "' >&2; exit 1 ;; esac\nexec /usr/bin/python3 " + test::source_dir() +
                       "/ssh/bridge/tests/standin_helper.py service " + log + " \"$@\"\n",
                   0755);
  return wrapper;
}

// On the control queue, before the pool installs anything.
inline void use_service_standin(SessionPool* pool, const std::string& wrapper) {
  pool->install.user_path = strdup(wrapper.c_str());
  pool->install.user_path_length = wrapper.size();
}

}  // namespace ivrel::bridge_test
