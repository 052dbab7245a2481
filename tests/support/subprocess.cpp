/*
 * Starts a program with fork and execve and follows it by polling. Output ends up in two files in
 * a temporary directory, written by the child itself or, with pipes, by one copying thread per
 * stream, so the accessors just read files. The wait status is stored once the child is reaped;
 * exit code, signal and destructor all depend on it.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test {
namespace {

// Rereads the whole file every 5 ms. The text is looked for before the deadline is checked, so
// even a zero timeout gets one look.
bool WaitForFile(const std::string& path, std::string_view text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Polls with WNOHANG so that the wait can be bounded. An empty result also covers a pid that
// cannot be waited for, and a child killed here: its status is reaped but not returned.
std::optional<int> WaitChild(pid_t child, std::chrono::milliseconds timeout, AtTimeout atTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;  // not a child of this process
    if (std::chrono::steady_clock::now() > deadline) {
      if (atTimeout == AtTimeout::kKill) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

ProcessOptions Options(std::vector<std::string> argv, const std::string& path, std::string cwd) {
  return {.argv = std::move(argv), .env = {"PATH=" + path, "TZ=UTC"}, .cwd = std::move(cwd)};
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The argv and envp arrays point into the strings of `options`, which outlive the fork. They are
// built before it, leaving the child less to do between fork and execve.
Process::Process(const ProcessOptions& options) {
  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string out = dir_.Path() + "/stdout";
  const std::string err = dir_.Path() + "/stderr";

  std::array<int, 2> closedPipe = {-1, -1};
  if (options.stdoutClosedPipe && ::pipe(closedPipe.data()) != 0) throw std::runtime_error("pipe");
  std::array<int, 2> outPipe = {-1, -1};
  std::array<int, 2> errPipe = {-1, -1};
  if (options.pipes &&
      (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe");
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child starts with default signal handling whatever the test runner set.
    sigset_t none;
    // A blocked signal mask survives execve, as does an ignored SIGPIPE, so both are reset here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    int stdoutFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.stdoutClosedPipe) {
      ::close(closedPipe[0]);
      stdoutFd = closedPipe[1];
    }
    int stderrFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.pipes) {
      stdoutFd = outPipe[1];
      stderrFd = errPipe[1];
    }
    // The last assignment wins: a caller's descriptor goes before the drained pipe, that before
    // the closed pipe, and the capture file is the default.
    if (options.stdoutFd >= 0) stdoutFd = options.stdoutFd;
    ::dup2(in, 0);
    ::dup2(stdoutFd, 1);
    ::dup2(stderrFd, 2);
    // Runs after the dup2 calls, so descriptors 0 to 2 stay while pipe ends and other inherited
    // descriptors below 1024 go. `closedFds` can then take away standard ones too.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (const int fd : options.closedFds) ::close(fd);
    // Status 126 means the directory could not be entered, 127 that execve failed.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // With the parent's reading end closed too, no reader is left, and the child's writes to this
  // pipe fail.
  if (options.stdoutClosedPipe) {
    ::close(closedPipe[0]);
    ::close(closedPipe[1]);
  }
  // The parent must drop its writing ends, or the drains would never see the end of the stream.
  if (options.pipes) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    for (const auto& [fd, path] : {std::pair{outPipe[0], out}, std::pair{errPipe[0], err}}) {
      drains_.emplace_back([fd = fd, path = path] {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::array<char, 65536> buffer{};
        ssize_t got = 0;
        // Ends when the last writer has closed the pipe; an interrupted read is retried.
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0 ||
               (got < 0 && errno == EINTR)) {
          if (got > 0 && ::write(file, buffer.data(), static_cast<size_t>(got)) != got) break;
        }
        ::close(file);
        ::close(fd);
      });
    }
  }
}

// Kills before joining: a drain blocks in read while the child holds its pipe open. A child
// already reaped is not signalled, as its pid may have been reused.
Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (auto& drain : drains_) drain.join();
}

void Process::Signal(int signal) const { ::kill(pid_, signal); }

bool Process::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return true;
  // kLeave keeps the child running after a timeout, so the caller can signal it and wait again.
  status_ = WaitChild(pid_, timeout, AtTimeout::kLeave);
  if (!status_) return false;
  // Children of the child may still hold the pipes; they are drained on destruction then.
  for (auto& drain : drains_) drain.join();
  // Joined threads are removed so that the destructor does not join them twice.
  drains_.clear();
  return true;
}

int Process::ExitCode() const {
  // Also -1 while the child has not been reaped or when a signal ended it.
  return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

int Process::TermSignal() const {
  return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
}

std::string Process::Stdout() const { return ReadFile(dir_.Path() + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_.Path() + "/stderr"); }

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForFile(dir_.Path() + "/stdout", text, timeout);
}
bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForFile(dir_.Path() + "/stderr", text, timeout);
}

}  // namespace test
