/*
 * Moves the calling process into its own mount namespace and lays an overlay over /etc there.
 * enter() cuts mount propagation, mounts the overlay and then, if asked, raises loopback in a new
 * network namespace. A failed step puts its reason in *why and returns nullptr.
 */
#include "tests/support/private_etc.h"

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ivrel::test {
namespace {

// A new network namespace starts with loopback down. The current flags are read first so that
// IFF_UP is added to them.
bool loopback_up(std::string* why) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!ok) *why = std::string("cannot bring loopback up: ") + strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<PrivateEtc> PrivateEtc::enter(Options options, std::string* why) {
  if (!running_as_root()) {
    *why = "needs root for private namespaces";
    return nullptr;
  }
  std::unique_ptr<PrivateEtc> view(new PrivateEtc());
  int flags = CLONE_NEWNS | (options.network ? CLONE_NEWNET : 0);
  // Where "/" is a shared mount, the overlay would otherwise spread to the machine's namespace.
  if (unshare(flags) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return nullptr;
  }
  std::string upper = view->scratch_.file("upper");
  std::string work = view->scratch_.file("work");
  mkdir(upper.c_str(), 0755);
  mkdir(work.c_str(), 0755);
  std::string overlay = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) {
    *why = std::string("overlay on /etc: ") + strerror(errno);
    return nullptr;
  }
  view->mounted_ = true;
  if (options.network && !loopback_up(why)) return nullptr;
  return view;
}

PrivateEtc::~PrivateEtc() {
  // Runs before scratch_ is destroyed, so the overlay leaves /etc before its directories go.
  if (mounted_) umount2("/etc", MNT_DETACH);
}

}  // namespace ivrel::test
