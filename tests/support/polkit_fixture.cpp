/*
 * Sets up a system bus with polkitd on it, in an order that matters: a tmpfs over /run/dbus, the
 * answer file in it, the rule that reads that file, the bus and last polkitd. The rule reads the
 * answer anew at each check, so changing it needs no restart. Teardown stops polkitd before its
 * bus and unmounts last. The agent class runs pkttyagent for one process and follows its prompts
 * through a log file.
 */
#include "tests/support/polkit_fixture.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ivrel::test {

namespace {

// Lies on the tmpfs, so it disappears with the mount.
constexpr char kAnswerFile[] = "/run/dbus/ivrel-polkit-answer";
// polkit goes through rule files in name order and the first result returned decides, so "00-"
// puts this rule ahead of others.
constexpr char kRuleFile[] = "/etc/polkit-1/rules.d/00-ivrel-test.rules";

// The words must match those the rule compares after trim(); anything else there means NO.
const char* answer_text(PolkitFixture::Answer answer) {
  switch (answer) {
    case PolkitFixture::Answer::kYes:
      return "yes\n";
    case PolkitFixture::Answer::kAuthSelf:
      return "self\n";
    default:
      return "no\n";
  }
}

// NameHasOwner only asks and does not activate the service, so polling starts no second polkitd. A
// failed dbus-send counts as "not there".
bool polkit_on_bus() {
  std::string output;
  return run_command({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"},
                     &output) == 0 &&
         output.find("boolean true") != std::string::npos;
}

}  // namespace

PolkitFixture::PolkitFixture(const std::string& user_name, Answer first) {
  if (mount("tmpfs", "/run/dbus", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw std::runtime_error("tmpfs on /run/dbus (is a PrivateEtc entered?)");
  mounted_ = true;
  answer(first);
  mkdir("/etc/polkit-1/rules.d", 0700);
  // polkit.spawn runs as polkitd: the answer file is world-readable.
  write_file(kRuleFile,
             "polkit.addRule(function(action, subject) {\n"
             "  if (action.id != \"org.freedesktop.policykit.exec\" || subject.user != \"" +
                 user_name +
                 "\") return;\n"
                 "  var answer = polkit.spawn([\"/bin/cat\", \"" +
                 kAnswerFile +
                 "\"]).trim();\n"
                 "  if (answer == \"yes\") return polkit.Result.YES;\n"
                 "  if (answer == \"self\") return polkit.Result.AUTH_SELF;\n"
                 "  return polkit.Result.NO;\n"
                 "});\n",
             0644);
  // The directory is made with mode 0700, so polkitd can read the rule only as its owner. This has
  // to be done before polkitd starts.
  run_command({"chown", "-R", "polkitd", "/etc/polkit-1/rules.d"});
  int status = 0;
  // With --fork the command returns while the bus runs on, so the pid has to come from its output.
  std::string pid = run_capture("dbus-daemon --system --fork --print-pid", &status);
  if (status != 0 || pid.empty()) throw std::runtime_error("dbus-daemon --system did not start");
  bus_pid_ = std::stoi(pid);
  Subprocess::Options options;
  options.argv = {"/usr/lib/polkit-1/polkitd", "--no-debug"};
  options.stdout_path = "/dev/null";
  options.stderr_path = "/dev/null";
  polkitd_ = Subprocess(options);
  // Polls 200 times with 50 ms between, at least 10 seconds, before giving up.
  for (int i = 0; i < 200 && !polkit_on_bus(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!polkit_on_bus()) throw std::runtime_error("polkitd did not start");
}

PolkitFixture::~PolkitFixture() {
  polkitd_.stop();
  // The guard matters: kill(-1, ...) would signal every process it may reach.
  if (bus_pid_ > 0) {
    kill(bus_pid_, SIGTERM);
    wait_pids_gone({bus_pid_});
  }
  remove_tree(kRuleFile);
  if (mounted_) umount2("/run/dbus", MNT_DETACH);
}

void PolkitFixture::answer(Answer answer) {
  write_file(kAnswerFile, answer_text(answer), 0644);
  chmod(kAnswerFile, 0644);
}

PolkitAgent::PolkitAgent(const TestUser& user, pid_t subject, const std::string& log_path) : log_path_(log_path) {
  // The agent writes as the user, so the log must exist and belong to that user before it starts.
  write_file(log_path, "", 0644);
  if (chown(log_path.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown " + log_path);
  Subprocess::Options options;
  options.argv = {"/usr/bin/python3", source_dir() + "/tests/support/pty_run.py",
                  log_path,           "pkttyagent",
                  "--process",        std::to_string(subject)};
  options.uid = user.uid;
  options.gid = user.gid;
  options.env_set = {{"HOME", user.home}, {"USER", user.name}, {"LANG", "C.UTF-8"}};
  agent_ = Subprocess(options);
}

PolkitAgent::~PolkitAgent() { stop(); }

bool PolkitAgent::wait_prompt(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Matches "Password" as well as "password".
    if (read_file(log_path_).find("assword") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PolkitAgent::stop() {
  if (agent_.pid() > 0) wait_pids_gone(stop_tree(agent_));
}

}  // namespace ivrel::test
