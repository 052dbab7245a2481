#include "helper/http/epoll_loop.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/errno_text.hpp"
#include "helper/logger.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

constexpr int kEventsPerWait = 256;
// A loop looks for sockets handed to it after this many events of a batch.
constexpr std::size_t kEventsPerArrivalCheck = 16;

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

}  // namespace

Result<std::unique_ptr<EpollLoop>> EpollLoop::Start(HeldBudget& budget, HandOffGate& handoffs,
                                                    LoopSettings settings) {
  auto loop = std::make_unique<EpollLoop>(budget, handoffs, settings);
  loop->epoll_.Reset(base::AboveStandardStreams(::epoll_create1(EPOLL_CLOEXEC)));
  if (!loop->epoll_) return Failure("epoll_create1: " + base::ErrnoText(errno));
  if (!loop->OpenWake()) return Failure("eventfd: " + base::ErrnoText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(loop->epoll_.Get(), EPOLL_CTL_ADD, loop->WakeFd(), &event) != 0) {
    return Failure("epoll_ctl: " + base::ErrnoText(errno));
  }
  Result<void> started = loop->StartThread([raw = loop.get()] { raw->Run(); });
  if (!started) return base::FailureOf(started);
  return loop;
}

EpollLoop::~EpollLoop() { StopThread(); }

void EpollLoop::Run() {
  std::array<epoll_event, kEventsPerWait> events{};
  while (!Stopping()) {
    const int ready = ::epoll_wait(epoll_.Get(), events.data(), kEventsPerWait, Timeout());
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
        OnEvent(*static_cast<Slot*>(event.data.ptr), event.events);
      }
      if (static_cast<std::size_t>(i) % kEventsPerArrivalCheck == kEventsPerArrivalCheck - 1 &&
          Arrived()) {
        registered += TakeArrivals(kEventsPerArrivalCheck);
      }
    }
    TakeArrivalsAfter(static_cast<std::size_t>(ready), registered);
    AfterBatch(woken);
  }
}

int EpollLoop::Timeout() const {
  if (Arrived()) return 0;  // sockets left by the last batch
  const std::optional<Clock::time_point> next = NextDeadline();
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

void EpollLoop::Add(base::UniqueFd fd, const Router& router) {
  Slot* const slot = NewSlot(std::move(fd), router);
  if (slot == nullptr) return;
  epoll_event event{};
  event.events = EventsOf(Watch::kInput);
  event.data.ptr = slot;
  // Input that came before the registration is reported by it.
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, slot->connection.Fd(), &event) != 0) {
    Remove(*slot);
  }
}

void EpollLoop::OnEvent(Slot& slot, std::uint32_t events) {
  // Once the peer has shut down its side, its input is read up to the end at once.
  const bool peerDone = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  switch (slot.phase) {
    case Phase::kServing:
      Apply(slot, Serve(slot, peerDone));
      break;
    case Phase::kWaiting:
      // Its input stays unread; it is watched for nothing but failure, and is let go then.
      if ((events & (EPOLLHUP | EPOLLERR)) != 0) Remove(slot);
      break;
    case Phase::kLingering:
      static_cast<void>(Linger(slot));
      break;
    case Phase::kEnding:
      break;
  }
}

Step EpollLoop::Serve(Slot& slot, bool peerDone) {
  try {
    return slot.connection.Serve(context_, peerDone);
  } catch (const std::exception&) {
    // A reply that cannot be built (no memory) ends only its own connection.
    context_.Discard();
    return Step::kClose;
  }
}

void EpollLoop::Resume(Slot& slot) {
  // Its end of stream may have been signalled while it waited.
  Apply(slot, Serve(slot, true));
}

void EpollLoop::Apply(Slot& slot, Step step) {
  switch (step) {
    case Step::kKeep:
      break;
    case Step::kClose:
      Remove(slot);
      return;
    case Step::kLinger:
      if (!BeginLinger(slot)) return;
      break;
    case Step::kWait:
      // It counted itself as waiting in the budget before its last try.
      Move(slot, Phase::kWaiting);
      break;
  }
  Rewatch(slot);
}

void EpollLoop::Rewatch(Slot& slot) {
  Watch wanted = Watch::kInput;
  if (slot.phase == Phase::kWaiting) {
    wanted = Watch::kNone;
  } else if (slot.phase == Phase::kServing && slot.connection.Sending()) {
    wanted = Watch::kOutput;
  }
  if (wanted == slot.watch) return;
  epoll_event event{};
  event.events = EventsOf(wanted);
  event.data.ptr = &slot;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, slot.connection.Fd(), &event) != 0) {
    Remove(slot);
    return;
  }
  slot.watch = wanted;
}

void EpollLoop::Remove(Slot& slot) {
  // Out of the set before the descriptor is closed: a copy of it held elsewhere (a child
  // between fork and exec holds them all) keeps the socket open, and with it a registration
  // that would report on the freed connection.
  static_cast<void>(::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, slot.connection.Fd(), nullptr));
  Free(slot);
}

}  // namespace helper::http
