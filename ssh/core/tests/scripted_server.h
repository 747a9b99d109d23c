// A paramiko server from scripted_ssh_server.py, serving one connection,
// with its event log.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/test_env.h"

namespace ivrel::core_test {

// Runs the Python server as a child process and lets a test follow it through files in a temporary
// directory. The constructor passes the file paths and the mode on the command line, then blocks
// until the ready file appears and takes the port from it. log() and errors() read their files
// again on each call, and wait_log() polls log() until a text shows up.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& mode, const std::string& version = "SSH-2.0-IvrelScripted_1.0",
                          const std::vector<std::string>& extra = {}) {
    ivrel::test::Subprocess::Options o;
    o.argv = {"/usr/bin/python3",
              ivrel::test::source_dir() + "/ssh/core/tests/scripted_ssh_server.py",
              "--ready",
              dir_.file("ready"),
              "--log",
              dir_.file("log"),
              "--mode",
              mode,
              "--version",
              version};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.stderr_path = dir_.file("stderr");
    server_ = ivrel::test::Subprocess(o);
    // If the file does not appear within 20 seconds, port_ stays 0.
    if (wait_for([&] { return access(dir_.file("ready").c_str(), F_OK) == 0; }, std::chrono::seconds(20)))
      port_ = std::stoi(ivrel::test::read_file(dir_.file("ready")));
  }
  int port() const { return port_; }
  std::string log() const {
    return access(dir_.file("log").c_str(), F_OK) == 0 ? ivrel::test::read_file(dir_.file("log")) : "";
  }
  std::string errors() const { return ivrel::test::read_file(dir_.file("stderr")); }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for([&] { return log().find(text) != std::string::npos; }, timeout);
  }

 private:
  // Declared before server_, so it is destroyed after it and the directory outlives the process
  // object.
  ivrel::test::TempDir dir_{"ivrel-scripted-ssh-"};
  ivrel::test::Subprocess server_;
  int port_ = 0;
};

}  // namespace ivrel::core_test
