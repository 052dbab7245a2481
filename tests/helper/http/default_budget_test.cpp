// The default held-bytes budget on machines of other sizes than this one: the program's own
// sysconf stands in for the C library's and reports the memory a row asks for.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "helper/http/held_budget.hpp"

namespace {

struct FakeMemory {
  bool active = false;
  long pages = 0;     // _SC_PHYS_PAGES
  long pageSize = 0;  // _SC_PAGESIZE
};
FakeMemory fake;

}  // namespace

// Replaces the C library's sysconf for the whole program; names other than the two above, and
// every name while no row is active, go to the library's own.
extern "C" long sysconf(int name) noexcept {
  if (fake.active && name == _SC_PHYS_PAGES) return fake.pages;
  if (fake.active && name == _SC_PAGESIZE) return fake.pageSize;
  using Sysconf = long (*)(int);
  static const auto real = reinterpret_cast<Sysconf>(::dlsym(RTLD_NEXT, "sysconf"));
  return real(name);
}

namespace {

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// A quarter of the memory, at most 256 MiB; the ceiling when the memory cannot be told.
TEST(DefaultBudgetTest, AQuarterOfTheMemoryAtMost256MiB) {
  struct Row {
    const char* name;
    long pages;
    long pageSize;
    std::size_t budget;
  };
  const std::vector<Row> rows = {
      {"512 MiB", 131072, 4096, 128 * kMiB},
      {"1 GiB: the quarter is the ceiling", 262144, 4096, 256 * kMiB},
      {"1 GiB and 4 pages", 262148, 4096, 256 * kMiB},
      {"16 GiB", 4194304, 4096, 256 * kMiB},
      {"128 MiB of 64 KiB pages", 2048, 65536, 32 * kMiB},
      {"no page count", -1, 4096, 256 * kMiB},
      {"no pages", 0, 4096, 256 * kMiB},
      {"no page size", 131072, -1, 256 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake = {true, row.pages, row.pageSize};
    const std::size_t budget = helper::http::DefaultBudget();
    fake = {};
    EXPECT_EQ(budget, row.budget);
  }
}

}  // namespace
