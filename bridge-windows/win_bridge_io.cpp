// Frames on standard output, overlapped pipe I/O, the stream readers and the
// standard-input reader of the Windows helper.
#include "bridge-windows/win_bridge_io.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge-windows/win_util.h"
#include "ssh/bridge/bridge_frame_wire.h"

std::timed_mutex win_bridge_output_lock;

namespace {

using namespace std::chrono_literals;

// Tries for the output lock are this long, so that a reader whose stream is
// destroyed meanwhile notices its cancel event soon.
constexpr auto kLockTry = 100ms;
// A write waiting for its pipe looks at the clock this often.
constexpr DWORD kWriteWaitSlice = 250;
constexpr auto kStopGiveUp = 1s;
constexpr auto kStopRound = 20ms;

class SystemClock : public WinBridgeClock {
 public:
  uint64_t now_ms() override { return GetTickCount64(); }
};

bool signalled(HANDLE event) { return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Waits for the operation's event; false when the cancel event came first, a
// write ran out of time, or the wait failed.
bool wait_for_io(HANDLE io_event, HANDLE cancel, bool write, WinBridgeClock* clock) {
  HANDLE handles[2] = {io_event, cancel};
  DWORD count = cancel != nullptr ? 2 : 1;
  if (!write) return WaitForMultipleObjects(count, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
  uint64_t deadline = clock->now_ms() + WIN_BRIDGE_WRITE_LIMIT_MS;
  for (;;) {
    uint64_t now = clock->now_ms();
    uint64_t remaining = deadline > now ? deadline - now : 0;
    DWORD slice = remaining < kWriteWaitSlice ? static_cast<DWORD>(remaining) : kWriteWaitSlice;
    DWORD result = WaitForMultipleObjects(count, handles, FALSE, slice);
    if (result == WAIT_OBJECT_0) return true;
    if (result != WAIT_TIMEOUT || remaining == 0) return false;
  }
}

}  // namespace

WinBridgeClock* win_bridge_system_clock() {
  static SystemClock clock;
  return &clock;
}

void win_bridge_write_frame(const WinBridgeIo& io, uint16_t type, uint32_t id, const uint8_t* payload, size_t length,
                            HANDLE cancel) {
  uint8_t header[BRIDGE_FRAME_HEADER_SIZE];
  if (!bridge_frame_header_write(type, id, length, header) || (length != 0 && payload == nullptr)) {
    throw std::runtime_error("Invalid output frame.");
  }
  // One block, so the frame leaves in one write: nothing can stop it halfway
  // between header and payload.
  std::vector<uint8_t> frame(BRIDGE_FRAME_HEADER_SIZE + length);
  std::memcpy(frame.data(), header, BRIDGE_FRAME_HEADER_SIZE);
  if (length != 0) std::memcpy(frame.data() + BRIDGE_FRAME_HEADER_SIZE, payload, length);

  while (!win_bridge_output_lock.try_lock_for(kLockTry)) {
    if (signalled(cancel)) throw std::runtime_error("Stream closed.");
  }
  std::unique_lock<std::timed_mutex> hold(win_bridge_output_lock, std::adopt_lock);
  // Checked under the lock: once a stream's cancel event is set, no frame of
  // that stream starts.
  if (signalled(cancel)) throw std::runtime_error("Stream closed.");
  size_t written = 0;
  while (written < frame.size()) {
    DWORD n = 0;
    if (!WriteFile(io.output, frame.data() + written, static_cast<DWORD>(frame.size() - written), &n, nullptr) ||
        n == 0) {
      throw std::runtime_error("SSH output closed.");
    }
    written += n;
  }
}

uint32_t win_bridge_pipe_transfer(HANDLE pipe, HANDLE cancel, uint8_t* buffer, uint32_t length, bool write,
                                  WinBridgeClock* clock) {
  WinHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) throw std::runtime_error("Could not create I/O event.");
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();

  BOOL ok = write ? WriteFile(pipe, buffer, length, nullptr, &overlapped)
                  : ReadFile(pipe, buffer, length, nullptr, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (ok || error == ERROR_IO_PENDING) {
    DWORD moved = 0;
    if (!ok && !wait_for_io(event.get(), cancel, write, clock)) {
      // The kernel still owns overlapped and buffer until the cancellation
      // has completed.
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
      throw std::runtime_error("Pipe operation cancelled or timed out.");
    }
    if (GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return moved;
    error = GetLastError();
  }
  if (!write && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) return 0;
  throw std::runtime_error("Pipe I/O failed (Windows error " + std::to_string(error) + ").");
}

void win_bridge_pipe_reader_thread(PipeReaderArg* arg) {
  std::unique_ptr<PipeReaderArg> owned(arg);
  BridgeStream* stream = owned->stream;
  uint32_t id = owned->id;
  const WinBridgeIo& io = *stream->io;
  try {
    std::vector<uint8_t> buffer(WIN_BRIDGE_CHUNK);
    for (;;) {
      uint32_t n =
          win_bridge_pipe_transfer(stream->pipe, stream->cancel, buffer.data(), WIN_BRIDGE_CHUNK, false, io.clock);
      if (n == 0) {
        win_bridge_write_frame(io, BRIDGE_FRAME_EOF, id, nullptr, 0, stream->cancel);
        win_bridge_write_frame(io, BRIDGE_FRAME_CLOSE, id, nullptr, 0, stream->cancel);
        break;
      }
      win_bridge_write_frame(io, BRIDGE_FRAME_DATA, id, buffer.data(), n, stream->cancel);
    }
  } catch (...) {
    try {
      win_bridge_write_frame(io, BRIDGE_FRAME_CLOSE, id, nullptr, 0, stream->cancel);
    } catch (...) {
    }
  }
  stream->reader_done.exchange(true);
}

void win_bridge_stream_destroy(BridgeStream* stream) {
  if (stream == nullptr) return;
  if (stream->cancel != nullptr) SetEvent(stream->cancel);
  if (stream->pipe != nullptr && stream->pipe != INVALID_HANDLE_VALUE) CancelIoEx(stream->pipe, nullptr);
  // The reader ends by itself: its pipe read waits on the cancel event, and
  // while it waits for the output lock it looks at the event every 100 ms. A
  // frame it is already writing is let finish: cancelling that write would
  // leave part of a frame on standard output.
  if (stream->reader.joinable()) stream->reader.join();
  if (stream->cancel != nullptr) CloseHandle(stream->cancel);
  if (stream->pipe != nullptr && stream->pipe != INVALID_HANDLE_VALUE) CloseHandle(stream->pipe);
  delete stream;
}

void win_bridge_stdin_reader_thread(StdinQueue* queue) {
  try {
    std::vector<uint8_t> buffer(WIN_BRIDGE_CHUNK);
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(queue->input, buffer.data(), WIN_BRIDGE_CHUNK, &n, nullptr)) {
        DWORD error = GetLastError();
        std::lock_guard<std::mutex> lock(queue->mutex);
        // A closed writer (109) is the end of input, and a read cancelled by
        // a stop is expected; anything else is a failure the session reports.
        if (error != ERROR_BROKEN_PIPE && !queue->stop) queue->read_error = error;
        break;
      }
      if (n == 0) break;
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->stop || queue->pending + n <= WIN_BRIDGE_STDIN_QUEUE_LIMIT; });
      if (queue->stop) break;
      queue->chunks.emplace_back(buffer.begin(), buffer.begin() + n);
      queue->pending += n;
      queue->changed.notify_all();
    }
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->read_error = ERROR_NOT_ENOUGH_MEMORY;
  }
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->eof = true;
  queue->changed.notify_all();
}

bool win_bridge_stdin_reader_stop(StdinQueue* queue) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->stop = true;
  queue->changed.notify_all();
  if (!queue->reader.joinable()) {
    lock.unlock();
    delete queue;
    return true;
  }
  // The thread's HANDLE, not the pthread_t that native_handle() gives here.
  HANDLE thread = pthread_gethandle(queue->reader.native_handle());
  auto give_up = std::chrono::steady_clock::now() + kStopGiveUp;
  while (!queue->eof) {
    if (std::chrono::steady_clock::now() >= give_up) {
      lock.unlock();
      queue->reader.detach();
      return false;
    }
    // Repeated: a cancel that comes between two reads misses the next one.
    lock.unlock();
    CancelSynchronousIo(thread);
    lock.lock();
    queue->changed.wait_for(lock, kStopRound, [&] { return queue->eof; });
  }
  lock.unlock();
  queue->reader.join();
  delete queue;
  return true;
}
