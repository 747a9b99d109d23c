// One frame session of the Windows helper, run on the main thread: it takes
// standard input from the reader's queue one chunk per turn, decodes frames
// in place, and answers them; pipe opens and pipe writes run here too.
#include "bridge-windows/win_bridge_session.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <string_view>

#include "bridge-windows/pipe_activation.h"
#include "bridge-windows/pipe_policy.h"
#include "ssh/bridge/bridge_frame.h"

// Runs one client session as a loop on a single thread. run() writes READY, starts the
// standard-input reader and calls turn() until it returns false or throws; either way tear_down()
// follows. A turn first frees streams whose reader has ended and, in service mode, reports changed
// watches, then takes one queued chunk and handles every complete frame in it. The stream and
// watch tables and the input buffer belong to this thread; other threads meet it at the queue's
// mutex, a stream's reader_done and standard output. A thrown error ends the session unless a
// handler turns it into an answer for one ID.
std::wstring win_bridge_allowlist_path;

namespace {

using namespace std::chrono_literals;

// Longest wait for input, so an idle session still reaps streams and looks at its watches about
// once a second.
constexpr auto kTurnWait = 1s;
// Outside the states 0 to 2 that watch_state() returns, so the first evaluation of a new watch is
// always reported.
constexpr uint8_t kNothingReported = 255;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

struct BridgeWatch {
  std::string name;  // normalized
  uint8_t last = kNothingReported;
};

class Session {
 public:
  Session(WinBridgeMode mode, const std::string& target, const WinBridgeIo& io)
      : mode_(mode), target_(target), io_(io) {}

  void run() {
    // Before READY and outside the try: a refused target throws with no queue or stream to clean
    // up yet.
    if (mode_ == WinBridgeMode::bridge) pipe_policy_require_allowlisted(target_, win_bridge_allowlist_path);
    write(BRIDGE_FRAME_READY, 0);
    try {
      queue_ = new StdinQueue;
      queue_->input = io_.input;
      try {
        queue_->reader = std::thread(win_bridge_stdin_reader_thread, queue_);
      } catch (const std::exception&) {
        fail("Could not start the standard-input reader.");
      }
      last_activity_ = io_.clock->now_ms();
      while (turn()) {
      }
    } catch (...) {
      // Session has no destructor that frees its raw pointers, so the failing exit must pass
      // through tear_down() just as the normal one does.
      tear_down();
      throw;
    }
    tear_down();
  }

 private:
  // One turn; false at the session's normal end.
  bool turn() {
    // Reaping comes before this turn's frames, so ended streams no longer count towards the stream
    // limit when an OPEN is handled.
    reap();
    if (mode_ == WinBridgeMode::service) evaluate_watches();

    std::unique_lock<std::mutex> lock(queue_->mutex);
    // Input still queued counts as activity: a long pipe write may have kept
    // this thread away from it.
    if (queue_->chunks.empty() && io_.clock->now_ms() - last_activity_ > WIN_BRIDGE_IDLE_LIMIT_MS) return false;
    // The predicate covers a notification sent before the wait began as well as spurious wake-ups.
    // The mutex is released while waiting.
    queue_->changed.wait_for(lock, kTurnWait, [&] { return !queue_->chunks.empty() || queue_->eof; });
    // Chunks are looked at before eof, so everything queued before the input ended is still
    // handled, one chunk per turn.
    if (queue_->chunks.empty()) {
      bool eof = queue_->eof;
      DWORD read_error = queue_->read_error;
      lock.unlock();
      if (!eof) return true;
      if (read_error != 0) {
        throw std::runtime_error("Standard input read failed (Windows error " + std::to_string(read_error) + ").");
      }
      // Each turn decodes until more bytes are needed, so anything left in the buffer here is the
      // start of an incomplete frame.
      if (bridge_frame_buffer_size(&buffer_) != 0) fail("Truncated input frame.");
      return false;
    }
    // The chunk is moved out and pending lowered under one lock, which keeps pending equal to the
    // bytes queued. Handling then runs unlocked, so a slow pipe write does not hold the mutex
    // against the reader.
    std::vector<uint8_t> chunk = std::move(queue_->chunks.front());
    queue_->chunks.pop_front();
    queue_->pending -= chunk.size();
    queue_->changed.notify_all();
    lock.unlock();

    // Only client input moves this time; data arriving from a pipe does not postpone the idle
    // limit.
    last_activity_ = io_.clock->now_ms();
    if (!bridge_frame_buffer_append(&buffer_, chunk.data(), chunk.size())) fail("Input buffer exceeded.");
    bool decoded = false;
    for (;;) {
      // The payload points into buffer_, so a frame is consumed only after handle() has returned.
      // With two and a half frames buffered, the loop handles and consumes two, then returns on
      // the third decode and leaves the half for the next chunk.
      if (decoded) bridge_frame_consume(&buffer_);
      BridgeFrame frame;
      BridgeFrameDecodeResult result = bridge_frame_decode(&buffer_, &frame, nullptr);
      if (result == BRIDGE_FRAME_DECODE_NEED_MORE) return true;
      if (result != BRIDGE_FRAME_DECODE_OK) fail("Invalid bridge frame.");
      decoded = true;
      handle(frame);
    }
  }

  void reap() {
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->second->reader_done.load()) {
        win_bridge_stream_destroy(it->second);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const BridgeFrame& frame) {
    // Answered in both modes and before the ID check, so a PING may carry ID 0.
    if (frame.type == BRIDGE_FRAME_PING) {
      write(BRIDGE_FRAME_PONG, frame.id, frame.payload, frame.payload_length);
      return;
    }
    if (frame.id == 0) fail("Expected a nonzero stream ID.");
    if (mode_ == WinBridgeMode::bridge) {
      handle_bridge(frame);
    } else {
      handle_service(frame);
    }
  }

  void handle_bridge(const BridgeFrame& frame) {
    bool empty = frame.payload_length == 0;
    // A case that breaks instead of returning reaches the fail() below, so a payload on OPEN,
    // CLOSE or EOF ends the whole session.
    switch (frame.type) {
      case BRIDGE_FRAME_OPEN:
        if (!empty) break;
        open_stream(frame.id);
        return;
      case BRIDGE_FRAME_CLOSE:
        if (!empty) break;
        close_stream(frame.id);
        return;
      case BRIDGE_FRAME_DATA:
        write_to_stream(frame.id, frame.payload, frame.payload_length);
        return;
      case BRIDGE_FRAME_EOF: {
        if (!empty) break;
        auto it = streams_.find(frame.id);
        // Named pipes have no half-close: the mark only refuses later DATA.
        if (it != streams_.end()) it->second->eof_from_client = true;
        return;
      }
      default:
        break;
    }
    fail("Invalid forwarding request.");
  }

  void open_stream(uint32_t id) {
    // Outside the try, so a duplicate ID ends the session, while the failures below only answer
    // OPEN_FAILED for this ID.
    if (streams_.count(id) != 0) fail("Duplicate stream ID.");
    BridgeStream* stream = nullptr;
    std::string identity;
    std::string failure;
    try {
      if (streams_.size() >= WIN_BRIDGE_MAX_STREAMS) fail("Stream limit exceeded.");
      OpenedPipe connection = pipe_activation_open_pipe(target_, win_bridge_allowlist_path);
      stream = new BridgeStream;
      stream->io = &io_;
      // Ownership of the handle passes to the stream here; from now on win_bridge_stream_destroy
      // closes it.
      stream->pipe = connection.pipe.release();
      identity = std::move(connection.identity);
      stream->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (stream->cancel == nullptr) fail("Could not create cancellation event.");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      win_bridge_stream_destroy(stream);
      write_text(BRIDGE_FRAME_OPEN_FAILED, id, failure);
      return;
    }

    // Until emplace succeeds the table does not know the stream, so tear_down() could not free it;
    // it is destroyed here before the error ends the session.
    try {
      write_text(BRIDGE_FRAME_OPEN_OK, id, identity);
      streams_.emplace(id, stream);
    } catch (...) {
      win_bridge_stream_destroy(stream);
      throw;
    }
    // Started only now, so none of the stream's frames can precede its OPEN_OK.
    try {
      stream->reader = std::thread(win_bridge_pipe_reader_thread, new PipeReaderArg{stream, id});
    } catch (const std::exception&) {
      // The OPEN already has its answer; the stream ends as a closed one.
      streams_.erase(id);
      win_bridge_stream_destroy(stream);
      write(BRIDGE_FRAME_CLOSE, id);
    }
  }

  void close_stream(uint32_t id) {
    auto it = streams_.find(id);
    // An unknown ID is ignored: the stream may have ended and been reaped while the client's CLOSE
    // was still on its way.
    if (it == streams_.end()) return;
    BridgeStream* stream = it->second;
    streams_.erase(it);
    win_bridge_stream_destroy(stream);
  }

  // Runs on the session thread, so a pipe that accepts nothing holds up all other input until the
  // transfer's time limit. A failure closes only this stream.
  void write_to_stream(uint32_t id, const uint8_t* payload, uint64_t length) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    BridgeStream* stream = it->second;
    try {
      if (stream->eof_from_client) fail("Data after stream EOF.");
      uint64_t done = 0;
      // A transfer may move less than asked: 10000 bytes can go as 6000 and then 4000. An empty
      // DATA writes nothing.
      while (done < length) {
        uint32_t n = win_bridge_pipe_transfer(stream->pipe, stream->cancel, const_cast<uint8_t*>(payload + done),
                                              static_cast<uint32_t>(length - done), true, io_.clock);
        if (n == 0) fail("Pipe write made no progress.");
        done += n;
      }
      return;
    } catch (const std::exception&) {
    }
    // The stream goes first: its reader may write no frame after the CLOSE.
    close_stream(id);
    write(BRIDGE_FRAME_CLOSE, id);
  }

  void handle_service(const BridgeFrame& frame) {
    bool name_sized = frame.payload_length >= 1 && frame.payload_length <= PIPE_POLICY_MAX_NAME;
    std::string_view payload(reinterpret_cast<const char*>(frame.payload), frame.payload_length);
    switch (frame.type) {
      case BRIDGE_FRAME_UNWATCH:
        if (frame.payload_length != 0) break;
        watches_.erase(frame.id);
        return;
      case BRIDGE_FRAME_AUTHORIZE:
        if (!name_sized) break;
        authorize(frame.id, payload);
        return;
      case BRIDGE_FRAME_WATCH:
        if (!name_sized) break;
        add_watch(frame.id, payload);
        return;
      default:
        break;
    }
    fail("Invalid service request.");
  }

  // Neither AUTHORIZE nor WATCH opens the pipe or checks who serves it.
  void authorize(uint32_t id, std::string_view payload) {
    std::string failure;
    try {
      // A bad or refused name is answered with its text in a RESULT, and the session goes on; only
      // success uses AUTHORIZE_ANSWER.
      pipe_policy_require_allowlisted(pipe_policy_normalize_path(payload), win_bridge_allowlist_path);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      write_text(BRIDGE_FRAME_RESULT, id, failure);
      return;
    }
    const uint8_t answer = 1;
    write(BRIDGE_FRAME_AUTHORIZE_ANSWER, id, &answer, 1);
  }

  void add_watch(uint32_t id, std::string_view payload) {
    std::string failure;
    try {
      std::string name = pipe_policy_normalize_path(payload);
      pipe_policy_require_allowlisted(name, win_bridge_allowlist_path);
      if (watches_.size() >= WIN_BRIDGE_MAX_WATCHES || watches_.count(id) != 0) {
        fail("Watch limit or duplicate watch ID.");
      }
      watches_.emplace(id, BridgeWatch{std::move(name)});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // An empty text means the watch was added. Its first state follows from evaluate_watches() in
    // a later turn, so this RESULT precedes it.
    write_text(BRIDGE_FRAME_RESULT, id, failure);
  }

  // 0 missing, 1 present (also when every instance is busy), 2 not allowed or error.
  static uint8_t watch_state(const BridgeWatch& watch) {
    try {
      // Repeated at every evaluation, so a watch whose name is no longer allowed changes to 2.
      pipe_policy_require_allowlisted(watch.name, win_bridge_allowlist_path);
      std::wstring wide = win_util_utf8_to_wide(watch.name);
      // The time-out is 1 ms because 0 would select the default set by the pipe's server.
      if (WaitNamedPipeW(wide.c_str(), 1)) return 1;
      DWORD error = GetLastError();
      if (error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY) return 1;
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    } catch (const std::exception&) {
    }
    return 2;
  }

  void evaluate_watches() {
    for (auto& [id, watch] : watches_) {
      uint8_t state = watch_state(watch);
      // Only changes are sent: states 0, 0, 1, 1, 0 give three frames, 0, 1 and 0.
      if (state == watch.last) continue;
      write(BRIDGE_FRAME_WATCH_STATE, id, &state, 1);
      watch.last = state;
    }
  }

  void write(uint16_t type, uint32_t id, const uint8_t* payload = nullptr, uint64_t length = 0) {
    win_bridge_write_frame(io_, type, id, payload, static_cast<size_t>(length), nullptr);
  }

  void write_text(uint16_t type, uint32_t id, const std::string& text) {
    write(type, id, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  void tear_down() {
    bridge_frame_buffer_free(&buffer_);
    watches_.clear();
    // Destroying a stream joins its reader, which uses the caller's io through the stream, so this
    // must finish before run() returns or throws.
    for (auto& [id, stream] : streams_) win_bridge_stream_destroy(stream);
    streams_.clear();
    // A reader that cannot be stopped is left behind; the process ends next.
    if (queue_ != nullptr) win_bridge_stdin_reader_stop(queue_);
    queue_ = nullptr;
  }

  WinBridgeMode mode_;
  std::string target_;
  // Not copied, and every stream points to it too, so the caller's object must outlive the
  // session.
  const WinBridgeIo& io_;
  // Owns the streams; whoever removes an entry must also destroy its stream, exactly once.
  std::map<uint32_t, BridgeStream*> streams_;
  std::map<uint32_t, BridgeWatch> watches_;
  StdinQueue* queue_ = nullptr;
  BridgeFrameBuffer buffer_{};
  uint64_t last_activity_ = 0;
};

}  // namespace

void win_bridge_run_session(WinBridgeMode mode, const std::string& target, const WinBridgeIo& io) {
  Session session(mode, target, io);
  session.run();
}
