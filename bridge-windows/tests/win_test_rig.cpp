// Test rig of the Windows helper (see win_test_rig.h).
#include "bridge-windows/tests/win_test_rig.h"

#include <sddl.h>

#include <cstring>
#include <stdexcept>

namespace ivrel::win_test {

namespace {

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged. A
// non-empty argument without space, tab or quote goes through as it is, backslashes included; an
// empty one becomes a pair of quotes, or it would vanish from the command line.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are held back until the next character shows whether they stand before a quote,
  // the one place where they need escaping.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    // A run of n backslashes before a quote becomes 2n+1: the pairs stand for the run and the odd
    // one escapes the quote. One backslash and a quote come out as three backslashes and a quote.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Shared by pipe names and temporary directories, so the numbers within one kind may have gaps.
std::atomic<int> unique_counter{0};

}  // namespace

std::string frame_name(uint32_t type) {
  static const char* names[] = {
      "?",    "READY", "OPEN",        "OPEN_OK",   "OPEN_FAILED", "DATA",  "EOF",     "CLOSE",
      "PING", "PONG",  "WATCH_STATE", "AUTHORIZE", "RESULT",      "WATCH", "UNWATCH", "AUTHORIZE_ANSWER"};
  return type < 16 ? names[type] : "type " + std::to_string(type);
}

std::string raw_header(uint32_t magic, uint16_t version, uint16_t type, uint32_t id, uint32_t length) {
  uint8_t h[BRIDGE_FRAME_HEADER_SIZE];
  bridge_frame_put_u32(h, magic);
  bridge_frame_put_u16(h + 4, version);
  bridge_frame_put_u16(h + 6, type);
  bridge_frame_put_u32(h + 8, id);
  bridge_frame_put_u32(h + 12, length);
  // The explicit size keeps zero bytes, which would end a string built from a plain pointer.
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

std::string frame_bytes(uint16_t type, uint32_t id, const std::string& payload) {
  return raw_header(BRIDGE_FRAME_MAGIC, BRIDGE_FRAME_VERSION, type, id, static_cast<uint32_t>(payload.size())) +
         payload;
}

// In process 1234 a first call with stem "echo" gives \\.\pipe\ivrel-t1234-1-echo. The process id
// keeps test programs running side by side apart.
std::string unique_pipe(const std::string& stem) {
  return "\\\\.\\pipe\\ivrel-t" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++unique_counter) + "-" +
         stem;
}

std::string current_user_sid() { return win_util_wide_to_utf8(win_util_current_user_sid()); }

std::string current_user_name() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetUserNameW(name, &size)) return {};
  return win_util_wide_to_utf8(name);
}

// ---- FrameChannel

FrameChannel::~FrameChannel() {
  close_input();
  close_output();
  bridge_frame_buffer_free(&buffer_);
}

// Meant for a fresh channel: handles held from before are overwritten, not closed.
void FrameChannel::attach(HANDLE input, HANDLE output) {
  input_ = input;
  output_ = output;
}

// Blocks while the pipe is full, with no time limit. False can come after part of the bytes has
// already gone out.
bool FrameChannel::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (input_ == nullptr ||
        !WriteFile(input_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

bool FrameChannel::send(uint16_t type, uint32_t id, const std::string& payload) {
  return send_raw(frame_bytes(type, id, payload));
}

void FrameChannel::close_input() {
  if (input_ != nullptr) CloseHandle(input_);
  input_ = nullptr;
}

// Setting eof_ stops further waiting, but next() still hands out whole frames that were buffered
// before the close.
void FrameChannel::close_output() {
  if (output_ != nullptr) CloseHandle(output_);
  output_ = nullptr;
  eof_ = true;
}

// Polls: an anonymous pipe cannot be read with a time-out.
bool FrameChannel::fill(std::chrono::steady_clock::time_point until) {
  // True means that new bytes are in buffer_. False with eof_ still unset and undecodable_ unset
  // means that only the time ran out.
  for (;;) {
    DWORD available = 0;
    if (output_ == nullptr || !PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
      eof_ = true;
      return false;
    }
    if (available > 0) {
      // Asking for no more than the peek reported keeps ReadFile from blocking past the deadline.
      // One round takes 1 MiB at most.
      std::vector<uint8_t> bytes(std::min<DWORD>(available, 1 << 20));
      DWORD n = 0;
      if (!ReadFile(output_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) {
        eof_ = true;
        return false;
      }
      if (!bridge_frame_buffer_append(&buffer_, bytes.data(), n)) {
        ADD_FAILURE() << "more than 4 MiB of output not taken";
        undecodable_ = true;
        return false;
      }
      return true;
    }
    // The clock is checked after the peek, so even a zero time-out collects bytes that are already
    // waiting.
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(1);
  }
}

std::optional<Frame> FrameChannel::next(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Once decoding has failed there is no known frame boundary to resume from, so the channel
    // stays unusable for frames.
    if (undecodable_) return std::nullopt;
    BridgeFrame f;
    BridgeFrameDecodeResult r = bridge_frame_decode(&buffer_, &f, nullptr);
    if (r == BRIDGE_FRAME_DECODE_OK) {
      // The payload is copied out before the consume call, because f.payload refers to bytes of
      // the decoded frame in buffer_.
      Frame out{f.type, f.id, std::string(reinterpret_cast<const char*>(f.payload), f.payload_length)};
      bridge_frame_consume(&buffer_);
      return out;
    }
    if (r != BRIDGE_FRAME_DECODE_NEED_MORE) {
      ADD_FAILURE() << "undecodable output (result " << r << ")";
      undecodable_ = true;
      return std::nullopt;
    }
    // Reached only when the buffer holds no whole frame. The deadline is fixed on entry, so output
    // trickling in byte by byte cannot extend it.
    if (eof_ || !fill(until)) return std::nullopt;
  }
}

// Failures are recorded without ending the test, and a missing frame gives a zero one so that the
// caller can go on. Frames of another type are not skipped: the very next frame has to match.
Frame FrameChannel::expect(uint32_t type, uint32_t id, std::chrono::milliseconds timeout) {
  std::optional<Frame> f = next(timeout);
  if (!f) {
    ADD_FAILURE() << "no frame; expected " << frame_name(type) << " " << id;
    return Frame{0, 0, ""};
  }
  EXPECT_EQ(frame_name(f->type), frame_name(type)) << "payload: " << f->payload;
  EXPECT_EQ(f->id, id) << frame_name(f->type);
  return *f;
}

// A time-out leaves eof_ unset, so *whole is false even if every frame so far was complete. It is
// also false when, say, 5 bytes of a header remain at the end.
std::vector<Frame> FrameChannel::drain(bool* whole, std::chrono::milliseconds timeout) {
  std::vector<Frame> frames;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    std::optional<Frame> f = next(left);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  *whole = eof_ && !undecodable_ && bridge_frame_buffer_size(&buffer_) == 0;
  return frames;
}

// Takes the bytes without decoding them. Nothing is consumed on the way, so the whole output has
// to fit the frame buffer's limit. On a time-out it returns what has come, and at_end() tells the
// difference.
std::string FrameChannel::read_to_end(std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && fill(until)) {
  }
  out.assign(reinterpret_cast<const char*>(buffer_.data), buffer_.length);
  bridge_frame_buffer_free(&buffer_);
  return out;
}

// ---- Helper

Helper::Helper(const std::vector<std::string>& args, const Options& options) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) ||
      !CreatePipe(&out_read, &out_write, &inherit, options.output_buffer) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // The child must not inherit the rig's ends. With its own copy of in_write, the helper would
  // never see the end of its input after close_input().
  for (HANDLE own : {in_write, out_read, err_read}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

  std::wstring exe = IVREL_WINDOWS_HELPER;
  std::wstring command_line = quote_argument(exe);
  for (const auto& a : args) command_line += L" " + quote_argument(win_util_utf8_to_wide(a));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // An override has to be inheritable and stays the caller's to close. The input pipe then loses
  // its only reader below, so sends on the channel fail.
  startup.hStdInput = options.stdin_override != nullptr ? options.stdin_override : in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  // CreateProcessW may modify the command line, hence the writable buffer. Handle inheritance has
  // to be on for the three standard handles to reach the child.
  BOOL started =
      CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // Saved at once, as the CloseHandle calls below may change the last error.
  DWORD error = GetLastError();
  // If the rig kept its copies of the write ends, reads of output and error would never end after
  // the helper exits.
  for (HANDLE child_end : {in_read, out_write, err_write}) CloseHandle(child_end);
  if (!started) throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
  CloseHandle(info.hThread);
  process_.reset(info.hProcess);
  errors_read_.reset(err_read);
  channel_.attach(in_write, out_read);
  // Standard error is drained all the time, so a helper that writes much of it cannot block on a
  // full pipe.
  errors_thread_ = std::thread([this] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(errors_read_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> lock(errors_mutex_);
      errors_.append(buffer, n);
    }
  });
}

Helper::~Helper() {
  // With both ends closed the helper ends even while it is writing.
  channel_.close_input();
  channel_.close_output();
  // TerminateProcess only starts the termination, so the wait after it is what makes sure the
  // process is gone. The error thread is joined last, since its read ends when the helper's write
  // end closes.
  if (!wait_exit(10s)) TerminateProcess(process_.get(), 99);
  WaitForSingleObject(process_.get(), INFINITE);
  if (errors_thread_.joinable()) errors_thread_.join();
}

std::optional<DWORD> Helper::wait_exit(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::string Helper::error_text() {
  // After the exit, joining the reader makes the text complete; before it, the caller gets what
  // has come so far. The join comes before the lock because the reader takes the same mutex and
  // would otherwise deadlock.
  if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0 && errors_thread_.joinable()) errors_thread_.join();
  std::lock_guard<std::mutex> lock(errors_mutex_);
  return errors_;
}

// Input is closed first so that a command reading it sees the end. Output is read before the exit
// is awaited, as a helper stuck on a full pipe would never exit. A status of 0xffffffff also
// stands for no exit in time.
HelperRun run_helper(const std::vector<std::string>& args) {
  Helper helper(args);
  helper.io().close_input();
  HelperRun run;
  run.out = helper.io().read_to_end();
  std::optional<DWORD> status = helper.wait_exit();
  run.status = status.value_or(0xffffffff);
  run.err = helper.error_text();
  return run;
}

// ---- InProcessSession

InProcessSession::InProcessSession(WinBridgeMode mode, const std::string& target, WinBridgeClock* clock) {
  HANDLE session_in, client_in, client_out, session_out;
  if (!CreatePipe(&session_in, &client_in, nullptr, 0) || !CreatePipe(&client_out, &session_out, nullptr, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  session_input_.reset(session_in);
  session_output_.reset(session_out);
  channel_.attach(client_in, client_out);
  // io_ only borrows these handles; session_input_ and session_output_ own them.
  io_ = WinBridgeIo{session_in, session_out, clock};
  // Mode and target are captured by value, since the session can outlive the constructor's
  // arguments.
  thread_ = std::thread([this, mode, target] {
    std::string outcome;
    try {
      win_bridge_run_session(mode, target, io_);
    } catch (const std::exception& e) {
      outcome = e.what();
      // An empty outcome means a normal end, so a failure without text needs a substitute.
      if (outcome.empty()) outcome = "(empty failure text)";
    }
    // The client sees the end of output once the session is over.
    session_output_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = outcome;
    ended_.notify_all();
  });
}

InProcessSession::~InProcessSession() {
  channel_.close_input();
  channel_.close_output();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> InProcessSession::wait_end(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a session that ended before this call as well as spurious wake-ups. After
  // a time-out outcome_ is still unset and comes back as nullopt.
  ended_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
  return outcome_;
}

// ---- PipeServer

bool ServedClient::transfer(void* buffer, DWORD size, bool write, DWORD* moved) {
  WinHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  BOOL ok = write ? WriteFile(pipe_, buffer, size, nullptr, &overlapped)
                  : ReadFile(pipe_, buffer, size, nullptr, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  // The I/O event comes first because the lowest signalled index is reported: a transfer that
  // completed just as stop was set still counts.
  HANDLE handles[2] = {event.get(), stop_};
  if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(pipe_, &overlapped);
    // Waits for the cancellation to finish, as the kernel may use the stack's OVERLAPPED and the
    // caller's buffer until then.
    GetOverlappedResult(pipe_, &overlapped, moved, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe_, &overlapped, moved, FALSE) != 0;
}

size_t ServedClient::read(void* buffer, size_t size) {
  DWORD n = 0;
  if (!transfer(buffer, static_cast<DWORD>(size), false, &n)) return 0;
  return n;
}

bool ServedClient::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!transfer(const_cast<char*>(bytes.data() + done), static_cast<DWORD>(bytes.size() - done), true, &n) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

void PipeServer::echo(ServedClient& client) {
  std::vector<char> buffer(65536);
  for (;;) {
    size_t n = client.read(buffer.data(), buffer.size());
    if (n == 0 || !client.write(std::string(buffer.data(), n))) return;
  }
}

PipeServer::PipeServer(const std::string& name, Serve serve, const Options& options)
    : name_(win_util_utf8_to_wide(name)), serve_(std::move(serve)), options_(options) {
  // Manual reset, so one SetEvent releases the acceptor and every client thread and stays set for
  // later waits.
  stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!options_.sddl.empty()) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(options_.sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      throw std::runtime_error("bad SDDL");
    }
    descriptor_.block = descriptor;
  }
  // The first instance exists before the constructor returns.
  HANDLE first = new_instance();
  if (first == INVALID_HANDLE_VALUE)
    throw std::runtime_error("CreateNamedPipeW failed: " + std::to_string(GetLastError()));
  acceptor_ = std::thread([this, first] {
    HANDLE instance = first;
    for (;;) {
      WinHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED overlapped{};
      overlapped.hEvent = event.get();
      bool connected = ConnectNamedPipe(instance, &overlapped) != 0;
      DWORD error = GetLastError();
      // A client may connect between the creation of the instance and this call; that is reported
      // as an error but is a good connection.
      if (!connected && error == ERROR_PIPE_CONNECTED) connected = true;
      if (!connected && error == ERROR_IO_PENDING) {
        HANDLE handles[2] = {event.get(), stop_.get()};
        DWORD moved = 0;
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
          connected = GetOverlappedResult(instance, &overlapped, &moved, FALSE) != 0;
        } else {
          CancelIoEx(instance, &overlapped);
          GetOverlappedResult(instance, &overlapped, &moved, TRUE);
        }
      }
      if (!connected) {
        CloseHandle(instance);
        return;
      }
      connections_++;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The instance is captured by value because the acceptor soon overwrites its variable.
        // From here the client thread closes the handle.
        clients_.emplace_back([this, instance] {
          ServedClient client(instance, stop_.get());
          serve_(client);
          CloseHandle(instance);
        });
      }
      // A single-instance pipe gets its next instance once the client is gone.
      for (;;) {
        // With max_instances 1 this fails until the client thread has closed its handle, so it is
        // tried again every 20 ms until stop.
        instance = new_instance();
        if (instance != INVALID_HANDLE_VALUE) break;
        if (WaitForSingleObject(stop_.get(), 20) == WAIT_OBJECT_0) return;
      }
    }
  });
}

HANDLE PipeServer::new_instance() {
  // Without SDDL no attributes are passed and the system's default descriptor applies.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor_.block, FALSE};
  return CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, options_.max_instances, options_.buffer,
                          options_.buffer, 0, descriptor_.block != nullptr ? &attributes : nullptr);
}

// The acceptor is joined first, so no client thread can be added after the swap. A serve function
// has to return once stop is signalled, or the join waits for it. A second call finds nothing left
// to join, so the destructor may follow an explicit stop.
void PipeServer::stop() {
  SetEvent(stop_.get());
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clients.swap(clients_);
  }
  for (auto& t : clients) t.join();
}

PipeServer::~PipeServer() { stop(); }

// ---- files

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPathW failed");
  // GetTempPathW returns a path ending in a backslash, so the name is appended directly.
  path_ = win_util_wide_to_utf8(base) + "ivrel-wt-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++unique_counter);
  if (!CreateDirectoryW(win_util_utf8_to_wide(path_).c_str(), nullptr))
    throw std::runtime_error("CreateDirectoryW failed");
}

TempDir::~TempDir() { win_util_remove_tree(win_util_utf8_to_wide(path_)); }

void write_file(const std::string& path, const std::string& content) {
  std::wstring wide = win_util_utf8_to_wide(path);
  for (int attempt = 0;; attempt++) {
    // Share mode 0 asks for exclusive access, which fails with a sharing violation while another
    // process has the file open. CREATE_ALWAYS empties an existing file, so empty content needs no
    // write.
    WinHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      DWORD n = 0;
      if (!content.empty() &&
          (!WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &n, nullptr) ||
           n != content.size())) {
        throw std::runtime_error("WriteFile failed");
      }
      return;
    }
    // Only sharing violations are retried, with 10 ms between tries; attempt 501 gives up, after
    // at least about 5 seconds. Other errors throw at once.
    if (GetLastError() != ERROR_SHARING_VIOLATION || attempt > 500) throw std::runtime_error("cannot write " + path);
    Sleep(10);
  }
}

// The file name is fixed, so a second call with the same directory replaces the first list. The
// directory has to outlive the helper's use of the path.
std::vector<std::string> allowlist_args(const TempDir& dir, const std::vector<std::string>& pipes) {
  std::string text = "# pipes of this test\r\n";
  for (const auto& p : pipes) text += p + "\r\n";
  std::string path = dir.file("http-pipe.allow");
  write_file(path, text);
  return {"--user-allowlist", path};
}

}  // namespace ivrel::win_test
