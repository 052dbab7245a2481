// The best wall-clock time of several runs, the figure the micro-benchmarks report.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace bench {

// The shortest of `runs` runs of `fn`, in milliseconds.
inline double BestMs(int runs, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
    best = std::min(best, ms.count());
  }
  return best;
}

}  // namespace bench
