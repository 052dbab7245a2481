#include "helper/http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/result.hpp"
#include "helper/http/reply.hpp"

namespace helper::http {
namespace {

using base::Failure;
using base::Result;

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

Step Connection::Serve(Context& context, bool peerDone) {
  bool drained = false;
  for (;;) {
    if (!out_.empty()) {
      const Result<std::size_t, int> sent = SendSome(Fd(), out_);
      if (!sent) return Step::kClose;
      if (!Sent(context, *sent)) return Step::kKeep;  // goes on when the socket has room
    }
    if (session_.Closing()) return Step::kLinger;

    Turn turn = PlanInput(context);
    if (turn.kind == Turn::kAgain) continue;
    if (turn.kind == Turn::kStop) return turn.step;
    ReadBuffer& in = *turn.in;
    if (turn.kind == Turn::kRead) {
      const ssize_t got = ::recv(Fd(), in.data.get() + in.size, turn.space, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Step::kKeep : Step::kClose;
      }
      if (got == 0) return Step::kClose;
      in.size += static_cast<std::size_t>(got);
      drained = !peerDone && static_cast<std::size_t>(got) < turn.space;
    }

    turn = FeedInput(context, in);
    if (turn.kind == Turn::kAgain) continue;
    if (turn.kind == Turn::kStop) return turn.step;
    std::string& replies = context.sharedOut;
    if (!replies.empty()) {
      const Result<std::size_t, int> sent = SendSome(Fd(), replies);
      if (!sent) {
        context.ClearSharedOut();
        return Step::kClose;
      }
      if (*sent < replies.size()) {
        KeepReplies(context, *sent);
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

Connection::Turn Connection::PlanInput(Context& context) {
  if (backlog_) {
    // The requests left when the replies reached the cap, before anything new is read.
    backlog_ = false;
    return {.kind = Turn::kFeed, .in = &in_};
  }
  ReadBuffer* in = in_.data == nullptr ? &context.sharedIn : &in_;
  if (in->size == in->capacity) {
    const Step grown = Grow(context);
    if (grown != Step::kKeep) return {.kind = Turn::kStop, .step = grown};
  }
  std::size_t space = std::min(in->capacity - in->size, kReadBufferSize);
  if (!escalated_ && in == &context.sharedIn && context.held.Tight()) {
    // What is read may have to be kept: no more than the connection may hold.
    space = std::min(space, Room(false));
    if (space == 0) {
      const Step granted = Grant(context, kReadBufferSize);
      if (granted != Step::kKeep) return {.kind = Turn::kStop, .step = granted};
      return {.kind = Turn::kAgain};
    }
  }
  return {.kind = Turn::kRead, .in = in, .space = space};
}

Connection::Turn Connection::FeedInput(Context& context, ReadBuffer& input) {
  ReadBuffer* in = &input;
  std::string& replies = context.sharedOut;
  const bool tight = !escalated_ && context.held.Tight();
  if (tight && Room(true) == 0) {
    // Its own bytes fill what it may hold: more of the budget before any reply.
    if (in == &context.sharedIn) {
      KeepInput(context, *in);
      in = &in_;
    }
    backlog_ = true;
    const Step granted = Grant(context, kUnaskedReply);
    if (granted != Step::kKeep) return {.kind = Turn::kStop, .step = granted};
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
    if (granted != Step::kKeep) return {.kind = Turn::kStop, .step = granted};
    return {.kind = Turn::kAgain};
  }
  return {.kind = Turn::kFed};
}

void Connection::KeepReplies(Context& context, std::size_t sent) {
  out_ = context.buffers.TakeOutput();
  out_.assign(context.sharedOut, sent);
  context.ClearSharedOut();
  Settle(context);
}

bool Connection::Sent(Context& context, std::size_t count) {
  out_.erase(0, count);
  if (!out_.empty()) return false;
  context.buffers.Give(std::move(out_));
  out_ = std::string();
  Settle(context);
  return true;
}

bool Connection::StartLinger(Context& context) {
  if (::shutdown(Fd(), SHUT_WR) != 0) return false;
  context.buffers.Give(std::move(in_));
  in_ = ReadBuffer{};
  Settle(context);
  return true;
}

Connection::Drained Connection::Drain(Context& context) {
  ReadBuffer& scratch = context.sharedIn;
  Drained drained = Drained::kNothing;
  for (;;) {
    const ssize_t got = ::recv(Fd(), scratch.data.get(), scratch.capacity, MSG_DONTWAIT);
    if (got > 0) {
      drained = Drained::kBytes;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? drained : Drained::kEnded;
  }
}

void Connection::Release(Context& context) {
  context.buffers.Give(std::move(in_));
  in_ = ReadBuffer{};
  context.buffers.Give(std::move(out_));
  out_ = std::string();
  Settle(context);
}

std::size_t Connection::Room(bool withoutInput) const {
  const std::size_t own = (withoutInput ? 0 : in_.capacity) + UnsentBytes();
  const std::size_t may = kAllowance + reserved_;
  return may > own ? may - own : 0;
}

void Connection::SettleChanged(Context& context) {
  HeldBudget& budget = context.held;
  const std::size_t counted = CountedWith(in_.capacity, context.making);
  if (escalated_) {
    // Back to what the shared part can hold: the reserve goes to the next that needs it.
    if (counted > 0 && !budget.Take(counted)) return;
    escalated_ = false;
    reserved_ = static_cast<std::uint32_t>(counted);
    budget.GiveReserve();
    return;
  }
  if (counted == reserved_) return;
  if (counted < reserved_) {
    budget.Give(reserved_ - counted);
  } else {
    budget.Force(counted - reserved_);
  }
  reserved_ = static_cast<std::uint32_t>(counted);
}

Step Connection::Claim(Context& context, std::size_t wanted) {
  if (escalated_ || wanted <= reserved_) return Step::kKeep;
  HeldBudget& budget = context.held;
  for (bool counted = false;; counted = true) {
    if (budget.Take(wanted - reserved_)) {
      reserved_ = static_cast<std::uint32_t>(wanted);
    } else if (budget.TakeReserve()) {
      // The reserve covers all the connection holds until it is back within its allowance.
      escalated_ = true;
      if (reserved_ > 0) budget.Give(std::exchange(reserved_, 0));
    } else if (!counted) {
      // Counted as waiting before it tries again: bytes given back after that try wake it, and
      // bytes given back before it are found by it.
      budget.AddWaiting(1);
      continue;
    } else {
      return Step::kWait;  // the loop counts it out once it stops waiting
    }
    if (counted) budget.AddWaiting(-1);
    return Step::kKeep;
  }
}

Step Connection::Grant(Context& context, std::size_t bytes) {
  return Claim(context, CountedWith(in_.capacity) + bytes);
}

Step Connection::Grow(Context& context) {
  if (in_.data == nullptr) return Step::kClose;  // the shared buffer: KeepInput takes it over
  const std::size_t capacity = std::min(in_.capacity * 2, kMaxReadBuffer);
  if (capacity <= in_.capacity) return Step::kClose;
  const Step claimed = Claim(context, CountedWith(capacity));
  if (claimed != Step::kKeep) return claimed;
  Replace(context, NewBytes(capacity), capacity);
  return Step::kKeep;
}

void Connection::Replace(Context& context, Bytes data, std::size_t capacity) {
  std::memcpy(data.get(), in_.data.get(), in_.size);
  ReadBuffer old{std::move(in_.data), 0, in_.capacity};
  in_.data = std::move(data);
  in_.capacity = capacity;
  context.buffers.Give(std::move(old));
}

void Connection::KeepSomeInput(Context& context, ReadBuffer& in) {
  if (&in == &context.sharedIn) {
    if (in.size == 0) return;
    if (!escalated_ && context.held.Tight() && Room(false) < kReadBufferSize) {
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
    const std::size_t unsent = UnsentBytes() + context.making;
    const std::size_t allowanceLeft = kAllowance > unsent ? kAllowance - unsent : 0;
    if ((escalated_ || context.held.Tight()) && in_.size <= allowanceLeft) {
      // Within the allowance, so that the reserve or the shared part is given back whole.
      Replace(context, NewBytes(allowanceLeft), allowanceLeft);
    } else {
      ReadBuffer small = context.buffers.TakeInput();
      Replace(context, std::move(small.data), small.capacity);
    }
    Settle(context);
  }
}
}  // namespace helper::http
