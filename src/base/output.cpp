#include "base/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace base {
namespace {

// A descriptor among 0, 1 and 2 that the process started without is opened on /dev/null, so no
// pipe, socket or file of the program can take its place (output to it would land there) and
// output meant for a closed channel is discarded. Where /dev/null cannot be opened, a path-only
// descriptor of "/" holds the place: reads and writes on it fail, as they do on a closed
// descriptor.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`, since those below it are open.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) ::open("/", O_PATH);
  }
}

// A write to a closed pipe must fail with EPIPE, not end the process. Children started through
// Clear get the default disposition back.
void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// The process's start-up, the one initialiser whose place counts: the priority runs it before
// every namespace-scope initialiser of the program, so that those (the dump's colour decision,
// which may read /proc/version and print) find the standard descriptors held and SIGPIPE ignored.
// It is linked into every program that writes through WriteAll.
[[gnu::constructor(101)]] void PrepareProcessOutput() {
  HoldStandardDescriptors();
  IgnoreSigpipe();
}

}  // namespace

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // A non-blocking descriptor that is full: wait until it takes more. A peer that goes away
    // meanwhile wakes the wait, and the next write reports the error.
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&entry, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return;
  }
}

}  // namespace base
