// The machinery under the Windows helper's frame session: whole frames on
// standard output under one process-wide lock, overlapped pipe reads and
// writes with cancellation and a write limit, one reader thread per stream,
// and the standard-input reader with its bounded queue. It moves bytes and
// ends threads; what a frame means is the session's.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

inline constexpr uint32_t WIN_BRIDGE_CHUNK = 32768;                // stdin reads and pipe reads
inline constexpr uint64_t WIN_BRIDGE_STDIN_QUEUE_LIMIT = 4194304;  // bytes queued from stdin
inline constexpr uint64_t WIN_BRIDGE_WRITE_LIMIT_MS = 30000;       // one pipe write

// Milliseconds of a monotonic clock. The helper runs on the system's tick
// count; tests move a clock of their own to reach the time limits.
class WinBridgeClock {
 public:
  virtual ~WinBridgeClock() = default;
  virtual uint64_t now_ms() = 0;
};
WinBridgeClock* win_bridge_system_clock();

// Where one session reads and writes its frames, and its clock.
struct WinBridgeIo {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  WinBridgeClock* clock = nullptr;
};

// Held by whoever writes a frame to standard output, for the whole frame.
extern std::timed_mutex win_bridge_output_lock;

// Writes one whole frame with one WriteFile (continued after short writes).
// Throws "Invalid output frame.", "Stream closed." when cancel is signalled
// before the frame is written, and "SSH output closed.".
void win_bridge_write_frame(const WinBridgeIo& io, uint16_t type, uint32_t id, const uint8_t* payload, size_t length,
                            HANDLE cancel);

// One overlapped ReadFile or WriteFile on the pipe: the bytes moved; for a
// read 0 means the server side has gone. A write waits at most
// WIN_BRIDGE_WRITE_LIMIT_MS on the clock. Throws "Could not create I/O
// event.", "Pipe operation cancelled or timed out." and "Pipe I/O failed
// (Windows error N).".
uint32_t win_bridge_pipe_transfer(HANDLE pipe, HANDLE cancel, uint8_t* buffer, uint32_t length, bool write,
                                  WinBridgeClock* clock);

// One open stream. Created by the session, owned by its stream table, ended
// only by win_bridge_stream_destroy.
struct BridgeStream {
  HANDLE pipe = nullptr;
  HANDLE cancel = nullptr;  // manual-reset; once set, never reset
  std::thread reader;
  std::atomic<bool> reader_done{false};
  bool eof_from_client = false;
  const WinBridgeIo* io = nullptr;
};

struct PipeReaderArg {
  BridgeStream* stream;  // not owned
  uint32_t id;
};

// Forwards what the pipe's server sends as DATA frames; EOF and CLOSE when it
// ends, one CLOSE attempt after any failure; sets reader_done last. Frees arg.
void win_bridge_pipe_reader_thread(PipeReaderArg* arg);

// Stops the stream's I/O, joins its reader, closes its handles and frees it.
void win_bridge_stream_destroy(BridgeStream* stream);

struct StdinQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> chunks;  // 1 to WIN_BRIDGE_CHUNK bytes each
  uint64_t pending = 0;                     // bytes in chunks
  bool eof = false;                         // the reader has ended
  bool stop = false;                        // the session asks the reader to end
  DWORD read_error = 0;                     // a failed read that is not end of input
  HANDLE input = nullptr;
  std::thread reader;
};

void win_bridge_stdin_reader_thread(StdinQueue* queue);

// Ends and joins the reader and frees the queue. A read that cannot be
// cancelled (CancelSynchronousIo works only on some handle kinds) is given
// about a second; after that the reader is left running with its queue, and
// false tells the caller to exit the process rather than wait.
bool win_bridge_stdin_reader_stop(StdinQueue* queue);
