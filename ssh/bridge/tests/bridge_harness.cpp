/*
 * Records what bridge callbacks report and drives the bridge API from a test's thread. A callback
 * arrives with a bare probe pointer, which is looked up in a process-wide set before it is used;
 * its data is then copied under the probe's own mutex and a condition variable wakes the waiting
 * test. Calls the other way go through on_reactor, which runs them on the reactor's queue and
 * brings results back in captured locals. The usual order is start, wait for READY, open a stream,
 * wait for its result, then attach the local descriptor.
 */
#include "ssh/bridge/tests/bridge_harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ssh/core/channel.h"
#include "ssh/core/reactor.h"
#include "ssh/core/tests/queue_helpers.h"

namespace ivrel::bridge_test {

namespace {

// Callbacks take this lock first and the probe's mutex_ second. Code that took them in the
// opposite order could deadlock, so the waits and getters take mutex_ alone.
std::mutex registry_mutex;
std::set<const void*> live_probes;

// Callbacks hold the registry's lock while they touch a probe, so that a
// probe being dropped waits for them.
bool registered(const void* probe) { return live_probes.count(probe) > 0; }

void enlist(const void* probe, bool live) {
  std::lock_guard lock(registry_mutex);
  if (live)
    live_probes.insert(probe);
  else
    live_probes.erase(probe);
}

// Inside single quotes a POSIX shell treats only the quote itself specially, so each one closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes
// '', which is still one argument.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// ------------------------------------------------------------------ probes

ConnProbe::ConnProbe() { enlist(this, true); }
// The destructor body runs before the members are destroyed, so the address leaves the set while
// mutex_ and the vectors are still valid.
ConnProbe::~ConnProbe() { enlist(this, false); }

void ConnProbe::on_event(void* user_data, uint64_t, uint64_t, uint32_t event, uint32_t code, const char* message,
                         size_t length) {
  std::lock_guard registry(registry_mutex);
  if (!registered(user_data)) return;
  auto* probe = static_cast<ConnProbe*>(user_data);
  std::lock_guard lock(probe->mutex_);
  // The text is copied because the record outlives the call. A null message is stored as an empty
  // string, whatever the length says.
  probe->events_.push_back({event, code, message ? std::string(message, length) : std::string()});
  probe->changed_.notify_all();
}

bool ConnProbe::on_frame(void* user_data, const BridgeFrame* frame) {
  std::lock_guard registry(registry_mutex);
  // A dropped probe refuses the frame, the same answer a live one gives when accept_frames is
  // false.
  if (!registered(user_data)) return false;
  auto* probe = static_cast<ConnProbe*>(user_data);
  std::lock_guard lock(probe->mutex_);
  probe->frames_.emplace_back(frame->type, frame->id,
                              std::string(reinterpret_cast<const char*>(frame->payload), frame->payload_length));
  probe->changed_.notify_all();
  return probe->accept_frames;
}

bool ConnProbe::wait_events(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so events that came before the call count too. count
  // is the total since the probe was made, not the number of new ones; false means the limit
  // passed first.
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::vector<ConnEvent> ConnProbe::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::tuple<uint32_t, uint32_t, std::string>> ConnProbe::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

// The probe is itself the opener passed to the bridge, and opened casts the pointer back. The set
// holds the address of the StreamProbe but is searched with that of its base, so the base has to
// stay at offset zero; a virtual method added here could move it.
StreamProbe::StreamProbe() : BridgeStreamOpener{opened} {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  peer = pair[0];
  local = pair[1];
  // Enlisted last: if socketpair fails, the constructor throws, no destructor runs, and no stale
  // address stays in the set.
  enlist(this, true);
}

StreamProbe::~StreamProbe() {
  enlist(this, false);
  if (peer >= 0) close(peer);
  // Attaching sets local to -1, so a descriptor that was handed over is not closed again here.
  if (local >= 0) close(local);
}

void StreamProbe::opened(BridgeStreamOpener* opener, SSHReactor*, BridgeHandle, BridgeHandle, int32_t result,
                         const unsigned char* payload, size_t length) {
  std::lock_guard registry(registry_mutex);
  if (!registered(opener)) return;
  auto* probe = static_cast<StreamProbe*>(opener);
  std::lock_guard lock(probe->mutex_);
  probe->results_.emplace_back(result, std::string(reinterpret_cast<const char*>(payload), payload ? length : 0));
  probe->changed_.notify_all();
}

bool StreamProbe::wait_results(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return results_.size() >= count; });
}

std::vector<std::pair<int32_t, std::string>> StreamProbe::results() {
  std::lock_guard lock(mutex_);
  return results_;
}

// Reads whitespace-separated triples and drops the length: "3 7 12" yields (3, 7). Reading stops
// at the first incomplete or unparsable triple, and a file that cannot be opened gives an empty
// list.
std::vector<std::pair<uint32_t, uint32_t>> standin_log(const std::string& path) {
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  std::ifstream in(path);
  uint32_t type, id;
  uint64_t length;
  while (in >> type >> id >> length) frames.emplace_back(type, id);
  return frames;
}

// --------------------------------------------------------------------- rig

namespace {

// Returns its argument so that the key can be authorized inside the constructor's initializer
// list, before pool_ is built from the same fixture.
test::SshdFixture& authorized(test::SshdFixture& sshd, const test::KeyFile& key) {
  sshd.authorize(test::current_user_name(), key.public_line);
  return sshd;
}

}  // namespace

// Members are initialized in the order of their declaration, so key_ and sshd_ must stay declared
// ahead of pool_.
BridgeRig::BridgeRig(test::SshdOptions options)
    : sshd_(std::move(options)), pool_(authorized(sshd_, key_), test::read_file(key_.path)) {
  allowlist_ = dir_.file("http-unix.allow");
  test::write_file(allowlist_, "", 0644);
  reactor_ = pool_.session(&session_);
  if (!reactor_) throw std::runtime_error("no SSH session:\n" + sshd_.log());
}

BridgeRig::~BridgeRig() { pool_.shutdown(); }

std::string BridgeRig::bridge_command(const std::string& name) {
  std::string path = socket_path(name);
  std::string list = test::read_file(allowlist_);
  // The newline in the search keeps a path from matching a longer one that begins with it: with
  // /d/ab listed, /d/a is still added. A second call for the same name leaves the file as it is.
  if (list.find(path + "\n") == std::string::npos) test::write_file(allowlist_, list + path + "\n", 0644);
  // Whichever scope the socket has (system as root, user otherwise), the
  // list is owned by the expected user.
  std::string options = " --system-allowlist " + quoted(allowlist_) + " --user-allowlist " + quoted(allowlist_);
  // exec replaces the shell without changing its process, so the PID that $$ wrote is the helper's
  // own.
  return "echo $$ > " + quoted(file(name + ".pid")) + "; exec " + quoted(test::bin_dir() + "/ivrel-socket-bridge") +
         options + " bridge --socket " + quoted(path);
}

// Adds no path to the allowlist and writes no PID file, so helper_pid does not apply to a helper
// started this way.
std::string BridgeRig::service_command() const {
  return "exec " + quoted(test::bin_dir() + "/ivrel-socket-bridge") + " --system-allowlist " + quoted(allowlist_) +
         " --user-allowlist " + quoted(allowlist_) + " service";
}

std::string BridgeRig::standin_command(const std::string& mode, const std::string& log, const std::string& arg) const {
  return "exec /usr/bin/python3 " + quoted(test::source_dir() + "/ssh/bridge/tests/standin_helper.py") + " " +
         quoted(mode) + " " + quoted(file(log)) + (arg.empty() ? "" : " " + quoted(arg));
}

// Polls because the remote shell writes the file in its own time; an empty file fails to parse and
// is read again. The result is 0 if no PID turns up within the limit.
pid_t BridgeRig::helper_pid(const std::string& name, std::chrono::milliseconds limit) const {
  pid_t pid = 0;
  core_test::wait_for(
      [&] {
        std::istringstream in(test::read_file(file(name + ".pid")));
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      limit);
  return pid;
}

void BridgeRig::on_reactor(const std::function<void()>& fn) { core_test::run_on(ssh_reactor_queue(reactor_), fn); }

// The bridge fills in probe.handle, which open, send and queued_to_sockets use later. Without
// service no frame handler is passed, so on_frame is not called.
int BridgeRig::start(ConnProbe& probe, const std::string& command, const std::string& input, uint64_t open_ms,
                     uint64_t ready_ms, bool service) {
  probe.reactor = reactor_;
  int result = 0;
  on_reactor([&] {
    result = bridge_conn_start(reactor_, &probe.handle, command.data(), command.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size(), &probe,
                               ConnProbe::on_event, service ? ConnProbe::on_frame : nullptr, open_ms, ready_ms);
  });
  return result;
}

bool BridgeRig::start_ready(ConnProbe& probe, const std::string& command) {
  // A refused start returns at once instead of waiting out the event limit. Only the first event
  // is judged, so READY after some other event still counts as failure.
  if (start(probe, command) != 0 || !probe.wait_events(1)) return false;
  return probe.events()[0].event == BRIDGE_EVENT_READY;
}

int BridgeRig::open(ConnProbe& connection, StreamProbe& stream, uint64_t timeout_ms) {
  stream.connection = connection.handle;
  int result = 0;
  on_reactor([&] {
    result = bridge_stream_open(reactor_, connection.handle.index, connection.handle.generation, &stream.stream,
                                &stream, nullptr, timeout_ms);
  });
  return result;
}

bool BridgeRig::attach(StreamProbe& stream, uint64_t owner_key) {
  bool attached = false;
  int fd = stream.local;
  // Cleared before the call, so the probe gives up the descriptor whether or not attaching
  // succeeds. Closing it again later could hit an unrelated descriptor that had reused the number.
  stream.local = -1;
  on_reactor([&] {
    attached = bridge_stream_attach_fd(reactor_, stream.connection.index, stream.connection.generation,
                                       stream.stream.index, stream.stream.generation, fd, owner_key);
  });
  return attached;
}

bool BridgeRig::open_attached(ConnProbe& connection, StreamProbe& stream) {
  if (open(connection, stream) != 0 || !stream.wait_results(1)) return false;
  // attach runs only after a good result; otherwise the probe keeps local and closes it itself.
  return stream.results()[0].first == BRIDGE_STREAM_OPENED && attach(stream);
}

bool BridgeRig::send(ConnProbe& probe, uint32_t type, uint32_t id, const std::string& payload) {
  bool sent = false;
  on_reactor([&] {
    // The type goes in the low 32 bits and the id in the high 32: type 2 with id 5 gives
    // 0x500000002. The id is widened first because shifting a 32-bit value by 32 is undefined.
    sent = bridge_conn_send_frame(reactor_, probe.handle.index, probe.handle.generation,
                                  type | (static_cast<uint64_t>(id) << 32), payload.data(), payload.size());
  });
  return sent;
}

uint64_t BridgeRig::pending_callbacks() {
  uint64_t pending = 0;
  on_reactor([&] { pending = reactor_->pending_callbacks; });
  return pending;
}

uint64_t BridgeRig::live_channels() {
  uint64_t live = 0;
  on_reactor([&] { live = ssh_channel_live_count(reactor_); });
  return live;
}

uint64_t BridgeRig::live_connections() {
  uint64_t live = 0;
  on_reactor([&] {
    // Slots below taken may have been freed again, so the state decides: three taken slots with
    // one free count as 2.
    for (uint64_t i = 0; i < reactor_->bridges.taken; ++i)
      if (reactor_->bridges.entries[i].state != BRIDGE_CONN_FREE) ++live;
  });
  return live;
}

uint64_t BridgeRig::queued_to_sockets(const ConnProbe& probe) {
  uint64_t queued = 0;
  on_reactor([&] {
    BridgeConnection* connection = bridge_conn_get(reactor_, probe.handle.index, probe.handle.generation);
    // Zero can mean an empty queue or a handle that no longer finds a connection.
    queued = connection ? connection->queued_to_sockets : 0;
  });
  return queued;
}

bool Baseline::restored(std::chrono::milliseconds limit) {
  // Both values must match exactly in the same poll, so fewer descriptors than at the start fails
  // as well. The reactor is asked only once the descriptor count fits.
  return core_test::wait_for([&] { return core_test::open_fd_count() == fds && rig.pending_callbacks() == pending; },
                             limit);
}

}  // namespace ivrel::bridge_test
