// scripts/run refuses, in one sentence and before installing or building
// anything, where the launcher could not work: as root, and without a
// graphical session.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

// What one run of the script left behind: its status and the text it wrote.
struct Refusal {
  int status = 0;
  std::string output;
};

// Runs the script as the given user, or with the identity of the test itself when there is none.
// Variables in unset are taken out of the environment, so the session the tests run in cannot
// decide the outcome.
Refusal run_script(const std::optional<TestUser>& user, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset) {
  Subprocess::Options o;
  o.argv = {source_dir() + "/scripts/run"};
  o.env_set = env;
  o.env_unset = unset;
  if (user) {
    o.uid = user->uid;
    o.gid = user->gid;
  }
  Refusal r;
  r.status = run_command(o, &r.output);
  return r;
}

// Takes start as a prefix only. One newline in all, directly after a full stop, is what makes the
// output a single sentence on a single line.
void expect_one_sentence(const Refusal& r, const std::string& start) {
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.output.rfind(start, 0), 0u) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - 2), ".\n");
}

// WAYLAND_DISPLAY is set so that a missing graphical session cannot be the cause of the refusal.
TEST(RunScript, RootIsToldToUseANormalAccount) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  Refusal plain = run_script(std::nullopt, {{"WAYLAND_DISPLAY", "wayland-0"}}, {"SUDO_USER"});
  expect_one_sentence(plain,
                      "scripts/run: the browser sandbox needs a normal user account, because WebKit's own "
                      "sandbox cannot nest inside it as root; sign in to your desktop as a normal user");
  // With SUDO_USER set, the sentence must also name the account to go back to.
  Refusal from_sudo = run_script(std::nullopt, {{"WAYLAND_DISPLAY", "wayland-0"}, {"SUDO_USER", "ada"}}, {});
  expect_one_sentence(from_sudo, "scripts/run: the browser sandbox needs a normal user account");
  EXPECT_NE(from_sudo.output.find("run scripts/run as ada, without sudo."), std::string::npos) << from_sudo.output;
}

TEST(RunScript, WithoutAGraphicalSessionItSaysSo) {
  // When the tests run as root, the script has to run as another user, or it would refuse for
  // being root and never get to the session.
  std::optional<TestUser> user = running_as_root() ? test_user("ivreltest") : std::nullopt;
  if (running_as_root() && !user) GTEST_SKIP() << "no test user to run it as";
  Refusal r = run_script(user, {}, {"WAYLAND_DISPLAY", "DISPLAY"});
  expect_one_sentence(r, "scripts/run: there is no graphical session here");
}

}  // namespace
