// Entry point of ivrel-socket-bridge-windows: reads the UTF-16 command line,
// runs one command or one frame session, and ends the process with status 0
// or 1. Standard input, output and error are used as raw handles only: the C
// runtime's text mode would rewrite CR LF and stop at 0x1A inside frames.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bridge-windows/pipe_activation.h"
#include "bridge-windows/pipe_policy.h"
#include "bridge-windows/win_bridge_session.h"
#include "bridge-windows/win_setup.h"
#include "bridge-windows/win_util.h"

namespace {

constexpr char kUsage[] =
    "Usage: ivrel-socket-bridge service | bridge --socket PIPE | --ivrel-dazi | --platform | --version";

#if defined(__x86_64__)
constexpr char kPlatform[] = "amd64 windows";
#elif defined(__i386__)
constexpr char kPlatform[] = "x86 windows";
#elif defined(__aarch64__)
constexpr char kPlatform[] = "arm64 windows";
#else
#error "unsupported Windows architecture"
#endif

bool write_line(HANDLE handle, const std::string& text) {
  std::string line = text + "\n";
  size_t written = 0;
  while (written < line.size()) {
    DWORD n = 0;
    if (!WriteFile(handle, line.data() + written, static_cast<DWORD>(line.size() - written), &n, nullptr) || n == 0) {
      return false;
    }
    written += n;
  }
  return true;
}

void print(const WinBridgeIo& io, const std::string& text) {
  if (!write_line(io.output, text)) throw std::runtime_error("SSH output closed.");
}

int fail(const std::string& text) {
  write_line(GetStdHandle(STD_ERROR_HANDLE), text);
  return 1;
}

int win_bridge_main(std::vector<std::string> args, const WinBridgeIo& io) {
  try {
    // Before anything else, so that even --version fails without it.
    win_bridge_allowlist_path = pipe_policy_default_allowlist_path();
    if (args.size() >= 2 && args[0] == "--user-allowlist") {
      win_bridge_allowlist_path = win_util_utf8_to_wide(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 1) {
      const std::string& command = args[0];
      if (command == "--version") {
        print(io, "ivrel-socket-bridge 1 windows");
        return 0;
      }
      if (command == "--platform") {
        print(io, kPlatform);
        return 0;
      }
      if (command == "--install-ivrel-dazi") {
        win_setup_install_companion();
        print(io, win_bridge_companion_pipe_path());
        return 0;
      }
      if (command == "--ivrel-dazi") {
        std::string pipe = win_bridge_companion_pipe_path();
        if (pipe_policy_is_allowlisted(pipe, win_bridge_allowlist_path)) print(io, pipe);
        return 0;
      }
      if (command == "service") {
        win_bridge_run_session(WinBridgeMode::service, std::string(), io);
        return 0;
      }
    } else if (args.size() == 3 && args[0] == "bridge" && args[1] == "--socket") {
      std::string target = pipe_policy_normalize_path(args[2]);
      win_bridge_run_session(WinBridgeMode::bridge, target, io);
      return 0;
    }
    return fail(kUsage);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  WinBridgeIo io{GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), win_bridge_system_clock()};
  int status = 1;
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.push_back(win_util_wide_to_utf8(argv[i]));
    status = win_bridge_main(std::move(args), io);
  } catch (const std::exception& e) {
    status = fail(e.what());
  }
  // Ends every thread at once: a standard-input reader whose read could not
  // be cancelled may still be waiting.
  ExitProcess(static_cast<UINT>(status));
}
