// The ceiling for bench/http_bench.sh: an epoll server that does no HTTP work. It counts request
// heads (each "\r\n\r\n", found across read boundaries too) and answers each with one fixed reply
// of the same size as the test server's reply to GET /test1, keep-alive.
//
// One thread per core of the process's CPU affinity, each with its own level-triggered epoll set.
// Every set also watches the shared non-blocking listening socket; the thread that sees it ready
// accepts all that wait and deals the connections out to the sets in turn.
//
//   null_server 8082
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;
// Replies laid end to end, so the replies owed to a connection go out in one write.
constexpr std::size_t kRepliesPerWrite = 256;

struct Connection {
  int fd = -1;
  std::size_t matched = 0;  // bytes of kHeadEnd matched at the end of what was read so far
  std::uint64_t owed = 0;   // reply bytes still to write
  bool waitingToWrite = false;
};

// The test server's reply in shape and length: a Date of the same length (fixed text here), the
// same headers, and a body naming a port of as many digits.
std::string MakeReply(const std::string& port) {
  const std::string body = "127.0.0.1:" + port + "/test1 OK\n";
  return "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Counts the request heads ending in `bytes`, carrying a partial match over to the next read.
std::uint64_t CountHeads(std::string_view bytes, std::size_t& matched) {
  std::uint64_t heads = 0;
  for (const char c : bytes) {
    if (c == kHeadEnd[matched]) {
      if (++matched == kHeadEnd.size()) {
        ++heads;
        matched = 0;
      }
    } else {
      matched = c == '\r' ? 1 : 0;
    }
  }
  return heads;
}

// What the threads share: the listening socket, every thread's epoll set (so a connection can be
// handed to any of them), and the replies.
struct Shared {
  int listenFd = -1;
  std::vector<int> epollFds;
  std::atomic<std::size_t> nextSet{0};
  std::size_t replySize = 0;
  std::string replies;
};

class Loop {
 public:
  Loop(Shared& shared, std::size_t index)
      : shared_(shared), epollFd_(shared.epollFds[index]), replySize_(shared.replySize) {}

  void Run() {
    std::vector<char> buffer(kReadBuffer);
    std::array<epoll_event, 512> events{};
    for (;;) {
      const int ready = ::epoll_wait(epollFd_, events.data(), events.size(), -1);
      for (int i = 0; i < ready; ++i) {
        auto* connection = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (connection == nullptr) {
          Accept();
        } else if (connection->waitingToWrite) {
          Write(*connection);
        } else {
          Read(*connection, buffer);
        }
      }
    }
  }

 private:
  // Accepts all that wait and deals them out to the epoll sets in turn, so every thread serves
  // the same number of connections; the thread owning a set is the only one to touch its
  // connections afterwards.
  void Accept() {
    for (;;) {
      const int fd = ::accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // drained (or another thread took it), or out of descriptors
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* connection = new Connection{fd};
      const std::size_t set = shared_.nextSet++ % shared_.epollFds.size();
      if (!Watch(shared_.epollFds[set], *connection, EPOLL_CTL_ADD, EPOLLIN)) Close(connection);
    }
  }

  static bool Watch(int epollFd, Connection& connection, int op, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &connection;
    return ::epoll_ctl(epollFd, op, connection.fd, &event) == 0;
  }

  // One read per readiness event: level triggering reports the rest.
  void Read(Connection& connection, std::vector<char>& buffer) {
    const ssize_t got = ::read(connection.fd, buffer.data(), buffer.size());
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Close(&connection);
      return;
    }
    const std::uint64_t heads =
        CountHeads({buffer.data(), static_cast<std::size_t>(got)}, connection.matched);
    if (heads == 0) return;
    connection.owed += heads * replySize_;
    Write(connection);
  }

  // Writes what is owed; the stream of replies repeats every replySize_ bytes, so the position
  // in it follows from what is still owed.
  void Write(Connection& connection) {
    while (connection.owed > 0) {
      const std::size_t offset = (replySize_ - connection.owed % replySize_) % replySize_;
      const std::size_t length = static_cast<std::size_t>(
          std::min<std::uint64_t>(connection.owed, shared_.replies.size() - offset));
      const ssize_t sent = ::write(connection.fd, shared_.replies.data() + offset, length);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Close(&connection);
        return;
      }
      connection.owed -= static_cast<std::uint64_t>(sent);
    }
    // A client that does not read its replies is not read from until it has them.
    const bool blocked = connection.owed > 0;
    if (blocked != connection.waitingToWrite) {
      connection.waitingToWrite = blocked;
      if (!Watch(epollFd_, connection, EPOLL_CTL_MOD, blocked ? EPOLLOUT : EPOLLIN))
        Close(&connection);
    }
  }

  static void Close(Connection* connection) {
    ::close(connection->fd);  // also takes it out of the epoll set
    delete connection;
  }

  Shared& shared_;
  int epollFd_;
  std::size_t replySize_;
};

int Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: null_server PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;

  Shared shared;
  shared.listenFd = Listen(port);
  const std::string reply = MakeReply(std::to_string(port));
  shared.replySize = reply.size();
  for (std::size_t i = 0; i < kRepliesPerWrite; ++i) shared.replies += reply;
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.ptr = nullptr;  // marks the listening socket
  for (int i = 0; i < threads; ++i) {
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, shared.listenFd, &listenEvent) != 0) {
      std::perror("epoll");
      return 1;
    }
    shared.epollFds.push_back(epollFd);
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < shared.epollFds.size(); ++i) {
    pool.emplace_back([&shared, i] { Loop(shared, i).Run(); });
  }
  Loop(shared, 0).Run();
}
