// The server homepage lookup: wait for a session, read the user's file,
// fall back to the system file when the user's is missing or blank, and
// check what the server printed.
#include "ssh/core/homepage.h"

#include <cstdlib>
#include <cstring>

#include "ssh/core/command.h"
#include "ssh/core/log.h"

namespace {

// Finds the homepage URL by running at most two remote commands, one per scope, and judging the
// text each one prints. One heap-allocated HomepageLookup travels through the asynchronous steps:
// ssh_homepage_lookup hands it to the pool, on_session starts the user scope, and on_command
// either ends the lookup or calls run_scope again for the system scope. finish calls the callback
// and frees the lookup, so no step may touch it afterwards. The scripts and ssh_homepage_check
// share one format: a path line first, then the file's bytes.
constexpr size_t kContentLimit = 8192;

// Each script prints the path and a newline and then, when the path exists
// (or is a symbolic link), the first 8193 bytes of the file, or fails with
// status 1 when it is not a readable regular file. Reading one byte more
// than allowed is what makes an over-long file visible.
constexpr char kPosixUser[] =
    "case $(uname -s) in Darwin) p=\"$HOME/Library/Application Support/org.ivrelssh/homepage\";; "
    "*) case \"$XDG_CONFIG_HOME\" in /*) p=\"$XDG_CONFIG_HOME/ivrelssh/homepage\";; "
    "*) p=\"$HOME/.config/ivrelssh/homepage\";; esac;; esac; printf '%s\\n' \"$p\"; "
    "if [ -e \"$p\" ] || [ -L \"$p\" ]; then [ -f \"$p\" ] && head -c 8193 \"$p\" || exit 1; fi";

// The -L test is there for a dangling symbolic link: -e follows the link and is false, so without
// -L a broken link would count as a missing file instead of failing with status 1.
constexpr char kPosixSystem[] =
    "case $(uname -s) in Darwin) p='/Library/Application Support/org.ivrelssh/homepage';; "
    "*) p=/etc/ivrelssh/homepage;; esac; printf '%s\\n' \"$p\"; "
    "if [ -e \"$p\" ] || [ -L \"$p\" ]; then [ -f \"$p\" ] && head -c 8193 \"$p\" || exit 1; fi";

// 'Stop' turns PowerShell's non-fatal errors into exceptions, so a failed test, open or read
// reaches the catch and ends with status 1. Read may return fewer bytes than asked for, hence the
// loop until 8193 bytes or the end of the file. The content goes to the raw output stream, past
// the console's text encoding. The folder argument must be a string literal, because it is joined
// to its neighbours at compile time.
#define HOMEPAGE_POWERSHELL(folder)                                                                                \
  R"ps(powershell.exe -NoProfile -NonInteractive -Command "$ErrorActionPreference='Stop'; $p=Join-Path )ps" folder \
  R"ps( 'IvrelSSH/homepage'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); )ps"                      \
  R"ps([Console]::WriteLine($p); try { if (Test-Path -LiteralPath $p) { $f=[IO.File]::OpenRead($p); )ps"           \
  R"ps(try { $b=New-Object byte[] 8193; $n=0; while ($n -lt $b.Length) { $r=$f.Read($b,$n,$b.Length-$n); )ps"      \
  R"ps(if ($r -eq 0) { break }; $n+=$r }; [Console]::OpenStandardOutput().Write($b,0,$n) } )ps"                    \
  R"ps(finally { $f.Dispose() } } } catch { [Console]::Error.WriteLine($_); exit 1 }")ps"

constexpr char kWindowsUser[] = HOMEPAGE_POWERSHELL("$env:LOCALAPPDATA");
constexpr char kWindowsSystem[] = HOMEPAGE_POWERSHELL("$env:ProgramData");

constexpr char kNoLookup[] = "Could not allocate a homepage lookup.";
constexpr char kInvalidResponse[] = "Invalid response while reading the server homepage.";
constexpr char kUnreadable[] = "Could not read the server homepage configuration.";
// The number repeats kContentLimit, and the scripts read one byte more; all of them have to change
// together.
constexpr char kTooLong[] = "The server homepage configuration exceeds 8192 bytes.";
constexpr char kNotOneUrl[] = "The server homepage must contain a single URL without whitespace or control characters.";
constexpr char kFileSuffix[] = " (homepage file)";

struct HomepageLookup {
  SessionPool* pool;
  HomepageCallback callback;
  void* user_data;
  // False for the first command and set once, which limits a lookup to two commands.
  bool system_scope;
};

// Other control characters, such as a vertical tab, are not trimmed and make the check fail even
// at the ends of the content.
bool trimmed(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// "<sentence> <path> (homepage file)", or "<sentence> " without a path.
void check_error(SshError* error, char** owned, const char* sentence, const char* path, size_t path_length) {
  SshError base{};
  ssh_error_local(&base, SSH_LOCAL_PROXY_SETUP, "", 0, 0);
  // The path points into the command's output and has no terminating NUL, so its length goes in as
  // the precision.
  ssh_error_format_on(error, owned, "%s %.*s%s", &base, sentence, static_cast<int>(path_length), path ? path : "",
                      path ? kFileSuffix : "");
}

void run_scope(HomepageLookup* lookup);

void finish(HomepageLookup* lookup, const HomepageResult* result, const SshError& error) {
  lookup->callback(lookup->user_data, result, error);
  std::free(lookup);
}

void on_command(void* data, const CommandResult* result, SshError error) {
  auto* lookup = static_cast<HomepageLookup*>(data);
  if (error.kind != SSH_ERROR_NONE || !result) {
    finish(lookup, nullptr, error);
    return;
  }
  HomepageResult found{};
  SshError check{};
  char* owned = nullptr;
  switch (ssh_homepage_check(result->standard_output, result->standard_output_length, result->exit_status, &found,
                             &check, &owned)) {
    case HOMEPAGE_FOUND:
      finish(lookup, &found, SshError{});
      return;
    case HOMEPAGE_ABSENT:
      if (!lookup->system_scope) {
        // Set before the call, since run_scope picks the script by this flag. The lookup stays
        // alive and comes back to on_command with the second result.
        lookup->system_scope = true;
        run_scope(lookup);
        return;
      }
      finish(lookup, nullptr, SshError{});
      return;
    default:
      finish(lookup, nullptr, check);
      // Freed only after finish, because the error passed to the callback may still use this text
      // block.
      std::free(owned);
      return;
  }
}

void run_scope(HomepageLookup* lookup) {
  size_t length = 0;
  // The server's system is asked for here and not in ssh_homepage_lookup, because it is known only
  // once a session exists. The command is a static string, so it outlives the queued request.
  const char* command = ssh_homepage_command(lookup->system_scope, ssh_pool_remote_is_windows(lookup->pool), &length);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Reading the %{public}s homepage file",
          lookup->system_scope ? "system" : "user");
  CommandRequest request{};
  request.command = command;
  request.command_length = length;
  ssh_command_run_queued(lookup->pool, on_command, lookup, request);
}

void on_session(void* data, SshError error) {
  auto* lookup = static_cast<HomepageLookup*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    finish(lookup, nullptr, error);
    return;
  }
  run_scope(lookup);
}

}  // namespace

const char* ssh_homepage_command(bool system_scope, bool windows, size_t* length) {
  const char* command =
      windows ? (system_scope ? kWindowsSystem : kWindowsUser) : (system_scope ? kPosixSystem : kPosixUser);
  if (length) *length = std::strlen(command);
  return command;
}

int ssh_homepage_check(const unsigned char* output, size_t length, int32_t exit_status, HomepageResult* result,
                       SshError* error, char** owned) {
  *owned = nullptr;
  const auto* text = reinterpret_cast<const char*>(output);
  const void* newline = length > 0 && output ? std::memchr(output, '\n', length) : nullptr;
  // Tested before the exit status: without a path line there is no file to name in the message,
  // whatever the status was.
  if (!newline) {
    check_error(error, owned, kInvalidResponse, nullptr, 0);
    return HOMEPAGE_ERROR;
  }
  size_t line = static_cast<size_t>(static_cast<const unsigned char*>(newline) - output);
  // Windows ends the path line with CR LF, so the CR is dropped too; line > 0 keeps an empty first
  // line from reading before the buffer.
  size_t path_length = line > 0 && text[line - 1] == '\r' ? line - 1 : line;
  const unsigned char* content = output + line + 1;
  size_t content_length = length - line - 1;
  if (exit_status != 0) {
    check_error(error, owned, kUnreadable, text, path_length);
    return HOMEPAGE_ERROR;
  }
  // Counts the bytes before trimming, so white space around the URL uses up the limit as well.
  if (content_length > kContentLimit) {
    check_error(error, owned, kTooLong, text, path_length);
    return HOMEPAGE_ERROR;
  }
  while (content_length > 0 && trimmed(content[0])) {
    ++content;
    --content_length;
  }
  while (content_length > 0 && trimmed(content[content_length - 1])) --content_length;
  // A missing file prints nothing after its path line, so it ends up here just like a blank one.
  if (content_length == 0) return HOMEPAGE_ABSENT;
  for (size_t i = 0; i < content_length; ++i)
    if (content[i] <= 32 || content[i] == 127) {
      check_error(error, owned, kNotOneUrl, text, path_length);
      return HOMEPAGE_ERROR;
    }
  *result = HomepageResult{reinterpret_cast<const char*>(content), content_length, text, path_length};
  return HOMEPAGE_FOUND;
}

void ssh_homepage_lookup(SessionPool* pool, HomepageCallback callback, void* user_data) {
  auto* lookup = static_cast<HomepageLookup*>(std::calloc(1, sizeof(HomepageLookup)));
  if (!lookup) {
    SshError error;
    ssh_error_local(&error, SSH_LOCAL_PROXY_SETUP, kNoLookup, sizeof kNoLookup - 1, 0);
    callback(user_data, nullptr, error);
    return;
  }
  *lookup = HomepageLookup{pool, callback, user_data, false};
  // From here on the callbacks own the lookup and may free it on another queue, so it must not be
  // used after this call.
  ssh_pool_await_session(pool, on_session, lookup);
}
