#include "helper/http/held_budget.hpp"

#include <unistd.h>

#include <algorithm>

namespace helper::http {

std::size_t DefaultBudget() {
  constexpr std::size_t kCeiling = std::size_t{256} * 1024 * 1024;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kCeiling;
  return std::min(static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(pageSize),
                  kCeiling);
}

}  // namespace helper::http
