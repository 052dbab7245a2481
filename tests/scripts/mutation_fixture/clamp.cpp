/*
 * Small integer helpers that share no state, so the arguments alone decide each result.
 */
#include "clamp.hpp"

void Trace(int value);  // defined nowhere: a call to it links only while kTrace is off

namespace {
constexpr bool kTrace = false;
}

int Clamp(int value, int low, int high) {
  if (kTrace && value > high) Trace(value);
  if (value < low) {
    return low;
  }
  if (value > high) {
    return high;
  }
  return value;
}

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

// The division comes before the test, so the count is at least 1: 8 gives 3 (4, 2, 1), and 1 gives
// 1.
int Halvings(int value) {
  int count = 0;
  while (true) {
    value /= 2;
    ++count;
    if (value > 1) continue;
    return count;
  }
}

int Weight(int size) {
  switch (size) {
    case 0:
      return 1;
    case 1:
      return 3;
  }
  return 0;
}

bool Either(bool a, bool b, bool c) { return a || (b && c); }

int Take(int&& value) { return value; }
