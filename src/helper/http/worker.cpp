#include "helper/http/worker.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "helper/http/reply.hpp"
#include "helper/http/request.hpp"
#include "helper/http/router.hpp"
#include "helper/http/session.hpp"
#include "helper/logger.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = std::size_t{16} * 1024;
constexpr std::size_t kMaxReadBuffer = kMaxHeadBytes + kReadBufferSize;
// Buffers kept for reuse per worker, and the largest reply buffer that is kept.
constexpr std::size_t kPooledBuffers = 64;
constexpr std::size_t kKeptOutputCapacity = std::size_t{32} * 1024;
// After the last reply on a connection that we close, unread input is drained for a while so
// that the kernel does not answer it with a reset that could destroy the reply in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1024} * 1024;
// A worker left without connections this long gives its pooled buffers back.
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr int kEventsPerWait = 256;

// One worker per CPU this process may run on, but workers (two descriptors each) take no more
// than a quarter of the open-file limit, so that connections find descriptors too.
int SharedWorkerCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(count), files.rlim_cur / 8));
  }
  return std::max(count, 1);
}

// An owned block of input bytes; its length is kept beside it, in ReadBuffer.
// NOLINTNEXTLINE(modernize-avoid-c-arrays): a block sized at run time, which std::array is not
using Bytes = std::unique_ptr<char[]>;
// Left uninitialised: every byte is written by a receive before it is read.
// NOLINTNEXTLINE(modernize-avoid-c-arrays): as Bytes
Bytes NewBytes(std::size_t size) { return std::make_unique_for_overwrite<char[]>(size); }

struct ReadBuffer {
  Bytes data;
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

struct Connection {
  Connection(base::UniqueFd socket, const Router& served)
      : fd(std::move(socket)), session(served) {}

  base::UniqueFd fd;
  Session session;
  ReadBuffer in;    // the start of a request not complete yet; unallocated while idle
  std::string out;  // reply bytes the socket could not take yet
  std::list<Connection>::iterator self;
  Clock::time_point lingerUntil;
  std::size_t lingered = 0;
  bool lingering = false;
};

// Sends what the socket takes at once: the count sent (0 when its buffer is full), or the error
// number when the connection failed.
Result<std::size_t, int> SendSome(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Failure(errno);
  }
}

}  // namespace

// The event loop. Connections are registered edge-triggered for input and output once, when
// they arrive, and never modified: a short read proves the receive queue empty, so the next
// arrival raises a new edge, and a request costs its receive and its send and nothing else. Only
// an end of stream that has already been signalled raises no new edge; it is read at once.
struct Worker::Loop {
  base::UniqueFd epoll;
  base::UniqueFd wake;  // an eventfd, readable while tasks are queued or the loop must stop
  std::thread thread;
  std::atomic<bool> stop{false};

  std::mutex mutex;
  std::vector<std::function<void()>> tasks;  // guarded by mutex

  std::list<Connection> serving;
  std::list<Connection> lingering;  // in the order of their deadlines
  bool trimPending = false;
  Clock::time_point trimAt;

  // One input buffer and one reply buffer serve every connection in turn; a connection holds
  // buffers of its own only while a request is incomplete or a reply is waiting to be sent.
  ReadBuffer sharedIn{NewBytes(kReadBufferSize), 0, kReadBufferSize};
  std::string sharedOut;
  std::vector<Bytes> freeBuffers;
  std::vector<std::string> freeStrings;
  std::time_t dateSecond = -1;
  std::string date;

  void Run() {
    std::array<epoll_event, kEventsPerWait> events{};
    while (!stop.load(std::memory_order_relaxed)) {
      const int ready = ::epoll_wait(epoll.Get(), events.data(), kEventsPerWait, Timeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        Log("http: worker: epoll_wait: " + base::ErrnoText(errno));
        return;
      }
      bool woken = false;
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.ptr == nullptr) {
          woken = true;
        } else {
          OnEvent(*static_cast<Connection*>(event.data.ptr), event.events);
        }
      }
      // Tasks run after the batch: one may close a connection that the batch still names.
      if (woken) RunTasks();
      if (!lingering.empty() || trimPending) ExpireTimers();
    }
  }

  void Post(std::function<void()> task) {
    bool wasEmpty = false;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      wasEmpty = tasks.empty();
      tasks.push_back(std::move(task));
    }
    if (wasEmpty) Wake();
  }

  void Wake() const {
    const std::uint64_t one = 1;
    while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void RunTasks() {
    std::uint64_t count = 0;
    static_cast<void>(::read(wake.Get(), &count, sizeof count));
    std::vector<std::function<void()>> batch;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      batch.swap(tasks);
    }
    for (auto& task : batch) task();
  }

  void Add(base::UniqueFd fd, const Router& router) {
    try {
      serving.emplace_back(std::move(fd), router);
    } catch (const std::bad_alloc&) {
      return;
    }
    Connection& connection = serving.back();
    connection.self = std::prev(serving.end());
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &connection;
    // Input that came before the registration is reported by it.
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, connection.fd.Get(), &event) != 0) {
      Close(connection);
    }
  }

  void CloseServedBy(const Router& router) {
    for (std::list<Connection>* list : {&serving, &lingering}) {
      for (auto it = list->begin(); it != list->end();) {
        Connection& connection = *it++;
        if (&connection.session.Routes() == &router) Close(connection);
      }
    }
  }

  void OnEvent(Connection& connection, std::uint32_t events) {
    bool keep = false;
    try {
      // Once the peer has shut down its side, its end of stream raises no further edge: it must
      // be read now, so a short read proves nothing.
      const bool peerDone = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      keep = connection.lingering ? Drain(connection) : Serve(connection, peerDone);
    } catch (const std::exception&) {
      // A reply that cannot be built (no memory) ends only its own connection.
      sharedIn.size = 0;
      sharedOut.clear();
      keep = false;
    }
    if (!keep) Close(connection);
  }

  // Serves what the socket holds until it is drained, its send buffer is full, or the connection
  // ends (false). Requests are answered in order; input is not read while a reply is waiting.
  // A read shorter than its buffer proves the socket drained, unless `peerDone`: then only the
  // end of the stream does.
  bool Serve(Connection& connection, bool peerDone) {
    const int fd = connection.fd.Get();
    for (;;) {
      if (!connection.out.empty()) {
        const Result<std::size_t, int> sent = SendSome(fd, connection.out);
        if (!sent) return false;
        connection.out.erase(0, *sent);
        if (!connection.out.empty()) return true;  // the next output edge goes on
        GiveBack(std::move(connection.out));
        connection.out = std::string();
      }
      if (connection.session.Closing()) return StartLinger(connection);

      ReadBuffer& in = connection.in.data != nullptr ? connection.in : sharedIn;
      if (in.size == in.capacity && !Grow(in)) return false;
      const std::size_t space = in.capacity - in.size;
      const ssize_t got = ::recv(fd, in.data.get() + in.size, space, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (got == 0) return false;
      in.size += static_cast<std::size_t>(got);
      const bool drained = !peerDone && static_cast<std::size_t>(got) < space;

      in.Consume(connection.session.Feed(in.View(), sharedOut, Date()));
      KeepInput(connection, in);
      if (!sharedOut.empty()) {
        const Result<std::size_t, int> sent = SendSome(fd, sharedOut);
        if (!sent) {
          ClearSharedOut();
          return false;
        }
        if (*sent < sharedOut.size()) {
          connection.out = TakeString();
          connection.out.assign(sharedOut, *sent);
          ClearSharedOut();
          return true;
        }
        ClearSharedOut();
      }
      if (connection.session.Closing()) return StartLinger(connection);
      if (drained) return true;
    }
  }

  // Bytes of an incomplete request move from the shared buffer into the connection's own; an
  // own buffer that has been used up goes back to the pool.
  void KeepInput(Connection& connection, ReadBuffer& in) {
    if (&in == &sharedIn) {
      if (in.size == 0) return;
      connection.in = TakeBuffer();
      std::memcpy(connection.in.data.get(), in.data.get(), in.size);
      connection.in.size = in.size;
      in.size = 0;
    } else if (in.size == 0) {
      ReleaseInput(connection);
    }
  }

  void ReleaseInput(Connection& connection) {
    GiveBack(std::move(connection.in));
    connection.in = ReadBuffer{};
  }

  // Ends the sending side and drains the input for a while (false: close at once).
  bool StartLinger(Connection& connection) {
    if (::shutdown(connection.fd.Get(), SHUT_WR) != 0) return false;
    ReleaseInput(connection);
    connection.lingering = true;
    connection.lingerUntil = Clock::now() + kLingerTime;
    lingering.splice(lingering.end(), serving, connection.self);
    return Drain(connection);
  }

  bool Drain(Connection& connection) {
    for (;;) {
      const ssize_t got = ::recv(connection.fd.Get(), sharedIn.data.get(), sharedIn.capacity, 0);
      if (got > 0) {
        connection.lingered += static_cast<std::size_t>(got);
        if (connection.lingered >= kLingerBytes) return false;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void Close(Connection& connection) {
    (connection.lingering ? lingering : serving).erase(connection.self);
    if (serving.empty() && lingering.empty() && !trimPending) {
      trimPending = true;
      trimAt = Clock::now() + kTrimDelay;
    }
  }

  // Milliseconds until the next deadline, or -1 for none.
  int Timeout() const {
    if (lingering.empty() && !trimPending) return -1;
    Clock::time_point next = Clock::time_point::max();
    if (!lingering.empty()) next = lingering.front().lingerUntil;
    if (trimPending) next = std::min(next, trimAt);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
  }

  void ExpireTimers() {
    const Clock::time_point now = Clock::now();
    while (!lingering.empty() && lingering.front().lingerUntil <= now) lingering.pop_front();
    if (trimPending && trimAt <= now) {
      trimPending = false;
      if (serving.empty() && lingering.empty()) {
        // Memory returns to its idle level after a burst.
        std::vector<Bytes>().swap(freeBuffers);
        std::vector<std::string>().swap(freeStrings);
        std::string().swap(sharedOut);
        ::malloc_trim(0);
      }
    }
  }

  static bool Grow(ReadBuffer& in) {
    const std::size_t capacity = std::min(in.capacity * 2, kMaxReadBuffer);
    if (capacity <= in.capacity) return false;
    auto data = NewBytes(capacity);
    std::memcpy(data.get(), in.data.get(), in.size);
    in.data = std::move(data);
    in.capacity = capacity;
    return true;
  }

  // A long reply leaves a large buffer behind; it is not kept.
  void ClearSharedOut() {
    if (sharedOut.capacity() > kKeptOutputCapacity) {
      std::string().swap(sharedOut);
    } else {
      sharedOut.clear();
    }
  }

  ReadBuffer TakeBuffer() {
    ReadBuffer buffer;
    if (!freeBuffers.empty()) {
      buffer.data = std::move(freeBuffers.back());
      freeBuffers.pop_back();
    } else {
      buffer.data = NewBytes(kReadBufferSize);
    }
    buffer.capacity = kReadBufferSize;
    return buffer;
  }

  void GiveBack(ReadBuffer buffer) {
    if (buffer.data != nullptr && buffer.capacity == kReadBufferSize &&
        freeBuffers.size() < kPooledBuffers) {
      freeBuffers.push_back(std::move(buffer.data));
    }
  }

  std::string TakeString() {
    if (freeStrings.empty()) return {};
    std::string text = std::move(freeStrings.back());
    freeStrings.pop_back();
    return text;
  }

  void GiveBack(std::string text) {
    if (text.capacity() > 0 && text.capacity() <= kKeptOutputCapacity &&
        freeStrings.size() < kPooledBuffers) {
      text.clear();
      freeStrings.push_back(std::move(text));
    }
  }

  // The Date field's text, formatted again only when the second changes.
  std::string_view Date() {
    const std::time_t now = std::time(nullptr);
    if (now != dateSecond) {
      dateSecond = now;
      date = FormatHttpDate(now);
    }
    return date;
  }
};

Result<std::unique_ptr<Worker>> Worker::Start() {
  auto loop = std::make_unique<Loop>();
  loop->epoll.Reset(base::AboveStandardStreams(::epoll_create1(EPOLL_CLOEXEC)));
  if (!loop->epoll) return Failure("epoll_create1: " + base::ErrnoText(errno));
  loop->wake.Reset(base::AboveStandardStreams(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
  if (!loop->wake) return Failure("eventfd: " + base::ErrnoText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(loop->epoll.Get(), EPOLL_CTL_ADD, loop->wake.Get(), &event) != 0) {
    return Failure("epoll_ctl: " + base::ErrnoText(errno));
  }
  try {
    loop->thread = std::thread([raw = loop.get()] { raw->Run(); });
  } catch (const std::system_error& failure) {
    return Failure("start worker thread: " + base::ErrnoText(failure.code().value()));
  }
  return std::unique_ptr<Worker>(new Worker(std::move(loop)));
}

Worker::Worker(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Worker::~Worker() {
  loop_->stop.store(true);
  loop_->Wake();
  loop_->thread.join();
}

void Worker::Adopt(int fd, const Router& router) {
  try {
    loop_->Post([loop = loop_.get(), fd, &router] { loop->Add(base::UniqueFd(fd), router); });
  } catch (const std::bad_alloc&) {
    ::close(fd);  // not queued
  }
}

void Worker::Drop(const Router& router) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  loop_->Post([this, &router, &done] {
    loop_->CloseServedBy(router);
    done.set_value();
  });
  finished.wait();
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int count) {
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(static_cast<std::size_t>(std::max(count, 0)));
  std::string error;
  for (int i = 0; i < count; ++i) {
    Result<std::unique_ptr<Worker>> worker = Worker::Start();
    if (!worker) {
      error = worker.Error();
      break;
    }
    workers.push_back(std::move(*worker));
  }
  if (workers.empty()) return Failure(std::move(error));
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(workers)));
}

WorkerPool::~WorkerPool() = default;

Result<WorkerPool*> WorkerPool::Shared() {
  // Never destroyed: its threads serve until the process ends.
  static std::mutex mutex;
  static WorkerPool* pool = nullptr;
  const std::lock_guard<std::mutex> lock(mutex);
  if (pool == nullptr) {
    Result<std::unique_ptr<WorkerPool>> started = Start(SharedWorkerCount());
    if (!started) return Failure(started.Error());
    pool = started->release();
  }
  return pool;
}

Worker& WorkerPool::Next() {
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

void WorkerPool::Drop(const Router& router) {
  for (const auto& worker : workers_) worker->Drop(router);
}

}  // namespace helper::http
