#include "clamp.hpp"

// Exits non-zero when a check fails. InRange is never given a value above the range, so a fault
// that drops its upper bound survives (flaky_probe notices it once, as if by chance).
int main() {
  int failed = 0;
  failed += Clamp(-5, 0, 10) != 0;
  failed += Clamp(50, 0, 10) != 10;
  failed += Clamp(5, 0, 10) != 5;
  failed += !InRange(5, 0, 10);
  failed += InRange(-1, 0, 10);
  return failed;
}
