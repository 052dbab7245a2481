// The bytes of a configuration file as the YAML reader takes them: UTF-16 and UTF-32 (with or
// without byte order mark, detected as YAML does) are decoded to UTF-8, a UTF-8 byte order mark
// is dropped, and the text is checked to be valid UTF-8 made only of characters YAML allows.
#pragma once

#include <string>
#include <string_view>

#include "config/error.hpp"

namespace config {

// The UTF-8 text of `bytes`: a view into `bytes`, or into `storage` when the bytes need
// decoding. Fails with kEncoding and the fault ("line 3, column 7: invalid UTF-8").
[[nodiscard]] Result<std::string_view> PrepareInput(std::string_view bytes, std::string& storage);

}  // namespace config
