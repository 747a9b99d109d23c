// Stands in for ivrel-vesk-browser inside the sandbox in the own-browser
// tests. It logs every message it gets on fd 3 into its data directory
// (which the session program restores from and saves to the server's
// snapshot), leaves a file there, and ends when the test writes "quit":
// "closing" says goodbye with message 2 first, "crash" exits with status 3.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/ipc.h"

namespace {

constexpr char kData[] = "/home/browser/data/";

void log_line(const std::string& line) {
  std::ofstream(std::string(kData) + "received.log", std::ios::app) << line << "\n";
}

std::string read_quit() {
  std::ifstream file(std::string(kData) + "quit");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

int main() {
  if (std::ifstream(std::string(kData) + "previous.txt")) log_line("restored previous.txt");
  std::ofstream(std::string(kData) + "state.txt") << "browser state\n";
  bool reading = true;
  for (;;) {
    std::string quit = read_quit();
    if (quit.rfind("closing", 0) == 0) {
      ipc_send_message(IPC_CHILD_FD, IPC_BROWSER_CLOSING, 0, "", "");
      return 0;
    }
    if (quit.rfind("crash", 0) == 0) return 3;
    pollfd p{IPC_CHILD_FD, POLLIN, 0};
    if (!reading || poll(&p, 1, 100) <= 0) {
      usleep(100000);
      continue;
    }
    IpcMessage* message = ipc_receive_message(IPC_CHILD_FD);
    if (!message) {
      log_line("end of stream");
      reading = false;
      continue;
    }
    guint32 type = 0, number = 0;
    const char* text1 = nullptr;
    const char* text2 = nullptr;
    g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
    log_line(std::to_string(type) + " " + std::to_string(number) + " " + text1 + " " + text2);
    g_variant_unref(message);
  }
}
