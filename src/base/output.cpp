#include "base/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace base {
namespace {

// A write to a closed pipe must fail with EPIPE, not end the process. Children started through
// Clear get the default disposition back.
const bool kSigpipeIgnored = [] {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}();

}  // namespace

void WriteAll(int fd, std::string_view bytes) {
  static_cast<void>(kSigpipeIgnored);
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
