/*
 * Drives a pool's socket service from a test thread and gathers what it answers and reports. The
 * constructor prepares directories and allowlists, logs a pool in through sshd and registers
 * on_watch; authorizations and looks into the service's state then go through blocks on the
 * control queue, while watch calls are made directly. Two kinds of state cross threads: the
 * reports, guarded by mutex_, and the request slots in requests_, which the service may use until
 * the pool is gone. The destructor therefore ends the pool before the other members go.
 */
#include "ssh/bridge/tests/socket_service_rig.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "ssh/bridge/tests/service_standin.h"
#include "ssh/core/tests/queue_helpers.h"

namespace ivrel::bridge_test {

BoundSocket::BoundSocket(std::string path, uid_t owner, gid_t group, mode_t mode)
    : path_(std::move(path)), owner_(owner), group_(group), mode_(mode) {
  bind();
}

BoundSocket::~BoundSocket() { remove(); }

// Touches the path only while this object holds a socket, so a repeated call, or the destructor
// after an explicit remove, cannot delete a file that something else has put there since.
void BoundSocket::remove() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// Drops the socket still held first, so a test can call this again to put a new listener at the
// same path.
void BoundSocket::bind() {
  remove();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path as long as sun_path is already too
  // long: with 108 bytes, 107 characters fit.
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("no socket for " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // The mode is set after the bind because the umask limits the permissions a new socket file
  // gets.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
      ::chown(path_.c_str(), owner_, group_) != 0 || ::chmod(path_.c_str(), mode_) != 0)
    throw std::runtime_error("could not bind " + path_);
}

namespace {

void append_line(const std::string& file, const std::string& line, uid_t owner, gid_t group) {
  test::write_file(file, test::read_file(file) + line + "\n", 0644);
  if (::chown(file.c_str(), owner, group) != 0) throw std::runtime_error("could not chown " + file);
}

std::vector<std::string> server_lines(const std::string& runtime, std::vector<std::string> lines) {
  // Goes in front so that a Match block among the caller's lines cannot take the setting in and
  // limit it to some logins.
  lines.insert(lines.begin(), "SetEnv XDG_RUNTIME_DIR=" + runtime);
  return lines;
}

}  // namespace

ServiceRig::ServiceRig(const test::TestUser& user, Options options)
    : user_(user), server_(server_lines(runtime_.path(), options.sshd_lines), options.sshd_log_level) {
  chmod(runtime_.path().c_str(), 0700);
  runtime_.chown_to(user.uid, user.gid);
  chmod(user_dir_.path().c_str(), 0755);
  user_dir_.chown_to(user.uid, user.gid);
  chmod(system_dir_.path().c_str(), 0755);
  append_line(user_dir_.file("user.allow"), "# the rig's user sockets", user.uid, user.gid);
  append_line(system_dir_.file("system.allow"), "# the rig's system sockets", 0, 0);
  InstallPool::Options login = server_.login(user.name);
  login.allowlist = {{user_dir_.file("user.allow"), 0}, {system_dir_.file("system.allow"), 1}};
  pool_ = std::make_unique<InstallPool>(server_.sshd().port(), login);
  if (options.standin) {
    const std::string wrapper = write_service_standin(standin_dir_.path());
    run([&](SessionPool* pool) { use_service_standin(pool, wrapper); });
  }
  socket_service_set_watch_handler(pool_->get(), on_watch, this, nullptr);
}

ServiceRig::~ServiceRig() {
  // The requests the service may still hold live until the pool is gone.
  EXPECT_TRUE(pool_->shutdown()) << "the pool did not shut down";
  // Done by hand because members are destroyed in reverse order of declaration: requests_,
  // reports_ and mutex_ would otherwise go before pool_, while the service could still use them.
  pool_.reset();
}

void ServiceRig::on_watch(void* user_data, const char* path, size_t length, bool present) {
  auto* rig = static_cast<ServiceRig*>(user_data);
  // reports() copies the list from the test's thread, so both sides take the lock; the time is
  // read under it too, which keeps the reports in time order.
  std::lock_guard lock(rig->mutex_);
  rig->reports_.push_back(WatchReport{std::string(path, length), present, std::chrono::steady_clock::now()});
}

std::unique_ptr<BoundSocket> ServiceRig::user_socket(const std::string& name, bool listed) {
  auto socket = std::make_unique<BoundSocket>(user_dir_.file(name), user_.uid, user_.gid, 0600);
  if (listed) list_user(socket->path());
  return socket;
}

std::unique_ptr<BoundSocket> ServiceRig::system_socket(const std::string& name) {
  auto socket = std::make_unique<BoundSocket>(system_dir_.file(name), 0, 0, 0600);
  append_line(system_dir_.file("system.allow"), socket->path(), 0, 0);
  return socket;
}

void ServiceRig::list_user(const std::string& path) {
  append_line(user_dir_.file("user.allow"), path, user_.uid, user_.gid);
}

// The block captures this frame by reference, which holds only because the call does not return
// until fn has run. Call it from a test thread, not from the control queue.
void ServiceRig::run(const std::function<void(SessionPool*)>& fn) {
  std::promise<void> done;
  SessionPool* pool = pool_->get();
  dispatch_async(pool_->queue(), [&] {
    fn(pool);
    done.set_value();
  });
  done.get_future().wait();
}

// fn has to allow for a null pointer, as cached() does, when the pool has no service.
void ServiceRig::with_service(const std::function<void(SocketService*)>& fn) {
  run([&](SessionPool* pool) { fn(pool->socket_service); });
}

std::vector<Outcome> ServiceRig::authorize(const std::vector<std::string>& paths, std::vector<uint32_t>* ids) {
  InstallPool::Calls calls;
  std::vector<SocketServiceRequest*> requests;
  for (size_t i = 0; i < paths.size(); ++i) {
    calls.add();
    // A deque leaves its elements in place when it grows at the end, so pointers handed to the
    // service for earlier requests stay valid.
    requests_.emplace_back();
    requests.push_back(&requests_.back().first);
  }
  pool_->on_queue(calls, [&](SessionPool* pool) {
    for (size_t i = 0; i < paths.size(); ++i) {
      // The new slots are the last paths.size() ones: with 3 older requests and 2 paths, size is 5
      // and the calls use slots 3 and 4.
      auto& [request, waiter] = requests_[requests_.size() - paths.size() + i];
      socket_service_authorize(pool, paths[i].data(), paths[i].size(), &request, &waiter,
                               InstallPool::Calls::check_callback, calls.data(i));
    }
  });
  // The ids are read only after on_queue has waited for the answers, and are added to whatever
  // *ids already holds.
  if (ids)
    for (SocketServiceRequest* request : requests) ids->push_back(request->id);
  return calls.outcomes();
}

std::unique_ptr<ServiceRig::Started> ServiceRig::start_authorize(const std::string& path) {
  auto started = std::make_unique<Started>();
  size_t i = started->calls.add();
  requests_.emplace_back();
  auto& [request, waiter] = requests_.back();
  // Waits only until the call has been made, not for its answer. The callback data belongs to
  // started->calls, so the caller keeps the returned object until the answer has come.
  run([&](SessionPool* pool) {
    socket_service_authorize(pool, path.data(), path.size(), &request, &waiter, InstallPool::Calls::check_callback,
                             started->calls.data(i));
  });
  return started;
}

Outcome ServiceRig::Started::wait() {
  EXPECT_TRUE(calls.wait()) << "the authorization was not answered";
  return calls.outcomes()[0];
}

ServiceRig::Cached ServiceRig::cached(const std::string& path) {
  Cached cached;
  run([&](SessionPool* pool) {
    SocketService* service = pool->socket_service;
    for (size_t i = 0; service && i < service->cache_count; ++i) {
      const SocketAuthorization* a = service->cache[i];
      if (std::string(a->socket_path, a->socket_path_length) != path) continue;
      // Further matches only raise the count, so a test can see duplicate entries; with no match,
      // count stays 0 and answer -1.
      if (cached.count++ == 0) {
        cached.pending = a->pending != nullptr;
        cached.answer = a->answer;
      }
    }
  });
  return cached;
}

namespace {

Outcome watch_call(InstallPool& pool, const std::string& path, bool watch) {
  InstallPool::Calls calls;
  size_t i = calls.add();
  SessionPool* p = pool.get();
  if (watch)
    socket_service_watch(p, path.data(), path.size(), InstallPool::Calls::check_callback, calls.data(i));
  else
    socket_service_unwatch(p, path.data(), path.size(), InstallPool::Calls::check_callback, calls.data(i));
  EXPECT_TRUE(calls.wait()) << "the watch call was not answered";
  return calls.outcomes()[i];
}

}  // namespace

Outcome ServiceRig::watch(const std::string& path) { return watch_call(*pool_, path, true); }
Outcome ServiceRig::unwatch(const std::string& path) { return watch_call(*pool_, path, false); }

std::vector<WatchReport> ServiceRig::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool ServiceRig::wait_report(const std::string& path, bool present, size_t from, std::chrono::milliseconds limit) {
  return core_test::wait_for(
      [&] {
        std::vector<WatchReport> seen = reports();
        // Take reports().size() before the action and pass it as from: with 2 reports already
        // there, the search starts at index 2 and an older report cannot match.
        for (size_t i = from; i < seen.size(); ++i)
          if (seen[i].path == path && seen[i].present == present) return true;
        return false;
      },
      limit);
}

std::string ServiceRig::standin_log() const { return test::read_file(standin_dir_.file("frames.log")); }

pid_t ServiceRig::helper_pid(std::chrono::milliseconds limit) const {
  pid_t found = 0;
  core_test::wait_for(
      [&] {
        DIR* proc = opendir("/proc");
        if (!proc) return false;
        while (dirent* entry = readdir(proc)) {
          // Entries that are not processes, such as "meminfo", convert to 0 and are skipped, as is
          // a process that has ended before the stat.
          pid_t pid = std::atoi(entry->d_name);
          struct stat st {};
          if (pid <= 0 || stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 || st.st_uid != user_.uid)
            continue;
          std::string command = test::read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
          // Arguments in cmdline are separated by NULs; as spaces they let the search below find
          // "service" as a whole argument.
          std::replace(command.begin(), command.end(), '\0', ' ');
          bool ours = command.find(runtime_.path()) != std::string::npos ||
                      command.find(standin_dir_.path()) != std::string::npos;
          if (ours && command.find(" service ") != std::string::npos) {
            found = pid;
            break;
          }
        }
        closedir(proc);
        return found != 0;
      },
      limit);
  return found;
}

}  // namespace ivrel::bridge_test
