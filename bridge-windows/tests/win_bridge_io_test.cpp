// Frames on the output, overlapped pipe I/O with its limits, stream readers
// and the standard-input queue, driven in this process with CreatePipe
// handles and pipes served by the rig.
#include <future>

#include "bridge-windows/tests/win_test_rig.h"

namespace ivrel::win_test {
namespace {

// A client end of a rig pipe, opened for overlapped I/O as the helper opens
// it; waits while the server has no free instance.
WinHandle open_client(const std::string& name) {
  std::wstring wide = win_util_utf8_to_wide(name);
  // A busy pipe is retried up to 100 times with waits of at most 100 ms, about ten seconds in all.
  // WaitNamedPipeW reserves nothing, so another client may take the free instance first and the
  // open has to be tried again.
  for (int attempt = 0; attempt < 100; attempt++) {
    WinHandle pipe(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    // An error other than ERROR_PIPE_BUSY, such as a missing pipe, comes back at once as an
    // invalid handle, so callers check valid() before use.
    if (pipe.valid() || GetLastError() != ERROR_PIPE_BUSY) return pipe;
    WaitNamedPipeW(wide.c_str(), 100);
  }
  return WinHandle();
}

// An output pipe for frames: the helper's end and the test's channel.
struct Output {
  // The write end stays owned by this struct and io only borrows it, together with a pointer to
  // the clock member. An Output must therefore stay in place and outlive each reader that was
  // given its io.
  Output() {
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
    write.reset(write_end);
    channel.attach(nullptr, read_end);
    io.output = write.get();
    io.clock = &clock;
  }
  WinHandle write;
  FrameChannel channel;
  FakeClock clock;
  WinBridgeIo io;
};

bool output_empty(HANDLE read_end) {
  // The peek leaves the bytes in the pipe. A failed peek gives false, so a broken pipe does not
  // pass as an empty one.
  DWORD available = 1;
  return PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available == 0;
}

TEST(WriteFrame, RefusalsAndClosedOutput) {
  Output out;
  WinHandle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // One byte over the limit, while the largest payload further down is exactly at it.
  std::string big(BRIDGE_FRAME_MAX_PAYLOAD + 1, 'x');
  EXPECT_EQ(failure_of([&] { win_bridge_write_frame(out.io, 16, 1, nullptr, 0, nullptr); }), "Invalid output frame.");
  EXPECT_EQ(failure_of([&] {
              win_bridge_write_frame(out.io, BRIDGE_FRAME_DATA, 1, reinterpret_cast<const uint8_t*>(big.data()),
                                     big.size(), nullptr);
            }),
            "Invalid output frame.");
  // The event is set before the call and nobody holds the output lock, so the refusal comes from
  // the event alone and not from a wait that was interrupted.
  SetEvent(cancel.get());
  EXPECT_EQ(failure_of([&] { win_bridge_write_frame(out.io, BRIDGE_FRAME_CLOSE, 1, nullptr, 0, cancel.get()); }),
            "Stream closed.");
  // The largest payload goes out whole.
  std::string largest(BRIDGE_FRAME_MAX_PAYLOAD, '\x1a');
  // A synchronous write of this size can block until the other end reads, so it runs beside the
  // reading thread. The 0x1A fill would show up a text-mode translation.
  std::thread writer([&] {
    win_bridge_write_frame(out.io, BRIDGE_FRAME_DATA, 9, reinterpret_cast<const uint8_t*>(largest.data()),
                           largest.size(), nullptr);
  });
  Frame f = out.channel.expect(BRIDGE_FRAME_DATA, 9);
  writer.join();
  EXPECT_EQ(f.payload, largest);

  // With the read end gone the next write fails in the system, and that failure has its own text,
  // distinct from the refusals above.
  out.channel.close_output();
  EXPECT_EQ(failure_of([&] { win_bridge_write_frame(out.io, BRIDGE_FRAME_PONG, 1, nullptr, 0, nullptr); }),
            "SSH output closed.");
}

TEST(PipeTransfer, WriteGivesUpAfterThirtySecondsOnTheClock) {
  std::string name = unique_pipe("stalled");
  // The handler never reads, so once the small pipe buffer is full a client write stays pending
  // until it is given up.
  PipeServer server(name, [](ServedClient& c) { c.wait_stop(); }, {.buffer = 4096});
  WinHandle pipe = open_client(name);
  ASSERT_TRUE(pipe.valid());
  FakeClock clock;
  WinHandle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));

  std::promise<std::string> result;
  std::thread writer([&] {
    std::vector<uint8_t> block(65536, 'w');
    size_t total = 0;
    std::string text = "writes never blocked";
    try {
      // The 64 MiB cap ends the loop if the writes never block. The promise then carries the
      // initial text and the checks below fail instead of hanging.
      while (total < (64u << 20))
        total += win_bridge_pipe_transfer(pipe.get(), cancel.get(), block.data(), static_cast<uint32_t>(block.size()),
                                          true, &clock);
    } catch (const std::exception& e) {
      text = e.what();
    }
    result.set_value(text);
  });
  std::future<std::string> done = result.get_future();
  // The fake clock stands still during this half second, so a result here would mean that the
  // transfer failed or never blocked.
  ASSERT_EQ(done.wait_for(500ms), std::future_status::timeout) << done.get();
  // 29999 ms is one short of the limit and the 2 ms below make 30001. The waits in between are
  // real time in which the blocked transfer can notice the moved clock.
  clock.advance(29999ms);
  EXPECT_EQ(done.wait_for(700ms), std::future_status::timeout) << "gave up before the limit";
  clock.advance(2ms);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // Cancelling gives the same text, but the cancel event is never set here, so it can only stand
  // for the time limit.
  EXPECT_EQ(done.get(), "Pipe operation cancelled or timed out.");
  writer.join();
}

TEST(PipeTransfer, ReadEndsOnCancelAndOnTheServersEnd) {
  std::string name = unique_pipe("reads");
  // Manual reset, because the handlers of both clients wait on this one event and a single
  // SetEvent has to release them both.
  HANDLE close_now = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PipeServer server(name, [&](ServedClient& c) {
    c.write("abc");
    WaitForSingleObject(close_now, INFINITE);
  });
  FakeClock clock;
  WinHandle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  uint8_t buffer[16];

  WinHandle first = open_client(name);
  ASSERT_TRUE(first.valid());
  // The transfer returns what has arrived, 3 of the 16 bytes asked for, and does not wait to fill
  // the buffer.
  EXPECT_EQ(win_bridge_pipe_transfer(first.get(), cancel.get(), buffer, sizeof buffer, false, &clock), 3u);
  // The next read blocks this thread since the server sends nothing more, so the cancel has to
  // come from another one.
  std::thread later([&] {
    Sleep(200);
    SetEvent(cancel.get());
  });
  EXPECT_EQ(
      failure_of([&] { win_bridge_pipe_transfer(first.get(), cancel.get(), buffer, sizeof buffer, false, &clock); }),
      "Pipe operation cancelled or timed out.");
  later.join();

  // The event is manual-reset and still set; without this the reads on the second pipe would be
  // cancelled too.
  ResetEvent(cancel.get());
  WinHandle second = open_client(name);
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(win_bridge_pipe_transfer(second.get(), cancel.get(), buffer, sizeof buffer, false, &clock), 3u);
  SetEvent(close_now);
  EXPECT_EQ(win_bridge_pipe_transfer(second.get(), cancel.get(), buffer, sizeof buffer, false, &clock), 0u)
      << "the server's end reads as 0 bytes";
  // The handlers use close_now, so the server is stopped before the handle is closed.
  server.stop();
  CloseHandle(close_now);
}

// The stream takes over the pipe handle and a cancel event of its own, and
// win_bridge_stream_destroy is its counterpart. The io is borrowed and has to outlive the reader,
// which the caller starts afterwards.
BridgeStream* new_stream(HANDLE pipe, const WinBridgeIo* io) {
  auto* stream = new BridgeStream;
  stream->pipe = pipe;
  stream->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stream->io = io;
  return stream;
}

// 251 does not divide the 32 KiB chunk size (32768 % 251 is 138), so a lost or repeated chunk
// shifts the pattern and is seen. With seed 63, byte 200 is 263 % 251 = 12.
uint8_t pattern_byte(uint8_t seed, size_t i) { return static_cast<uint8_t>((seed + i) % 251); }

TEST(PipeReaders, SixtyFourReadersShareOneOutput) {
  constexpr size_t kStreams = 64;
  constexpr size_t kBytes = 96 * 1024 + 7;  // several full 32 KiB DATA frames and a short one each
  std::string name = unique_pipe("many");
  std::atomic<int> seeds{0};
  PipeServer server(name, [&](ServedClient& c) {
    // Connections are served in no fixed order, so a seed does not follow from a stream id. Seeds
    // 0 to 63 are below 251, which makes the first byte of the data equal to the seed.
    uint8_t seed = static_cast<uint8_t>(seeds++);
    std::string data(kBytes, '\0');
    for (size_t i = 0; i < kBytes; i++) data[i] = static_cast<char>(pattern_byte(seed, i));
    c.write(data);
    // Waits until the client has read everything, because disconnecting the instance would throw
    // away unread bytes.
    FlushFileBuffers(c.handle());
  });
  Output out;
  std::vector<BridgeStream*> streams;
  for (size_t i = 0; i < kStreams; i++) {
    WinHandle pipe = open_client(name);
    ASSERT_TRUE(pipe.valid());
    streams.push_back(new_stream(pipe.release(), &out.io));
  }
  // Every pipe is open before the first reader starts, so the readers compete for the output. Ids
  // begin at 1, and each PipeReaderArg is handed over to its thread.
  for (size_t i = 0; i < kStreams; i++) {
    streams[i]->reader = std::thread(win_bridge_pipe_reader_thread, new PipeReaderArg{streams[i], uint32_t(i + 1)});
  }

  std::map<uint32_t, std::string> received;
  std::map<uint32_t, std::vector<uint32_t>> ends;
  size_t closed = 0;
  while (closed < kStreams) {
    std::optional<Frame> f = out.channel.next(20s);
    ASSERT_TRUE(f) << "output stopped after " << closed << " streams ended";
    ASSERT_GE(f->id, 1u);
    ASSERT_LE(f->id, kStreams);
    if (f->type == BRIDGE_FRAME_DATA) {
      // An EOF or CLOSE already noted for this id makes later DATA an error, which checks the
      // order within each stream while the streams interleave freely.
      ASSERT_TRUE(ends[f->id].empty()) << "DATA after the end of stream " << f->id;
      ASSERT_LE(f->payload.size(), WIN_BRIDGE_CHUNK);
      received[f->id] += f->payload;
    } else {
      ends[f->id].push_back(f->type);
      if (f->type == BRIDGE_FRAME_CLOSE) closed++;
    }
  }
  for (auto& [id, data] : received) {
    ASSERT_EQ(data.size(), kBytes) << id;
    uint8_t seed = static_cast<uint8_t>(data[0]);
    // Bytes that strayed in from another stream would carry another seed and break the pattern
    // here.
    for (size_t i = 0; i < kBytes; i++) ASSERT_EQ(static_cast<uint8_t>(data[i]), pattern_byte(seed, i)) << id;
    EXPECT_EQ(ends[id], (std::vector<uint32_t>{BRIDGE_FRAME_EOF, BRIDGE_FRAME_CLOSE})) << id;
  }
  // The loop above visits only ids that sent data, so a stream without any is caught by this
  // count.
  EXPECT_EQ(received.size(), kStreams);
  for (BridgeStream* s : streams) win_bridge_stream_destroy(s);
}

TEST(PipeReaders, DestroyWhileTheReaderWaitsForTheOutputLock) {
  std::string name = unique_pipe("lock");
  PipeServer server(name, [](ServedClient& c) {
    c.write("pending");
    c.wait_stop();
  });
  Output out;
  WinHandle pipe = open_client(name);
  ASSERT_TRUE(pipe.valid());
  BridgeStream* stream = new_stream(pipe.release(), &out.io);

  // This thread holds the process-wide output lock, so the reader can read its bytes but cannot
  // write the frame.
  std::unique_lock<std::timed_mutex> held(win_bridge_output_lock);
  stream->reader = std::thread(win_bridge_pipe_reader_thread, new PipeReaderArg{stream, 5});
  Sleep(300);  // the reader has its bytes and waits for the lock
  EXPECT_FALSE(stream->reader_done.load());
  auto start = std::chrono::steady_clock::now();
  std::thread destroy([&] { win_bridge_stream_destroy(stream); });
  // If destroy had to wait for a reader that watches the lock alone, this join would never return,
  // since the lock is held by this very thread.
  destroy.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the reader did not notice its cancel event";
  held.unlock();
  // Time for a reader that was wrongly left running to take the freed lock and write its frame.
  Sleep(100);
  EXPECT_TRUE(output_empty(out.channel.output())) << "a closed stream wrote a frame";
}

// The input handle is borrowed: a test stops one queue and starts another on the same handle. The
// thread starts last because it uses the fields set before it.
StdinQueue* start_stdin_reader(HANDLE input) {
  auto* queue = new StdinQueue;
  queue->input = input;
  queue->reader = std::thread(win_bridge_stdin_reader_thread, queue);
  return queue;
}

// Waits until the reader has ended; its read error (0 for the end of input).
std::optional<DWORD> reader_end(StdinQueue* queue) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  // The predicate also covers a reader that ended before the wait began. The flag is set after a
  // failed read as well, so read_error tells the two ends apart.
  if (!queue->changed.wait_for(lock, 5s, [&] { return queue->eof; })) return std::nullopt;
  return queue->read_error;
}

TEST(StdinQueue, HoldsAtMostFourMiBAndStopsAtOnce) {
  HANDLE read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  WinHandle reader_side(read_end), writer_side(write_end);
  StdinQueue* queue = start_stdin_reader(read_end);

  // 96 blocks of 64 KiB exceed the 4 MiB queue, so the reader has to stop while the writer still
  // has bytes to offer.
  std::thread writer([&] {
    std::string block(65536, 'q');
    DWORD n;
    for (int i = 0; i < 96; i++) {  // 6 MiB
      if (!WriteFile(write_end, block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) return;
    }
  });
  auto pending = [&] {
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->pending;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ends once another full chunk no longer fits. With full 32 KiB chunks that is after 128 of
  // them, exactly 4 MiB; short reads may leave it a little lower.
  while (pending() + WIN_BRIDGE_CHUNK <= WIN_BRIDGE_STDIN_QUEUE_LIMIT && std::chrono::steady_clock::now() < deadline) {
    Sleep(10);
  }
  uint64_t full = pending();
  EXPECT_GT(full + WIN_BRIDGE_CHUNK, WIN_BRIDGE_STDIN_QUEUE_LIMIT);
  EXPECT_LE(full, WIN_BRIDGE_STDIN_QUEUE_LIMIT);
  Sleep(300);
  EXPECT_EQ(pending(), full) << "the reader went on past the limit";

  {  // taking one chunk lets the reader go on
    // The byte count and the deque change together under the mutex, and the notify wakes the
    // reader that is waiting for room.
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->pending -= queue->chunks.front().size();
    queue->chunks.pop_front();
    queue->changed.notify_all();
  }
  deadline = std::chrono::steady_clock::now() + 5s;
  while (pending() < full && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_GE(pending(), full);

  auto start = std::chrono::steady_clock::now();
  // Here the reader waits for room in the queue, not in a read; the next test stops it inside the
  // read. The queue is not touched after the stop.
  EXPECT_TRUE(win_bridge_stdin_reader_stop(queue));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  reader_side.reset();  // ends the blocked writer
  writer.join();
}

TEST(StdinQueue, StopCancelsABlockedReadAndReadErrorsAreKept) {
  HANDLE read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  WinHandle reader_side(read_end), writer_side(write_end);

  StdinQueue* idle = start_stdin_reader(read_end);
  // Gives the reader time to enter its blocking read, so that the stop has a read to cancel.
  Sleep(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(win_bridge_stdin_reader_stop(idle)) << "CancelSynchronousIo did not end the read";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Reading the write end fails with an error that is not the end of input.
  StdinQueue* broken = start_stdin_reader(write_end);
  // The write end has no read access, so the very first read fails; the reader must keep that code
  // and not report a plain end.
  std::optional<DWORD> error = reader_end(broken);
  ASSERT_TRUE(error);
  EXPECT_NE(*error, 0u);
  EXPECT_NE(*error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(win_bridge_stdin_reader_stop(broken));

  // A closed writer is the end of input, not an error.
  StdinQueue* ended = start_stdin_reader(read_end);
  writer_side.reset();
  // An empty optional would mean that the reader did not end within five seconds, so comparing
  // with a present 0 checks both things.
  EXPECT_EQ(reader_end(ended), std::optional<DWORD>(0));
  EXPECT_TRUE(win_bridge_stdin_reader_stop(ended));
}

}  // namespace
}  // namespace ivrel::win_test
