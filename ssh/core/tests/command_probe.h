// A stand-in for the remote-command record that the channel layer reports
// to (channel_owners.h): the channel tests define the command hooks here
// and record what a command channel hears. It runs "session" channels with
// an exec request at the channel layer's own level.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/core/channel.h"

struct CommandExecution {
  std::mutex mutex;
  std::condition_variable changed;
  SSHReactor* reactor = nullptr;
  std::string command;
  std::string input;
  bool eof = true;
  uint64_t token = UINT64_MAX;
  std::vector<int32_t> open_results;
  uint32_t open_reason = 0;
  int exec_result = 1;  // 1 until the exec request was queued
  int accepted = 0;
  int refused = 0;  // the library code of a refusal
  uint64_t bytes[2] = {0, 0};
  std::string kept[2];    // the first MiB of each stream
  std::string digest[2];  // SHA-256 of each stream, once ended
  void* hashing[2] = {nullptr, nullptr};
  std::optional<uint32_t> exit_status;
  bool ended = false;
  bool torn_down = false;
};

namespace ivrel::core_test {

class CommandProbe {
 public:
  CommandProbe(std::string command, std::string input, bool eof = true);
  ~CommandProbe();
  CommandProbe(const CommandProbe&) = delete;
  CommandProbe& operator=(const CommandProbe&) = delete;

  CommandExecution* execution() { return &execution_; }
  // On the reactor's queue: opens the channel; once it opens, queues the
  // exec request with the input. The open's code.
  int start(SSHReactor* reactor, uint64_t open_timeout_ms);
  // Waits until the channel was freed (or the session torn down).
  bool wait_end(std::chrono::milliseconds timeout);
  // Waits for the first open result.
  std::optional<int32_t> wait_open(std::chrono::milliseconds timeout);

  std::string output(int stream);
  std::string digest(int stream);
  uint64_t bytes(int stream);
  std::optional<uint32_t> exit_status();
  std::vector<int32_t> open_results();
  bool torn_down();

 private:
  CommandExecution execution_;
};

// SHA-256 of bytes, as lower-case hex.
std::string sha256_hex(const std::string& bytes);

}  // namespace ivrel::core_test
