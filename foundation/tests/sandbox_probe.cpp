// Stands in for the browser inside the sandbox: answers requests on fd 3 so
// that tests can look at the sandbox from inside.
#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/ipc.h"
#include "foundation/loopback_relay.h"
#include "foundation/sandbox.h"
#include "foundation/web_audio.h"
#include "foundation/tests/sandbox_probe.h"

extern char** environ;

static std::string read_text(const char* path) {
  char* data = nullptr;
  std::string text;
  // An unreadable file gives an empty string, so a test sees a mismatch rather than an error.
  if (g_file_get_contents(path, &data, nullptr, nullptr)) text = data;
  g_free(data);
  return text;
}

static std::string denied_calls() {
  std::string out;
  struct {
    const char* name;
    long nr;
  } calls[] = {{"keyctl", __NR_keyctl}, {"ptrace", __NR_ptrace}, {"bpf", __NR_bpf}};
  for (auto& c : calls) {
    errno = 0;
    long rc = syscall(c.nr, 0, 0, 0, 0, 0);
    // A refused call gives a line such as "keyctl=EPERM". The error name is kept because a call
    // can also fail for its own reasons, and a different name would show that the filter was not
    // what stopped it.
    out += std::string(c.name) + "=" + (rc == -1 ? strerrorname_np(errno) : "allowed") + "\n";
  }
  return out;
}

// The x32 call comes from a second thread: the filter must end the whole
// process, not just that thread (the main thread would then exit with 0).
static std::string x32_call() {
  // The call is made in a child, so that the probe survives it and can report how the child ended.
  pid_t pid = fork();
  if (pid == 0) {
    pthread_t thread;
    // Bit 0x40000000 marks an x32 call on x86-64, so the number passed is 0x40000027.
    pthread_create(
        &thread, nullptr, [](void*) -> void* { return (void*)syscall(0x40000000 | 39 /* getpid */); }, nullptr);
    // Gives the second thread time to make its call before the normal exit.
    sleep(2);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The listing includes the descriptor opened to read the directory itself, whose target lies under
// /proc; the caller has to filter that one out.
static std::string open_descriptors() {
  std::string out;
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr) return "no /proc/self/fd";
  for (const char* name; (name = g_dir_read_name(dir)) != nullptr;) {
    std::string link = std::string("/proc/self/fd/") + name;
    char* target = g_file_read_link(link.c_str(), nullptr);
    out += std::string(name) + " " + (target ? target : "?") + "\n";
    g_free(target);
  }
  g_dir_close(dir);
  return out;
}

static std::string environment() {
  std::string out;
  for (char** e = environ; *e; e++) out += std::string(*e) + "\n";
  return out;
}

// Through an in-sandbox relay on 127.0.0.1 to the session's proxy socket,
// as the browser's web traffic goes.
static std::string relay_request(const std::string& request) {
  GError* error = nullptr;
  guint16 port = 0;
  // Port 0 asks for any free port, and the one chosen comes back in port for the client below.
  GSocketService* relay = loopback_relay_new(nullptr, 0, sandbox_proxy_socket_path(), &port, &error);
  if (relay == nullptr) {
    std::string message = std::string("relay: ") + error->message;
    g_error_free(error);
    return message;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::string reply;
  // The relay accepts connections from the main loop, so the blocking client needs its own thread;
  // on this one it would wait for a relay that never gets to run.
  std::thread client([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      // Half-closing marks the end of the request while the reply can still arrive. A server that
      // answers at end of stream would otherwise wait forever, and so would the recv loop.
      shutdown(fd, SHUT_WR);
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    } else {
      reply = std::string("connect: ") + strerror(errno);
    }
    close(fd);
    // Quitting from an idle callback works even if the client finishes before the loop starts. A
    // direct quit at that point would be lost, and g_main_loop_run would not return.
    g_idle_add(
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  // The client thread writes reply, so it must have ended before the string is returned.
  client.join();
  g_main_loop_unref(loop);
  loopback_relay_stop(relay);
  return reply;
}

static GSubprocess* g_audio_server = nullptr;

// Plays a 440 Hz tone for the given milliseconds through the private server.
static std::string play_tone(int ms) {
  GError* error = nullptr;
  // The server is started by the first tone and kept for later ones; after a failed start the next
  // request tries again.
  if (g_audio_server == nullptr) {
    g_audio_server = web_audio_start_private_server(&error);
    if (g_audio_server == nullptr) {
      std::string message = error ? error->message : "no audio";
      g_clear_error(&error);
      return "error: " + message;
    }
  }
  GSubprocess* pacat = g_subprocess_new(G_SUBPROCESS_FLAGS_STDIN_PIPE, &error, "pacat", "--playback", "--raw",
                                        "--format=s16le", "--rate=48000", "--channels=2", nullptr);
  if (pacat == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return "error: " + message;
  }
  GOutputStream* in = g_subprocess_get_stdin_pipe(pacat);
  // At 48000 Hz a millisecond is 48 frames, each of 4 bytes (two 16-bit channels): 1000 ms makes
  // 48000 frames and 192000 bytes.
  int frames = 48 * ms;
  std::string pcm(static_cast<size_t>(frames) * 4, '\0');
  for (int i = 0; i < frames; i++) {
    auto v = static_cast<gint16>(12000 * sin(2 * M_PI * 440.0 * i / 48000.0));
    for (int ch = 0; ch < 2; ch++) {
      // s16le wants the low byte first: 12000 is 0x2EE0 and is stored as E0 2E.
      pcm[i * 4 + ch * 2] = static_cast<char>(v & 0xff);
      pcm[i * 4 + ch * 2 + 1] = static_cast<char>((v >> 8) & 0xff);
    }
  }
  g_output_stream_write_all(in, pcm.data(), pcm.size(), nullptr, nullptr, nullptr);
  // pacat plays until its input ends, so without this close the wait below would not return.
  g_output_stream_close(in, nullptr, nullptr);
  g_subprocess_wait(pacat, nullptr, nullptr);
  int status = g_subprocess_get_exit_status(pacat);
  g_object_unref(pacat);
  return status == 0 ? "played" : "error: pacat exit " + std::to_string(status);
}

int main() {
  int fd = ipc_claim_inherited_socket();
  if (fd < 0) return 2;
  for (;;) {
    GVariant* msg = ipc_receive_message(fd);
    if (msg == nullptr) break;
    guint32 type, number;
    const char *t1, *t2;
    g_variant_get(msg, IPC_MESSAGE_READ_FORMAT, &type, &number, &t1, &t2);
    // t1 and t2 point into the message, so they are copied before it is released.
    std::string text1 = t1, text2 = t2, reply, extra;
    g_variant_unref(msg);
    switch (type) {
      case PROBE_PASSWD:
        reply = read_text("/etc/passwd");
        extra = std::to_string(getuid());
        break;
      case PROBE_NETDEV:
        reply = read_text("/proc/net/dev");
        break;
      case PROBE_DENIED_CALLS:
        reply = denied_calls();
        break;
      case PROBE_X32:
        reply = x32_call();
        break;
      case PROBE_ENV:
        reply = environment();
        break;
      case PROBE_RELAY:
        reply = relay_request(text1);
        break;
      case PROBE_AUDIO:
        reply = play_tone(atoi(text1.c_str()));
        break;
      case PROBE_ECHO:
        reply = text1;
        extra = text2;
        break;
      case PROBE_FDS:
        reply = open_descriptors();
        break;
      default:
        // Unknown types are answered too, which spares the caller its time-out.
        reply = "unknown request";
    }
    if (!ipc_send_message(fd, type, number, reply.c_str(), extra.c_str())) break;
  }
  web_audio_stop_process(g_audio_server);
  return 0;
}
