// Quoting of texts in error messages: between double quotes, with backslash escapes for quotes,
// backslashes and control characters, \xNN for bytes that are not UTF-8, \uNNNN (\UNNNNNNNN
// above U+FFFF) for characters that are not printable.
#pragma once

#include <string>
#include <string_view>

namespace config {

std::string Quote(std::string_view text);

}  // namespace config
