#include "helper/test_server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Asio looks for coroutine support in clang only through libc++'s experimental header; with
// libstdc++ the standard header serves.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#define ASIO_HAS_STD_COROUTINE 1
#endif

// Asio's scheduler trips GCC's null-dereference analysis once inlined; the warning is about
// library code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#pragma GCC diagnostic pop
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/get_ip.hpp"
#include "helper/http_reply.hpp"
#include "helper/http_router.hpp"
#include "helper/http_session.hpp"
#include "helper/logger.hpp"

namespace helper {
namespace {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

constexpr std::size_t kReadBufferSize = 16 * 1024;
// A parked connection waits in a receive of this many bytes, which holds most request heads
// whole. The reactor then reads as the data arrives and, after a short read, knows the socket
// is drained, so parking again costs no system call.
constexpr std::size_t kFirstBytes = 128;
constexpr std::size_t kMaxReadBuffer = http::kMaxHeadBytes + kReadBufferSize;
constexpr std::size_t kPooledBuffers = 64;
// After the last reply on a connection that we close, unread input is drained for a while so
// that the kernel does not answer it with a reset that could destroy the reply in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string DelayText(int milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

// Failures of accept that say nothing about the listening socket itself.
bool IsTemporaryAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
      return true;
    default:
      return false;
  }
}

int CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void SetIntOption(int fd, int level, int name, int value) {
  static_cast<void>(::setsockopt(fd, level, name, &value, sizeof value));
}

struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  std::string_view View() const { return {data.get(), size}; }
  void Consume(std::size_t count) {
    if (count == size) {
      size = 0;
    } else if (count > 0) {
      std::memmove(data.get(), data.get() + count, size - count);
      size -= count;
    }
  }
};

class Worker;

struct Connection {
  Connection(asio::io_context& context, int fd, const http::Router& router, Worker& owner)
      : socket(context.get_executor()), session(router), worker(&owner) {
    asio::error_code ec;
    socket.assign(asio::ip::tcp::v6(), fd, ec);
    socket.non_blocking(true, ec);
  }

  Connection* previous = nullptr;
  Connection* next = nullptr;
  Socket socket;
  http::Session session;
  Worker* worker;
  char first[kFirstBytes];
};

// One thread with its own event loop, serving the connections the accept loop hands to it.
class Worker {
 public:
  explicit Worker(const http::Router& router) : router_(router) {}

  ~Worker() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
    while (connections_ != nullptr) Close(connections_);
  }

  void Start() {
    thread_ = std::thread([this] { context_.run(); });
  }

  // Takes over an accepted socket; callable from any thread.
  void Adopt(int fd) {
    asio::post(context_, [this, fd] {
      auto* connection = new Connection(context_, fd, router_, *this);
      if (!connection->socket.is_open()) {
        ::close(fd);
        delete connection;
        return;
      }
      connection->next = connections_;
      if (connections_ != nullptr) connections_->previous = connection;
      connections_ = connection;
      Park(connection);
    });
  }

 private:
  // A connection whose first bytes have come is served synchronously with the worker's own
  // buffers: read what else is there, answer, write. Only when something must wait (an
  // incomplete request, a reply the socket cannot take at once, a close) does the connection get
  // a coroutine, which holds its own buffers until the work is done. In between, a connection
  // has neither frame nor buffer beyond its few first bytes.
  void OnReadable(Connection* connection, std::size_t first) {
    std::memcpy(sharedIn_.data.get(), connection->first, first);
    sharedIn_.size = first;
    bool drained = first < kFirstBytes;
    for (;;) {
      asio::error_code ec;
      bool ended = false;
      if (!drained) {
        const std::size_t space = sharedIn_.capacity - sharedIn_.size;
        const std::size_t got = connection->socket.read_some(
            asio::buffer(sharedIn_.data.get() + sharedIn_.size, space), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          drained = true;
        } else if (ec || got == 0) {
          drained = ended = true;
        } else {
          sharedIn_.size += got;
          drained = got < space;
        }
      }
      if (sharedIn_.size == 0) {
        if (ended) {
          Close(connection);
        } else {
          Park(connection);
        }
        return;
      }
      sharedIn_.Consume(connection->session.Feed(sharedIn_.View(), sharedOut_, Date()));
      std::size_t written = 0;
      if (!sharedOut_.empty()) {
        written = connection->socket.write_some(asio::buffer(sharedOut_), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          ClearSharedOut();
          sharedIn_.size = 0;
          Close(connection);
          return;
        }
        if (ec) written = 0;
      }
      if (written == sharedOut_.size() && sharedIn_.size == 0 && connection->session.Idle() &&
          !connection->session.Closing()) {
        ClearSharedOut();
        if (ended) {
          Close(connection);
        } else if (drained) {
          Park(connection);
        } else {
          continue;
        }
        return;
      }
      // Something must wait: hand what is left to a coroutine, which reads on by itself.
      ReadBuffer in = TakeBuffer();
      if (sharedIn_.size >= in.capacity) Grow(in, sharedIn_.size + 1);
      std::memcpy(in.data.get(), sharedIn_.data.get(), sharedIn_.size);
      in.size = sharedIn_.size;
      sharedIn_.size = 0;
      std::string out = TakeString();
      out.assign(sharedOut_, written);
      ClearSharedOut();
      Spawn(connection, std::move(in), std::move(out));
      return;
    }
  }

  // A long reply leaves a large buffer behind; it is not kept.
  void ClearSharedOut() {
    if (sharedOut_.capacity() > 32 * 1024) {
      std::string().swap(sharedOut_);
    } else {
      sharedOut_.clear();
    }
  }

  void Spawn(Connection* connection, ReadBuffer in, std::string out) {
    asio::co_spawn(context_, ServeConnection(*connection, std::move(in), std::move(out)),
                   [this, connection](const std::exception_ptr& failure, bool park) {
                     if (failure == nullptr && park) {
                       Park(connection);
                     } else {
                       Close(connection);
                     }
                   });
  }

  void Park(Connection* connection) {
    connection->socket.async_receive(
        asio::buffer(connection->first, kFirstBytes),
        [this, connection](const asio::error_code& ec, std::size_t got) {
          if (ec || got == 0) {
            Close(connection);
          } else {
            OnReadable(connection, got);
          }
        });
  }

  void Close(Connection* connection) {
    if (connection->previous != nullptr) connection->previous->next = connection->next;
    if (connection->next != nullptr) connection->next->previous = connection->previous;
    if (connections_ == connection) connections_ = connection->next;
    delete connection;
    if (connections_ == nullptr && !trimPending_) ScheduleTrim();
  }

  // A worker left without connections for a second gives its pooled buffers and the allocator's
  // free pages back, so memory returns to its idle level after a burst.
  void ScheduleTrim() {
    trimPending_ = true;
    trimTimer_.expires_after(std::chrono::seconds(1));
    trimTimer_.async_wait([this](const asio::error_code& ec) {
      trimPending_ = false;
      if (ec || connections_ != nullptr) return;
      std::vector<std::unique_ptr<char[]>>().swap(freeBuffers_);
      std::vector<std::string>().swap(freeStrings_);
      ::malloc_trim(0);
    });
  }

  // Finishes writing `out`, then serves requests until the input runs dry (true: park the
  // connection) or the connection ends (false).
  asio::awaitable<bool> ServeConnection(Connection& connection, ReadBuffer in, std::string out) {
    const bool park = co_await Pump(connection, in, out);
    GiveBack(std::move(in));
    GiveBack(std::move(out));
    co_return park;
  }

  asio::awaitable<bool> Pump(Connection& connection, ReadBuffer& in, std::string& out) {
    asio::error_code ec;
    if (!out.empty()) {
      if (!co_await WriteAll(connection, out)) co_return false;
      out.clear();
    }
    if (connection.session.Closing()) {
      co_await Linger(connection, in);
      co_return false;
    }
    for (;;) {
      if (in.size == in.capacity) Grow(in, in.capacity * 2);
      const std::size_t space = in.capacity - in.size;
      if (space == 0) co_return false;
      const std::size_t got =
          connection.socket.read_some(asio::buffer(in.data.get() + in.size, space), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (in.size == 0 && connection.session.Idle()) co_return true;
        co_await connection.socket.async_wait(Socket::wait_read,
                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        continue;
      }
      if (ec || got == 0) co_return false;
      in.size += got;

      const std::size_t used = connection.session.Feed(in.View(), out, Date());
      in.Consume(used);
      if (!out.empty()) {
        if (!co_await WriteAll(connection, out)) co_return false;
        out.clear();
      }
      if (connection.session.Closing()) {
        co_await Linger(connection, in);
        co_return false;
      }
      if (got < space && in.size == 0 && connection.session.Idle()) co_return true;
    }
  }

  static asio::awaitable<bool> WriteAll(Connection& connection, const std::string& out) {
    asio::error_code ec;
    const std::size_t written = connection.socket.write_some(asio::buffer(out), ec);
    if (!ec && written == out.size()) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    const std::size_t done = ec ? 0 : written;
    co_await asio::async_write(connection.socket,
                               asio::buffer(out.data() + done, out.size() - done),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<void> Linger(Connection& connection, ReadBuffer& in) {
    asio::error_code ec;
    connection.socket.shutdown(Socket::shutdown_send, ec);
    if (ec) co_return;
    asio::steady_timer timer(context_, kLingerTime);
    timer.async_wait([&connection](const asio::error_code& timerError) {
      if (!timerError) {
        asio::error_code ignored;
        connection.socket.cancel(ignored);
      }
    });
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      const std::size_t got = co_await connection.socket.async_read_some(
          asio::buffer(in.data.get(), in.capacity), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || got == 0) break;
      drained += got;
    }
    timer.cancel();
  }

  static void Grow(ReadBuffer& in, std::size_t wanted) {
    const std::size_t capacity = std::min(wanted, kMaxReadBuffer);
    if (capacity <= in.capacity) return;
    auto data = std::make_unique<char[]>(capacity);
    std::memcpy(data.get(), in.data.get(), in.size);
    in.data = std::move(data);
    in.capacity = capacity;
  }

  ReadBuffer TakeBuffer() {
    ReadBuffer buffer;
    if (!freeBuffers_.empty()) {
      buffer.data = std::move(freeBuffers_.back());
      freeBuffers_.pop_back();
    } else {
      buffer.data = std::make_unique<char[]>(kReadBufferSize);
    }
    buffer.capacity = kReadBufferSize;
    return buffer;
  }

  void GiveBack(ReadBuffer buffer) {
    if (buffer.capacity == kReadBufferSize && freeBuffers_.size() < kPooledBuffers) {
      freeBuffers_.push_back(std::move(buffer.data));
    }
  }

  std::string TakeString() {
    if (freeStrings_.empty()) return {};
    std::string text = std::move(freeStrings_.back());
    freeStrings_.pop_back();
    return text;
  }

  void GiveBack(std::string text) {
    if (text.capacity() <= 32 * 1024 && freeStrings_.size() < kPooledBuffers) {
      text.clear();
      freeStrings_.push_back(std::move(text));
    }
  }

  // The Date field's text, formatted again only when the second changes.
  std::string_view Date() {
    const std::time_t now = std::time(nullptr);
    if (now != dateSecond_) {
      dateSecond_ = now;
      date_ = http::FormatHttpDate(now);
    }
    return date_;
  }

  const http::Router& router_;
  ReadBuffer sharedIn_{std::make_unique<char[]>(kReadBufferSize), 0, kReadBufferSize};
  std::string sharedOut_;
  std::vector<std::unique_ptr<char[]>> freeBuffers_;
  std::vector<std::string> freeStrings_;
  std::time_t dateSecond_ = -1;
  std::string date_;
  Connection* connections_ = nullptr;
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  asio::steady_timer trimTimer_{context_};
  bool trimPending_ = false;
  std::thread thread_;
};

}  // namespace

struct TestServer::Impl {
  std::int64_t port;
  int workerCount;
  http::Router router = http::MakeTestRouter();
  std::vector<std::unique_ptr<Worker>> workers;
  int listenFd = -1;
  int boundPort = -1;
  std::string listenError;
  std::atomic<bool> stopping{false};
};

TestServer::TestServer(std::int64_t port, int workers) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->workerCount = workers > 0 ? workers : CpusAvailable();
}

TestServer::~TestServer() {
  Stop();
  impl_->workers.clear();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

int TestServer::Listen() {
  const std::string portText = std::to_string(impl_->port);
  if (impl_->port < 0 || impl_->port > 65535) {
    impl_->listenError = "listen tcp: address " + portText + ": invalid port";
    return -1;
  }
  const std::string where = "listen tcp :" + portText + ": ";
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = true;
  if (fd < 0 && errno == EAFNOSUPPORT) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    v6 = false;
  }
  if (fd < 0) {
    impl_->listenError = where + "socket: " + ErrnoText(errno);
    return -1;
  }
  if (v6) SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);

  sockaddr_storage address{};
  socklen_t length = 0;
  const auto port = static_cast<std::uint16_t>(impl_->port);
  if (v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_any;
    std::memcpy(&address, &in6, sizeof in6);
    length = sizeof in6;
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memcpy(&address, &in, sizeof in);
    length = sizeof in;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    impl_->listenError = where + "bind: " + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 65535) != 0) {
    impl_->listenError = where + "listen: " + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->boundPort = v6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                        : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  impl_->listenFd = fd;
  for (int i = 0; i < impl_->workerCount; ++i) {
    impl_->workers.push_back(std::make_unique<Worker>(impl_->router));
    impl_->workers.back()->Start();
  }
  return impl_->boundPort;
}

const std::string& TestServer::ListenError() const { return impl_->listenError; }

int TestServer::Workers() const { return impl_->workerCount; }

void TestServer::Serve() {
  const int fd = impl_->listenFd;
  if (fd < 0) return;
  const std::string where = "accept tcp [::]:" + std::to_string(impl_->boundPort) + ": accept4: ";
  int delayMs = 0;
  std::size_t next = 0;
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      delayMs = 0;
      SetIntOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
      // No read time limits are set, so let the kernel find peers that vanished.
      SetIntOption(client, SOL_SOCKET, SO_KEEPALIVE, 1);
      SetIntOption(client, IPPROTO_TCP, TCP_KEEPIDLE, 15);
      SetIntOption(client, IPPROTO_TCP, TCP_KEEPINTVL, 15);
      impl_->workers[next]->Adopt(client);
      next = (next + 1) % impl_->workers.size();
      continue;
    }
    const int error = errno;
    if (impl_->stopping.load()) return;
    if (error == EINTR || error == EAGAIN) continue;
    if (IsTemporaryAcceptError(error)) {
      delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
      Log("http: Accept error: " + where + ErrnoText(error) + "; retrying in " +
          DelayText(delayMs));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      continue;
    }
    Log(where + ErrnoText(error));
    return;
  }
}

void TestServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Buffers for long heads and replies come and go; a fixed threshold keeps them in their own
    // mappings, which go back to the system when freed, instead of holes in the heap. The
    // serving path hardly allocates, so a few shared heaps serve all workers, and memory comes
    // back to its idle level after a burst instead of staying spread over one heap per thread.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 4);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
    }
  });
}

void StartTestHTTPServer(std::int64_t port) {
  RaiseOpenFileLimit();
  std::thread([port] {
    const std::string portText = std::to_string(port);
    Log("Test server is running at http://" + GetIP() + ":" + portText);
    // Servers live as long as the process and are never destroyed; the list keeps them
    // reachable.
    static std::mutex mutex;
    static auto* const servers = new std::vector<TestServer*>();
    auto* const server = new TestServer(port);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      servers->push_back(server);
    }
    if (server->Listen() < 0) {
      Log(server->ListenError());
      return;
    }
    server->Serve();
  }).detach();
}

}  // namespace helper
