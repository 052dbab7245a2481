// The YAML reader: decodes the bytes of a configuration file into a tree whose keys are all
// folded to lower case. Only the first document is read. Nothing is ever printed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "config/error.hpp"
#include "config/tree.hpp"

namespace config {

struct ReaderLimits {
  size_t maxDepth = 1000;          // nesting of collections, aliases expanded
  uint64_t maxNodes = 10'000'000;  // values after alias expansion
};

// Decodes `bytes` into `tree`. On failure returns the fault, naming its line and column, and
// leaves `tree` as it was.
[[nodiscard]] std::optional<Error> DecodeYaml(std::string_view bytes, std::shared_ptr<Tree>& tree,
                                              const ReaderLimits& limits = {});

}  // namespace config
