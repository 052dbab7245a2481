/*
 * Gives the calling process its own network namespace and brings up the loopback interface in it.
 * A plain unshare is tried first; when that fails, a user namespace is created along with it and
 * the caller's ids are mapped to root there. Failures come back as text, success as an empty
 * optional.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace test {
namespace {

bool WriteText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in one write, so a short write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<std::string> BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // The flags read above are kept and only IFF_UP is added.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failure = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::optional<std::string> EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Saved because the second unshare may overwrite errno, and the message reports both.
    const int rootErrno = errno;
    // Not root: an unprivileged user namespace maps us to root inside it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("cannot create a network namespace: ") + std::strerror(rootErrno) +
             "; user namespace: " + std::strerror(errno);
    }
    // Without privileges, the kernel refuses gid_map until setgroups is denied, so this comes
    // first.
    WriteText("/proc/self/setgroups", "deny");
    // Uid 1000 gives "0 1000 1": id 0 inside is 1000 outside, for a range of one. The ids were
    // read before unshare, as unmapped ones read differently afterwards.
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("cannot map the user into the new namespace");
    }
  }
  return BringLoopbackUp();
}

}  // namespace test
