// One connection of a worker: its socket and session, its buffers, and its share of the held-bytes
// budget. It serves, drains and lingers as its event loop tells it, and tells the loop what it
// waits for; how events reach it is the loop's business.
//
//   Context context(budget);                 // one per loop, shared by its connections
//   Connection connection(std::move(fd), router);
//   Step step = connection.Serve(context, peerDone);
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "helper/http/buffer_pool.hpp"
#include "helper/http/held_budget.hpp"
#include "helper/http/reply.hpp"
#include "helper/http/request.hpp"
#include "helper/http/router.hpp"
#include "helper/http/session.hpp"

namespace helper::http {

// Input is read at most kReadBufferSize at a time; only a head that does not fit makes a
// connection's buffer grow, up to the head limit.
inline constexpr std::size_t kMaxReadBuffer = kMaxHeadBytes + kReadBufferSize;
// A connection stops answering requests once this many reply bytes wait to be sent, and goes on
// when the socket has taken them: a client that does not read holds little of our memory.
inline constexpr std::size_t kOutputCap = std::size_t{64} * 1024;
// The shared reply buffer is kept up to this size.
inline constexpr std::size_t kKeptSharedOutput = 2 * kOutputCap;
// The part of the budget kept for one connection at a time: enough for any one head to reach
// the limit and for the replies it brings, so that the budget never stalls every head at once.
// The connection that holds it may take more for a reply that needs it: one at a time.
inline constexpr std::size_t kBudgetReserve = kMaxReadBuffer + kOutputCap;
// What a connection may hold of its own without the budget: its buffers, its replies waiting to
// be sent and a reply waiting for its request's body. Everything beyond counts.
inline constexpr std::size_t kAllowance = std::size_t{4} * 1024;
// While the shared part of the budget has at least this much left, connections read and answer
// as if it had no bound and settle afterwards; the workers together overshoot it by at most
// this much each. Below it, a connection reads and answers only what its allowance and its
// bytes of the budget hold.
inline constexpr std::size_t kTightMark = kOutputCap + 2 * kReadBufferSize;
// Replies up to this size are made without asking the budget first, while it is not tight.
inline constexpr std::size_t kUnaskedReply = kReadBufferSize;

// What the connections of one worker share, one at a time.
struct Context {
  explicit Context(HeldBudget& budget) : held(budget) {}

  HeldBudget& held;
  BufferPool buffers;
  // Input is read here, and replies are built here; a connection keeps buffers of its own only
  // while a request is incomplete or a reply is waiting to be sent.
  ReadBuffer sharedIn{NewBytes(kReadBufferSize), 0, kReadBufferSize};
  std::string sharedOut;
  SessionScratch scratch;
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

  // Drops what a step that failed (no memory) left in the shared buffers.
  void Discard() {
    sharedIn.size = 0;
    sharedOut.clear();
    making = 0;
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
  kWait,    // it needs bytes the budget has not got: leave it unread until bytes come back
};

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
  Step Serve(Context& context, bool peerDone);

  // Serve in steps, for a loop that makes the socket calls itself and learns of their results
  // later. A turn begins with PlanInput; after the read it names (into `in`, at most `space`
  // bytes), or at once for kFeed, FeedInput answers what `in` holds; the replies it makes are in
  // the context's shared output, to be sent or kept (KeepReplies) before the next turn.
  struct Turn {
    enum Kind : std::uint8_t {
      kRead,   // read into `in`, then feed
      kFeed,   // feed `in` without reading: requests left unanswered by the last turn
      kAgain,  // the budget granted what the connection waited for: plan again
      kStop,   // hand `step` to the loop
      kFed,    // the requests read are answered, as far as they can be
    } kind;
    Step step = Step::kKeep;
    ReadBuffer* in = nullptr;
    std::size_t space = 0;
  };
  Turn PlanInput(Context& context);
  Turn FeedInput(Context& context, ReadBuffer& input);
  // Where a read that PlanInput named goes: the connection's own buffer, or the shared one.
  ReadBuffer& Input(Context& context) { return in_.data == nullptr ? context.sharedIn : in_; }
  // Keeps the replies in the shared output from byte `sent` on, to be sent later.
  void KeepReplies(Context& context, std::size_t sent);
  // `count` bytes of the kept replies went out; true when none are left.
  bool Sent(Context& context, std::size_t count);
  // The replies kept, to be sent.
  std::string_view Unsent() const { return out_; }
  // Its last reply is made: once it is out, the connection lingers.
  bool Closing() const { return session_.Closing(); }
  // Closes the socket ahead of Release, for a loop whose operations on it still hold memory of
  // the connection's until they complete.
  void CloseSocket() { fd_.Reset(); }

  // Ends the sending side and gives the input back (false: close at once).
  bool StartLinger(Context& context);

  // Reads and drops input: kEnded once the peer is done (or failed), else whether bytes came.
  enum class Drained : std::uint8_t { kEnded, kNothing, kBytes };
  Drained Drain(Context& context);

  // Gives back the connection's buffers and its bytes of the budget. The last step of every
  // connection, whatever ends it.
  void Release(Context& context);

  // Bytes held of its own: buffers, replies waiting to be sent, a reply waiting for a body.
  std::size_t Held() const { return in_.capacity + UnsentBytes(); }

 private:
  std::size_t UnsentBytes() const {
    return out_.capacity() - std::string().capacity() + session_.PendingBytes();
  }

  // Bytes that count against the budget when the input buffer has `inCapacity` bytes and
  // `making` bytes of replies are being made.
  std::size_t CountedWith(std::size_t inCapacity, std::size_t making = 0) const {
    const std::size_t own = inCapacity + UnsentBytes() + making;
    return own > kAllowance ? own - kAllowance : 0;
  }

  // Bytes it may take on without more of the budget; the input it holds is not counted when
  // `withoutInput`, for replies: their request's bytes go back before the replies are kept.
  std::size_t Room(bool withoutInput) const;

  // Brings the connection's bytes of the budget to what it counts.
  void Settle(Context& context) {
    // Most steps change nothing it counts: the usual request holds nothing of its own.
    if (!escalated_ && CountedWith(in_.capacity, context.making) == reserved_) return;
    SettleChanged(context);
  }
  void SettleChanged(Context& context);

  // Takes bytes of the budget until the connection holds `wanted` of them, or the reserve when
  // the shared part has no room: kKeep when it has them, kWait when it must wait for them (and
  // is counted as waiting in the budget).
  Step Claim(Context& context, std::size_t wanted);

  // Room for `bytes` more of its own.
  Step Grant(Context& context, std::size_t bytes);

  // Doubles the input buffer for a head that fills it, within the budget: kKeep when grown,
  // kWait when the budget has no room, kClose when the buffer is at its limit.
  Step Grow(Context& context);

  // Moves the input into `data`, of `capacity` bytes, and gives the old buffer back.
  void Replace(Context& context, Bytes data, std::size_t capacity);

  // After a feed: bytes of an incomplete request move from the shared buffer into a pooled one
  // of the connection's own; a grown buffer whose large head has been answered gives its small
  // rest to a pooled one; an own buffer that has been used up goes back.
  void KeepInput(Context& context, ReadBuffer& in) {
    // The usual request came whole into the shared buffer: nothing to keep.
    if (&in == &context.sharedIn && in.size == 0) return;
    KeepSomeInput(context, in);
  }
  void KeepSomeInput(Context& context, ReadBuffer& in);

  // In an order that leaves no padding beyond the tail: an idle connection costs its size.
  base::UniqueFd fd_;
  std::uint32_t reserved_ = 0;  // bytes of the budget it holds
  Session session_;
  ReadBuffer in_;    // the start of a request not complete yet; unallocated while idle
  std::string out_;  // reply bytes the socket could not take yet

  bool escalated_ = false;  // holds the budget's reserve instead
  bool backlog_ = false;    // `in_` holds requests not answered because of the cap
};

}  // namespace helper::http
