// The IvrelSSH runtime: error values, control contexts, random tokens and
// the log shim.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/core/context.h"
#include "ssh/core/log.h"
#include "ssh/core/ssh_error.h"
#include "ssh/dispatch/dispatch_testing.h"
#include "tests/support/test_env.h"

namespace {

std::string text(const char* p, size_t n) { return p ? std::string(p, n) : std::string("<null>"); }

// ------------------------------------------------------------ random hex ---

TEST(RandomHex, SizesAndErrors) {
  struct Case {
    size_t n;
    int expect_errno;  // 0: success
  };
  // The two huge sizes have a hex length that does not fit in size_t. SIZE_MAX / 2 + 1 doubled
  // wraps to 0, so an unchecked product would allocate a tiny block instead of failing with
  // ENOMEM.
  const Case cases[] = {{0, EINVAL}, {1, 0}, {16, 0}, {32, 0}, {SIZE_MAX / 2 + 1, ENOMEM}, {SIZE_MAX, ENOMEM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Starts at a value that is neither EINVAL nor ENOMEM, so a failure that leaves e untouched is
    // caught.
    int e = -1;
    char* hex = ssh_context_random_hex(c.n, &e);
    if (c.expect_errno) {
      EXPECT_EQ(hex, nullptr);
      EXPECT_EQ(e, c.expect_errno);
      continue;
    }
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(std::strlen(hex), 2 * c.n);
    // Each byte becomes two digits, so n = 16 must give 32 characters. A span of the full length
    // means that no uppercase digit or other character occurs.
    EXPECT_EQ(std::strspn(hex, "0123456789abcdef"), 2 * c.n);
    std::free(hex);
  }
  // The errno out-parameter is optional.
  EXPECT_EQ(ssh_context_random_hex(0, nullptr), nullptr);
}

// The 64 tokens of 32 digits give 2048 digits. The chance that a given digit is missing by luck is
// (15/16)^2048, about 10^-57, so a missing digit means the generator is at fault.
TEST(RandomHex, TokensDifferAndUseEveryDigit) {
  std::string seen;
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; ++i) {
    char* hex = ssh_context_random_hex(16, nullptr);
    ASSERT_NE(hex, nullptr);
    tokens.emplace_back(hex);
    seen += hex;
    std::free(hex);
  }
  // Comparing with the first token is enough to catch a generator that keeps returning the same
  // value.
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_NE(tokens[i], tokens[0]);
  for (char d : std::string("0123456789abcdef")) EXPECT_NE(seen.find(d), std::string::npos) << d;
}

// ----------------------------------------------------------------- errors ---

TEST(SshError, ConstructorsFillKindCodeAndNumbers) {
  SshError e;
  // The 40 is the length of the text without its terminator. The constructors take the length from
  // the caller, so it has to change whenever the wording does.
  ssh_error_local(&e, SSH_LOCAL_SOCKS_BIND, "Failed to bind the SOCKS proxy listener.", 40, EADDRINUSE);
  EXPECT_EQ(e.kind, SSH_ERROR_LOCAL);
  // The literal pins the number behind the enumerator: renumbering the codes fails here even
  // though the code still builds.
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.sys_errno, EADDRINUSE);
  EXPECT_EQ(e.library_code, 0);
  EXPECT_EQ(e.open_reason, 0u);
  EXPECT_EQ(text(e.message, e.message_length), "Failed to bind the SOCKS proxy listener.");
  EXPECT_EQ(e.detail, nullptr);
  EXPECT_EQ(e.detail_length, 0u);

  // Reuses e on purpose. A field that this constructor failed to set would still hold the value
  // from the call above, such as EADDRINUSE in sys_errno.
  ssh_error_make(&e, SSH_CODE_CANCELLED, "The SSH operation was cancelled.", 32);
  EXPECT_EQ(e.kind, SSH_ERROR_SSH);
  EXPECT_EQ(e.code, 15);
  EXPECT_EQ(e.sys_errno, 0);
  EXPECT_EQ(text(e.message, e.message_length), "The SSH operation was cancelled.");
  EXPECT_EQ(e.detail, nullptr);

  ssh_error_closing(&e);
  EXPECT_EQ(e.kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(e.code, 9);
  EXPECT_EQ(text(e.message, e.message_length), "The SSH connection is closing.");
}

// A copy keeps both texts in one allocated block: the message, its terminator, then the detail and
// its terminator. The caller gets that block through owned and frees it once. When both texts are
// empty no block is made.
TEST(SshError, CopyOwnsItsTexts) {
  struct Case {
    const char* name;
    std::string message;
    std::string detail;
    bool has_detail;
  };
  const Case cases[] = {
      {"empty message and detail", "", "", false},
      {"message only", "SSH authentication failed.", "", false},
      {"detail only", "", "permission denied (publickey)", true},
      {"message and detail", "The remote socket bridge failed.", "bridge: no such socket", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The original's texts live in buffers that are overwritten after the copy.
    std::string message = c.message, detail = c.detail;
    SshError original{
        SSH_ERROR_SSH, 9, 4, -13, 2, message.data(), message.size(), c.has_detail ? detail.data() : nullptr,
        detail.size()};
    SshError copy;
    // A non-null start value shows that the function itself stores null when there is nothing to
    // own.
    char* owned = reinterpret_cast<char*>(1);
    ssh_error_copy(&copy, &owned, &original);
    EXPECT_EQ(copy.kind, original.kind);
    EXPECT_EQ(copy.code, 9);
    EXPECT_EQ(copy.sys_errno, 4);
    EXPECT_EQ(copy.library_code, -13);
    EXPECT_EQ(copy.open_reason, 2u);
    if (c.message.empty() && c.detail.empty()) {
      // Nothing to own: the value is returned unchanged.
      EXPECT_EQ(owned, nullptr);
      // Comparing the bytes covers the pointers too, so the copy must still point at the
      // original's message buffer here.
      EXPECT_EQ(std::memcmp(&copy, &original, sizeof copy), 0);
      continue;
    }
    ASSERT_NE(owned, nullptr);
    std::fill(message.begin(), message.end(), 'X');
    std::fill(detail.begin(), detail.end(), 'Y');
    EXPECT_EQ(copy.message, owned);
    EXPECT_EQ(text(copy.message, copy.message_length), c.message);
    EXPECT_EQ(copy.message[copy.message_length], '\0');
    // A null detail turns into an empty string once a block exists. For "SSH authentication
    // failed.", 26 characters long, the detail is the lone terminator at owned + 27.
    ASSERT_NE(copy.detail, nullptr);
    EXPECT_EQ(copy.detail, owned + c.message.size() + 1);
    EXPECT_EQ(text(copy.detail, copy.detail_length), c.detail);
    EXPECT_EQ(copy.detail[copy.detail_length], '\0');
    std::free(owned);
  }
}

// The result is put together from two sources. Kind, code and the three numbers come from base,
// while the message comes from the format and replaces "old". The detail is copied behind the new
// message, so the result does not depend on base afterwards.
TEST(SshError, FormatReplacesTheMessageAndKeepsTheBase) {
  const char base_detail[] = "helper said: nope";
  // The array's size counts its terminator, so one is taken off to give the 17 characters of the
  // detail.
  SshError base{SSH_ERROR_SSH, SSH_CODE_REJECTED, 111, -14, 4, "old", 3, base_detail, sizeof base_detail - 1};
  SshError e;
  char* owned = nullptr;
  ssh_error_format_on(&e, &owned, "The SSH server rejected the channel (reason %u).", &base, base.open_reason);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(text(e.message, e.message_length), "The SSH server rejected the channel (reason 4).");
  EXPECT_EQ(e.message[e.message_length], '\0');
  EXPECT_EQ(text(e.detail, e.detail_length), "helper said: nope");
  EXPECT_EQ(e.detail, owned + e.message_length + 1);  // a copy in the same block
  EXPECT_EQ(e.kind, SSH_ERROR_SSH);
  EXPECT_EQ(e.code, SSH_CODE_REJECTED);
  EXPECT_EQ(e.sys_errno, 111);
  EXPECT_EQ(e.library_code, -14);
  EXPECT_EQ(e.open_reason, 4u);
  std::free(owned);

  // Without a base detail there is none in the result.
  ssh_error_format(&e, &owned, SSH_CODE_HANDSHAKE, "SSH handshake failed with code %d (%.*s).", -43, 4, "recv failed");
  ASSERT_NE(owned, nullptr);
  // The precision argument 4 cuts "recv failed" to "recv", which is how text that has a length but
  // no terminator can be formatted.
  EXPECT_EQ(text(e.message, e.message_length), "SSH handshake failed with code -43 (recv).");
  EXPECT_EQ(e.kind, SSH_ERROR_SSH);
  EXPECT_EQ(e.code, SSH_CODE_HANDSHAKE);
  // This e held 111 and -14 from the call above, so the zeros show that a format without a base
  // clears the numbers.
  EXPECT_EQ(e.sys_errno, 0);
  EXPECT_EQ(e.library_code, 0);
  EXPECT_EQ(e.detail, nullptr);
  EXPECT_EQ(e.detail_length, 0u);
  std::free(owned);
}

TEST(SshError, FormatThatCannotBeMeasuredFallsBackToTheAllocationMessage) {
  // A wide character the C locale cannot convert makes printf fail.
  const wchar_t unconvertible[] = {0x4e2d, 0};
  SshError base{SSH_ERROR_LOCAL, 13, 98, 0, 0, "base", 4, "detail", 6};
  SshError e;
  char* owned = reinterpret_cast<char*>(1);
  ssh_error_format_on(&e, &owned, "Invalid server homepage: %ls", &base, unconvertible);
  // Null means there is nothing to free: the fallback message is not part of a block that the
  // caller owns.
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(text(e.message, e.message_length), "Error diagnostic text could not be allocated.");
  EXPECT_EQ(e.message_length, 45u);
  // The base's detail is dropped rather than borrowed, so the result does not point into base. The
  // numbers below are still taken over, which keeps the error's identity when its text is lost.
  EXPECT_EQ(e.detail, nullptr);
  EXPECT_EQ(e.detail_length, 0u);
  EXPECT_EQ(e.kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(e.code, 13);
  EXPECT_EQ(e.sys_errno, 98);
}

// --------------------------------------------------------- control context ---

TEST(ControlContext, OwnsASelfIdentifyingSerialQueue) {
  // Later checks compare with this count instead of zero, so queues that already exist do not
  // disturb them.
  long queues0 = dispatch_testing_live_queues();
  // Filled with an error beforehand so that success has to overwrite the kind with SSH_ERROR_NONE.
  SshError error{SSH_ERROR_SSH, 1, 1, 1, 1, "x", 1, nullptr, 0};
  EXPECT_TRUE(ssh_context_init_library(&error));
  EXPECT_EQ(error.kind, SSH_ERROR_NONE);
  EXPECT_TRUE(ssh_context_init_library(nullptr));  // again, without an out-parameter

  ControlContext* ctx = ssh_context_create();
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->queue, nullptr);
  EXPECT_STREQ(dispatch_queue_get_label(ctx->queue), "org.ivrelssh.control");
  // The queue's own address serves as both key and value. Code can therefore ask
  // dispatch_get_specific whether it is running on this queue, which is what the block below does.
  EXPECT_EQ(dispatch_queue_get_specific(ctx->queue, ctx->queue), ctx->queue);
  EXPECT_EQ(dispatch_get_specific(ctx->queue), nullptr);  // this thread is not on it
  std::atomic<bool> on_queue{false};
  std::atomic<bool> ran{false};
  dispatch_async(ctx->queue, [&] {
    on_queue = dispatch_get_specific(ctx->queue) == ctx->queue;
    ran = true;
  });
  // Polls for at least five seconds. The block sets on_queue before ran, so once ran is seen
  // on_queue is final; if the block does not run, on_queue stays false and the next check fails.
  for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(on_queue);
  ssh_context_free(ctx);
  ssh_context_free(nullptr);
  EXPECT_TRUE(dispatch_testing_wait_counts(queues0, 0, 0, 5000));

  // A queue that cannot be made means no context, and nothing left behind.
  dispatch_testing_fail_queue_create(1);
  EXPECT_EQ(ssh_context_create(), nullptr);
  EXPECT_EQ(dispatch_testing_live_queues(), queues0);
}

// -------------------------------------------------------------------- log ---

// Runs fn with standard error sent to a file and returns what was written.
std::string capture_stderr(const std::function<void()>& fn) {
  ivrel::test::TempDir dir;
  std::string path = dir.file("stderr");
  int file = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  // Keeps a second descriptor for the real standard error, because dup2 below closes what
  // descriptor 2 refers to.
  int saved = dup(2);
  // Text buffered earlier must leave before the switch or it would end up in the capture. The
  // flush after fn is the counterpart: without it fn's last output could go to the restored
  // stream.
  fflush(stderr);
  // Descriptor 2 belongs to the whole process, so output from threads that fn starts is captured
  // too. Such threads have to be joined before fn returns.
  dup2(file, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(file);
  return ivrel::test::read_file(path);
}

// Sets or unsets IVRELSSH_LOG for the lifetime of the object and then puts the previous state
// back. Changing the environment while other threads read it is not allowed, so create it before
// starting threads and destroy it after joining them.
class LogEnv {
 public:
  explicit LogEnv(const char* value) {
    // The value is copied at once, because the pointer from getenv may become invalid with the
    // setenv or unsetenv that follows.
    if (const char* old = std::getenv("IVRELSSH_LOG")) old_ = old;
    if (value) {
      setenv("IVRELSSH_LOG", value, 1);
    } else {
      unsetenv("IVRELSSH_LOG");
    }
  }
  ~LogEnv() {
    if (old_) {
      setenv("IVRELSSH_LOG", old_->c_str(), 1);
    } else {
      unsetenv("IVRELSSH_LOG");
    }
  }

 private:
  // Empty means that the variable was not set, which is different from being set to an empty
  // string; the destructor needs to tell the two apart.
  std::optional<std::string> old_;
};

TEST(SshLog, LevelsFollowTheEnvironmentOnEveryCall) {
  struct Case {
    const char* name;
    const char* env;  // null: unset
    int category, level;
    const char* expected;  // empty: nothing printed
  };
  // With the variable unset, only notice and error are printed. Setting it turns on debug and info
  // whatever the value is, even "" or "0". The number in brackets is the category, not the level.
  // Mixing unset and set rows in one process would expose a setting that is read once and cached.
  const Case cases[] = {
      {"debug, unset", nullptr, 0, SSH_LOG_DEBUG, ""},
      {"info, unset", nullptr, 1, SSH_LOG_INFO, ""},
      {"notice, unset", nullptr, 4, SSH_LOG_NOTICE, "IvrelSSH[4]: value=7 name=relay\n"},
      {"error, unset", nullptr, 2, SSH_LOG_ERROR, "IvrelSSH[2]: value=7 name=relay\n"},
      {"debug, set empty", "", 0, SSH_LOG_DEBUG, "IvrelSSH[0]: value=7 name=relay\n"},
      {"info, set", "0", 3, SSH_LOG_INFO, "IvrelSSH[3]: value=7 name=relay\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEnv env(c.env);
    std::string out =
        capture_stderr([&] { ssh_log(c.category, c.level, "value=%{public}lld name=%{public}s", 7ll, "relay"); });
    EXPECT_EQ(out, c.expected);
  }
}

TEST(SshLog, QualifiersAfterPercentAreDropped) {
  struct Case {
    const char* format;
    const char* expected;
  };
  // A brace group is removed only when it directly follows a percent sign and is closed. So
  // "{kept}" and "{x}" stay, "%{}d" becomes "%d", and "%{unclosed" is copied as it is. The result
  // has to be a format that plain printf understands.
  const Case cases[] = {
      {"%{public}lld", "%lld"},
      {"Wrote %{public}zd bytes to %{private}s", "Wrote %zd bytes to %s"},
      {"no qualifiers %d {kept}", "no qualifiers %d {kept}"},
      {"a=%{public}d b=%{unclosed", "a=%d b=%{unclosed"},
      {"brace {x} and %{public}p", "brace {x} and %p"},
      {"%{}d", "%d"},
      {"trailing %", "trailing %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char* copy = ssh_log_copy_format(c.format);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, c.expected);
    std::free(copy);
  }
  LogEnv env(nullptr);
  EXPECT_EQ(
      capture_stderr([] { ssh_log(3, SSH_LOG_ERROR, "Failed to attach an SSH proxy relay (code %{public}d)", -6); }),
      "IvrelSSH[3]: Failed to attach an SSH proxy relay (code -6)\n");
}

TEST(SshLog, FixedBridgeStreamFormLogsAsDebug) {
  {
    // The inner scope restores the variable before the second LogEnv saves it.
    LogEnv env(nullptr);
    EXPECT_EQ(capture_stderr([] { ssh_log_bridge_stream_closed(nullptr, 1, 2, 42); }), "");
  }
  LogEnv env("1");
  EXPECT_EQ(capture_stderr([] { ssh_log_bridge_stream_closed(nullptr, 1, 2, 42); }),
            "IvrelSSH[3]: Socket bridge stream dispatch sources cancelled; closing local socket 42\n");
}

TEST(SshLog, ConcurrentLinesStayWhole) {
  LogEnv env("1");
  constexpr int kThreads = 8, kLines = 300;
  std::string out = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Takes t by value, since the loop changes it while the threads run. Deriving the category
      // from t lets the reader check the prefix against the payload: thread 7 has to log as
      // category 2.
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          ssh_log(t % 5, SSH_LOG_DEBUG, "thread=%{public}d line=%{public}d payload=%s", t, i,
                  "abcdefghijklmnopqrstuvwxyz0123456789");
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string line;
  // The thread is matched as a single digit, so kThreads must not go above 10. A line mixed with
  // another one does not match as a whole.
  std::regex whole(R"(IvrelSSH\[(\d)\]: thread=(\d) line=(\d+) payload=abcdefghijklmnopqrstuvwxyz0123456789)");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[1]), t % 5);
    // next[t] is the line number expected from thread t and moves on with each match, so a lost,
    // repeated or swapped line fails here.
    EXPECT_EQ(std::stoi(m[3]), next[t]++);  // each thread's lines in order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
