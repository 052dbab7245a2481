#include "helper/app_runner.hpp"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string>

#include "base/output.hpp"
#include "helper/logger.hpp"

namespace helper {
namespace {

// A descriptor among 0, 1 and 2 that the process started without is opened on /dev/null before
// anything else runs, so no pipe, socket or file of the program can take its place (output to it
// would land there) and output meant for a closed channel is discarded. Where /dev/null cannot be
// opened, a path-only descriptor of "/" holds the place: reads and writes on it fail, as they do on
// a closed descriptor. The priority runs this ahead of every ordinary namespace-scope initialiser
// of the program, the dump's colour decision (which may read /proc/version) among them.
[[gnu::constructor(101)]] void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`, since those below it are open.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) ::open("/", O_PATH);
  }
}

// The stop event is a semaphore that is posted once and given back by every waiter, so any number
// of waiters see it set, including waiters that start after it was set. Posting is safe in a signal
// handler, and it needs no descriptor.
sem_t stopEvent;
std::atomic<bool> stopSet{false};

void SetStopEvent() {
  if (!stopSet.exchange(true)) sem_post(&stopEvent);
}

extern "C" void OnStopSignal(int /*signal*/) {
  const int savedErrno = errno;
  SetStopEvent();
  errno = savedErrno;
}

void Arm() {
  sem_init(&stopEvent, 0, 0);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void Disarm() {
  SetStopEvent();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void WaitForStop() {
  // A signal handler interrupts the wait whatever SA_RESTART says.
  while (sem_wait(&stopEvent) != 0 && errno == EINTR) {
  }
  sem_post(&stopEvent);
}

// The description after "Recovered: " is kept on one line whatever the failure carries.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return OneLine(failure.what());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void AppRunner(bool shoudClear, const std::function<void()>& runApp) {
  if (shoudClear) Clear();
  Arm();
  try {
    runApp();
    WaitForStop();
    Log("AppRunner stopped");
    ::_exit(0);
  } catch (...) {
    base::PrintLine("Recovered:", DescribeCurrentException());
    Disarm();
  }
}

}  // namespace helper
