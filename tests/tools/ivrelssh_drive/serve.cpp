// What the proxy commands share: their options, the forwarding-denied
// report on stderr, waiting for the start and running until stdin closes or
// SIGTERM arrives, with the lines read meanwhile handed to the command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ssh/proxy/http_proxy_types.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

// Runs a proxy from start to release for the commands that serve one. serve_proxy starts it, waits
// for on_proxy_started to set the promise, prints the port and then blocks in wait_until_stopped.
// That loop polls stdin together with a pipe that the SIGTERM handler writes to, so both ways of
// stopping wake the same call. The pipe is a file-level variable because a signal handler receives
// no user data.
int stop_pipe[2] = {-1, -1};

// A proxy's start, waited for on the main thread.
struct ProxyStart {
  std::promise<void> done;
  int32_t port = 0;
};

// Does only what a signal handler may: write is async-signal-safe, and errno is restored so that
// the interrupted code does not see a changed value.
void on_sigterm(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Returns once stdin has closed or SIGTERM has arrived.
void wait_until_stopped(const std::function<void(const std::string& line)>& on_line) {
  std::string pending;
  // The pipe must exist before the handler is installed, since the handler writes to it.
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  for (;;) {
    pollfd watch[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before stdin, so a stop request wins even when input is waiting.
    if (watch[1].revents) return;
    // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and the read
    // then returns 0 and ends the loop.
    if (watch[0].revents) {
      char buffer[4096];
      ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
      // Without on_line the input is read and dropped, which still lets the end of stdin be
      // noticed.
      if (got < 0 || !on_line) continue;
      pending.append(buffer, static_cast<size_t>(got));
      // One read may hold several lines or part of one. After "close-bridges\nab" the handler gets
      // "close-bridges" and "ab" waits for its newline; a last line without one is never handed
      // over.
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        on_line(line);
      }
    }
  }
}

// The start completion: a failed start prints its error.
void on_proxy_started(void* user_data, const HttpProxyStarted* started, SshError error) {
  auto* start = static_cast<ProxyStart*>(user_data);
  if (started)
    start->port = started->port;
  else
    print_error(error);
  start->done.set_value();
}

}  // namespace

void print_denied(void*, SessionPool*, int32_t proxy_port, const char* host, size_t host_length, uint16_t port,
                  const char* socket_path, size_t socket_path_length, SshError error) {
  std::string message(error.message ? error.message : "", error.message_length);
  std::fprintf(stderr, "forwarding denied: proxy %d host %.*s port %u path %.*s kind %u code %d reason %u: %s\n",
               proxy_port, static_cast<int>(host_length), host, port, static_cast<int>(socket_path_length), socket_path,
               error.kind, error.code, error.open_reason, message.c_str());
  std::fflush(stderr);
}

int serve_proxy(const std::function<void(ProxyStartCompletion completion, void* user_data)>& start,
                const std::function<void(void (*done)(void*), void* user_data)>& release,
                const std::function<void(const std::string& line)>& on_line) {
  ProxyStart started;
  start(on_proxy_started, &started);
  started.done.get_future().wait();
  int status = kFailureExit;
  // A failed start leaves the port at 0, so serving is skipped but the release below still runs.
  if (started.port > 0) {
    std::printf("listening 127.0.0.1:%d\n", started.port);
    std::fflush(stdout);
    wait_until_stopped(on_line);
    status = 0;
  }
  release_and_wait(release);
  return status;
}

bool parse_proxy_options(const char* command, const std::vector<std::string>& args, ProxyCommandOptions* out) {
  bool user = false, password = false;
  // Options come in pairs of name and value, so a name left over at the end lacks its value. A
  // repeated option overwrites the earlier one, and on failure *out may be partly filled.
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s: missing value of %s\n", command, args[i].c_str());
      return false;
    }
    const std::string& value = args[i + 1];
    if (args[i] == "--proxy-user") {
      out->user = value;
      user = true;
    } else if (args[i] == "--proxy-password") {
      out->password = value;
      password = true;
    } else if (args[i] == "--listen-port") {
      out->listen_port = std::atoi(value.c_str());
    } else if (args[i] == "--sudo-password-env") {
      // This pointer hides the outer flag of the same name, so a sudo password does not count as
      // the required --proxy-password.
      const char* password = std::getenv(value.c_str());
      if (!password) {
        std::fprintf(stderr, "%s: the sudo password variable is not set\n", command);
        return false;
      }
      out->sudo_password = password;
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", command, args[i].c_str());
      return false;
    }
  }
  if (!user || !password) {
    std::fprintf(stderr, "%s needs --proxy-user and --proxy-password\n", command);
    return false;
  }
  return true;
}

}  // namespace ivrel::drive
