// Runs the bridge client's POSIX scripts here, without sshd, the way sshd
// runs them: the login shell gets `-c` and the command line, the script and
// any data follow on standard input. Also decodes the Windows forms back to
// the script text they carry.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_script.h"

namespace ivrel::bridge_test {

struct Ran {
  int status = -1;  // exit status, 128 + signal, or -1 on a time-out
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_unset;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::string cwd;
};

// argv with `input` as standard input.
Ran run_with_input(const std::vector<std::string>& argv, const std::string& input, const RunOptions& options = {});

// The login shells a server may give its users, and the shells /bin/sh may be.
extern const std::vector<std::string> kLoginShells;   // sh, bash, zsh, fish, tcsh
extern const std::vector<std::string> kInterpreters;  // dash, bash

// Runs a built script: `login_shell -c <command>` with the script's input
// followed by `data`. With an interpreter, the command's /bin/sh becomes it.
Ran run_script(const BridgeScript& script, const std::string& data = "", const std::string& login_shell = "/bin/sh",
               const std::string& interpreter = "", const RunOptions& options = {});

// The script inside a PowerShell -EncodedCommand line, or nullopt when the
// line is not one.
std::optional<std::string> powershell_script(const std::string& line);

// A fresh upload token (32 lower-case hexadecimal digits).
std::string upload_token();
// The bytes of a packaged helper in build/bin/helpers, or nullopt.
std::optional<std::string> packaged_helper(const std::string& name);

}  // namespace ivrel::bridge_test
