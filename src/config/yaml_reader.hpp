// The YAML reader: decodes the bytes of a configuration file into a tree whose keys are all
// folded to lower case. Only the first document is read. Nothing is ever printed.
#pragma once

#include <memory>
#include <string_view>

#include "config/error.hpp"
#include "config/tree.hpp"
#include "config/tree_builder.hpp"

namespace config {

// The tree of `bytes`. A failure names its fault and, for a fault in the text, its line and
// column.
[[nodiscard]] Result<std::shared_ptr<Tree>> DecodeYaml(std::string_view bytes,
                                                       const ReaderLimits& limits = {});

}  // namespace config
