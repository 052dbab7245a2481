// The held-bytes budget and the buffer pool on their own, without sockets.
#include "helper/http/held_budget.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "helper/http/buffer_pool.hpp"

namespace {

using helper::http::BufferPool;
using helper::http::HeldBudget;
using helper::http::kPooledBuffers;
using helper::http::kReadBufferSize;
using helper::http::ReadBuffer;

// Each step on a budget of 100 bytes with a reserve of 30 (a shared part of 70) and a tight mark
// of 20, and what the budget says after it.
TEST(HeldBudgetTest, TakeForceReserveAndGiveBack) {
  enum class Op { kTake, kForce, kGive, kTakeReserve, kGiveReserve };
  struct Step {
    const char* name;
    Op op;
    std::size_t bytes;
    bool result;  // of Take and TakeReserve
    std::size_t used;
    bool tight;
  };
  const std::vector<Step> steps = {
      {"a take within the shared part", Op::kTake, 40, true, 40, false},
      {"a take that fits exactly", Op::kTake, 30, true, 70, true},
      {"a take past it fails and takes nothing", Op::kTake, 1, false, 70, true},
      {"forced bytes go past it", Op::kForce, 10, true, 80, true},
      {"given back", Op::kGive, 60, true, 20, false},
      {"at the tight mark", Op::kTake, 31, true, 51, true},
      {"the reserve is taken once", Op::kTakeReserve, 0, true, 51, true},
      {"and not twice", Op::kTakeReserve, 0, false, 51, true},
      {"given back", Op::kGiveReserve, 0, true, 51, true},
      {"then taken again", Op::kTakeReserve, 0, true, 51, true},
  };
  HeldBudget budget(100, 30, 20);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bool result = true;
    switch (step.op) {
      case Op::kTake:
        result = budget.Take(step.bytes);
        break;
      case Op::kForce:
        budget.Force(step.bytes);
        break;
      case Op::kGive:
        budget.Give(step.bytes);
        break;
      case Op::kTakeReserve:
        result = budget.TakeReserve();
        break;
      case Op::kGiveReserve:
        budget.GiveReserve();
        break;
    }
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(budget.Used(), step.used);
    EXPECT_EQ(budget.Tight(), step.tight);
  }
}

// Bytes and the reserve that come back wake whoever waits, and only while someone does.
TEST(HeldBudgetTest, ReturnsWakeOnlyWhileConnectionsWait) {
  HeldBudget budget(100, 30, 0);
  int wakes = 0;
  budget.OnReturned([&wakes] { ++wakes; });
  ASSERT_TRUE(budget.Take(10));
  budget.Give(5);
  EXPECT_EQ(wakes, 0);
  budget.AddWaiting(1);
  budget.Give(5);
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(budget.TakeReserve());
  budget.GiveReserve();
  EXPECT_EQ(wakes, 2);
  budget.AddWaiting(-1);
  budget.Force(1);
  budget.Give(1);
  EXPECT_EQ(wakes, 2);
}

// A budget smaller than its reserve has no shared part: every take fails, the reserve does not.
TEST(HeldBudgetTest, BudgetBelowTheReserveIsTheReserveAlone) {
  HeldBudget budget(10, 30, 0);
  EXPECT_FALSE(budget.Take(1));
  EXPECT_TRUE(budget.TakeReserve());
}

// Blocks of the usual size are kept up to the bound, others are counted as freed; reply strings
// are kept up to their size bound, emptied, and empty ones are not kept at all.
TEST(BufferPoolTest, KeepTakeAndClear) {
  BufferPool pool;
  std::vector<ReadBuffer> blocks;
  for (std::size_t i = 0; i < kPooledBuffers + 2; ++i) blocks.push_back(pool.TakeInput());
  EXPECT_EQ(blocks.front().capacity, kReadBufferSize);
  for (ReadBuffer& block : blocks) pool.Give(std::move(block));
  EXPECT_EQ(pool.Kept(), kPooledBuffers * kReadBufferSize);
  EXPECT_EQ(pool.Freed(), 2 * kReadBufferSize);

  ReadBuffer taken = pool.TakeInput();  // a kept one
  EXPECT_EQ(pool.Kept(), (kPooledBuffers - 1) * kReadBufferSize);
  pool.Give(std::move(taken));
  // What is left of a block given back already holds no bytes: it is neither kept nor freed.
  pool.Give(std::move(taken));  // NOLINT(bugprone-use-after-move,hicpp-invalid-access-moved)
  EXPECT_EQ(pool.Kept(), kPooledBuffers * kReadBufferSize);
  EXPECT_EQ(pool.Freed(), 2 * kReadBufferSize);

  pool.Give(std::string());  // empty: nothing to keep
  EXPECT_EQ(pool.Kept(), kPooledBuffers * kReadBufferSize);
  std::string reply(1000, 'r');
  const std::size_t capacity = reply.capacity();
  pool.Give(std::move(reply));
  EXPECT_EQ(pool.Kept(), kPooledBuffers * kReadBufferSize + capacity);
  const std::string again = pool.TakeOutput();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.capacity(), capacity);
  pool.Give(std::string(helper::http::kKeptOutputCapacity + 1, 'l'));  // too large to keep
  EXPECT_EQ(pool.Kept(), kPooledBuffers * kReadBufferSize);

  pool.Clear();
  EXPECT_EQ(pool.Kept(), 0U);
  EXPECT_EQ(pool.Freed(), 0U);
}

}  // namespace
