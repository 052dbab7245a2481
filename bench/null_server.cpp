// The ceiling for bench/http_bench.sh: a server that does no HTTP work. It counts request heads
// (each "\r\n\r\n", found across read boundaries too) and answers each with one fixed reply of
// the same size as the test server's reply to GET /test1, keep-alive.
//
// One thread per core of the process's CPU affinity. With epoll, each thread has its own epoll
// set; how connections reach the threads, how they are watched and how many events one wait
// returns are chosen on the command line, so that the variants can be compared:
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
//   uring      io_uring instead of epoll (the other words do not apply): every thread has its own
//              ring (single issuer, task work deferred to its waits) and its own SO_REUSEPORT
//              listening socket with a multishot accept; every connection has a multishot
//              receive into the thread's ring of provided buffers and at most one send in
//              flight, which carries all the replies owed to it when it is made. The thread
//              submits what a batch of completions calls for and waits for the next batch in one
//              io_uring_submit_and_wait.
//
//   null_server 8082
//   null_server 8082 reuseport edge 256
//   null_server 8082 uring
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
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
#include <cstring>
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
  bool uring = false;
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

// The io_uring server. Every thread owns everything it touches: its ring, its listening socket,
// its buffers and its connections, so nothing is shared but the replies, which are never written
// after start-up and so stay valid for every send in flight.
constexpr unsigned kSubmissionEntries = 4096;
constexpr unsigned kCompletionEntries = 16384;
// Provided buffers per thread (a power of two). A buffer goes back to the ring as soon as its
// completion has been counted, so they run out only when more receives complete between two
// waits than there are buffers; the receives that find none end with ENOBUFS and are armed again
// after the batch has given its buffers back.
constexpr unsigned kBuffers = 2048;
constexpr unsigned kBufferSize = 4096;
constexpr int kBufferGroup = 0;
constexpr unsigned kCompletionsPerBatch = 1024;

enum class Operation { kAccept, kReceive, kSend, kClose };

struct UringConnection;

// The user data of a submission: what it does, and for which connection.
struct Pending {
  Operation operation;
  UringConnection* connection;
};

struct UringConnection {
  explicit UringConnection(int socket) : fd(socket) {}
  int fd;
  std::size_t matched = 0;  // bytes of kHeadEnd matched at the end of what was received so far
  std::uint64_t owed = 0;   // reply bytes not yet sent, those of the send in flight included
  bool receiving = false;   // a multishot receive is armed
  bool sending = false;     // a send is in flight
  bool listed = false;      // in the list of connections to act on after this batch
  bool closing = false;
  Pending receive{Operation::kReceive, this};
  Pending send{Operation::kSend, this};
};

// A ring of provided buffers registered as group `group`: io_uring_setup_buf_ring where liburing
// has it (2.4 on), the same steps otherwise. Null, with errno set, on failure.
io_uring_buf_ring* SetUpBufferRing(io_uring& ring, unsigned entries, int group) {
#if __has_include(<liburing/io_uring_version.h>)
  int error = 0;
  io_uring_buf_ring* buffers = io_uring_setup_buf_ring(&ring, entries, group, 0, &error);
  if (buffers == nullptr) errno = -error;
  return buffers;
#else
  const std::size_t size = entries * sizeof(io_uring_buf);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* buffers = static_cast<io_uring_buf_ring*>(memory);
  io_uring_buf_ring_init(buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
  registration.ring_entries = entries;
  registration.bgid = static_cast<std::uint16_t>(group);
  const int result = io_uring_register_buf_ring(&ring, &registration, 0);
  if (result < 0) {
    ::munmap(memory, size);
    errno = -result;
    return nullptr;
  }
  return buffers;
#endif
}

class UringLoop {
 public:
  UringLoop(const Shared& shared, int listenFd)
      : shared_(shared), listenFd_(listenFd), replySize_(shared.replySize) {}

  // Runs on the thread that serves: a single-issuer ring belongs to the thread that made it.
  void Run() {
    SetUp();
    ArmAccept();
    std::vector<io_uring_cqe*> completions(kCompletionsPerBatch);
    for (;;) {
      const int waited = io_uring_submit_and_wait(&ring_, 1);
      if (waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY) {
        std::fprintf(stderr, "null_server: io_uring_submit_and_wait: %s\n", std::strerror(-waited));
        std::exit(1);
      }
      for (;;) {
        const unsigned count =
            io_uring_peek_batch_cqe(&ring_, completions.data(), kCompletionsPerBatch);
        for (unsigned i = 0; i < count; ++i) Complete(*completions[i]);
        io_uring_cq_advance(&ring_, count);
        if (count < kCompletionsPerBatch) break;
      }
      AfterBatch();
    }
  }

 private:
  void SetUp() {
    io_uring_params params{};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    int result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
    if (result == -EINVAL) {
      // Kernels before 6.1 refuse the two flags; the ring works without them, at some cost.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        std::fprintf(stderr,
                     "null_server: io_uring refuses SINGLE_ISSUER | DEFER_TASKRUN here; rings "
                     "set up without them\n");
      }
      params = io_uring_params{};
      params.flags = IORING_SETUP_CQSIZE;
      params.cq_entries = kCompletionEntries;
      result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
    }
    if (result < 0) {
      std::fprintf(stderr, "null_server: io_uring_queue_init: %s\n", std::strerror(-result));
      std::exit(1);
    }
    bufferRing_ = SetUpBufferRing(ring_, kBuffers, kBufferGroup);
    if (bufferRing_ == nullptr) {
      std::perror("null_server: provided buffer ring");
      std::exit(1);
    }
    buffers_.resize(std::size_t{kBuffers} * kBufferSize);
    for (unsigned id = 0; id < kBuffers; ++id) GiveBack(id);
    io_uring_buf_ring_advance(bufferRing_, static_cast<int>(givenBack_));
    givenBack_ = 0;
  }

  // The next submission entry; when the queue is full, what it holds is submitted first.
  io_uring_sqe& NextEntry() {
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    while (entry == nullptr) {
      io_uring_submit(&ring_);
      entry = io_uring_get_sqe(&ring_);
    }
    return *entry;
  }

  void ArmAccept() {
    io_uring_sqe& entry = NextEntry();
    io_uring_prep_multishot_accept(&entry, listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data(&entry, &accept_);
  }

  void ArmReceive(UringConnection& connection) {
    io_uring_sqe& entry = NextEntry();
    io_uring_prep_recv_multishot(&entry, connection.fd, nullptr, 0, 0);
    entry.flags |= IOSQE_BUFFER_SELECT;
    entry.buf_group = kBufferGroup;
    io_uring_sqe_set_data(&entry, &connection.receive);
    connection.receiving = true;
  }

  // One send of what is owed, from the position in the stream of replies that follows from it.
  void Send(UringConnection& connection) {
    const std::size_t offset = (replySize_ - connection.owed % replySize_) % replySize_;
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(connection.owed, shared_.replies.size() - offset));
    io_uring_sqe& entry = NextEntry();
    io_uring_prep_send(&entry, connection.fd, shared_.replies.data() + offset, length,
                       MSG_NOSIGNAL);
    io_uring_sqe_set_data(&entry, &connection.send);
    connection.sending = true;
  }

  void GiveBack(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, buffers_.data() + std::size_t{id} * kBufferSize, kBufferSize,
                          static_cast<std::uint16_t>(id), io_uring_buf_ring_mask(kBuffers),
                          static_cast<int>(givenBack_));
    ++givenBack_;
  }

  void Complete(const io_uring_cqe& completion) {
    const auto& pending = *static_cast<const Pending*>(io_uring_cqe_get_data(&completion));
    const bool more = (completion.flags & IORING_CQE_F_MORE) != 0;
    switch (pending.operation) {
      case Operation::kAccept:
        OnAccept(completion.res, more);
        break;
      case Operation::kReceive:
        OnReceive(*pending.connection, completion, more);
        break;
      case Operation::kSend:
        OnSend(*pending.connection, completion.res);
        break;
      case Operation::kClose:
        break;
    }
  }

  void OnAccept(int fd, bool more) {
    if (!more) ArmAccept();  // the multishot accept has ended (an error, or the kernel's choice)
    if (fd < 0) return;      // e.g. out of descriptors: the next connection may fare better
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ArmReceive(*new UringConnection(fd));
  }

  void OnReceive(UringConnection& connection, const io_uring_cqe& completion, bool more) {
    if (!more) connection.receiving = false;
    if (completion.res > 0) {
      const unsigned id = completion.flags >> IORING_CQE_BUFFER_SHIFT;
      const std::uint64_t heads = CountHeads({buffers_.data() + std::size_t{id} * kBufferSize,
                                              static_cast<std::size_t>(completion.res)},
                                             connection.matched);
      GiveBack(id);
      connection.owed += heads * replySize_;
      // Sent after the batch, in one send with whatever else this batch brings; a receive that
      // has ended without an error (the completion queue overflowed) is armed again then too.
      if ((heads > 0 || !connection.receiving) && !connection.closing) List(connection);
      return;
    }
    if (completion.res == -ENOBUFS && !connection.closing) {
      List(connection);  // armed again once this batch has given its buffers back
      return;
    }
    Close(connection);  // end of stream or an error
  }

  void OnSend(UringConnection& connection, int sent) {
    connection.sending = false;
    if (sent < 0) {
      Close(connection);
      return;
    }
    connection.owed -= static_cast<std::uint64_t>(sent);
    // A short send, or replies owed since it was made: the rest goes out after this batch.
    if (connection.owed > 0 && !connection.closing) List(connection);
    Release(connection);
  }

  void List(UringConnection& connection) {
    if (connection.listed) return;
    connection.listed = true;
    listed_.push_back(&connection);
  }

  // Stops a connection. Its memory and descriptor stay until no operation in flight uses them:
  // shutting the socket down ends the receive and fails a send that waits for room.
  void Close(UringConnection& connection) {
    if (!connection.closing) {
      connection.closing = true;
      if (connection.receiving || connection.sending) ::shutdown(connection.fd, SHUT_RDWR);
    }
    Release(connection);
  }

  void Release(UringConnection& connection) {
    if (!connection.closing || connection.receiving || connection.sending || connection.listed) {
      return;
    }
    io_uring_sqe& entry = NextEntry();
    io_uring_prep_close(&entry, connection.fd);
    io_uring_sqe_set_data(&entry, &close_);
    delete &connection;
  }

  // The buffers counted in this batch go back to the kernel first, so that receives armed again
  // after running out find some.
  void AfterBatch() {
    if (givenBack_ > 0) {
      io_uring_buf_ring_advance(bufferRing_, static_cast<int>(givenBack_));
      givenBack_ = 0;
    }
    for (UringConnection* connection : listed_) {
      connection->listed = false;
      if (!connection->closing) {
        if (!connection->receiving) ArmReceive(*connection);
        if (!connection->sending && connection->owed > 0) Send(*connection);
      }
      Release(*connection);
    }
    listed_.clear();
  }

  const Shared& shared_;
  int listenFd_;
  std::size_t replySize_;
  io_uring ring_{};
  io_uring_buf_ring* bufferRing_ = nullptr;
  std::vector<char> buffers_;
  unsigned givenBack_ = 0;  // buffers added to the ring since it was last advanced
  std::vector<UringConnection*> listed_;
  Pending accept_{Operation::kAccept, nullptr};
  Pending close_{Operation::kClose, nullptr};
};

bool ParseOptions(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.port = std::atoi(argv[1]);
  if (options.port <= 0 || options.port > 65535) return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "uring") {
      options.uring = true;
    } else if (word == "reuseport") {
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
                 "[EVENTS_PER_WAIT]\n"
                 "       null_server PORT uring\n");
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
  const std::string reply = MakeReply(std::to_string(options.port));
  shared.replySize = reply.size();
  for (std::size_t i = 0; i < kRepliesPerWrite; ++i) shared.replies += reply;
  if (options.uring) {
    std::vector<int> listeners(static_cast<std::size_t>(threads));
    for (int& listenFd : listeners) listenFd = Listen(options.port, true);
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < listeners.size(); ++i) {
      pool.emplace_back([&shared, &listeners, i] { UringLoop(shared, listeners[i]).Run(); });
    }
    UringLoop(shared, listeners[0]).Run();
  }

  const bool perThread = options.accepting == Accepting::kReusePort;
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
