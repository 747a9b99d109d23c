// The default user list in a test user's own home directory, found through
// the password entry when HOME is unset. Writes into that home directory,
// so ctest runs it under the home-ivreltest-nosudo lock, and it holds the
// machine-wide HomeLock against test runs of other build trees.
#include <sys/stat.h>
#include <unistd.h>

#include "bridge-helper/tests/helper_process.h"

namespace ivrel::bridge_test {
namespace {

class HelperHome : public ::testing::TestWithParam<HelperVariant> {};

TEST_P(HelperHome, DefaultUserListComesFromThePasswordEntry) {
  auto user = test::test_user("ivreltest-nosudo");
  if (!user || !test::running_as_root()) GTEST_SKIP() << "needs root and the test users";
  if (access("/etc/ivrelssh/http-unix.allow", F_OK) == 0) GTEST_SKIP() << "this machine has a system list";
  HelperVariant helper = shared_copy(GetParam());
  test::HomeLock home_lock(user->name);

  // Make what is missing of ~/.config/ivrelssh, and remove only that again.
  std::vector<std::string> made;
  for (const std::string& d : {user->home + "/.config", user->home + "/.config/ivrelssh"}) {
    if (mkdir(d.c_str(), 0755) == 0) {
      made.push_back(d);
      if (chown(d.c_str(), user->uid, user->gid) != 0) ADD_FAILURE() << "chown " << d;
    }
  }
  const std::string list = user->home + "/.config/ivrelssh/http-unix.allow";
  ASSERT_NE(access(list.c_str(), F_OK), 0) << "a list is already there: " << list;
  write_list(list, "/srv/home.sock\n", user->uid, user->gid);

  RunAs as;
  as.user = user;
  as.unset = {"HOME"};
  RunResult r = run_helper(helper, {"list"}, as);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user\t/srv/home.sock\tmissing\n");
  r = run_helper(helper, {"--user-allowlist", "%h/.config/ivrelssh/http-unix.allow", "list"}, as);
  EXPECT_EQ(r.out, "user\t/srv/home.sock\tmissing\nuser\t/srv/home.sock\tmissing\n");

  // With HOME set the password entry is not asked.
  test::TempDir elsewhere;
  as.unset.clear();
  as.env["HOME"] = elsewhere.path();
  r = run_helper(helper, {"list"}, as);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  unlink(list.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

INSTANTIATE_TEST_SUITE_P(Variants, HelperHome, ::testing::ValuesIn(helper_variants()));

}  // namespace
}  // namespace ivrel::bridge_test
