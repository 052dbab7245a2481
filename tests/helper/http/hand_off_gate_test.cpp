// The hand-off bound on its own: accept loops that enter it in bursts and a worker that leaves
// it one socket at a time.
#include "helper/http/hand_off_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 3;
constexpr int kPerTurn = 300;  // in a round, loop i enters (i + 1) times as often
constexpr int kRounds = 30;
constexpr std::size_t kLimit = 8;

// Held by every thread of a round, so that a loop left waiting may outlive the test.
struct Round {
  helper::http::HandOffGate gate{kLimit};
  std::atomic<int> entered{0};
  std::atomic<int> mostInFlight{0};
  std::atomic<bool> done{false};
  std::vector<std::atomic<int>> passed = std::vector<std::atomic<int>>(kLoops);

  bool Finished() const {
    for (std::size_t loop = 0; loop < passed.size(); ++loop) {
      if (passed[loop].load() != kPerTurn * static_cast<int>(loop + 1)) return false;
    }
    return true;
  }
};

// Every loop that enters must get through, also once the loops beside it have stopped: in each
// round the loops stop one after another, so a wake-up lost to one loop while another goes on
// shows as a loop that never finishes. Waiters let go together may pass the limit by their
// number, and no more.
TEST(HandOffGateTest, NoLoopIsLeftWaiting) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto shared = std::make_shared<Round>();
    std::vector<std::thread> loops;
    loops.reserve(kLoops);
    for (int loop = 0; loop < kLoops; ++loop) {
      loops.emplace_back([shared, loop] {
        for (int i = 0; i < kPerTurn * (loop + 1); ++i) {
          shared->gate.Enter();
          shared->entered.fetch_add(1);
          shared->passed[static_cast<std::size_t>(loop)].fetch_add(1);
          // Short bursts with pauses between them: a loop often goes quiet below the limit, as
          // an accept loop does when its port has no new connection for a moment.
          if (i % 3 == 2) std::this_thread::sleep_for(20us);
        }
      });
    }
    std::thread worker([shared] {
      int left = 0;
      while (!shared->done.load()) {
        const int inFlight = shared->entered.load() - left;
        if (inFlight <= 0) {
          std::this_thread::yield();
          continue;
        }
        int most = shared->mostInFlight.load();
        while (inFlight > most && !shared->mostInFlight.compare_exchange_weak(most, inFlight)) {
        }
        ++left;
        shared->gate.Leave();
      }
    });
    const auto deadline = Clock::now() + 5s;
    while (!shared->Finished() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const bool finished = shared->Finished();
    for (std::size_t loop = 0; loop < shared->passed.size(); ++loop) {
      EXPECT_EQ(shared->passed[loop].load(), kPerTurn * static_cast<int>(loop + 1))
          << "loop " << loop;
    }
    shared->done.store(true);
    worker.join();
    for (std::thread& thread : loops) {
      // A loop left waiting cannot be joined: it is left to the exit.
      if (finished) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    EXPECT_LE(shared->mostInFlight.load(), static_cast<int>(kLimit) + kLoops);
    if (!finished) return;
  }
}

// Two loops wait at the bound; the worker lets the count down one socket at a time. The first
// loop let go has only a few sockets left to hand over and then goes quiet, while the other
// still has many: the other must be let go too, however their wake-ups interleave.
TEST(HandOffGateTest, ALoopThatGoesQuietLeavesNoOtherWaiting) {
  constexpr int kQuietAfter = kLimit + 2;
  constexpr int kBusy = 200;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    struct State {
      helper::http::HandOffGate gate{kLimit};
      std::atomic<int> quiet{0};
      std::atomic<int> busy{0};
    };
    const auto state = std::make_shared<State>();
    std::thread quiet([state] {
      for (int i = 0; i < kQuietAfter; ++i) {
        state->gate.Enter();
        state->quiet.fetch_add(1);
      }
    });
    // Until the quiet loop waits at the bound.
    int seen = -1;
    while (seen != state->quiet.load()) {
      seen = state->quiet.load();
      std::this_thread::sleep_for(5ms);
    }
    std::thread busy([state] {
      for (int i = 0; i < kBusy; ++i) {
        state->gate.Enter();
        state->busy.fetch_add(1);
      }
    });
    std::this_thread::sleep_for(5ms);
    int left = 0;
    const auto deadline = Clock::now() + 2s;
    while ((state->quiet.load() < kQuietAfter || state->busy.load() < kBusy) &&
           Clock::now() < deadline) {
      if (state->quiet.load() + state->busy.load() > left) {
        ++left;
        state->gate.Leave();
      }
      std::this_thread::sleep_for(100us);
    }
    const bool finished = state->quiet.load() == kQuietAfter && state->busy.load() == kBusy;
    EXPECT_EQ(state->quiet.load(), kQuietAfter);
    EXPECT_EQ(state->busy.load(), kBusy);
    for (std::thread* thread : {&quiet, &busy}) {
      if (finished) {
        thread->join();
      } else {
        thread->detach();  // left waiting: it cannot be joined
      }
    }
    if (!finished) return;
  }
}

// A loop that waits at the bound is let go as soon as the count is down to the resume mark, half
// the limit, with no Leave after that one; a limit of 0 is taken as 1.
TEST(HandOffGateTest, AWaitingLoopGoesOnAtTheResumeMark) {
  for (const std::size_t limit : std::initializer_list<std::size_t>{0, 1, 2, 3, 8}) {
    SCOPED_TRACE(limit);
    struct State {
      explicit State(std::size_t limit) : gate(limit) {}
      helper::http::HandOffGate gate;
      std::atomic<bool> passed{false};
    };
    const auto state = std::make_shared<State>(limit);
    const std::size_t bound = limit > 0 ? limit : 1;
    EXPECT_EQ(state->gate.Limit(), bound);
    for (std::size_t i = 0; i < bound; ++i) state->gate.Enter();
    std::thread waiter([state] {
      state->gate.Enter();
      state->passed.store(true);
    });
    // Most of the time the waiter is waiting by now; when not, it finds the count down already.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(state->passed.load());
    for (std::size_t i = 0; i < bound - bound / 2; ++i) state->gate.Leave();
    const bool passed = test::WaitUntil([&state] { return state->passed.load(); }, 2s);
    EXPECT_TRUE(passed);
    if (!passed) {
      waiter.detach();  // left waiting: it cannot be joined
      return;
    }
    waiter.join();
  }
}

}  // namespace
