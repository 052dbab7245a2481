#include "helper/http/event_loop.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include "base/errno_text.hpp"
#include "helper/logger.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

// Memory goes back to the system this long after a loop has lost its last connection or has
// freed this many bytes of large buffers.
constexpr auto kTrimDelay = std::chrono::seconds(1);
constexpr std::size_t kTrimAfterFreed = std::size_t{1024} * 1024;
constexpr int kEventsPerWait = 256;
// A loop looks for sockets handed to it after this many events of a batch.
constexpr std::size_t kEventsPerArrivalCheck = 16;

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

Result<std::unique_ptr<EventLoop>> EventLoop::Start(HeldBudget& budget, HandOffGate& handoffs,
                                                    LoopSettings settings) {
  auto loop = std::make_unique<EventLoop>(budget, handoffs, settings);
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
  return loop;
}

EventLoop::~EventLoop() {
  stop.store(true);
  Wake();
  if (thread.joinable()) thread.join();
  // The sockets that were never registered.
  for (const auto& [fd, router] : arrivals) ::close(fd);
}

// An ended loop holds nothing: there is nothing to wait for.
void EventLoop::Drop(const Router& router) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  const bool posted = Post([this, &router, &done] {
    CloseServedBy(router);
    done.set_value();
  });
  if (posted) finished.wait();
}

void EventLoop::Measure(WorkerPool::Footprint& total) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  const bool posted = Post([this, &total, &done] {
    MeasureHere(total);
    done.set_value();
  });
  if (posted) finished.wait();
}

void EventLoop::Run() {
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
        OnEvent(*static_cast<Slot*>(event.data.ptr), event.events);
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

bool EventLoop::Post(std::function<void()> task) {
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

void EventLoop::Wake() const {
  const std::uint64_t one = 1;
  while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::BudgetReturned() {
  if (!budgetReturned.exchange(true)) Wake();
}

EventLoop::Arrival EventLoop::Arrive(int fd, const Router& router) {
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

void EventLoop::End() {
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
    handoffs.Leave();
  }
  for (std::list<Slot>* list : {&serving, &waiting, &lingering}) {
    while (!list->empty()) Remove(list->front());
  }
  trimPending = false;
  context.buffers.Clear();
  std::string().swap(context.sharedOut);
  for (auto& task : batch) task();
}

std::size_t EventLoop::TakeArrivals(std::size_t most) {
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
    handoffs.Leave();
  }
  const std::size_t count = taken.size();
  taken.clear();
  return count;
}

void EventLoop::RunTasks() {
  std::uint64_t count = 0;
  static_cast<void>(::read(wake.Get(), &count, sizeof count));
  std::vector<std::function<void()>> batch;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    batch.swap(tasks);
  }
  for (auto& task : batch) task();
}

void EventLoop::Add(base::UniqueFd fd, const Router& router) {
  try {
    serving.emplace_back(std::move(fd), router);
  } catch (const std::bad_alloc&) {
    return;
  }
  Slot& slot = serving.back();
  slot.self = std::prev(serving.end());
  epoll_event event{};
  event.events = EventsOf(Watch::kInput);
  event.data.ptr = &slot;
  // Input that came before the registration is reported by it.
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, slot.connection.Fd(), &event) != 0) {
    Remove(slot);
  }
}

void EventLoop::CloseServedBy(const Router& router) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(arrivals, [this, &router](const std::pair<int, const Router*>& arrival) {
      if (arrival.second != &router) return false;
      ::close(arrival.first);
      handoffs.Leave();
      return true;
    });
    if (arrivals.empty()) arrived.store(false, std::memory_order_relaxed);
  }
  for (std::list<Slot>* list : {&serving, &waiting, &lingering}) {
    for (auto it = list->begin(); it != list->end();) {
      Slot& slot = *it++;
      if (&slot.connection.Routes() == &router) Remove(slot);
    }
  }
}

void EventLoop::MeasureHere(WorkerPool::Footprint& total) const {
  for (const std::list<Slot>* list : {&serving, &waiting, &lingering}) {
    for (const Slot& slot : *list) {
      ++total.connections;
      total.heldBytes += slot.connection.Held();
    }
  }
  total.keptBytes +=
      context.buffers.Kept() + context.sharedOut.capacity() - std::string().capacity();
}

void EventLoop::OnEvent(Slot& slot, std::uint32_t events) {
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
      Linger(slot);
      break;
  }
}

void EventLoop::Linger(Slot& slot) {
  switch (slot.connection.Drain(context)) {
    case Connection::Drained::kEnded:
      Remove(slot);
      return;
    case Connection::Drained::kNothing:
      return;
    case Connection::Drained::kBytes:
      break;
  }
  const Clock::time_point now = Clock::now();
  if (now >= slot.lingerEnd) {
    Remove(slot);
    return;
  }
  slot.lingerUntil = std::min(now + settings.lingerQuiet, slot.lingerEnd);
  // To the back: the list is kept in about the order of the quiet times' ends, which expire
  // from its front; one whose end has passed while it sends on is ended at its next event.
  lingering.splice(lingering.end(), lingering, slot.self);
}

Step EventLoop::Serve(Slot& slot, bool peerDone) {
  try {
    return slot.connection.Serve(context, peerDone);
  } catch (const std::exception&) {
    // A reply that cannot be built (no memory) ends only its own slot.connection.
    context.sharedIn.size = 0;
    context.sharedOut.clear();
    context.making = 0;
    return Step::kClose;
  }
}

void EventLoop::Apply(Slot& slot, Step step) {
  switch (step) {
    case Step::kKeep:
      break;
    case Step::kClose:
      Remove(slot);
      return;
    case Step::kLinger:
      if (!slot.connection.StartLinger(context)) {
        Remove(slot);
        return;
      }
      Move(slot, Phase::kLingering);
      slot.lingerEnd = Clock::now() + settings.lingerTotal;
      slot.lingerUntil = std::min(Clock::now() + settings.lingerQuiet, slot.lingerEnd);
      if (slot.connection.Drain(context) == Connection::Drained::kEnded) {
        Remove(slot);
        return;
      }
      break;
    case Step::kWait:
      // It counted itself as waiting in the budget before its last try.
      Move(slot, Phase::kWaiting);
      break;
  }
  Rewatch(slot);
}

void EventLoop::Rewatch(Slot& slot) {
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
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_MOD, slot.connection.Fd(), &event) != 0) {
    Remove(slot);
    return;
  }
  slot.watch = wanted;
}

std::list<Slot>& EventLoop::ListOf(Phase phase) {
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

void EventLoop::Move(Slot& slot, Phase phase) {
  if (slot.phase == Phase::kWaiting) context.held.AddWaiting(-1);
  ListOf(phase).splice(ListOf(phase).end(), ListOf(slot.phase), slot.self);
  slot.phase = phase;
}

void EventLoop::RetryWaiting() {
  budgetReturned.store(false);
  std::list<Slot> retry;
  retry.splice(retry.end(), waiting);
  while (!retry.empty()) {
    Slot& slot = retry.front();
    serving.splice(serving.end(), retry, retry.begin());
    context.held.AddWaiting(-1);
    slot.phase = Phase::kServing;
    // Its end of stream may have been signalled while it waited.
    Apply(slot, Serve(slot, true));
  }
}

void EventLoop::Remove(Slot& slot) {
  // Out of the set before the descriptor is closed: a copy of it held elsewhere (a child
  // between fork and exec holds them all) keeps the socket open, and with it a registration
  // that would report on the freed slot.connection.
  static_cast<void>(::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, slot.connection.Fd(), nullptr));
  slot.connection.Release(context);
  if (slot.phase == Phase::kWaiting) context.held.AddWaiting(-1);
  ListOf(slot.phase).erase(slot.self);
  if (serving.empty() && waiting.empty() && lingering.empty()) ScheduleTrim();
}

void EventLoop::ScheduleTrim() {
  if (trimPending) return;
  trimPending = true;
  trimAt = Clock::now() + kTrimDelay;
}

void EventLoop::ExpireTimers() {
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

}  // namespace helper::http
