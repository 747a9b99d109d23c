// Stands in for the launcher's sibling programs in the launcher tests: one
// binary, linked under each sibling's name beside a copy of the launcher, that
// plays the part its name says. Log lines go to $IVREL_FAKE_LOG_DIR/<name>.log,
// each prefixed with the monotonic clock in milliseconds and the process id.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib.h>

#include "foundation/ipc.h"

namespace {

std::string g_name;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void log_line(const char* format, ...) {
  const char* dir = getenv("IVREL_FAKE_LOG_DIR");
  if (dir == nullptr) return;
  va_list ap;
  va_start(ap, format);
  char* text = g_strdup_vprintf(format, ap);
  va_end(ap);
  std::string line = std::to_string(now_ms()) + " " + std::to_string(getpid()) + " " + text + "\n";
  g_free(text);
  std::string path = std::string(dir) + "/" + g_name + ".log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

std::string escape(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool read_message(int fd, guint32* type, guint32* number, std::string* text1, std::string* text2) {
  IpcMessage* message = ipc_receive_message(fd);
  if (message == nullptr) return false;
  const char *t1, *t2;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, type, number, &t1, &t2);
  *text1 = t1;
  *text2 = t2;
  g_variant_unref(message);
  return true;
}

// Inside the real sandbox: binds fake-browser.sock in the cache directory,
// hands fd 3 to the test that connects there (SCM_RIGHTS) and closes its own
// copy, so the test speaks as the browser. A datagram "exit N" from the test
// ends it with status N; the test's hang-up ends it with 0.
int browser_main() {
  const char* path = "/home/browser/cache/fake-browser.sock";
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) return 9;
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return 9;
  int control = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  unlink(path);
  if (control < 0) return 9;

  char payload = 'b';
  iovec iov{&payload, 1};
  char buffer[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buffer;
  msg.msg_controllen = sizeof buffer;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  int fd3 = IPC_CHILD_FD;
  memcpy(CMSG_DATA(cmsg), &fd3, sizeof fd3);
  if (sendmsg(control, &msg, MSG_NOSIGNAL) != 1) return 9;
  close(IPC_CHILD_FD);

  for (;;) {
    char command[64] = {};
    ssize_t n = recv(control, command, sizeof command - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    int status = 0;
    if (sscanf(command, "exit %d", &status) == 1) return status;
  }
}

std::string data_listing(const char* transport_dir) {
  std::string data = std::string(transport_dir) + "/../data";
  std::vector<std::string> names;
  if (GDir* dir = g_dir_open(data.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      std::string entry = data + "/" + name;
      char* contents = nullptr;
      if (g_file_get_contents(entry.c_str(), &contents, nullptr, nullptr))
        names.push_back(std::string(name) + "=" + contents);
      else
        names.push_back(std::string(name) + "/");
      g_free(contents);
    }
    g_dir_close(dir);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Session and This PC programs: log the arguments, whether fd 3 is a
// SOCK_SEQPACKET socket and what the window's data directory holds, send that
// as message 100 on fd 3 and log every message. At end of stream they wait
// IVREL_FAKE_SESSION_LINGER_MS before exiting ("forever": ignore SIGTERM and
// never exit).
int session_main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; i++) args += (i > 1 ? " " : "") + std::string(argv[i]);
  log_line("start %s", args.c_str());
  int type = 0;
  socklen_t length = sizeof type;
  bool seqpacket = getsockopt(IPC_CHILD_FD, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
  log_line("fd3 %s", seqpacket ? "seqpacket" : "missing");
  std::string listing = argc == 4 ? data_listing(argv[3]) : "";
  log_line("data %s", listing.c_str());
  ipc_send_message(IPC_CHILD_FD, IPC_SESSION_INFO, 0, args.c_str(), listing.c_str());

  guint32 t, number;
  std::string text1, text2;
  while (read_message(IPC_CHILD_FD, &t, &number, &text1, &text2)) log_line("message %u", t);
  log_line("eof");
  const char* linger = getenv("IVREL_FAKE_SESSION_LINGER_MS");
  if (linger != nullptr && strcmp(linger, "forever") == 0) {
    signal(SIGTERM, SIG_IGN);
    log_line("ignoring");
    for (;;) pause();
  }
  if (linger != nullptr) g_usleep(atoi(linger) * 1000LL);
  log_line("exit");
  return 0;
}

// IVREL_FAKE_PAIRING_REPLIES: lines of type TAB number TAB text1 TAB text2,
// with "\n" in a text standing for a line break.
void send_replies() {
  const char* replies = getenv("IVREL_FAKE_PAIRING_REPLIES");
  if (replies == nullptr) return;
  gchar** lines = g_strsplit(replies, "\n", -1);
  for (gchar** line = lines; *line != nullptr; line++) {
    gchar** fields = g_strsplit(*line, "\t", 4);
    if (g_strv_length(fields) == 4)
      ipc_send_message(IPC_CHILD_FD, atoi(fields[0]), atoi(fields[1]), unescape(fields[2]).c_str(),
                       unescape(fields[3]).c_str());
    g_strfreev(fields);
  }
  g_strfreev(lines);
}

// Logs the request, sends the replies, then by IVREL_FAKE_PAIRING_MODE:
// "close" exits at once; "stubborn" logs the stop request and goes on,
// ignoring SIGTERM; otherwise it logs the stop request and exits.
int pairing_main() {
  guint32 type, number;
  std::string text1, text2;
  if (!read_message(IPC_CHILD_FD, &type, &number, &text1, &text2)) {
    log_line("no request");
    return 1;
  }
  log_line("request %u %u [%s] [%s] bytes=%zu", type, number, escape(text1.c_str()).c_str(),
           escape(text2.c_str()).c_str(), text1.size());
  send_replies();
  const char* mode = getenv("IVREL_FAKE_PAIRING_MODE");
  std::string how = mode != nullptr ? mode : "";
  if (how == "close") {
    log_line("closing");
    return 0;
  }
  if (how == "stubborn") signal(SIGTERM, SIG_IGN);
  if (read_message(IPC_CHILD_FD, &type, &number, &text1, &text2))
    log_line("stop %u", type);
  else
    log_line("stop %s", errno == 0 ? "eof" : g_strerror(errno));
  if (how == "stubborn")
    for (;;) pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_name = g_path_get_basename(argv[0]);
  if (g_name == "ivrel-vesk-browser") return browser_main();
  if (g_name == "ivrel-vesk-session" || g_name == "ivrel-vesk-local") return session_main(argc, argv);
  if (g_name == "ivrel-vesk-pairing") return pairing_main();
  fprintf(stderr, "fake sibling: unknown name %s\n", g_name.c_str());
  return 2;
}
