/*
 * Builds the text in one pass, putting a dot before every element but the first.
 */
#include "helper/join.hpp"

namespace helper {

std::string AddDotBetween(const std::vector<std::string>& k) {
  std::string joined;
  for (size_t i = 0; i < k.size(); ++i) {
    if (i != 0) joined.push_back('.');
    joined.append(k[i]);
  }
  return joined;
}

}  // namespace helper
