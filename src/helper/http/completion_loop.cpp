#include "helper/http/completion_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <string>
#include <utility>

#include "base/errno_text.hpp"
#include "helper/logger.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

constexpr unsigned kSubmissions = 2048;
constexpr unsigned kCompletions = 8192;
// The provided blocks: a receive into them takes at most one, so at most the allowance, and a
// connection keeps what it read beyond a complete request only as it would from the shared
// buffer. Enough of them for the receives of a busy batch; one that finds none waits for the
// next batch.
constexpr std::size_t kBlockSize = kAllowance;
constexpr int kGroup = 0;
// Blocks the ring offers at first, and again after a trim. The ring offers the blocks used last
// first and no more than a batch has needed, so that the pages receives write stay few.
constexpr unsigned kFirstOffer = 16;
constexpr std::uint64_t kTagMask = 7;
// User data that no slot has: the wake-up descriptor's poll; a cancel's own completion has 0.
constexpr std::uint64_t kWakeData = 8;
constexpr std::size_t kCompletionsPerArrivalCheck = 16;
// Closing, the loop waits this often this long for the operations of its connections to end.
constexpr int kShutdownWaits = 200;
constexpr long kShutdownWaitNs = 10'000'000;

constexpr std::uint8_t Bit(CompletionLoop::Op op) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(op));
}

std::uint64_t Tagged(Slot& slot, CompletionLoop::Op op) {
  static_assert(alignof(Slot) > kTagMask);
  return reinterpret_cast<std::uintptr_t>(&slot) | static_cast<std::uint64_t>(op);
}

std::size_t PageRounded(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

Result<std::unique_ptr<CompletionLoop>> CompletionLoop::Start(HeldBudget& budget,
                                                              HandOffGate& handoffs,
                                                              LoopSettings settings) {
  auto loop = std::make_unique<CompletionLoop>(budget, handoffs, settings);
  if (!loop->OpenWake()) return Failure("eventfd: " + base::ErrnoText(errno));
  // The ring is set up on the thread that uses it: only that thread may submit to it.
  std::promise<Result<void>> ready;
  std::future<Result<void>> setUp = ready.get_future();
  Result<void> started = loop->StartThread([raw = loop.get(), &ready] {
    Result<void> result = raw->SetUp();
    const bool serving = static_cast<bool>(result);
    ready.set_value(std::move(result));
    if (serving) raw->Run();
  });
  if (!started) return base::FailureOf(started);
  Result<void> result = setUp.get();
  if (!result) return base::FailureOf(result);
  return loop;
}

CompletionLoop::~CompletionLoop() {
  StopThread();
  if (ringReady_) ::io_uring_queue_exit(&ring_);
  if (mappedBytes_ > 0) ::munmap(provided_, mappedBytes_);
}

Result<void> CompletionLoop::SetUp() {
  // A power of two, as the ring of blocks needs, of at least 1 and at most 2^15.
  blockCount_ = std::bit_floor(std::clamp<unsigned>(settings_.receiveBlocks, 1, 32768));
  offering_ = std::min(kFirstOffer, blockCount_);
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL |
                 IORING_SETUP_CQSIZE;
  params.cq_entries = kCompletions;
  const int set = ::io_uring_queue_init_params(kSubmissions, &ring_, &params);
  if (set < 0) return Failure("io_uring_setup: " + base::ErrnoText(-set));
  ringReady_ = true;
  const int fd = base::AboveStandardStreams(ring_.ring_fd);
  if (fd < 0) return Failure("io_uring: " + base::ErrnoText(errno));
  ring_.ring_fd = ring_.enter_ring_fd = fd;

  constexpr unsigned kNeeded = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL;
  if ((params.features & kNeeded) != kNeeded) {
    return Failure("io_uring: the kernel lacks waits with a timeout or fast polling");
  }
  io_uring_probe* const probe = ::io_uring_get_probe_ring(&ring_);
  if (probe == nullptr) return Failure("io_uring: the kernel tells no operations");
  bool supported = true;
  for (const int op :
       {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL}) {
    supported = supported && ::io_uring_opcode_supported(probe, op) != 0;
  }
  ::io_uring_free_probe(probe);
  if (!supported) return Failure("io_uring: the kernel lacks an operation the loop needs");

  const std::size_t ringBytes = PageRounded(std::size_t{blockCount_} * sizeof(io_uring_buf));
  const std::size_t blockBytes = std::size_t{blockCount_} * kBlockSize;
  void* const mapped = ::mmap(nullptr, ringBytes + blockBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return Failure("mmap: " + base::ErrnoText(errno));
  mappedBytes_ = ringBytes + blockBytes;
  provided_ = static_cast<io_uring_buf_ring*>(mapped);
  blocks_ = static_cast<char*>(mapped) + ringBytes;
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(mapped);
  registration.ring_entries = blockCount_;
  registration.bgid = kGroup;
  const int registered = ::io_uring_register_buf_ring(&ring_, &registration, 0);
  if (registered < 0) return Failure("io_uring_register_buf_ring: " + base::ErrnoText(-registered));
  ::io_uring_buf_ring_init(provided_);
  spare_.reserve(blockCount_);
  for (unsigned block = blockCount_; block > 0; --block) {
    spare_.push_back(static_cast<std::uint16_t>(block - 1));
  }
  Offer();
  return {};
}

void CompletionLoop::Run() {
  while (!Stopping()) {
    if (!wakeArmed_) {
      io_uring_sqe* const sqe = NextSqe();
      if (sqe != nullptr) {
        ::io_uring_prep_poll_multishot(sqe, WakeFd(), POLLIN);
        ::io_uring_sqe_set_data64(sqe, kWakeData);
        wakeArmed_ = true;
      }
    }
    if (!Wait()) {
      const int error = errno;
      End();
      Shutdown(true);
      // Logged once the loop is out of the rotation: no socket is dealt to it afterwards.
      Log("http: worker: io_uring_enter: " + base::ErrnoText(error));
      return;
    }
    woken_ = false;
    std::size_t reaped = 0;
    std::size_t registered = 0;
    unsigned head = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      Complete(*cqe);
      ++reaped;
      if (reaped % kCompletionsPerArrivalCheck == 0 && Arrived()) {
        registered += TakeArrivals(kCompletionsPerArrivalCheck);
      }
    }
    ::io_uring_cq_advance(&ring_, static_cast<unsigned>(reaped));
    Offer();
    TakeArrivalsAfter(reaped, registered);
    // The receives that found no block try again, now that the batch's blocks are back.
    std::vector<Slot*> starved;
    starved.swap(starved_);
    for (Slot* slot : starved) {
      slot->pending &= static_cast<std::uint8_t>(~Bit(kStarved));
      Pump(*slot);
    }
    AfterBatch(woken_);
  }
  Shutdown(false);
}

bool CompletionLoop::Wait() {
  __kernel_timespec wait{};
  __kernel_timespec* timeout = nullptr;
  if (Arrived() || !starved_.empty()) {
    timeout = &wait;  // sockets or receives left by the last batch: no waiting
  } else if (const std::optional<Clock::time_point> next = NextDeadline()) {
    const auto left = std::max(*next - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = ns / 1'000'000'000;
    wait.tv_nsec = ns % 1'000'000'000;
    timeout = &wait;
  }
  io_uring_cqe* cqe = nullptr;
  const int result = ::io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, timeout, nullptr);
  if (result >= 0 || result == -ETIME || result == -EINTR || result == -EBUSY ||
      result == -EAGAIN) {
    return true;
  }
  errno = -result;
  return false;
}

void CompletionLoop::Complete(const io_uring_cqe& cqe) {
  const std::uint64_t data = cqe.user_data;
  if (data == 0) return;  // a cancel's own result
  if (data == kWakeData) {
    woken_ = true;
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) wakeArmed_ = false;
    return;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the user data carries the slot's address
  Slot& slot = *reinterpret_cast<Slot*>(data & ~kTagMask);
  const auto op = static_cast<Op>(data & kTagMask);
  slot.pending &= static_cast<std::uint8_t>(~Bit(op));
  if (slot.phase == Phase::kEnding) {
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
      Recycle(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
    }
    FreeWhenDone(slot);
    return;
  }
  try {
    switch (op) {
      case kRecv:
        OnRecv(slot, cqe);
        break;
      case kSend:
        OnSend(slot, cqe.res);
        break;
      case kWaitPoll:
        // Its input stays unread; it is let go once it fails. A poll cancelled as it went
        // back to serving is done with.
        if (slot.phase == Phase::kWaiting && cqe.res > 0 &&
            (static_cast<unsigned>(cqe.res) & (POLLHUP | POLLERR)) != 0) {
          Remove(slot);
        }
        break;
      case kLingerPoll:
        if (slot.phase == Phase::kLingering) OnLingerPoll(slot);
        break;
      case kStarved:
        break;
    }
  } catch (const std::exception&) {
    Fail(slot);
  }
}

void CompletionLoop::Shutdown(bool release) {
  // Stopping with the pool, a connection gives nothing back to the budget: the loops that bytes
  // coming back would wake may be gone already. Only those with operations in flight need more
  // than their memory freed with the loop: they wait for their operations to end.
  releasing_ = release;
  for (std::list<Slot>* list : {&serving_, &waiting_, &lingering_}) {
    for (auto it = list->begin(); it != list->end();) {
      Slot& slot = *it++;
      if (release || (slot.pending & static_cast<std::uint8_t>(~Bit(kStarved))) != 0) {
        Remove(slot);
      }
    }
  }
  // The memory their operations use goes only once the operations have ended.
  for (int i = 0; i < kShutdownWaits && !ending_.empty(); ++i) {
    __kernel_timespec wait{.tv_sec = 0, .tv_nsec = kShutdownWaitNs};
    io_uring_cqe* cqe = nullptr;
    const int result = ::io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &wait, nullptr);
    if (result < 0 && result != -ETIME && result != -EINTR && result != -EBUSY) break;
    unsigned head = 0;
    unsigned reaped = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      Complete(*cqe);
      ++reaped;
    }
    ::io_uring_cq_advance(&ring_, reaped);
  }
  ::io_uring_queue_exit(&ring_);
  ringReady_ = false;
}

void CompletionLoop::Add(base::UniqueFd fd, const Router& router) {
  // The ring waits for bytes and room itself; on a non-blocking socket an operation that finds
  // none would fail instead.
  if (::fcntl(fd.Get(), F_SETFL, 0) != 0) return;
  Slot* const slot = NewSlot(std::move(fd), router);
  if (slot != nullptr) Pump(*slot);
}

void CompletionLoop::Remove(Slot& slot) {
  if (slot.phase == Phase::kEnding) return;
  if ((slot.pending & Bit(kStarved)) != 0) {
    std::erase(starved_, &slot);
    slot.pending &= static_cast<std::uint8_t>(~Bit(kStarved));
  }
  if (slot.pending == 0) {
    Free(slot);
    return;
  }
  for (const Op op : {kRecv, kSend, kWaitPoll, kLingerPoll}) {
    if ((slot.pending & Bit(op)) != 0) Cancel(slot, op);
  }
  // The operations hold the socket open until they end: at the next submission, as cancelled.
  slot.connection.CloseSocket();
  Move(slot, Phase::kEnding);
}

void CompletionLoop::FreeWhenDone(Slot& slot) {
  if (slot.pending != 0) return;
  if (releasing_) {
    Free(slot);
  } else {
    ending_.erase(slot.self);
  }
}

void CompletionLoop::Resume(Slot& slot) {
  if ((slot.pending & Bit(kWaitPoll)) != 0) Cancel(slot, kWaitPoll);
  Pump(slot);
}

void CompletionLoop::Trim() {
  // The blocks' pages, written by receives, are given back; the next receive into one faults
  // in a fresh page. The ring offers few again until a batch finds it dry.
  static_cast<void>(::madvise(blocks_, std::size_t{blockCount_} * kBlockSize, MADV_DONTNEED));
  offering_ = std::min(kFirstOffer, blockCount_);
}

void CompletionLoop::Pump(Slot& slot, bool replied) {
  Connection& connection = slot.connection;
  try {
    for (;;) {
      if (connection.Sending()) return;  // goes on when its send completes
      if (connection.Closing()) {
        Apply(slot, Step::kLinger);
        return;
      }
      Connection::Turn turn = connection.PlanInput(context_);
      if (turn.kind == Connection::Turn::kAgain) continue;
      if (turn.kind == Connection::Turn::kStop) {
        Apply(slot, turn.step);
        return;
      }
      if (turn.kind == Connection::Turn::kRead) {
        ArmRecv(slot, *turn.in, turn.space, replied);
        return;
      }
      turn = connection.FeedInput(context_, *turn.in);
      if (turn.kind == Connection::Turn::kAgain) continue;
      if (turn.kind == Connection::Turn::kStop) {
        Apply(slot, turn.step);
        return;
      }
      if (!context_.sharedOut.empty()) {
        connection.KeepReplies(context_, 0);
        ArmSend(slot);
        return;
      }
    }
  } catch (const std::exception&) {
    Fail(slot);
  }
}

void CompletionLoop::Feed(Slot& slot, ReadBuffer& in) {
  try {
    const Connection::Turn turn = slot.connection.FeedInput(context_, in);
    if (turn.kind == Connection::Turn::kStop) {
      Apply(slot, turn.step);
      return;
    }
    if (turn.kind == Connection::Turn::kFed && !context_.sharedOut.empty()) {
      slot.connection.KeepReplies(context_, 0);
      ArmSend(slot);
      return;
    }
  } catch (const std::exception&) {
    Fail(slot);
    return;
  }
  Pump(slot);
}

void CompletionLoop::Fail(Slot& slot) {
  // A reply that cannot be built (no memory) ends only its own connection.
  context_.Discard();
  Remove(slot);
}

void CompletionLoop::Apply(Slot& slot, Step step) {
  switch (step) {
    case Step::kKeep:
      return;
    case Step::kClose:
      Remove(slot);
      return;
    case Step::kLinger:
      if (BeginLinger(slot)) ArmPoll(slot, kLingerPoll, POLLIN | POLLRDHUP);
      return;
    case Step::kWait:
      // It counted itself as waiting in the budget before its last try.
      Move(slot, Phase::kWaiting);
      if ((slot.pending & Bit(kWaitPoll)) == 0) ArmPoll(slot, kWaitPoll, 0);
      return;
  }
}

void CompletionLoop::OnRecv(Slot& slot, const io_uring_cqe& cqe) {
  const int result = cqe.res;
  if (slot.phase != Phase::kServing) {
    // Only a serving connection receives; a block it was given goes back unread.
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
      Recycle(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
    }
    return;
  }
  if (result == -ENOBUFS) {
    // The ring ran dry in this batch: it offers more blocks from now on.
    offering_ = std::min(offering_ * 2, blockCount_);
    slot.pending |= Bit(kStarved);
    starved_.push_back(&slot);
    return;
  }
  if (result < 0 && (result == -EINTR || result == -EAGAIN)) {
    Pump(slot);
    return;
  }
  if (result <= 0) {
    Remove(slot);  // its end, or its failure
    return;
  }
  ReadBuffer& in = slot.connection.Input(context_);
  const auto got = static_cast<std::size_t>(result);
  if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
    const auto block = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    std::memcpy(in.data.get() + in.size, Block(block), got);
    Recycle(block);
  }
  in.size += got;
  Feed(slot, in);
}

void CompletionLoop::OnSend(Slot& slot, int result) {
  if (result < 0 && (result == -EINTR || result == -EAGAIN)) {
    ArmSend(slot);
    return;
  }
  if (result <= 0) {
    Remove(slot);
    return;
  }
  if (slot.connection.Sent(context_, static_cast<std::size_t>(result))) {
    Pump(slot, true);
  } else {
    ArmSend(slot);  // the rest of a short send
  }
}

void CompletionLoop::OnLingerPoll(Slot& slot) {
  if (Linger(slot)) ArmPoll(slot, kLingerPoll, POLLIN | POLLRDHUP);
}

io_uring_sqe* CompletionLoop::NextSqe() {
  io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    // The queue is full: what it holds goes to the kernel now.
    static_cast<void>(::io_uring_submit(&ring_));
    sqe = ::io_uring_get_sqe(&ring_);
  }
  return sqe;
}

void CompletionLoop::Queue(Slot& slot, Op op, io_uring_sqe* sqe) {
  ::io_uring_sqe_set_data64(sqe, Tagged(slot, op));
  slot.pending |= Bit(op);
}

void CompletionLoop::Cancel(Slot& slot, Op op) {
  io_uring_sqe* const sqe = NextSqe();
  if (sqe == nullptr) return;  // it ends on its own, with the socket
  ::io_uring_prep_cancel64(sqe, Tagged(slot, op), 0);
  ::io_uring_sqe_set_data64(sqe, 0);
}

void CompletionLoop::ArmRecv(Slot& slot, ReadBuffer& in, std::size_t space, bool replied) {
  io_uring_sqe* const sqe = NextSqe();
  if (sqe == nullptr) throw std::bad_alloc();
  if (&in == &context_.sharedIn) {
    ::io_uring_prep_recv(sqe, slot.connection.Fd(), nullptr, std::min(space, kBlockSize), 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
  } else {
    ::io_uring_prep_recv(sqe, slot.connection.Fd(), in.data.get() + in.size, space, 0);
  }
  // Right after its replies went out, a client has seldom sent more yet: the receive waits for
  // bytes without trying first.
  if (replied) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
  Queue(slot, kRecv, sqe);
}

void CompletionLoop::ArmSend(Slot& slot) {
  io_uring_sqe* const sqe = NextSqe();
  if (sqe == nullptr) throw std::bad_alloc();
  const std::string_view unsent = slot.connection.Unsent();
  ::io_uring_prep_send(sqe, slot.connection.Fd(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
  Queue(slot, kSend, sqe);
}

void CompletionLoop::ArmPoll(Slot& slot, Op op, unsigned events) {
  io_uring_sqe* const sqe = NextSqe();
  if (sqe == nullptr) throw std::bad_alloc();
  ::io_uring_prep_poll_add(sqe, slot.connection.Fd(), events);
  Queue(slot, op, sqe);
}

char* CompletionLoop::Block(std::uint16_t block) const {
  return blocks_ + std::size_t{block} * kBlockSize;
}

void CompletionLoop::Recycle(std::uint16_t block) {
  --offered_;
  spare_.push_back(block);
}

void CompletionLoop::Offer() {
  const int mask = ::io_uring_buf_ring_mask(blockCount_);
  int added = 0;
  while (offered_ < offering_ && !spare_.empty()) {
    const std::uint16_t block = spare_.back();
    spare_.pop_back();
    ::io_uring_buf_ring_add(provided_, Block(block), kBlockSize, block, mask, added);
    ++added;
    ++offered_;
  }
  if (added > 0) ::io_uring_buf_ring_advance(provided_, added);
}

}  // namespace helper::http
