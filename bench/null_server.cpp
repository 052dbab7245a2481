// The ceiling for bench/http_bench.sh: an epoll server that does no HTTP work. It counts request
// heads (each "\r\n\r\n", found across read boundaries too) and answers each with one fixed reply
// of the same size as the test server's reply to GET /test1, keep-alive.
//
// One thread per core of the process's CPU affinity, each with its own epoll set. How
// connections reach the threads, how they are watched and how many events one wait returns are
// chosen on the command line, so that the variants can be compared:
//   shared     one listening socket in every set; the thread that sees it ready accepts all that
//              wait and deals them out to the sets in turn (the default)
//   exclusive  the same with EPOLLEXCLUSIVE on the listening socket, so that one thread wakes
//   reuseport  every thread has its own listening socket (SO_REUSEPORT); the kernel spreads the
//              connections over them by a hash, and each stays with the thread that accepted it
//   level      connections level-triggered, one read per readiness event; a connection whose
//              reply does not fit the socket waits for output readiness instead (the default)
//   edge       connections registered once for input, output and peer shutdown, edge-
//              triggered; a read shorter than the buffer proves the socket drained
//   N          events per epoll_wait (512 by default)
// The default is the fastest measured with bench/http_bench.sh on 2 cores: edge triggering cost
// 3-18% more CPU time per request than level triggering, and the kernel's hash spreads
// connections unevenly (CPU time of the two threads 143:94 at 64 connections, against 139:130
// when dealt in turn), so one thread idles while the other is saturated; the events per wait
// made no difference.
//
//   null_server 8082
//   null_server 8082 reuseport edge 256
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::size_t kReadBuffer = std::size_t{16} * 1024;
// Replies laid end to end, so the replies owed to a connection go out in one write.
constexpr std::size_t kRepliesPerWrite = 256;

enum class Accepting { kReusePort, kExclusive, kShared };
enum class Trigger { kLevel, kEdge };

struct Options {
  int port = 0;
  Accepting accepting = Accepting::kShared;
  Trigger trigger = Trigger::kLevel;
  int eventsPerWait = 512;
};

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

int Listen(int port, bool reusePort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// What the threads share: every thread's epoll set (so a connection can be handed to any of
// them) and the replies.
struct Shared {
  Options options;
  std::vector<int> epollFds;
  std::atomic<std::size_t> nextSet{0};
  std::size_t replySize = 0;
  std::string replies;
};

class Loop {
 public:
  Loop(Shared& shared, std::size_t index, int listenFd)
      : shared_(shared),
        epollFd_(shared.epollFds[index]),
        listenFd_(listenFd),
        edge_(shared.options.trigger == Trigger::kEdge),
        replySize_(shared.replySize) {}

  void Run() {
    std::vector<char> buffer(kReadBuffer);
    std::vector<epoll_event> events(static_cast<std::size_t>(shared_.options.eventsPerWait));
    for (;;) {
      const int ready = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        auto* connection = static_cast<Connection*>(event.data.ptr);
        if (connection == nullptr) {
          Accept();
        } else if (edge_) {
          OnEdge(*connection, event.events, buffer);
        } else if (connection->waitingToWrite) {
          Write(*connection);
        } else {
          Read(*connection, buffer);
        }
      }
    }
  }

 private:
  // Accepts all that wait. With one listening socket per thread a connection stays with the
  // thread that accepted it; otherwise they are dealt out to the sets in turn, so every thread
  // serves the same number, and the thread owning a set is the only one to touch its
  // connections afterwards.
  void Accept() {
    const bool local = shared_.options.accepting == Accepting::kReusePort;
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // drained (or another thread took it), or out of descriptors
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* connection = new Connection{fd};
      const int set =
          local ? epollFd_ : shared_.epollFds[shared_.nextSet++ % shared_.epollFds.size()];
      const std::uint32_t events = edge_ ? EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET : EPOLLIN;
      if (!Watch(set, *connection, EPOLL_CTL_ADD, events)) Close(connection);
    }
  }

  static bool Watch(int epollFd, Connection& connection, int op, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &connection;
    return ::epoll_ctl(epollFd, op, connection.fd, &event) == 0;
  }

  // Level-triggered: one read per readiness event, the next event reports the rest.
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
    if (WriteOwed(connection) == Sent::kBlocked) {
      // A client that does not read its replies is not read from until it has them.
      connection.waitingToWrite = true;
      if (!Watch(epollFd_, connection, EPOLL_CTL_MOD, EPOLLOUT)) Close(&connection);
    }
  }

  void Write(Connection& connection) {
    const Sent sent = WriteOwed(connection);
    if (sent == Sent::kAll) {
      connection.waitingToWrite = false;
      if (!Watch(epollFd_, connection, EPOLL_CTL_MOD, EPOLLIN)) Close(&connection);
    }
  }

  // Edge-triggered: writes what is still owed, then reads until the socket is drained, its send
  // buffer is full, or the connection ends. Input is not read while a reply is waiting.
  void OnEdge(Connection& connection, std::uint32_t events, std::vector<char>& buffer) {
    // Once the peer has shut down, its end of stream raises no new edge: read it now.
    const bool peerDone = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    for (;;) {
      if (connection.owed > 0 && WriteOwed(connection) != Sent::kAll) return;
      const ssize_t got = ::read(connection.fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) {
        Close(&connection);
        return;
      }
      connection.owed +=
          CountHeads({buffer.data(), static_cast<std::size_t>(got)}, connection.matched) *
          replySize_;
      const bool drained = !peerDone && static_cast<std::size_t>(got) < buffer.size();
      if (connection.owed > 0 && WriteOwed(connection) != Sent::kAll) return;
      if (drained) return;
    }
  }

  enum class Sent { kAll, kBlocked, kFailed };

  // Writes what is owed; the stream of replies repeats every replySize_ bytes, so the position
  // in it follows from what is still owed. A failed connection is closed.
  Sent WriteOwed(Connection& connection) {
    while (connection.owed > 0) {
      const std::size_t offset = (replySize_ - connection.owed % replySize_) % replySize_;
      const std::size_t length = static_cast<std::size_t>(
          std::min<std::uint64_t>(connection.owed, shared_.replies.size() - offset));
      const ssize_t sent = ::write(connection.fd, shared_.replies.data() + offset, length);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Sent::kBlocked;
        Close(&connection);
        return Sent::kFailed;
      }
      connection.owed -= static_cast<std::uint64_t>(sent);
    }
    return Sent::kAll;
  }

  static void Close(Connection* connection) {
    ::close(connection->fd);  // also takes it out of the epoll set
    delete connection;
  }

  Shared& shared_;
  int epollFd_;
  int listenFd_;
  bool edge_;
  std::size_t replySize_;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.port = std::atoi(argv[1]);
  if (options.port <= 0 || options.port > 65535) return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "reuseport") {
      options.accepting = Accepting::kReusePort;
    } else if (word == "exclusive") {
      options.accepting = Accepting::kExclusive;
    } else if (word == "shared") {
      options.accepting = Accepting::kShared;
    } else if (word == "level") {
      options.trigger = Trigger::kLevel;
    } else if (word == "edge") {
      options.trigger = Trigger::kEdge;
    } else if (const int events = std::atoi(argv[i]); events > 0 && events <= 65536) {
      options.eventsPerWait = events;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  if (!ParseOptions(argc, argv, shared.options)) {
    std::fprintf(stderr,
                 "usage: null_server PORT [reuseport|exclusive|shared] [level|edge] "
                 "[EVENTS_PER_WAIT]\n");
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

  const Options& options = shared.options;
  const bool perThread = options.accepting == Accepting::kReusePort;
  const std::string reply = MakeReply(std::to_string(options.port));
  shared.replySize = reply.size();
  for (std::size_t i = 0; i < kRepliesPerWrite; ++i) shared.replies += reply;
  const int sharedListener = perThread ? -1 : Listen(options.port, false);
  std::vector<int> listeners;
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  if (options.accepting == Accepting::kExclusive) listenEvent.events |= EPOLLEXCLUSIVE;
  listenEvent.data.ptr = nullptr;  // marks the listening socket
  for (int i = 0; i < threads; ++i) {
    const int listenFd = perThread ? Listen(options.port, true) : sharedListener;
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listenEvent) != 0) {
      std::perror("epoll");
      return 1;
    }
    listeners.push_back(listenFd);
    shared.epollFds.push_back(epollFd);
  }
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < shared.epollFds.size(); ++i) {
    pool.emplace_back([&shared, &listeners, i] { Loop(shared, i, listeners[i]).Run(); });
  }
  Loop(shared, 0, listeners[0]).Run();
}
