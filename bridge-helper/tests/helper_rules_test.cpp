// The helper's pure rules, in-process: entry expansion, socket scope and the
// resolution of allowlist paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "bridge-helper/helper.h"

namespace {

// Sets or unsets environment variables for the duration of a scope.
class Env {
 public:
  // The old value is copied into a string before the change, since setenv may invalidate the
  // pointer from getenv. The name is kept as a pointer and must outlive the object, as a literal
  // does. An empty string sets the variable to empty, while nullopt removes it.
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the former state, including "not set". Nested objects are destroyed in reverse
  // order, so each restores what it found.
  ~Env() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The cases fix the escapes: %t is the runtime directory, %T is /run, %u the numeric uid and %% a
// percent sign. A single % at the very end stays as it is, but an unknown letter makes the entry
// invalid. "/srv/%%%" shows both: the first two signs become one, the third is left over, giving
// "/srv/%%".
TEST(HelperRules, ExpandsEntries) {
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* entry;
    // nullopt leaves XDG_RUNTIME_DIR unset and "" sets it empty; both fall back to /run/user/ and
    // the uid.
    std::optional<std::string> runtime_dir;
    std::optional<std::string> expanded;  // nullopt: the line is invalid
  };
  const Case cases[] = {
      {"%t/app.sock", std::nullopt, "/run/user/" + uid + "/app.sock"},
      {"%t/app.sock", "/xdg/run", "/xdg/run/app.sock"},
      {"%t/app.sock", "", "/run/user/" + uid + "/app.sock"},
      {"%T/a.sock", std::nullopt, "/run/a.sock"},
      {"/srv/%u.sock", std::nullopt, "/srv/" + uid + ".sock"},
      {"/srv/100%%", std::nullopt, "/srv/100%"},
      {"/srv/lone%", std::nullopt, "/srv/lone%"},
      {"%", std::nullopt, "%"},
      {"/srv/%x.sock", std::nullopt, std::nullopt},
      {"/srv/%U", std::nullopt, std::nullopt},
      {"/srv/%%%", std::nullopt, "/srv/%%"},
  };
  for (const auto& c : cases) {
    Env env("XDG_RUNTIME_DIR", c.runtime_dir);
    char out[HELPER_PATH_MAX];
    int r = helper_allowlist_expand(c.entry, out, sizeof out);
    if (!c.expanded) {
      EXPECT_EQ(r, -1) << c.entry;
    } else {
      // Must be fatal, because out has no defined content when the expansion fails.
      ASSERT_EQ(r, 0) << c.entry;
      EXPECT_EQ(out, *c.expanded) << c.entry;
    }
  }

  // The expanded entry must stay below 4096 bytes.
  char out[HELPER_PATH_MAX];
  // %T becomes the four bytes of "/run", and 4 + 4091 = 4095 leaves one byte of 4096 for the
  // terminating null. One more letter makes 4096 and is refused.
  std::string fits = "%T" + std::string(4091, 'a');  // 4095 bytes expanded
  EXPECT_EQ(helper_allowlist_expand(fits.c_str(), out, sizeof out), 0);
  EXPECT_EQ(strlen(out), 4095u);
  std::string too_long = "%T" + std::string(4092, 'a');
  EXPECT_EQ(helper_allowlist_expand(too_long.c_str(), out, sizeof out), -1);
}

// Below /run a socket has user scope only inside the /run/user directory of the real uid, and only
// if that uid owns it; an effective uid of 0 does not change this. In /tmp ownership by the real
// uid is not enough: with effective uid 0 the scope becomes system. "/runner" shows that the /run
// prefix must end at a path component.
TEST(HelperRules, ScopeFromPathOwnerAndUids) {
  struct Case {
    const char* path;
    uid_t owner, real, effective;
    // Expected scope for the path and the three uids before it.
    HelperScope scope;
  };
  const HelperScope U = HELPER_SCOPE_USER, S = HELPER_SCOPE_SYSTEM;
  const Case cases[] = {
      {"/run/user/1000/app.sock", 1000, 1000, 1000, U},
      {"/run/user/1000", 1000, 1000, 1000, U},
      // Another user's runtime directory that merely starts with the same digits.
      {"/run/user/10000/app.sock", 1000, 1000, 1000, S},
      {"/run/user/10000/app.sock", 10000, 10000, 10000, U},
      {"/run/user/1000/app.sock", 10000, 10000, 10000, S},
      {"/run/user/1000/app.sock", 1001, 1000, 1000, S},
      {"/run/user/1000/app.sock", 1000, 1000, 0, U},
      {"/run/app.sock", 1000, 1000, 1000, S},
      {"/run", 1000, 1000, 1000, S},
      {"/runner/app.sock", 1000, 1000, 1000, U},
      {"/tmp/app.sock", 1000, 1000, 1000, U},
      {"/tmp/app.sock", 0, 1000, 1000, S},
      {"/tmp/app.sock", 1000, 1000, 0, S},
      {"/tmp/app.sock", 0, 0, 0, S},
      {"/run/user/0/app.sock", 0, 0, 0, U},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper_socket_scope_for(c.path, c.owner, c.real, c.effective), c.scope)
        << c.path << " owner " << c.owner << " uid " << c.real << " euid " << c.effective;
  }
}

TEST(HelperRules, ResolvesAllowlistPaths) {
  // Fixed for the whole test, so %h and the default list do not depend on the account that runs
  // it.
  Env home("HOME", "/home/h");
  struct Case {
    const char* value;
    HelperScope scope;
    std::optional<std::string> config_home;
    // nullopt means the value must be refused: a relative path, a bare "%h", an unknown escape, an
    // empty value, or %h and %c in system scope, where no user's directory may be named.
    std::optional<std::string> resolved;
  };
  const HelperScope U = HELPER_SCOPE_USER, S = HELPER_SCOPE_SYSTEM;
  const Case cases[] = {
      {"/etc/x.allow", S, std::nullopt, "/etc/x.allow"},
      {"/etc/x.allow", U, std::nullopt, "/etc/x.allow"},
      {"%h/x.allow", U, std::nullopt, "/home/h/x.allow"},
      {"%c/x.allow", U, std::nullopt, "/home/h/.config/x.allow"},
      {"%c/x.allow", U, "/cfg", "/cfg/x.allow"},
      {"%c/x.allow", U, "", "/home/h/.config/x.allow"},
      {"%h/x.allow", S, std::nullopt, std::nullopt},
      {"%c/x.allow", S, std::nullopt, std::nullopt},
      {"x.allow", U, std::nullopt, std::nullopt},
      {"%h", U, std::nullopt, std::nullopt},
      {"%x/a", U, std::nullopt, std::nullopt},
      {"", U, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so an XDG_CONFIG_HOME from the machine or an earlier case cannot
    // decide what %c becomes.
    Env config("XDG_CONFIG_HOME", c.config_home);
    char out[HELPER_PATH_MAX];
    int r = helper_resolve_extra_allowlist(c.value, c.scope, out, sizeof out);
    if (!c.resolved) {
      EXPECT_EQ(r, -1) << c.value;
    } else {
      ASSERT_EQ(r, 0) << c.value;
      EXPECT_EQ(out, *c.resolved) << c.value;
    }
  }
  char out[HELPER_PATH_MAX];
  // The slash and 4095 letters make 4096 bytes, one too many once the terminating null is counted.
  // The first 4095 bytes of the same string are accepted below.
  std::string long_path = "/" + std::string(4095, 'a');
  EXPECT_EQ(helper_resolve_extra_allowlist(long_path.c_str(), S, out, sizeof out), -1);
  EXPECT_EQ(helper_resolve_extra_allowlist(long_path.substr(0, 4095).c_str(), S, out, sizeof out), 0);

  // The default user list follows XDG_CONFIG_HOME, else the home directory.
  {
    // The inner block ends this setting before the next one begins, so the two cases stay
    // independent.
    Env config("XDG_CONFIG_HOME", "/cfg");
    ASSERT_EQ(helper_user_allowlist_path(out, sizeof out), 0);
    EXPECT_STREQ(out, "/cfg/ivrelssh/http-unix.allow");
  }
  // With the variable unset the path falls back to .config under the HOME set at the top of the
  // test.
  Env config("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_EQ(helper_user_allowlist_path(out, sizeof out), 0);
  EXPECT_STREQ(out, "/home/h/.config/ivrelssh/http-unix.allow");
}

}  // namespace
