// ivrelssh-drive: drives the SSH library the way the session program does.
//
//   ivrelssh-drive --host H [--port P] --user U
//                  (--password-env VAR | --key FILE [--passphrase-env VAR] | --agent-only)
//                  [--agent SOCK | --no-agent] [--trust SHA256:...]
//                  [--helpers-dir DIR] [--allowlist user:PATH|system:PATH]...
//                  COMMAND [ARGS]
//
// --helpers-dir names the directory of the packaged socket-bridge helpers
// (as a program has them); each --allowlist adds a row of the remote
// allowlist table that the helpers are started with.
//
// Commands: fingerprint, exec 'REMOTE COMMAND', homepage, encode-host
// PATH_OR_PIPE, loopback-host, http-proxy and socks-proxy (both --proxy-user
// U --proxy-password P [--listen-port N]). Failures print the error's
// message on stderr and exit 255.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

struct Command {
  const char* name;
  bool needs_server;
  int (*run)(const DriveOptions& options, const std::vector<std::string>& args);
};

const Command kCommands[] = {
    {"fingerprint", true, command_fingerprint},
    {"exec", true, command_exec},
    {"homepage", true, command_homepage},
    {"encode-host", false, command_encode_host},
    {"loopback-host", false, command_loopback_host},
    {"http-proxy", true, command_http_proxy},
    {"socks-proxy", true, command_socks_proxy},
};

int usage(const char* problem) {
  std::fprintf(stderr,
               "ivrelssh-drive: %s\n"
               "usage: ivrelssh-drive --host H [--port P] --user U\n"
               "         (--password-env VAR | --key FILE [--passphrase-env VAR] | --agent-only)\n"
               "         [--agent SOCK | --no-agent] [--trust SHA256:...]\n"
               "         [--helpers-dir DIR] [--allowlist user:PATH|system:PATH]... COMMAND [ARGS]\n"
               "commands: fingerprint | exec 'REMOTE COMMAND' | homepage | encode-host PATH_OR_PIPE |\n"
               "          loopback-host | (http-proxy | socks-proxy) --proxy-user U --proxy-password P\n"
               "          [--listen-port N]\n",
               problem);
  return kFailureExit;
}

// The value of an environment variable named on the command line.
bool from_env(const char* name, std::optional<std::string>* out) {
  const char* value = std::getenv(name);
  if (!value) return false;
  *out = value;
  return true;
}

}  // namespace
}  // namespace ivrel::drive

int main(int argc, char** argv) {
  using namespace ivrel::drive;
  DriveOptions options;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string option = argv[i];
    bool has_value = option != "--agent-only" && option != "--no-agent";
    if (has_value && i + 1 >= argc) return usage(("missing value of " + option).c_str());
    const char* value = has_value ? argv[++i] : nullptr;
    if (option == "--host") {
      options.host = value;
    } else if (option == "--port") {
      options.port = std::atoi(value);
    } else if (option == "--user") {
      options.user = value;
    } else if (option == "--password-env") {
      options.mode = AUTH_MODE_PASSWORD;
      if (!from_env(value, &options.password)) return usage("the password variable is not set");
    } else if (option == "--key") {
      options.mode = AUTH_MODE_KEY;
      options.key_path = value;
    } else if (option == "--passphrase-env") {
      if (!from_env(value, &options.passphrase)) return usage("the passphrase variable is not set");
    } else if (option == "--agent-only") {
      options.mode = AUTH_MODE_AGENT_ONLY;
    } else if (option == "--agent") {
      options.agent = value;
    } else if (option == "--no-agent") {
      options.no_agent = true;
    } else if (option == "--trust") {
      options.trust = value;
    } else if (option == "--helpers-dir") {
      if (!*value) return usage("the helpers directory is empty");
      options.helpers_dir = value;
    } else if (option == "--allowlist") {
      DriveOptions::AllowlistRow row;
      if (!parse_allowlist_row(value, &row)) return usage("an allowlist row is user:PATH or system:PATH");
      options.allowlist.push_back(row);
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  if (i >= argc) return usage("no command");
  std::string name = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    if (command.needs_server && (options.host.empty() || options.user.empty() || options.mode < 0))
      return usage("the command needs --host, --user and an authentication option");
    return command.run(options, args);
  }
  return usage(("unknown command " + name).c_str());
}
