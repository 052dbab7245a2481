// A small program driven by the server tests as a real subprocess.
//
//   http_server_probe start 3001 3002  start servers with StartTestHTTPServer, then wait
//   http_server_probe limit 24         open-file limit 24, one server on a free port whose
//                                      number is printed, then serve
//   http_server_probe loop best        print the loop a pool started with that choice (best,
//                                      completion) runs, or why it did not start; then one
//                                      server with that choice on a free port whose number is
//                                      printed, then serve
//   http_server_probe getip            print GetIP()
//   http_server_probe accept-fails 71  one server on a free port whose number is printed, with
//                                      every accept failing with that error number; prints
//                                      "accept loop ended" if the accept loop gives up
//   http_server_probe no-ipv6          one server on a free port whose number is printed, in
//                                      a process whose IPv6 sockets fail as on a system without
//                                      IPv6, then serve
//   http_server_probe wait-fails 2 1   one server on a free port whose number is printed, with
//                                      2 workers of its own, the first 1 of which (in the order
//                                      of their epoll or ring descriptors) have every wait fail;
//                                      prints
//                                      "accept loop ended" and the bytes its workers hold if the
//                                      accept loop gives up, then stops the server on SIGTERM
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/output.hpp"
#include "helper/get_ip.hpp"
#include "helper/http/test_server.hpp"
#include "support/loop_choice.hpp"

namespace {

// From now on every accept4 of this process fails with `error`, without blocking.
bool FailAccepts(int error) {
  std::array<sock_filter, 4> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_accept4, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// The low half of a system call's first argument.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args);
#else
constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args) + 4;
#endif

// From now on every socket(AF_INET6, ...) of this process fails with EAFNOSUPPORT.
bool FailIPv6Sockets() {
  std::array<sock_filter, 6> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// The descriptors of this process of one kind, the lowest first.
std::vector<int> Descriptors(const std::filesystem::path& kind) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && target == kind) {
      found.push_back(std::atoi(entry.path().filename().c_str()));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The descriptors of this process's epoll sets, or else of its io_uring rings, the lowest first.
std::vector<int> WaitDescriptors() {
  std::vector<int> found = Descriptors("anon_inode:[eventpoll]");
  return found.empty() ? Descriptors("anon_inode:[io_uring]") : found;
}

// The system calls that wait on an epoll set or a ring.
const std::vector<std::uint32_t> kWaitCalls = {
    SYS_io_uring_enter,
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
    SYS_epoll_pwait,
#ifdef SYS_epoll_pwait2
    SYS_epoll_pwait2,
#endif
};

// Waits, at most 5 s, until `count` threads of this process are blocked in a wait: a wait
// made before a filter is installed goes on, and only the next one fails.
bool AwaitWaiting(std::size_t count) {
  for (int round = 0; round < 5000; ++round) {
    std::size_t waiting = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream file(entry.path() / "syscall");
      long call = -1;
      if (file >> call && std::find(kWaitCalls.begin(), kWaitCalls.end(),
                                    static_cast<std::uint32_t>(call)) != kWaitCalls.end()) {
        ++waiting;
      }
    }
    if (waiting >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// From now on every wait of this process on one of `epolls` (epoll sets or rings) fails with
// EINVAL.
bool FailWaits(const std::vector<int>& epolls) {
  const std::vector<std::uint32_t>& calls = kWaitCalls;
  const auto count = [](const auto& list) { return static_cast<std::uint8_t>(list.size()); };
  // The call's number against each wait call, then its descriptor against each of `epolls`;
  // a match of both fails the call.
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i],
                               static_cast<std::uint8_t>(count(calls) - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument));
  for (std::size_t i = 0; i < epolls.size(); ++i) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(epolls[i]),
                               static_cast<std::uint8_t>(count(epolls) - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  helper::http::WorkerPool::SetSharedLoop(test::LoopUnderTest());
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "start") {
    for (int i = 2; i < argc; ++i) helper::StartTestHTTPServer(std::atoll(argv[i]));
    for (;;) ::pause();
  }
  if (mode == "limit" && argc > 2) {
    const auto files = static_cast<rlim_t>(std::atoll(argv[2]));
    const rlimit limit{files, files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    helper::TestServer server(0, 1, {.loop = test::LoopUnderTest()});
    const base::Result<int> port = server.Listen();
    if (!port) return 3;
    base::PrintLine(std::to_string(*port));
    server.Serve();
    return 0;
  }
  if (mode == "accept-fails" && argc > 2) {
    helper::TestServer server(0, 1, {.loop = test::LoopUnderTest()});
    const base::Result<int> port = server.Listen();
    if (!port) return 3;
    if (!FailAccepts(std::atoi(argv[2]))) return 4;
    base::PrintLine(std::to_string(*port));
    server.Serve();
    base::PrintLine("accept loop ended");
    return 0;
  }
  if (mode == "no-ipv6") {
    if (!FailIPv6Sockets()) return 4;
    helper::TestServer server(0, 1, {.loop = test::LoopUnderTest()});
    const base::Result<int> port = server.Listen();
    if (!port) {
      base::PrintLine(port.Error());
      return 3;
    }
    base::PrintLine(std::to_string(*port));
    server.Serve();
    return 0;
  }
  if (mode == "wait-fails" && argc > 3) {
    // Blocked before any thread starts, so that every thread leaves it to sigwait.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 6;
    const int workers = std::max(std::atoi(argv[2]), 1);
    helper::TestServer server(0, workers, {.loop = test::LoopUnderTest()});
    const base::Result<int> port = server.Listen();
    if (!port) return 3;
    if (!AwaitWaiting(static_cast<std::size_t>(workers))) return 7;
    std::vector<int> epolls = WaitDescriptors();
    const auto failing = static_cast<std::size_t>(std::max(std::atoi(argv[3]), 0));
    if (epolls.size() < failing) return 5;
    epolls.resize(failing);
    if (!FailWaits(epolls)) return 4;
    base::PrintLine(std::to_string(*port));
    server.Serve();
    base::PrintLine("accept loop ended");
    base::PrintLine("held " + std::to_string(server.HeldBytes()));
    int signal = 0;
    sigwait(&term, &signal);
    return 0;
  }
  if (mode == "loop" && argc > 2) {
    using Loop = helper::http::WorkerPool::Loop;
    const Loop loop = std::string_view(argv[2]) == "completion" ? Loop::kCompletion : Loop::kBest;
    const auto pool = helper::http::WorkerPool::Start(1, {.loop = loop});
    if (!pool) {
      base::PrintLine("failed: " + pool.Error());
      return 0;
    }
    base::PrintLine((*pool)->InUse() == Loop::kEpoll ? "epoll" : "completion");
    helper::TestServer server(0, 1, {.loop = loop});
    const base::Result<int> port = server.Listen();
    if (!port) return 3;
    base::PrintLine(std::to_string(*port));
    server.Serve();
    return 0;
  }
  if (mode == "getip") {
    base::PrintLine(helper::GetIP());
    return 0;
  }
  return 1;
}
