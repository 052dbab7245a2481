#include "helper/http/worker.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <utility>
#include <vector>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "helper/http/hand_off_gate.hpp"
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

// Input is read at most this much at a time, into a shared buffer or a pooled one of this size;
// only a head that does not fit makes a connection's buffer grow, up to the head limit.
constexpr std::size_t kReadBufferSize = std::size_t{16} * 1024;
constexpr std::size_t kMaxReadBuffer = kMaxHeadBytes + kReadBufferSize;
// A connection stops answering requests once this many reply bytes wait to be sent, and goes on
// when the socket has taken them: a client that does not read holds little of our memory.
constexpr std::size_t kOutputCap = std::size_t{64} * 1024;
// Buffers kept for reuse per worker, and the largest reply buffer that is kept.
constexpr std::size_t kPooledBuffers = 64;
constexpr std::size_t kKeptOutputCapacity = std::size_t{32} * 1024;
constexpr std::size_t kKeptSharedOutput = 2 * kOutputCap;
// Memory goes back to the system this long after a worker has lost its last connection or has
// freed this many bytes of large buffers.
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr std::size_t kTrimAfterFreed = std::size_t{1024} * 1024;
constexpr int kEventsPerWait = 256;
// Sockets handed to a worker and not registered yet, per worker, before an accept loop waits.
constexpr std::size_t kHandoffsPerWorker = 64;
// A worker looks for sockets handed to it after this many events of a batch.
constexpr std::size_t kEventsPerArrivalCheck = 16;
// The default budget for held bytes: a quarter of the memory, at most this much.
constexpr std::size_t kDefaultBudgetCeiling = std::size_t{256} * 1024 * 1024;
// The part of the budget kept for one connection at a time: enough for any one head to reach
// the limit and for the replies it brings, so that the budget never stalls every head at once.
// The connection that holds it may take more for a reply that needs it: one at a time.
constexpr std::size_t kBudgetReserve = kMaxReadBuffer + kOutputCap;
// What a connection may hold of its own without the budget: its buffers, its replies waiting to
// be sent and a reply waiting for its request's body. Everything beyond counts.
constexpr std::size_t kAllowance = std::size_t{4} * 1024;
// While the shared part of the budget has at least this much left, connections read and answer
// as if it had no bound and settle afterwards; the workers together overshoot it by at most
// this much each. Below it, a connection reads and answers only what its allowance and its
// bytes of the budget hold.
constexpr std::size_t kTightMark = kOutputCap + 2 * kReadBufferSize;
// Replies up to this size are made without asking the budget first, while it is not tight.
constexpr std::size_t kUnaskedReply = kReadBufferSize;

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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ROUTERLAB_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ROUTERLAB_OWN_ALLOCATOR 1
#endif
#endif

// Gives freed memory back to the system. Under a sanitizer, whose allocator keeps its own
// memory, glibc's arenas were never set up, and trimming them from two threads at once crashes.
void TrimMemory() {
#ifndef ROUTERLAB_OWN_ALLOCATOR
  ::malloc_trim(0);
#endif
}

std::size_t DefaultBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kDefaultBudgetCeiling;
  return std::min(static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(pageSize),
                  kDefaultBudgetCeiling);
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

// Input blocks of the usual size and reply buffers, taken by connections while they need them
// and given back for the next one. What is not kept is counted as freed.
class BufferPool {
 public:
  ReadBuffer TakeInput() {
    ReadBuffer buffer;
    if (!inputs_.empty()) {
      buffer.data = std::move(inputs_.back());
      inputs_.pop_back();
    } else {
      buffer.data = NewBytes(kReadBufferSize);
    }
    buffer.capacity = kReadBufferSize;
    return buffer;
  }

  void Give(ReadBuffer buffer) {
    if (buffer.data == nullptr) return;
    if (buffer.capacity == kReadBufferSize && inputs_.size() < kPooledBuffers) {
      inputs_.push_back(std::move(buffer.data));
    } else {
      freed_ += buffer.capacity;
    }
  }

  std::string TakeOutput() {
    if (outputs_.empty()) return {};
    std::string text = std::move(outputs_.back());
    outputs_.pop_back();
    return text;
  }

  void Give(std::string text) {
    if (text.capacity() > kKeptOutputCapacity || outputs_.size() >= kPooledBuffers) {
      freed_ += text.capacity();
    } else if (text.capacity() > std::string().capacity()) {
      text.clear();
      outputs_.push_back(std::move(text));
    }
  }

  // Bytes freed since the last Clear.
  std::size_t Freed() const { return freed_; }
  void NoteFreed(std::size_t bytes) { freed_ += bytes; }

  // Bytes kept for reuse.
  std::size_t Kept() const {
    std::size_t kept = inputs_.size() * kReadBufferSize;
    for (const std::string& text : outputs_) kept += text.capacity();
    return kept;
  }

  // Gives everything kept back to the allocator.
  void Clear() {
    std::vector<Bytes>().swap(inputs_);
    std::vector<std::string>().swap(outputs_);
    freed_ = 0;
  }

 private:
  std::vector<Bytes> inputs_;
  std::vector<std::string> outputs_;
  std::size_t freed_ = 0;
};

}  // namespace

// Bytes that connections of the pool hold beyond their pooled buffers. A connection takes bytes
// from the shared part as its head grows; when that has no room, it takes the reserve if no
// other connection holds it, and otherwise waits, unread, until bytes come back.
class HeldBudget {
 public:
  explicit HeldBudget(std::size_t limit)
      : shared_(limit > kBudgetReserve ? limit - kBudgetReserve : 0) {}

  bool Take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (used + bytes > shared_) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }

  // For replies already made: their head's bytes have just been given back.
  void Force(std::size_t bytes) { used_.fetch_add(bytes); }

  bool TakeReserve() { return !reserveTaken_.exchange(true); }

  // Below the mark at which connections stop settling afterwards.
  bool Tight() const { return used_.load(std::memory_order_relaxed) + kTightMark > shared_; }

  // Gives bytes back; true when a connection may be waiting for them.
  bool Give(std::size_t bytes) {
    used_.fetch_sub(bytes);
    return Returned();
  }
  bool GiveReserve() {
    reserveTaken_.store(false);
    return Returned();
  }

  // Changes with every return of bytes: a connection that failed to take bytes and then finds
  // it changed since before it tried must try again rather than wait.
  std::uint64_t Generation() const { return generation_.load(); }

  void AddWaiting(int count) { waiting_.fetch_add(count); }

 private:
  bool Returned() {
    generation_.fetch_add(1);
    return waiting_.load() > 0;
  }

  const std::size_t shared_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> reserveTaken_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> waiting_{0};
};

struct WorkerPool::Common {
  Common(std::size_t budget, std::size_t handoffLimit, Clock::duration quiet, Clock::duration total)
      : held(budget), handoffs(handoffLimit), lingerQuiet(quiet), lingerTotal(total) {}

  // Tells every worker that held bytes came back. Set before the workers' connections exist.
  void WakeWaiting() const;

  HeldBudget held;
  std::vector<Worker::Loop*> loops;
  HandOffGate handoffs;
  const Clock::duration lingerQuiet;
  const Clock::duration lingerTotal;
};

namespace {

// What the connections of one worker share, one at a time.
struct Context {
  explicit Context(WorkerPool::Common& pool) : common(pool) {}

  WorkerPool::Common& common;
  BufferPool buffers;
  // Input is read here, and replies are built here; a connection keeps buffers of its own only
  // while a request is incomplete or a reply is waiting to be sent.
  ReadBuffer sharedIn{NewBytes(kReadBufferSize), 0, kReadBufferSize};
  std::string sharedOut;
  SessionScratch scratch;
  // The budget's generation before the last failed attempt to take bytes.
  std::uint64_t budgetSeen = 0;
  // Bytes of sharedOut made for the connection being served and not sent yet: they count as its
  // own until they are sent or kept.
  std::size_t making = 0;
  std::time_t dateSecond = -1;
  std::string date;

  // The Date field's text, formatted again only when the second changes.
  std::string_view Date() {
    const std::time_t now = std::time(nullptr);
    if (now != dateSecond) {
      dateSecond = now;
      date = FormatHttpDate(now);
    }
    return date;
  }

  // A long reply leaves a large buffer behind; it is not kept.
  void ClearSharedOut() {
    making = 0;
    if (sharedOut.capacity() > kKeptSharedOutput) {
      buffers.NoteFreed(sharedOut.capacity());
      std::string().swap(sharedOut);
    } else {
      sharedOut.clear();
    }
  }
};

// What a connection's step asks of the loop.
enum class Step : std::uint8_t {
  kKeep,    // wait for its next event
  kClose,   // remove it
  kLinger,  // its last reply is out: end the sending side and drain the input
  kWait,    // its head needs bytes the budget has not got: leave it unread until bytes come back
};

enum class Phase : std::uint8_t { kServing, kWaiting, kLingering };

// What a connection is registered for.
enum class Watch : std::uint8_t {
  kInput,   // requests (and their end): serving with nothing unsent, or lingering
  kOutput,  // room for the reply bytes that wait
  kNone,    // only its failure: its input waits for the budget
};

constexpr std::uint32_t EventsOf(Watch watch) {
  switch (watch) {
    case Watch::kInput:
      return EPOLLIN | EPOLLRDHUP;
    case Watch::kOutput:
      return EPOLLOUT;
    case Watch::kNone:
      break;
  }
  return 0;
}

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

class Connection {
 public:
  Connection(base::UniqueFd socket, const Router& served)
      : fd_(std::move(socket)), session_(served) {}

  int Fd() const { return fd_.Get(); }
  const Router& Routes() const { return session_.Routes(); }
  // Reply bytes wait for room in the socket.
  bool Sending() const { return !out_.empty(); }

  // Serves what the socket holds until it is drained, its send buffer is full, or the
  // connection needs more of the loop. Requests are answered in order; input is not read while
  // a reply is waiting, nor while the replies made from the input already read wait to be sent.
  // A read shorter than its buffer proves the socket drained, unless `peerDone`: then only the
  // end of the stream does.
  Step Serve(Context& context, bool peerDone) {
    bool drained = false;
    for (;;) {
      if (!out_.empty()) {
        const Result<std::size_t, int> sent = SendSome(Fd(), out_);
        if (!sent) return Step::kClose;
        out_.erase(0, *sent);
        if (!out_.empty()) return Step::kKeep;  // goes on when the socket has room
        context.buffers.Give(std::move(out_));
        out_ = std::string();
        Settle(context);
      }
      if (session_.Closing()) return Step::kLinger;

      ReadBuffer* in = &in_;
      if (backlog_) {
        // The requests left when the replies reached the cap, before anything new is read.
        backlog_ = false;
      } else {
        if (in_.data == nullptr) in = &context.sharedIn;
        if (in->size == in->capacity) {
          const Step grown = Grow(context);
          if (grown != Step::kKeep) return grown;
        }
        std::size_t space = std::min(in->capacity - in->size, kReadBufferSize);
        if (!escalated_ && in == &context.sharedIn && context.common.held.Tight()) {
          // What is read may have to be kept: no more than the connection may hold.
          space = std::min(space, Room(false));
          if (space == 0) {
            const Step granted = Grant(context, kReadBufferSize);
            if (granted != Step::kKeep) return granted;
            continue;
          }
        }
        const ssize_t got = ::recv(Fd(), in->data.get() + in->size, space, 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          return errno == EAGAIN || errno == EWOULDBLOCK ? Step::kKeep : Step::kClose;
        }
        if (got == 0) return Step::kClose;
        in->size += static_cast<std::size_t>(got);
        drained = !peerDone && static_cast<std::size_t>(got) < space;
      }

      std::string& replies = context.sharedOut;
      const bool tight = !escalated_ && context.common.held.Tight();
      if (tight && Room(true) == 0) {
        // Its own bytes fill what it may hold: more of the budget before any reply.
        if (in == &context.sharedIn) {
          KeepInput(context, *in);
          in = &in_;
        }
        backlog_ = true;
        const Step granted = Grant(context, kUnaskedReply);
        if (granted != Step::kKeep) return granted;
      }
      std::size_t outLimit = kOutputCap;
      std::size_t replyRoom = SIZE_MAX;
      if (escalated_) {
        // The reserve's holder answers as if there were no bound: one connection at a time.
      } else if (tight) {
        outLimit = Room(true);
        replyRoom = outLimit;
      } else {
        replyRoom = std::max(kOutputCap + kUnaskedReply, Room(true));
      }
      in->Consume(
          session_.Feed(in->View(), replies, context.Date(), context.scratch, outLimit, replyRoom));
      const std::size_t wanted = session_.Wanted();
      context.making = replies.size();
      // A request whose reply finds no room waits, unanswered, until the room is granted.
      backlog_ = in->size > 0 && !session_.Closing() && (replies.size() >= outLimit || wanted > 0);
      KeepInput(context, *in);
      Settle(context);
      if (wanted > 0 && replies.empty()) {
        const Step granted = Grant(context, wanted);
        if (granted != Step::kKeep) return granted;
        continue;
      }
      if (!replies.empty()) {
        const Result<std::size_t, int> sent = SendSome(Fd(), replies);
        if (!sent) {
          context.ClearSharedOut();
          return Step::kClose;
        }
        if (*sent < replies.size()) {
          out_ = context.buffers.TakeOutput();
          out_.assign(replies, *sent);
          context.ClearSharedOut();
          Settle(context);
          return Step::kKeep;
        }
        context.ClearSharedOut();
        // The replies made for it are out: what it took for them goes back.
        if (escalated_ || reserved_ > 0) Settle(context);
      }
      if (session_.Closing()) return Step::kLinger;
      if (drained && !backlog_) return Step::kKeep;
    }
  }

  // Ends the sending side and gives the input back (false: close at once).
  bool StartLinger(Context& context) {
    if (::shutdown(Fd(), SHUT_WR) != 0) return false;
    context.buffers.Give(std::move(in_));
    in_ = ReadBuffer{};
    Settle(context);
    return true;
  }

  // Reads and drops input: kEnded once the peer is done (or failed), else whether bytes came.
  enum class Drained : std::uint8_t { kEnded, kNothing, kBytes };
  Drained Drain(Context& context) {
    ReadBuffer& scratch = context.sharedIn;
    Drained drained = Drained::kNothing;
    for (;;) {
      const ssize_t got = ::recv(Fd(), scratch.data.get(), scratch.capacity, 0);
      if (got > 0) {
        drained = Drained::kBytes;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? drained : Drained::kEnded;
    }
  }

  // Gives back the connection's buffers and its bytes of the budget. The last step of every
  // connection, whatever ends it.
  void Release(Context& context) {
    context.buffers.Give(std::move(in_));
    in_ = ReadBuffer{};
    context.buffers.Give(std::move(out_));
    out_ = std::string();
    Settle(context);
  }

  // Bytes held of its own: buffers, replies waiting to be sent, a reply waiting for a body.
  std::size_t Held() const { return in_.capacity + Unsent(); }

 private:
  std::size_t Unsent() const {
    return out_.capacity() - std::string().capacity() + session_.PendingBytes();
  }

  // Bytes that count against the budget when the input buffer has `inCapacity` bytes and
  // `making` bytes of replies are being made.
  std::size_t CountedWith(std::size_t inCapacity, std::size_t making = 0) const {
    const std::size_t own = inCapacity + Unsent() + making;
    return own > kAllowance ? own - kAllowance : 0;
  }

  // Bytes it may take on without more of the budget; the input it holds is not counted when
  // `withoutInput`, for replies: their request's bytes go back before the replies are kept.
  std::size_t Room(bool withoutInput) const {
    const std::size_t own = (withoutInput ? 0 : in_.capacity) + Unsent();
    const std::size_t may = kAllowance + reserved_;
    return may > own ? may - own : 0;
  }

  // Brings the connection's bytes of the budget to what it counts. Bytes given back wake the
  // connections that may be waiting for them.
  void Settle(Context& context) {
    HeldBudget& budget = context.common.held;
    const std::size_t counted = CountedWith(in_.capacity, context.making);
    if (escalated_) {
      // Back to what the shared part can hold: the reserve goes to the next that needs it.
      if (counted > 0 && !budget.Take(counted)) return;
      escalated_ = false;
      reserved_ = static_cast<std::uint32_t>(counted);
      if (budget.GiveReserve()) context.common.WakeWaiting();
      return;
    }
    if (counted == reserved_) return;
    if (counted < reserved_) {
      if (budget.Give(reserved_ - counted)) context.common.WakeWaiting();
    } else {
      budget.Force(counted - reserved_);
    }
    reserved_ = static_cast<std::uint32_t>(counted);
  }

  // Takes bytes of the budget until the connection holds `wanted` of them, or the reserve when
  // the shared part has no room: kKeep when it has them, kWait when it must wait for them.
  Step Claim(Context& context, std::size_t wanted) {
    if (escalated_ || wanted <= reserved_) return Step::kKeep;
    HeldBudget& budget = context.common.held;
    context.budgetSeen = budget.Generation();
    if (budget.Take(wanted - reserved_)) {
      reserved_ = static_cast<std::uint32_t>(wanted);
    } else if (budget.TakeReserve()) {
      // The reserve covers all the connection holds until it is back within its allowance.
      escalated_ = true;
      if (reserved_ > 0 && budget.Give(std::exchange(reserved_, 0))) context.common.WakeWaiting();
    } else {
      return Step::kWait;
    }
    return Step::kKeep;
  }

  // Room for `bytes` more of its own.
  Step Grant(Context& context, std::size_t bytes) {
    return Claim(context, CountedWith(in_.capacity) + bytes);
  }

  // Doubles the input buffer for a head that fills it, within the budget: kKeep when grown,
  // kWait when the budget has no room, kClose when the buffer is at its limit.
  Step Grow(Context& context) {
    if (in_.data == nullptr) return Step::kClose;  // the shared buffer: KeepInput takes it over
    const std::size_t capacity = std::min(in_.capacity * 2, kMaxReadBuffer);
    if (capacity <= in_.capacity) return Step::kClose;
    const Step claimed = Claim(context, CountedWith(capacity));
    if (claimed != Step::kKeep) return claimed;
    Replace(context, NewBytes(capacity), capacity);
    return Step::kKeep;
  }

  // Moves the input into `data`, of `capacity` bytes, and gives the old buffer back.
  void Replace(Context& context, Bytes data, std::size_t capacity) {
    std::memcpy(data.get(), in_.data.get(), in_.size);
    ReadBuffer old{std::move(in_.data), 0, in_.capacity};
    in_.data = std::move(data);
    in_.capacity = capacity;
    context.buffers.Give(std::move(old));
  }

  // After a feed: bytes of an incomplete request move from the shared buffer into a pooled one
  // of the connection's own; a grown buffer whose large head has been answered gives its small
  // rest to a pooled one; an own buffer that has been used up goes back.
  void KeepInput(Context& context, ReadBuffer& in) {
    if (&in == &context.sharedIn) {
      if (in.size == 0) return;
      if (!escalated_ && context.common.held.Tight() && Room(false) < kReadBufferSize) {
        // A block of no more than the connection may hold: the read was cut to fit it.
        in_.capacity = std::max(Room(false), in.size);
        in_.data = NewBytes(in_.capacity);
      } else {
        in_ = context.buffers.TakeInput();
      }
      std::memcpy(in_.data.get(), in.data.get(), in.size);
      in_.size = in.size;
      in.size = 0;
    } else if (in_.size == 0) {
      context.buffers.Give(std::exchange(in_, ReadBuffer{}));
      Settle(context);
    } else if (in_.capacity > kReadBufferSize && in_.size <= kReadBufferSize) {
      const std::size_t unsent = Unsent() + context.making;
      const std::size_t allowanceLeft = kAllowance > unsent ? kAllowance - unsent : 0;
      if ((escalated_ || context.common.held.Tight()) && in_.size <= allowanceLeft) {
        // Within the allowance, so that the reserve or the shared part is given back whole.
        Replace(context, NewBytes(allowanceLeft), allowanceLeft);
      } else {
        ReadBuffer small = context.buffers.TakeInput();
        Replace(context, std::move(small.data), small.capacity);
      }
      Settle(context);
    }
  }

  // In an order that leaves no padding beyond the tail: an idle connection costs its size.
  base::UniqueFd fd_;
  std::uint32_t reserved_ = 0;  // bytes of the budget it holds
  Session session_;
  ReadBuffer in_;    // the start of a request not complete yet; unallocated while idle
  std::string out_;  // reply bytes the socket could not take yet

 public:
  // Kept by the loop.
  std::list<Connection>::iterator self;
  Clock::time_point lingerUntil;  // lingering: the end of its quiet time, at most lingerEnd
  Clock::time_point lingerEnd;
  Phase phase = Phase::kServing;
  Watch watch = Watch::kInput;

 private:
  bool escalated_ = false;  // holds the budget's reserve instead
  bool backlog_ = false;    // `in_` holds requests not answered because of the cap
};

}  // namespace

// The event loop. Connections are registered level-triggered, for input while they are served,
// and changed only when a reply must wait: for output alone while its bytes wait for room (the
// input and its end would otherwise be reported on every wait, unread), and for nothing but
// failure while a head waits for the budget. A served request costs its receive and its send and
// nothing else: a read shorter than its buffer ends the turn, and input that comes later, or was
// left unread, is reported again by the next wait. Registering once, edge-triggered, for input
// and output makes the same calls, and measured 3-15% more CPU time per request at 256
// connections and up to 19% more at 1,024 (the same in one run of six), up to 10% less at 64,
// and the same within the noise at 4,096 (bench/http_bench.sh on 2 server cores).
struct Worker::Loop {
  explicit Loop(WorkerPool::Common& pool) : context(pool) {}

  base::UniqueFd epoll;
  base::UniqueFd wake;  // an eventfd, readable while tasks are queued or the loop must stop
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> budgetReturned{false};  // bytes came back: retry the waiting connections

  std::mutex mutex;
  std::vector<std::function<void()>> tasks;  // guarded by mutex
  // The loop's wait failed: it takes neither sockets nor tasks any more. Guarded by mutex.
  bool ended = false;
  // Sockets handed over and not registered yet, in the order they came; guarded by mutex.
  // They are taken up between events too, not only after a batch: under load a batch takes
  // milliseconds, and a new connection's first request waits until it is registered.
  std::vector<std::pair<int, const Router*>> arrivals;
  std::atomic<bool> arrived{false};  // arrivals is not empty

  std::list<Connection> serving;
  std::list<Connection> waiting;    // in the order they began to wait
  std::list<Connection> lingering;  // in the order of their deadlines
  bool trimPending = false;
  Clock::time_point trimAt;
  std::vector<std::pair<int, const Router*>> taken;  // arrivals being registered, kept for reuse

  Context context;

  void Run() {
    std::array<epoll_event, kEventsPerWait> events{};
    while (!stop.load(std::memory_order_relaxed)) {
      const int ready = ::epoll_wait(epoll.Get(), events.data(), kEventsPerWait, Timeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        End();
        // Logged once the loop is out of the rotation: no socket is dealt to it afterwards.
        Log("http: worker: epoll_wait: " + base::ErrnoText(error));
        return;
      }
      bool woken = false;
      std::size_t registered = 0;
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.ptr == nullptr) {
          woken = true;
        } else {
          OnEvent(*static_cast<Connection*>(event.data.ptr), event.events);
        }
        if (static_cast<std::size_t>(i) % kEventsPerArrivalCheck == kEventsPerArrivalCheck - 1 &&
            arrived.load(std::memory_order_relaxed)) {
          registered += TakeArrivals(kEventsPerArrivalCheck);
        }
      }
      // A batch registers at most as many sockets as it had events, or the hand-off bound when
      // that is more, so that registered connections waiting for their first turn cannot pile
      // up; what is left is taken by the next batch, which then does not wait for events.
      const std::size_t room = std::max(static_cast<std::size_t>(ready), kHandoffsPerWorker);
      if (registered < room && arrived.load(std::memory_order_relaxed)) {
        TakeArrivals(room - registered);
      }
      // Tasks run after the batch: one may close a connection that the batch still names.
      if (woken) RunTasks();
      if (budgetReturned.load(std::memory_order_relaxed)) RetryWaiting();
      if (context.buffers.Freed() >= kTrimAfterFreed) ScheduleTrim();
      if (!lingering.empty() || trimPending) ExpireTimers();
    }
  }

  // Queues a task for the loop's thread; false, with the task dropped, once the loop has ended.
  bool Post(std::function<void()> task) {
    bool wasEmpty = false;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (ended) return false;
      wasEmpty = tasks.empty();
      tasks.push_back(std::move(task));
    }
    if (wasEmpty) Wake();
    return true;
  }

  void Wake() const {
    const std::uint64_t one = 1;
    while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Called from any thread when bytes of the budget came back.
  void BudgetReturned() {
    if (!budgetReturned.exchange(true)) Wake();
  }

  enum class Arrival : std::uint8_t { kQueued, kNoMemory, kEnded };

  // Queues a socket handed over, for Add.
  Arrival Arrive(int fd, const Router& router) {
    bool wasEmpty = false;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (ended) return Arrival::kEnded;
      try {
        arrivals.emplace_back(fd, &router);
      } catch (const std::bad_alloc&) {
        return Arrival::kNoMemory;
      }
      wasEmpty = !arrived.exchange(true, std::memory_order_relaxed);
    }
    if (wasEmpty) Wake();
    return Arrival::kQueued;
  }

  // Ends serving, for good: the sockets queued are closed and counted back, every connection is
  // closed, and the tasks queued run, on an empty loop.
  void End() {
    std::vector<std::pair<int, const Router*>> queued;
    std::vector<std::function<void()>> batch;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      queued.swap(arrivals);
      arrived.store(false, std::memory_order_relaxed);
      batch.swap(tasks);
    }
    for (const auto& [fd, router] : queued) {
      ::close(fd);
      context.common.handoffs.Leave();
    }
    for (std::list<Connection>* list : {&serving, &waiting, &lingering}) {
      while (!list->empty()) Remove(list->front());
    }
    trimPending = false;
    context.buffers.Clear();
    std::string().swap(context.sharedOut);
    for (auto& task : batch) task();
  }

  // Registers up to `most` of the sockets queued by Arrive, the oldest first; the count taken.
  std::size_t TakeArrivals(std::size_t most) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (arrivals.size() <= most) {
        taken.swap(arrivals);
        arrived.store(false, std::memory_order_relaxed);
      } else {
        const auto end = arrivals.begin() + static_cast<std::ptrdiff_t>(most);
        taken.assign(arrivals.begin(), end);
        arrivals.erase(arrivals.begin(), end);
      }
    }
    for (const auto& [fd, router] : taken) {
      Add(base::UniqueFd(fd), *router);
      context.common.handoffs.Leave();
    }
    const std::size_t count = taken.size();
    taken.clear();
    return count;
  }

  // Closes the sockets that were never registered.
  ~Loop() {
    for (const auto& [fd, router] : arrivals) ::close(fd);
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
    event.events = EventsOf(Watch::kInput);
    event.data.ptr = &connection;
    // Input that came before the registration is reported by it.
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, connection.Fd(), &event) != 0) {
      Remove(connection);
    }
  }

  void CloseServedBy(const Router& router) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      std::erase_if(arrivals, [this, &router](const std::pair<int, const Router*>& arrival) {
        if (arrival.second != &router) return false;
        ::close(arrival.first);
        context.common.handoffs.Leave();
        return true;
      });
      if (arrivals.empty()) arrived.store(false, std::memory_order_relaxed);
    }
    for (std::list<Connection>* list : {&serving, &waiting, &lingering}) {
      for (auto it = list->begin(); it != list->end();) {
        Connection& connection = *it++;
        if (&connection.Routes() == &router) Remove(connection);
      }
    }
  }

  void Measure(WorkerPool::Footprint& total) const {
    for (const std::list<Connection>* list : {&serving, &waiting, &lingering}) {
      for (const Connection& connection : *list) {
        ++total.connections;
        total.heldBytes += connection.Held();
      }
    }
    total.keptBytes +=
        context.buffers.Kept() + context.sharedOut.capacity() - std::string().capacity();
  }

  void OnEvent(Connection& connection, std::uint32_t events) {
    // Once the peer has shut down its side, its input is read up to the end at once.
    const bool peerDone = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    switch (connection.phase) {
      case Phase::kServing:
        Apply(connection, Serve(connection, peerDone));
        break;
      case Phase::kWaiting:
        // Its input stays unread; it is watched for nothing but failure, and is let go then.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) Remove(connection);
        break;
      case Phase::kLingering:
        Linger(connection);
        break;
    }
  }

  // Drains a lingering connection; its quiet time starts again with every byte, until its end.
  void Linger(Connection& connection) {
    switch (connection.Drain(context)) {
      case Connection::Drained::kEnded:
        Remove(connection);
        return;
      case Connection::Drained::kNothing:
        return;
      case Connection::Drained::kBytes:
        break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= connection.lingerEnd) {
      Remove(connection);
      return;
    }
    connection.lingerUntil = std::min(now + context.common.lingerQuiet, connection.lingerEnd);
    // To the back: the list is kept in about the order of the quiet times' ends, which expire
    // from its front; one whose end has passed while it sends on is ended at its next event.
    lingering.splice(lingering.end(), lingering, connection.self);
  }

  Step Serve(Connection& connection, bool peerDone) {
    try {
      return connection.Serve(context, peerDone);
    } catch (const std::exception&) {
      // A reply that cannot be built (no memory) ends only its own connection.
      context.sharedIn.size = 0;
      context.sharedOut.clear();
      context.making = 0;
      return Step::kClose;
    }
  }

  void Apply(Connection& connection, Step step) {
    switch (step) {
      case Step::kKeep:
        break;
      case Step::kClose:
        Remove(connection);
        return;
      case Step::kLinger:
        if (!connection.StartLinger(context)) {
          Remove(connection);
          return;
        }
        Move(connection, Phase::kLingering);
        connection.lingerEnd = Clock::now() + context.common.lingerTotal;
        connection.lingerUntil =
            std::min(Clock::now() + context.common.lingerQuiet, connection.lingerEnd);
        if (connection.Drain(context) == Connection::Drained::kEnded) {
          Remove(connection);
          return;
        }
        break;
      case Step::kWait:
        Move(connection, Phase::kWaiting);
        // Bytes that came back after the failed attempt and before the connection counted as
        // waiting would otherwise wake nobody.
        if (context.common.held.Generation() != context.budgetSeen) BudgetReturned();
        break;
    }
    Rewatch(connection);
  }

  // Registers the connection for what its state waits for, when that has changed.
  void Rewatch(Connection& connection) {
    Watch wanted = Watch::kInput;
    if (connection.phase == Phase::kWaiting) {
      wanted = Watch::kNone;
    } else if (connection.phase == Phase::kServing && connection.Sending()) {
      wanted = Watch::kOutput;
    }
    if (wanted == connection.watch) return;
    epoll_event event{};
    event.events = EventsOf(wanted);
    event.data.ptr = &connection;
    if (::epoll_ctl(epoll.Get(), EPOLL_CTL_MOD, connection.Fd(), &event) != 0) {
      Remove(connection);
      return;
    }
    connection.watch = wanted;
  }

  std::list<Connection>& ListOf(Phase phase) {
    switch (phase) {
      case Phase::kServing:
        return serving;
      case Phase::kWaiting:
        return waiting;
      case Phase::kLingering:
        break;
    }
    return lingering;
  }

  void Move(Connection& connection, Phase phase) {
    if (connection.phase == Phase::kWaiting) context.common.held.AddWaiting(-1);
    if (phase == Phase::kWaiting) context.common.held.AddWaiting(1);
    ListOf(phase).splice(ListOf(phase).end(), ListOf(connection.phase), connection.self);
    connection.phase = phase;
  }

  // Gives every waiting connection, in the order they began to wait, another try at the budget.
  void RetryWaiting() {
    budgetReturned.store(false);
    std::list<Connection> retry;
    retry.splice(retry.end(), waiting);
    while (!retry.empty()) {
      Connection& connection = retry.front();
      serving.splice(serving.end(), retry, retry.begin());
      context.common.held.AddWaiting(-1);
      connection.phase = Phase::kServing;
      // Its end of stream may have been signalled while it waited.
      Apply(connection, Serve(connection, true));
    }
  }

  // The one way out for a connection, whatever ends it.
  void Remove(Connection& connection) {
    // Out of the set before the descriptor is closed: a copy of it held elsewhere (a child
    // between fork and exec holds them all) keeps the socket open, and with it a registration
    // that would report on the freed connection.
    static_cast<void>(::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, connection.Fd(), nullptr));
    connection.Release(context);
    if (connection.phase == Phase::kWaiting) context.common.held.AddWaiting(-1);
    ListOf(connection.phase).erase(connection.self);
    if (serving.empty() && waiting.empty() && lingering.empty()) ScheduleTrim();
  }

  void ScheduleTrim() {
    if (trimPending) return;
    trimPending = true;
    trimAt = Clock::now() + kTrimDelay;
  }

  // Milliseconds until the next deadline, or -1 for none.
  int Timeout() const {
    if (arrived.load(std::memory_order_relaxed)) return 0;  // sockets left by the last batch
    if (lingering.empty() && !trimPending) return -1;
    Clock::time_point next = Clock::time_point::max();
    if (!lingering.empty()) next = lingering.front().lingerUntil;
    if (trimPending) next = std::min(next, trimAt);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
  }

  void ExpireTimers() {
    const Clock::time_point now = Clock::now();
    while (!lingering.empty() && lingering.front().lingerUntil <= now) Remove(lingering.front());
    if (trimPending && trimAt <= now) {
      // Memory returns to the system after a burst, whatever connections remain.
      trimPending = false;
      context.buffers.Clear();
      if (context.sharedOut.capacity() > std::string().capacity())
        std::string().swap(context.sharedOut);
      TrimMemory();
    }
  }
};

void WorkerPool::Common::WakeWaiting() const {
  for (Worker::Loop* loop : loops) loop->BudgetReturned();
}

Result<std::unique_ptr<Worker>> Worker::Start(WorkerPool::Common& common) {
  auto loop = std::make_unique<Loop>(common);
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

bool Worker::Adopt(int fd, const Router& router) {
  switch (loop_->Arrive(fd, router)) {
    case Loop::Arrival::kQueued:
      break;
    case Loop::Arrival::kNoMemory:
      ::close(fd);
      loop_->context.common.handoffs.Leave();
      break;
    case Loop::Arrival::kEnded:
      return false;
  }
  return true;
}

// An ended loop holds nothing: there is nothing to wait for.
void Worker::Drop(const Router& router) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  const bool posted = loop_->Post([this, &router, &done] {
    loop_->CloseServedBy(router);
    done.set_value();
  });
  if (posted) finished.wait();
}

void Worker::Measure(WorkerPool::Footprint& total) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  const bool posted = loop_->Post([this, &total, &done] {
    loop_->Measure(total);
    done.set_value();
  });
  if (posted) finished.wait();
}

WorkerPool::WorkerPool(std::unique_ptr<Common> common, std::vector<std::unique_ptr<Worker>> workers)
    : common_(std::move(common)), workers_(std::move(workers)) {}

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int count, const Settings& settings) {
  const auto wanted = static_cast<std::size_t>(std::max(count, 0));
  const std::size_t perWorker =
      settings.handoffsPerWorker > 0 ? settings.handoffsPerWorker : kHandoffsPerWorker;
  auto common = std::make_unique<Common>(
      settings.heldBudget > 0 ? settings.heldBudget : DefaultBudget(),
      perWorker * std::max<std::size_t>(wanted, 1), settings.lingerQuiet, settings.lingerTotal);
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(wanted);
  std::string error;
  for (std::size_t i = 0; i < wanted; ++i) {
    Result<std::unique_ptr<Worker>> worker = Worker::Start(*common);
    if (!worker) {
      error = worker.Error();
      break;
    }
    common->loops.push_back((*worker)->loop_.get());
    workers.push_back(std::move(*worker));
  }
  if (workers.empty()) return Failure(std::move(error));
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(common), std::move(workers)));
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

bool WorkerPool::Adopt(int fd, const Router& router) {
  common_->handoffs.Enter();
  // A worker whose loop has ended refuses the socket; the next in turn is asked instead.
  for (std::size_t asked = 0; asked < workers_.size(); ++asked) {
    const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    if (workers_[turn]->Adopt(fd, router)) return true;
  }
  ::close(fd);
  common_->handoffs.Leave();
  return false;
}

void WorkerPool::Drop(const Router& router) {
  for (const auto& worker : workers_) worker->Drop(router);
}

WorkerPool::Footprint WorkerPool::Measure() {
  Footprint total;
  for (const auto& worker : workers_) worker->Measure(total);
  return total;
}

}  // namespace helper::http
