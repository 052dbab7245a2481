// Key folding: the Unicode simple lower-case mapping, code point by code point. Bytes that are
// not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace config {

std::string FoldKey(std::string_view key);

// True when `key` is already its own folded form.
bool IsFolded(std::string_view key);

}  // namespace config
