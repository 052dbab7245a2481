// Key joining: AddDotBetween({"http.routers", "app1.rule"}) == "http.routers.app1.rule".
#pragma once

#include <string>
#include <vector>

namespace helper {

// The elements in order with one "." between neighbours; elements are used as they are, so an
// empty element still gets its dots. An empty list gives the empty text.
std::string AddDotBetween(const std::vector<std::string>& k);

}  // namespace helper
