// exec: run a remote command with our standard input as its input; its
// standard output and standard error go to ours, and its exit status
// becomes ours (255 on failure, and when the server reported no status).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <string>

#include "ssh/core/command.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

// Runs one remote command and passes its input, output and exit status through. command_exec reads
// all of standard input before it connects, starts the command on the connection's pool and blocks
// on the promise in an ExecOutcome on its own stack. on_done fills that outcome and then sets the
// promise. Only after that are the collected output and error written out, so nothing appears
// while the command still runs.
struct ExecOutcome {
  std::promise<void> done;
  bool ok = false;
  std::string out;
  std::string err;
  int32_t status = -1;
};

void on_done(void* user_data, const CommandResult* result, SshError error) {
  auto* outcome = static_cast<ExecOutcome*>(user_data);
  if (result) {
    outcome->ok = true;
    // The pointer is used only when there are bytes, so an empty stream leaves the string empty.
    if (result->standard_output_length > 0)
      outcome->out.assign(reinterpret_cast<const char*>(result->standard_output), result->standard_output_length);
    if (result->standard_error_length > 0)
      outcome->err.assign(reinterpret_cast<const char*>(result->standard_error), result->standard_error_length);
    outcome->status = result->exit_status;
  } else {
    print_error(error);
  }
  outcome->done.set_value();
}

bool read_all(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
}

// Loops because write may take only part of the bytes; a return of 0 counts as failure, since
// retrying it could spin forever.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int command_exec(const DriveOptions& options, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "exec takes one argument: the remote command\n");
    return kFailureExit;
  }
  std::string input;
  if (!read_all(STDIN_FILENO, &input)) {
    std::perror("reading standard input");
    return kFailureExit;
  }
  DriveConnection connection(options);
  if (!connection.open()) return kFailureExit;
  ExecOutcome outcome;
  const std::string& command = args[0];
  ssh_command_run(connection.pool(), command.data(), command.size(),
                  reinterpret_cast<const unsigned char*>(input.data()), input.size(), on_done, &outcome);
  outcome.done.get_future().wait();
  if (!outcome.ok) return kFailureExit;
  if (!write_all(STDOUT_FILENO, outcome.out) || !write_all(STDERR_FILENO, outcome.err)) return kFailureExit;
  // 255 is kept for failure: a remote status of 3 comes back as 3, while -1, 255 and 300 all
  // become 255.
  return outcome.status >= 0 && outcome.status < kFailureExit ? outcome.status : kFailureExit;
}

}  // namespace ivrel::drive
