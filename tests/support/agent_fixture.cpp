/*
 * Starts ssh-agent as a foreground child on a socket in a temporary directory and manages its keys
 * by running ssh-add. The constructor writes the askpass script, launches the agent and waits for
 * the socket before it returns. Adding, listing and removing keys then go through one private
 * helper, which points ssh-add at that socket and switches to the configured user.
 */
#include "tests/support/agent_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace ivrel::test {

AgentFixture::AgentFixture(AgentOptions options) : options_(std::move(options)) {
  socket_path_ = dir_.file("agent.sock");
  // Hands out the passphrase of encrypted test keys to ssh-add.
  // ssh-add asks again after a wrong answer until it gets an empty one, so
  // the script answers once per ssh-add run.
  write_file(dir_.file("askpass"),
             "#!/bin/sh\nif [ -e '" + dir_.file("askpass.used") + "' ]; then echo; exit 0; fi\n: > '" +
                 dir_.file("askpass.used") + "'\necho '" + kKeyPassphrase + "'\n",
             0755);
  // The agent creates its socket here and the script its marker file, both under the user's uid,
  // so ownership changes before either runs.
  if (options_.user) dir_.chown_to(options_.user->uid, options_.user->gid);
  Subprocess::Options o;
  o.argv = {"ssh-agent", "-D", "-a", socket_path_};
  o.argv.insert(o.argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  o.stdout_path = "/dev/null";
  o.stderr_path = dir_.file("agent.log");
  if (options_.user) {
    o.uid = options_.user->uid;
    o.gid = options_.user->gid;
    o.env_set = {{"HOME", options_.user->home}, {"USER", options_.user->name}};
  }
  agent_ = Subprocess(o);
  if (!wait_for_unix(socket_path_)) {
    std::string log = read_file(dir_.file("agent.log"));
    // The destructor does not run when the constructor throws, so the agent has to be stopped
    // here.
    stop();
    throw std::runtime_error("ssh-agent did not start: " + log);
  }
}

AgentFixture::~AgentFixture() { stop(); }

std::map<std::string, std::string> AgentFixture::env() const { return {{"SSH_AUTH_SOCK", socket_path_}}; }

int AgentFixture::ssh_add(const std::vector<std::string>& args, std::string* output) {
  Subprocess::Options o;
  o.argv = {"ssh-add"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = env();
  o.env_set["SSH_ASKPASS"] = dir_.file("askpass");
  o.env_set["SSH_ASKPASS_REQUIRE"] = "force";
  o.env_unset = {"DISPLAY"};
  // Re-arms the script: if the marker of an earlier run were still there, the first answer would
  // already be the empty one.
  unlink(dir_.file("askpass.used").c_str());
  if (options_.user) {
    o.uid = options_.user->uid;
    o.gid = options_.user->gid;
    o.env_set["HOME"] = options_.user->home;
  }
  return run_command(o, output);
}

void AgentFixture::add(const KeyFile& key, const std::vector<std::string>& ssh_add_args,
                       const std::string& certificate_path) {
  // ssh-add wants a private key file of its own user with mode 0600.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  if (options_.user) {
    uid = options_.user->uid;
    gid = options_.user->gid;
  }
  // The counter names the copies key1, key2 and so on, so adding the same key twice uses two
  // files.
  KeyFile copy = copy_key_file(key, dir_.path(), "key" + std::to_string(++copies_), uid, gid);
  if (!certificate_path.empty()) {
    // ssh-add looks for a certificate at the key path plus this suffix, so the file must be in
    // place before ssh-add runs.
    std::string cert = copy.path + "-cert.pub";
    write_file(cert, read_file(certificate_path), 0644);
    if (uid && chown(cert.c_str(), *uid, *gid) != 0) throw std::runtime_error("chown " + cert + " failed");
  }
  std::vector<std::string> args = ssh_add_args;
  args.push_back(copy.path);
  std::string out;
  if (ssh_add(args, &out) != 0) throw std::runtime_error("ssh-add " + key.path + " failed: " + out);
}

std::vector<std::string> AgentFixture::list() {
  std::string out;
  int rc = ssh_add({"-L"}, &out);
  std::vector<std::string> lines;
  // Status 2, when ssh-add cannot contact the agent, gives an empty list too.
  if (rc != 0) return lines;  // 1: the agent has no identities
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

void AgentFixture::remove_all() {
  std::string out;
  if (ssh_add({"-D"}, &out) != 0) throw std::runtime_error("ssh-add -D failed: " + out);
}

std::vector<pid_t> AgentFixture::stop() {
  if (stopped_) return {};
  // Later calls, including the destructor's, return an empty list even if the first one reported
  // survivors.
  stopped_ = true;
  return wait_pids_gone(stop_tree(agent_));
}

}  // namespace ivrel::test
